#include "ai/google_request.h"

#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/tool_pairing.h"
#include "ai/wire_object.h"
#include "base/redact.h"
#include "base/text.h"

namespace tessaron::ai {
namespace {

using nlohmann::json;

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

constexpr std::size_t kMinLiteralKeyBytes = 8;

json text_part(std::string_view text) { return WireObject().add("text", wire_string(text)).take(); }

json function_response(std::string_view name, json content) {
  return WireObject()
      .add("functionResponse",
           WireObject()
               .add("name", wire_string(name))
               .add("response", WireObject().add("content", std::move(content)).take())
               .take())
      .take();
}

// The parts of a user message given as blocks, empty texts left out. When
// the message follows a model turn with calls (`answers_calls`), a response
// is sent only for a pending call of that turn, under its name, and a
// response for each call still pending is added after the last real one
// (first when there is none); otherwise under the name of the nearest
// earlier call (`names`), or its own id.
json user_parts(const UserContent::Blocks& blocks, bool answers_calls, PendingToolCalls& pending,
                const std::unordered_map<std::string_view, std::string_view>& names) {
  json parts(json::value_t::array);
  auto& list = parts.get_ref<json::array_t&>();
  list.reserve(blocks.size());
  std::size_t after_responses = 0;
  for (const UserContentBlock& block : blocks) {
    if (const auto* text = std::get_if<UserContentBlock::Text>(&block.value)) {
      if (!text->text.empty()) list.push_back(text_part(text->text));
    } else if (const auto* image = std::get_if<UserContentBlock::Image>(&block.value)) {
      list.push_back(WireObject()
                         .add("inlineData", WireObject()
                                                .add("data", wire_string(image->source.data))
                                                .add("mimeType", wire_string(image_media_type_text(
                                                                     image->source.media_type)))
                                                .take())
                         .take());
    } else {
      const auto& result = std::get<UserContentBlock::ToolResult>(block.value);
      std::string_view name = result.tool_use_id;
      if (answers_calls) {
        const ContentBlock::ToolUse* call = pending.answer(result.tool_use_id);
        if (call == nullptr) continue;  // no call of the turn, or answered already
        name = call->name;
      } else if (auto found = names.find(result.tool_use_id); found != names.end()) {
        name = found->second;
      }
      list.push_back(function_response(name, json(result.content.as_text())));
      after_responses = list.size();
    }
  }
  if (answers_calls && !list.empty()) {
    std::vector<json> missing;
    for (const ContentBlock::ToolUse* call : pending.take_unanswered()) {
      missing.push_back(function_response(call->name, wire_string(kUnansweredToolCallText)));
    }
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(after_responses),
                std::make_move_iterator(missing.begin()), std::make_move_iterator(missing.end()));
  }
  return parts;
}

json model_parts(const std::vector<ContentBlock>& blocks) {
  json parts(json::value_t::array);
  for (const ContentBlock& block : blocks) {
    if (const auto* text = std::get_if<ContentBlock::Text>(&block.value)) {
      if (!text->text.empty()) parts.push_back(text_part(text->text));
    } else if (const auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) {
      WireObject part;
      part.add("functionCall",
               WireObject().add("args", call->input).add("name", wire_string(call->name)).take());
      // The model refuses a replayed call without the signature it gave it.
      if (call->signature && !call->signature->empty()) {
        part.add("thoughtSignature", wire_string(*call->signature));
      }
      parts.push_back(part.take());
    }
  }
  return parts;
}

json entry(std::string_view role, json parts) {
  return WireObject().add("parts", std::move(parts)).add("role", wire_string(role)).take();
}

}  // namespace

