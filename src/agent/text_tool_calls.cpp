#include "agent/text_tool_calls.h"

#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/strict_json.h"
#include "base/text.h"

namespace tessaron::agent {
namespace {

using re2::RE2;
using re2::StringPiece;

// RE2's \s is only [\t\n\f\r ]; the patterns below mean the Unicode
// White_Space property, written out as a class body.
#define WS                                                                              \
  "\\x{9}-\\x{D} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}" \
  "\\x{205F}\\x{3000}"
#define QUOTED_OR_BARE "(\"(?:[^\"\\\\]|\\\\.)*\"|'(?:[^'\\\\]|\\\\.)*'|[^" WS ",}]+)"
#define NAME_ATTRIBUTE "name[" WS "]*=[" WS "]*(?:\"([^\"]+)\"|'([^']+)'|([^" WS ">]+))[" WS "]*>"

// Compiled once; RE2 objects are safe to share between threads.
struct Patterns {
  // Group 1: inner text of a bracket wrapper; group 2: of a tag wrapper.
  RE2 wrapper{
      "(?is)\\[TOOL_CALL\\]([\\s\\S]*?)\\[/TOOL_CALL\\]"
      "|<minimax:tool_call>([\\s\\S]*?)</minimax:tool_call>"};
  // Group 1: the content of a single fenced code block.
  RE2 fence{"(?s)^```[a-zA-Z0-9_-]*[" WS "]*\\n([\\s\\S]*?)\\n```$"};
  // Group 1: the tool value; group 2: the argument text.
  RE2 hash_call{"(?s)^[" WS "]*\\{[" WS "]*tool[" WS "]*=>[" WS "]*" QUOTED_OR_BARE "[" WS "]*,[" WS
                "]*args[" WS "]*=>[" WS "]*\\{([\\s\\S]*)\\}[" WS "]*\\}[" WS "]*$"};
  // Group 1: the argument name; group 2: its value.
  RE2 hash_argument{"--([a-zA-Z0-9_-]+)[" WS "]+" QUOTED_OR_BARE};
  // Groups 1-3: the name double-quoted, single-quoted or bare; group 4: content.
  RE2 invoke{"(?is)<invoke[" WS "]+" NAME_ATTRIBUTE "([\\s\\S]*?)</invoke>"};
  RE2 parameter{"(?is)<parameter[" WS "]+" NAME_ATTRIBUTE "([\\s\\S]*?)</parameter>"};
  RE2 number{"^-?\\d+(?:\\.\\d+)?$"};
};

#undef NAME_ATTRIBUTE
#undef QUOTED_OR_BARE
#undef WS

// Compiled on first use, once per process (a function-local static is
// initialised once, thread-safely): most replies hold no wrapper, and
// compiling the seven patterns costs more than a whole turn's other work.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Whether `text` holds an opening tag of a wrapper, ignoring ASCII case. The
// wrapper pattern matches only where one stands, and no letter of the tags
// has a non-ASCII case variant under RE2's case folding, so a text without
// one needs no pattern at all.
bool may_hold_wrapper(std::string_view text) {
  for (const std::string_view tag :
       {std::string_view("[tool_call]"), std::string_view("<minimax:tool_call>")}) {
    for (std::size_t at = text.find(tag.front()); at != std::string_view::npos;
         at = text.find(tag.front(), at + 1)) {
      if (base::ascii_iequals(text.substr(at, tag.size()), tag)) return true;
    }
  }
  return false;
}

std::atomic<std::uint64_t> g_fallback_tool_use_ids{0};

std::string_view view(StringPiece piece) { return {piece.data(), piece.size()}; }
bool took_part(StringPiece piece) { return piece.data() != nullptr; }

// The offset of `piece` (a capture of a search over `text`) within `text`.
std::size_t offset_in(std::string_view text, StringPiece piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

std::string_view trimmed(std::string_view text) { return base::trim_unicode(text); }
bool is_blank(std::string_view text) { return trimmed(text).empty(); }

// A gap between two hash-style arguments may hold only white space and commas
// (commas are removed after trimming, so a comma, a space and a comma fail).
bool is_argument_gap(std::string_view gap) {
  return trimmed(gap).find_first_not_of(',') == std::string_view::npos;
}

// Searches `re` in `text` from `pos`; fills `groups` (whole match first).
bool find_from(const RE2& re, std::string_view text, std::size_t pos, StringPiece* groups,
               int count) {
  return re.Match(StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups,
                  count);
}

bool looks_like_json(std::string_view text) {
  const char first = text.front();
  if (first == '{' || first == '[') return true;
  if (first == '"' && text.back() == '"') return true;
  if (text == "true" || text == "false" || text == "null") return true;
  return RE2::PartialMatch(StringPiece(text.data(), text.size()), patterns().number);
}

// The name captured by an invoke or parameter match: the first of groups 1-3
// that took part and is not empty.
std::optional<std::string_view> pick_attribute_value(const StringPiece* groups) {
  for (int i = 1; i <= 3; ++i) {
    if (took_part(groups[i]) && !groups[i].empty()) return view(groups[i]);
  }
  return std::nullopt;
}

struct ParsedHashStyleToolCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

std::optional<ParsedHashStyleToolCall> parse_hash_style(std::string_view body) {
  const Patterns& p = patterns();
  StringPiece call[3];
  if (!find_from(p.hash_call, body, 0, call, 3)) return std::nullopt;

  const nlohmann::json tool = parse_fallback_tool_value(view(call[1]));
  if (!tool.is_string() || trimmed(tool.get_ref<const std::string&>()) != "function") {
    return std::nullopt;
  }

  ParsedHashStyleToolCall parsed;
  const std::string_view args = view(call[2]);
  std::size_t pos = 0;
  StringPiece arg[3];
  while (find_from(p.hash_argument, args, pos, arg, 3)) {
    if (!is_argument_gap(args.substr(pos, offset_in(args, arg[0]) - pos))) return std::nullopt;
    nlohmann::json value = parse_fallback_tool_value(view(arg[2]));
    const std::string_view name = view(arg[1]);
    if (name == "tool") {
      if (!value.is_string()) return std::nullopt;
      const std::string_view tool_name = trimmed(value.get_ref<const std::string&>());
      if (tool_name.empty()) return std::nullopt;
      parsed.name = std::string(tool_name);
    } else {
      parsed.args[std::string(name)] = std::move(value);
    }
    pos = offset_in(args, arg[0]) + arg[0].size();
  }
  if (!is_argument_gap(args.substr(pos)) || parsed.name.empty()) return std::nullopt;
  return parsed;
}

// The arguments of one invoke element, or nullopt when anything but blank text
// stands between, before or after its parameter elements.
std::optional<nlohmann::json> parse_invoke_parameters(std::string_view content) {
  const Patterns& p = patterns();
  nlohmann::json args = nlohmann::json::object();
  std::size_t pos = 0;
  StringPiece param[5];
  while (find_from(p.parameter, content, pos, param, 5)) {
    if (!is_blank(content.substr(pos, offset_in(content, param[0]) - pos))) return std::nullopt;
    const std::optional<std::string_view> name = pick_attribute_value(param);
    if (!name) return std::nullopt;
    args[decode_tool_call_text(trimmed(*name))] =
        parse_fallback_tool_value(took_part(param[4]) ? view(param[4]) : std::string_view());
    pos = offset_in(content, param[0]) + param[0].size();
  }
  if (!is_blank(content.substr(pos))) return std::nullopt;
  return args;
}

std::vector<ai::ContentBlock> parse_invoke_style(std::string_view body) {
  const Patterns& p = patterns();
  std::vector<ai::ContentBlock> calls;
  std::size_t pos = 0;
  StringPiece invoke[5];
  while (find_from(p.invoke, body, pos, invoke, 5)) {
    if (!is_blank(body.substr(pos, offset_in(body, invoke[0]) - pos))) return {};
    const std::optional<std::string_view> raw_name = pick_attribute_value(invoke);
    if (!raw_name) return {};
    std::optional<nlohmann::json> args =
        parse_invoke_parameters(took_part(invoke[4]) ? view(invoke[4]) : std::string_view());
    if (!args) return {};
    calls.emplace_back(ai::ContentBlock::ToolUse{create_fallback_tool_use_id(),
                                                 decode_tool_call_text(trimmed(*raw_name)),
                                                 std::move(*args), std::nullopt});
    pos = offset_in(body, invoke[0]) + invoke[0].size();
  }
  if (calls.empty() || !is_blank(body.substr(pos))) return {};
  return calls;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  text = std::move(out);
}

// The blocks that replace one text block holding at least one wrapper; adds
// the number of recovered calls to `recovered`.
std::vector<ai::ContentBlock> split_text_block(std::string_view text, std::size_t& recovered) {
  const Patterns& p = patterns();
  std::vector<ai::ContentBlock> out;
  auto add_text = [&out](std::string_view piece) {
    if (!piece.empty()) out.emplace_back(ai::ContentBlock::Text{std::string(piece)});
  };
  std::size_t pos = 0;
  StringPiece wrapper[3];
  while (find_from(p.wrapper, text, pos, wrapper, 3)) {
    const std::size_t start = offset_in(text, wrapper[0]);
    add_text(text.substr(pos, start - pos));
    const std::string_view inner = took_part(wrapper[1])   ? view(wrapper[1])
                                   : took_part(wrapper[2]) ? view(wrapper[2])
                                                           : std::string_view();
    std::vector<ai::ContentBlock> calls = parse_fallback_tool_uses(inner);
    if (calls.empty()) {
      add_text(view(wrapper[0]));
    } else {
      recovered += calls.size();
      for (ai::ContentBlock& call : calls) out.push_back(std::move(call));
    }
    pos = start + wrapper[0].size();
  }
  add_text(text.substr(pos));
  return out;
}

}  // namespace

ai::AssistantMessage normalize_assistant_tool_calls(ai::AssistantMessage message) {
  for (const ai::ContentBlock& block : message.content) {
    if (std::holds_alternative<ai::ContentBlock::ToolUse>(block.value)) return message;
  }

  // Only text blocks that hold a wrapper are rebuilt; the rest are moved over
  // once a call was recovered, and nothing is copied when none was.
  std::vector<std::pair<std::size_t, std::vector<ai::ContentBlock>>> replaced;
  std::size_t recovered = 0;
  for (std::size_t i = 0; i < message.content.size(); ++i) {
    const auto* text = std::get_if<ai::ContentBlock::Text>(&message.content[i].value);
    if (text == nullptr || !may_hold_wrapper(text->text)) continue;
    if (!RE2::PartialMatch(text->text, patterns().wrapper)) continue;
    replaced.emplace_back(i, split_text_block(text->text, recovered));
  }
  if (recovered == 0) return message;

  std::vector<ai::ContentBlock> content;
  content.reserve(message.content.size() + recovered * 2);
  auto next = replaced.begin();
  for (std::size_t i = 0; i < message.content.size(); ++i) {
    if (next != replaced.end() && next->first == i) {
      for (ai::ContentBlock& block : next->second) content.push_back(std::move(block));
      ++next;
    } else {
      content.push_back(std::move(message.content[i]));
    }
  }
  message.content = std::move(content);
  message.stop_reason = ai::StopReason::kToolUse;
  return message;
}

std::vector<ai::ContentBlock> parse_fallback_tool_uses(std::string_view text) {
  std::string_view body = text;
  const std::string_view trimmed_text = trimmed(text);
  StringPiece fence[2];
  if (find_from(patterns().fence, trimmed_text, 0, fence, 2)) body = view(fence[1]);

  if (std::optional<ParsedHashStyleToolCall> call = parse_hash_style(body)) {
    std::vector<ai::ContentBlock> calls;
    calls.emplace_back(ai::ContentBlock::ToolUse{
        create_fallback_tool_use_id(), std::move(call->name), std::move(call->args), std::nullopt});
    return calls;
  }
  return parse_invoke_style(body);
}

nlohmann::json parse_fallback_tool_value(std::string_view text) {
  const std::string decoded = decode_tool_call_text(text);
  const std::string_view value = trimmed(decoded);
  if (value.empty()) return "";
  if (looks_like_json(value)) {
    // The system's strict reader: one document, nesting below 128 levels, no
    // number that overflows to infinity.
    if (base::Result<nlohmann::json> parsed = base::parse_strict_json_value(value)) {
      return std::move(*parsed);
    }
  }
  return std::string(value);
}

std::string decode_tool_call_text(std::string_view text) {
  std::string out(text);
  if (out.find('&') == std::string::npos) return out;
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&amp;", "&");
  return out;
}

std::string create_fallback_tool_use_id() {
  const std::uint64_t id = g_fallback_tool_use_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  return "fallback_tool_use_" + std::to_string(id);
}

nlohmann::json normalize_json_value(const nlohmann::json& value) {
  // Generic objects already keep their keys in ascending byte order, so a
  // deep copy is canonical.
  return value;
}

}  // namespace tessaron::agent
