#include "agent/text_tool_calls.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "agent/markdown_quoting.h"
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

// One match of the wrapper pattern: where it stands in its text and the
// inner text (group 1 or 2).
struct Wrapper {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view inner;
};

// The successive matches of the wrapper pattern in `text`.
std::vector<Wrapper> find_wrappers(std::string_view text) {
  const Patterns& p = patterns();
  std::vector<Wrapper> found;
  std::size_t pos = 0;
  StringPiece groups[3];
  while (find_from(p.wrapper, text, pos, groups, 3)) {
    Wrapper w;
    w.start = offset_in(text, groups[0]);
    w.end = w.start + groups[0].size();
    w.inner = took_part(groups[1])   ? view(groups[1])
              : took_part(groups[2]) ? view(groups[2])
                                     : std::string_view();
    found.push_back(w);
    pos = w.end;
  }
  return found;
}

// The index of the first wrapper of the run that ends `text`: the wrappers
// after which stand only white space and further wrappers. wrappers.size()
// when the text after the last wrapper is not blank.
std::size_t closing_run_start(std::string_view text, const std::vector<Wrapper>& wrappers) {
  std::size_t first = wrappers.size();
  std::size_t gap_end = text.size();
  while (first > 0 &&
         is_blank(text.substr(wrappers[first - 1].end, gap_end - wrappers[first - 1].end))) {
    --first;
    gap_end = wrappers[first].start;
  }
  return first;
}

// A text block of the reply's closing run and its wrappers that belong to
// the run.
struct RunBlock {
  std::size_t block = 0;
  std::vector<Wrapper> wrappers;
};

// The blocks that replace a text block of the closing run; adds the number
// of recovered calls to `recovered`.
std::vector<ai::ContentBlock> split_text_block(std::string_view text,
                                               const std::vector<Wrapper>& wrappers,
                                               std::size_t& recovered) {
  std::vector<ai::ContentBlock> out;
  auto add_text = [&out](std::string_view piece) {
    if (!piece.empty()) out.emplace_back(ai::ContentBlock::Text{std::string(piece)});
  };
  std::size_t pos = 0;
  for (const Wrapper& w : wrappers) {
    add_text(text.substr(pos, w.start - pos));
    std::vector<ai::ContentBlock> calls = parse_fallback_tool_uses(w.inner);
    if (calls.empty()) {
      add_text(text.substr(w.start, w.end - w.start));
    } else {
      recovered += calls.size();
      for (ai::ContentBlock& call : calls) out.push_back(std::move(call));
    }
    pos = w.end;
  }
  add_text(text.substr(pos));
  return out;
}

// The closing run of the reply, found from its end: text blocks that hold
// only wrappers and white space, and before them the block where the run
// begins after other text. Empty when the reply's text does not end in a
// wrapper, or when the run would hold more than kMaxReplyBlocks wrappers.
std::vector<RunBlock> find_closing_run(const std::vector<ai::ContentBlock>& content) {
  std::vector<RunBlock> run;
  std::size_t wrappers_in_run = 0;
  for (std::size_t i = content.size(); i-- > 0;) {
    const auto* text = std::get_if<ai::ContentBlock::Text>(&content[i].value);
    if (text == nullptr) continue;
    std::vector<Wrapper> wrappers;
    if (may_hold_wrapper(text->text)) wrappers = find_wrappers(text->text);
    const std::size_t first = closing_run_start(text->text, wrappers);
    std::size_t run_start = text->text.size();
    if (first < wrappers.size()) {
      run_start = wrappers[first].start;
      wrappers.erase(wrappers.begin(), wrappers.begin() + static_cast<std::ptrdiff_t>(first));
      // Each wrapper becomes one block at least.
      wrappers_in_run += wrappers.size();
      if (wrappers_in_run > ai::kMaxReplyBlocks) return {};
      run.push_back({i, std::move(wrappers)});
    }
    if (!is_blank(std::string_view(text->text).substr(0, run_start))) break;
  }
  std::reverse(run.begin(), run.end());
  return run;
}

// The texts of the text blocks content[from..to), joined.
std::string texts_of(const std::vector<ai::ContentBlock>& content, std::size_t from,
                     std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (const auto* text = std::get_if<ai::ContentBlock::Text>(&content[i].value)) {
      joined += text->text;
    }
  }
  return joined;
}

// Whether the run, beginning in block `head`, stands quoted in Markdown.
// Text blocks are read as one Markdown text, so a fence or block quote
// opened in an earlier block counts, and so does a code span closed in a
// later block of the run.
bool run_is_quoted(const std::vector<ai::ContentBlock>& content, const RunBlock& head) {
  const std::string_view text = std::get<ai::ContentBlock::Text>(content[head.block].value).text;
  const std::size_t start = head.wrappers.front().start;
  std::string before = texts_of(content, 0, head.block);
  before.append(text.substr(0, start));
  std::string run(text.substr(start));
  run += texts_of(content, head.block + 1, content.size());
  return quoted_in_markdown(before, run);
}

}  // namespace

ai::AssistantMessage normalize_assistant_tool_calls(ai::AssistantMessage message) {
  for (const ai::ContentBlock& block : message.content) {
    if (std::holds_alternative<ai::ContentBlock::ToolUse>(block.value)) return message;
  }
  const std::vector<RunBlock> run = find_closing_run(message.content);
  if (run.empty() || run_is_quoted(message.content, run.front())) return message;

  // Wrappers are parsed in content order, so ids follow the text.
  std::vector<std::vector<ai::ContentBlock>> replaced;
  std::size_t recovered = 0;
  std::size_t total = message.content.size() - run.size();
  for (const RunBlock& block : run) {
    const auto& text = std::get<ai::ContentBlock::Text>(message.content[block.block].value).text;
    replaced.push_back(split_text_block(text, block.wrappers, recovered));
    total += replaced.back().size();
  }
  // Calls written as text count toward the bound of a streamed reply.
  if (recovered == 0 || total > ai::kMaxReplyBlocks) return message;

  std::vector<ai::ContentBlock> content;
  content.reserve(total);
  std::size_t next = 0;
  for (std::size_t i = 0; i < message.content.size(); ++i) {
    if (next < run.size() && run[next].block == i) {
      for (ai::ContentBlock& block : replaced[next]) content.push_back(std::move(block));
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
  out = base::replace_all(std::move(out), "&quot;", "\"");
  out = base::replace_all(std::move(out), "&apos;", "'");
  out = base::replace_all(std::move(out), "&lt;", "<");
  out = base::replace_all(std::move(out), "&gt;", ">");
  out = base::replace_all(std::move(out), "&amp;", "&");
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