std::string gemini_url(const ProviderConfig& config, std::string_view model) {
  std::string base = config.base_url ? *config.base_url : std::string(kGoogleDefaultBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1beta/models/" + percent_encode(model) +
         ":streamGenerateContent?alt=sse&key=" + percent_encode(config.api_key);
}

std::string redact_api_key(std::string_view text, std::string_view api_key) {
  // The literal key first: a key holding "key=" or other bytes that end the
  // pattern's run would otherwise be cut apart by the scan and stay partly
  // visible.
  std::string literal(text);
  if (api_key.size() >= kMinLiteralKeyBytes) literal = base::redact_secret(literal, api_key);
  std::string out;
  out.reserve(literal.size());
  std::size_t i = 0;
  while (i < literal.size()) {
    const bool at_key = i + 4 <= literal.size() &&
                        base::ascii_iequals(std::string_view(literal).substr(i, 3), "key") &&
                        literal[i + 3] == '=';
    if (!at_key) {
      out.push_back(literal[i++]);
      continue;
    }
    out.append(literal, i, 4);
    i += 4;
    std::size_t end = i;
    while (end < literal.size()) {
      const auto c = static_cast<unsigned char>(literal[end]);
      if (!is_unreserved(c) && c != '%' && c != '+') break;
      ++end;
    }
    if (end > i) out.append(base::kRedacted);
    i = end;
  }
  return out;
}

json build_gemini_request_body(const StreamOptions& options) {
  json contents(json::value_t::array);
  auto& list = contents.get_ref<json::array_t&>();
  list.reserve(options.messages.size());
  // Tool names by call id, from the messages before the current one: the
  // newest message that holds the id wins, and within it the first block.
  std::unordered_map<std::string_view, std::string_view> names;
  // The calls of the last model turn that no response has answered yet.
  PendingToolCalls pending;
  // A user turn holding a response for each call still pending.
  auto answer_rest = [&] {
    if (pending.empty()) return;
    json parts(json::value_t::array);
    for (const ContentBlock::ToolUse* call : pending.take_unanswered()) {
      parts.push_back(function_response(call->name, wire_string(kUnansweredToolCallText)));
    }
    list.push_back(entry("user", std::move(parts)));
  };
  for (const Message& message : options.messages) {
    if (const auto* user = std::get_if<Message::User>(&message.value)) {
      json parts(json::value_t::array);
      const bool answers_calls = !pending.empty();
      if (const auto* text = std::get_if<UserContent::Text>(&user->content.value)) {
        if (!text->empty()) parts.push_back(text_part(*text));
      } else {
        parts = user_parts(std::get<UserContent::Blocks>(user->content.value), answers_calls,
                           pending, names);
      }
      // A turn left with no part is left out and answers nothing.
      if (parts.empty()) continue;
      if (answers_calls && std::holds_alternative<UserContent::Text>(user->content.value)) {
        json::array_t answered;
        for (const ContentBlock::ToolUse* call : pending.take_unanswered()) {
          answered.push_back(function_response(call->name, wire_string(kUnansweredToolCallText)));
        }
        auto& array = parts.get_ref<json::array_t&>();
        array.insert(array.begin(), std::make_move_iterator(answered.begin()),
                     std::make_move_iterator(answered.end()));
      }
      list.push_back(entry("user", std::move(parts)));
    } else {
      const auto& assistant = std::get<Message::Assistant>(message.value);
      json parts = model_parts(assistant.content);
      if (!parts.empty()) {
        answer_rest();
        list.push_back(entry("model", std::move(parts)));
        pending.add_calls(assistant.content);
      }
      for (auto it = assistant.content.rbegin(); it != assistant.content.rend(); ++it) {
        if (const auto* call = std::get_if<ContentBlock::ToolUse>(&it->value)) {
          names[call->id] = call->name;
        }
      }
    }
  }
  answer_rest();

  WireObject body;
  body.add("contents", std::move(contents));
  WireObject generation;
  generation.add("maxOutputTokens", options.max_tokens.value_or(8192));
  if (options.temperature) {
    const double t = *options.temperature;
    generation.add("temperature", std::isfinite(t) ? json(t) : json(nullptr));
  }
  body.add("generationConfig", generation.take());
  // An empty prompt would be an empty text part, which the API refuses.
  if (options.system_prompt && !options.system_prompt->empty()) {
    body.add("systemInstruction",
             WireObject().add("parts", json::array({text_part(*options.system_prompt)})).take());
  }
  if (options.tools && !options.tools->empty()) {
    json declarations(json::value_t::array);
    declarations.get_ref<json::array_t&>().reserve(options.tools->size());
    for (const ToolSchema& tool : *options.tools) {
      declarations.push_back(WireObject()
                                 .add("description", wire_string(tool.description))
                                 .add("name", wire_string(tool.name))
                                 .add("parameters", tool.input_schema)
                                 .take());
    }
    body.add(
        "tools",
        json::array({WireObject().add("functionDeclarations", std::move(declarations)).take()}));
  }
  return body.take();
}

}  // namespace tessaron::ai
