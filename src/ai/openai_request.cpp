/*
 * Turns a conversation and its options into the endpoint, headers and JSON body of a
 * chat-completions request. Small builders make the wire objects, and openai_wire_messages walks
 * the history once, calling them. The `PendingToolCalls` it carries links the messages: the tool
 * calls of a sent assistant message enter it, results in user blocks take them out, and what is
 * left gets a synthetic answer before the next user content or assistant message goes out.
 */
#include "ai/openai_request.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "ai/header_map.h"
#include "ai/tool_pairing.h"
#include "ai/wire_object.h"
#include "base/json_write.h"

namespace tessaron::ai {
namespace {

using nlohmann::json;

// Keys are added in ascending byte order here and in the other builders, the order the body keeps
// at every depth.
json tool_message(std::string_view id, json content) {
  return WireObject()
      .add("content", std::move(content))
      .add("role", "tool")
      .add("tool_call_id", wire_string(id))
      .take();
}

json user_message(json content) {
  return WireObject().add("content", std::move(content)).add("role", "user").take();
}

json image_part(const ImageSource& source) {
  const std::string_view media = image_media_type_text(source.media_type);
  std::string url;
  // 5 and 8 are the lengths of "data:" and ";base64,". For "image/png" (9 bytes) and 4 bytes of
  // data that reserves 26, the exact length, so the appends never reallocate.
  url.reserve(5 + media.size() + 8 + source.data.size());
  url.append("data:").append(media).append(";base64,").append(source.data);
  return WireObject()
      .add("image_url", WireObject().add("url", json(std::move(url))).take())
      .add("type", "image_url")
      .take();
}

json text_part(std::string_view text) {
  return WireObject().add("text", wire_string(text)).add("type", "text").take();
}

json tool_call(const ContentBlock::ToolUse& call) {
  // The arguments travel as JSON text inside a string, not as a nested object: an input of
  // {"path": "a"} becomes the string `{"path":"a"}`.
  return WireObject()
      .add("function", WireObject()
                           .add("arguments", json(base::dump_lossy(call.input)))
                           .add("name", wire_string(call.name))
                           .take())
      .add("id", wire_string(call.id))
      .add("type", "function")
      .take();
}

// The message for `message`, or nothing when it has neither text nor tool
// calls (the API refuses an assistant message with neither).
std::optional<json> assistant_message(const AssistantMessage& message, ProviderType type) {
  std::string text;
  std::string reasoning;
  json calls(json::value_t::array);
  // Texts are joined with no separator ("ab" and "cd" give "abcd"), and so is the reasoning. Image
  // and redacted-thinking blocks match no branch and are left out.
  for (const ContentBlock& block : message.content) {
    if (const auto* t = std::get_if<ContentBlock::Text>(&block.value)) {
      text.append(t->text);
    } else if (const auto* thinking = std::get_if<ContentBlock::Thinking>(&block.value)) {
      reasoning.append(thinking->thinking);
    } else if (const auto* call = std::get_if<ContentBlock::ToolUse>(&block.value)) {
      calls.push_back(tool_call(*call));
    }
  }
  // Reasoning alone does not keep a message: one holding just thinking blocks is dropped together
  // with its reasoning.
  if (text.empty() && calls.empty()) return std::nullopt;
  WireObject out;
  out.add("content", text.empty() ? json(nullptr) : json(std::move(text)));
  if (!reasoning.empty()) {
    if (type == ProviderType::kOpenAICompatible) {
      // Reads `reasoning` before the next line moves it away, so the two must stay in this order.
      out.add("reasoning", wire_string(reasoning));
      out.add("reasoning_content", json(std::move(reasoning)));
    } else {
      out.add("reasoning", json(std::move(reasoning)));
    }
  }
  out.add("role", "assistant");
  if (!calls.empty()) out.add("tool_calls", std::move(calls));
  return out.take();
}

// A user message given as blocks: its answering tool messages, the synthetic
// answers for what is still pending, then its parts as one user message.
void user_blocks(const UserContent::Blocks& blocks, PendingToolCalls& pending, json::array_t& out) {
  // Parts are held back until the loop ends, so that tool messages precede them whatever the block
  // order. With call_1 and call_2 pending, the blocks [text "hi", result for call_1] give the tool
  // message for call_1, a synthetic one for call_2, then the user message with "hi".
  json parts(json::value_t::array);
  for (const UserContentBlock& block : blocks) {
    if (const auto* text = std::get_if<UserContentBlock::Text>(&block.value)) {
      parts.push_back(text_part(text->text));
    } else if (const auto* image = std::get_if<UserContentBlock::Image>(&block.value)) {
      parts.push_back(image_part(image->source));
    } else {
      const auto& result = std::get<UserContentBlock::ToolResult>(block.value);
      // A result that answers no pending call never reaches the server.
      if (pending.answer(result.tool_use_id) == nullptr) continue;
      // Just the text of a result is sent; a result made of images alone gives an empty content,
      // but still answers its call.
      out.push_back(tool_message(result.tool_use_id, json(result.content.as_text())));
    }
  }
  flush_missing_tool_results(pending, out);
  // A block list holding nothing but tool results adds no user message.
  if (!parts.empty()) out.push_back(user_message(std::move(parts)));
}

}  // namespace

std::string openai_endpoint(const ProviderConfig& config) {
  std::string base;
  // Tests presence, not emptiness: an empty base URL in the settings does not fall back to the
  // type's default.
  if (config.base_url) {
    base = *config.base_url;
  } else if (config.provider_type == ProviderType::kOpenAI) {
    base = kOpenAIDefaultBaseUrl;
  } else if (config.provider_type == ProviderType::kOpenRouter) {
    base = kOpenRouterDefaultBaseUrl;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string_view v1 = "/v1";
  // The size test guards the subtraction, which would wrap for a base shorter than three bytes. A
  // base ending in "/v1/" has been trimmed to "/v1" by now and gains "/chat/completions"; one
  // ending in "/api" gains "/v1/chat/completions".
  const bool ends_in_v1 =
      base.size() >= v1.size() && std::string_view(base).substr(base.size() - v1.size()) == v1;
  return base + (ends_in_v1 ? "/chat/completions" : "/v1/chat/completions");
}

std::vector<base::HttpHeader> build_openai_headers(const ProviderConfig& config) {
  HeaderMap headers;
  headers.put("content-type", "application/json");
  headers.put("authorization", "Bearer " + config.api_key);
  // Put last, so that a configured header can replace either of the two above.
  if (config.extra_headers) {
    for (const auto& [name, value] : *config.extra_headers) headers.put(name, value);
  }
  return std::move(headers).take();
}

void flush_missing_tool_results(PendingToolCalls& pending, json::array_t& messages) {
  // Taking the calls also empties `pending`, so callers may flush unconditionally: a second flush
  // in a row appends nothing.
  for (const ContentBlock::ToolUse* call : pending.take_unanswered()) {
    messages.push_back(tool_message(call->id, wire_string(kUnansweredToolCallText)));
  }
}

json openai_wire_messages(const StreamOptions& options, ProviderType type) {
  json out(json::value_t::array);
  auto& list = out.get_ref<json::array_t&>();
  // The extra place is for the system prompt. Tool messages can take the list past this size, and
  // it then grows as usual.
  list.reserve(options.messages.size() + 1);
  // Tool calls of the assistant messages so far that no result has answered.
  PendingToolCalls pending;
  if (options.system_prompt) {
    list.push_back(WireObject()
                       .add("content", wire_string(*options.system_prompt))
                       .add("role", "system")
                       .take());
  }
  for (const Message& message : options.messages) {
    if (const auto* user = std::get_if<Message::User>(&message.value)) {
      if (const auto* text = std::get_if<UserContent::Text>(&user->content.value)) {
        // Plain text cannot answer a call, so whatever is pending is answered ahead of it.
        flush_missing_tool_results(pending, list);
        list.push_back(user_message(wire_string(*text)));
      } else {
        user_blocks(std::get<UserContent::Blocks>(user->content.value), pending, list);
      }
    } else {
      const auto& assistant = std::get<Message::Assistant>(message.value);
      // A message left out does not count as the one before the next.
      std::optional<json> wire = assistant_message(assistant, type);
      // Skips the flush too, so calls pending from an earlier assistant message stay open and a
      // result in the next user message can still answer them.
      if (!wire) continue;
      // Earlier calls need their answers ahead of this message. Were its own calls added before
      // this flush, they would be answered ahead of the message that makes them.
      flush_missing_tool_results(pending, list);
      list.push_back(std::move(*wire));
      // The calls become pending only once their message is in the list.
      pending.add_calls(assistant.content);
    }
  }
  // Covers a history that ends with calls still unanswered, where no later message triggers the
  // flush.
  flush_missing_tool_results(pending, list);
  return out;
}

json build_openai_request_body(const StreamOptions& options, ProviderType type) {
  WireObject body;
  body.add("max_tokens", options.max_tokens.value_or(8192));
  body.add("messages", openai_wire_messages(options, type));
  body.add("model", wire_string(options.model));
  body.add("stream", true);
  body.add("stream_options", WireObject().add("include_usage", true).take());
  if (options.temperature) {
    const double t = *options.temperature;
    // JSON has no form for NaN or infinity, so null is written in their place.
    body.add("temperature", std::isfinite(t) ? json(t) : json(nullptr));
  }
  if (options.tools && !options.tools->empty()) {
    json tools(json::value_t::array);
    tools.get_ref<json::array_t&>().reserve(options.tools->size());
    for (const ToolSchema& tool : *options.tools) {
      tools.push_back(WireObject()
                          .add("function", WireObject()
                                               .add("description", wire_string(tool.description))
                                               .add("name", wire_string(tool.name))
                                               .add("parameters", tool.input_schema)
                                               .take())
                          .add("type", "function")
                          .take());
    }
    body.add("tools", std::move(tools));
  }
  return body.take();
}

}  // namespace tessaron::ai
