#include "ai/anthropic_request.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "ai/header_map.h"
#include "ai/wire_object.h"

namespace tessaron::ai {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Wire form of the messages.

json text_block(std::string_view text) {
  return WireObject().add("text", wire_string(text)).add("type", "text").take();
}

json image_block(const ImageSource& source) {
  json wire_source = WireObject()
                         .add("data", wire_string(source.data))
                         .add("media_type", wire_string(image_media_type_text(source.media_type)))
                         .add("type", wire_string(source.type))
                         .take();
  return WireObject().add("source", std::move(wire_source)).add("type", "image").take();
}

json tool_result_content(const ToolResultContent& content) {
  if (const auto* text = std::get_if<ToolResultContent::Text>(&content.value)) {
    return wire_string(*text);
  }
  json out(json::value_t::array);
  for (const ToolResultBlock& block : std::get<ToolResultContent::Blocks>(content.value)) {
    if (const auto* text = std::get_if<ToolResultBlock::Text>(&block.value)) {
      if (!text->text.empty()) out.push_back(text_block(text->text));
    } else {
      out.push_back(image_block(std::get<ToolResultBlock::Image>(block.value).source));
    }
  }
  return out;
}

json tool_result_block(std::string_view tool_use_id, json content, bool is_error) {
  WireObject out;
  out.add("content", std::move(content));
  if (is_error) out.add("is_error", true);
  return out.add("tool_use_id", wire_string(tool_use_id)).add("type", "tool_result").take();
}

// The blocks of a user message's content, empty text blocks left out; the ids
// its tool results answer are appended to `answered`.
json user_blocks(const UserContent::Blocks& blocks, std::vector<std::string_view>& answered) {
  json out(json::value_t::array);
  auto& array = out.get_ref<json::array_t&>();
  array.reserve(blocks.size());
  for (const UserContentBlock& block : blocks) {
    if (const auto* text = std::get_if<UserContentBlock::Text>(&block.value)) {
      if (!text->text.empty()) array.push_back(text_block(text->text));
    } else if (const auto* image = std::get_if<UserContentBlock::Image>(&block.value)) {
      array.push_back(image_block(image->source));
    } else {
      const auto& result = std::get<UserContentBlock::ToolResult>(block.value);
      answered.push_back(result.tool_use_id);
      array.push_back(tool_result_block(result.tool_use_id, tool_result_content(result.content),
                                        result.is_error));
    }
  }
  return out;
}

// The blocks of an assistant message: empty texts and unsigned reasoning left
// out; the ids of its tool calls are appended to `calls`.
json assistant_blocks(const std::vector<ContentBlock>& blocks, std::vector<std::string>& calls) {
  json out(json::value_t::array);
  auto& array = out.get_ref<json::array_t&>();
  array.reserve(blocks.size());
  for (const ContentBlock& block : blocks) {
    std::visit(
        [&](const auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, ContentBlock::Text>) {
            if (!b.text.empty()) array.push_back(text_block(b.text));
          } else if constexpr (std::is_same_v<B, ContentBlock::Image>) {
            array.push_back(image_block(b.source));
          } else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>) {
            calls.push_back(b.id);
            array.push_back(WireObject()
                                .add("id", wire_string(b.id))
                                .add("input", b.input)
                                .add("name", wire_string(b.name))
                                .add("type", "tool_use")
                                .take());
          } else if constexpr (std::is_same_v<B, ContentBlock::Thinking>) {
            // The API refuses reasoning without its signature (for example
            // reasoning that another provider produced).
            if (b.signature && !b.signature->empty()) {
              array.push_back(WireObject()
                                  .add("signature", wire_string(*b.signature))
                                  .add("thinking", wire_string(b.thinking))
                                  .add("type", "thinking")
                                  .take());
            }
          } else {
            array.push_back(WireObject()
                                .add("data", wire_string(b.data))
                                .add("type", "redacted_thinking")
                                .take());
          }
        },
        block.value);
  }
  return out;
}

json wire_message(std::string_view role, json content) {
  return WireObject().add("content", std::move(content)).add("role", wire_string(role)).take();
}

json unanswered_result(std::string_view id) {
  return tool_result_block(id, wire_string(kUnansweredToolCallText), true);
}

// Adds a result for every call of `pending` that `answered` lacks, after the
// leading tool results of `content` (a user message's wire content).
void answer_pending(const std::vector<std::string>& pending,
                    const std::vector<std::string_view>& answered, json& content) {
  std::vector<json> missing;
  for (const std::string& id : pending) {
    if (std::find(answered.begin(), answered.end(), id) == answered.end()) {
      missing.push_back(unanswered_result(id));
    }
  }
  if (missing.empty()) return;
  if (content.is_string()) {
    json blocks(json::value_t::array);
    if (!content.get_ref<const std::string&>().empty()) {
      blocks.push_back(text_block(content.get_ref<const std::string&>()));
    }
    content = std::move(blocks);
  }
  auto& array = content.get_ref<json::array_t&>();
  auto at = std::find_if(array.begin(), array.end(), [](const json& block) {
    auto type = block.find("type");
    return type == block.end() || *type != "tool_result";
  });
  array.insert(at, std::make_move_iterator(missing.begin()),
               std::make_move_iterator(missing.end()));
}

}  // namespace

std::string anthropic_endpoint(const ProviderConfig& config) {
  std::string base = config.base_url ? *config.base_url : std::string(kAnthropicDefaultBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/messages";
}

std::vector<base::HttpHeader> build_headers(const ProviderConfig& config) {
  HeaderMap headers;
  headers.put("x-api-key", config.api_key);  // left out when a byte is refused
  headers.put("anthropic-version", "2023-06-01");
  headers.put("content-type", "application/json");
  if (config.extra_headers) {
    for (const auto& [name, value] : *config.extra_headers) headers.put(name, value);
  }
  return std::move(headers).take();
}

nlohmann::json anthropic_wire_messages(const std::vector<Message>& messages) {
  json out(json::value_t::array);
  auto& array = out.get_ref<json::array_t&>();
  array.reserve(messages.size());
  // The tool calls of the last message written, not yet known to be answered.
  std::vector<std::string> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    json content(json::value_t::array);
    answer_pending(pending, {}, content);
    array.push_back(wire_message("user", std::move(content)));
    pending.clear();
  };

  for (const Message& message : messages) {
    if (const auto* user = std::get_if<Message::User>(&message.value)) {
      std::vector<std::string_view> answered;
      json content;
      if (const auto* text = std::get_if<UserContent::Text>(&user->content.value)) {
        content = wire_string(*text);
      } else {
        content = user_blocks(std::get<UserContent::Blocks>(user->content.value), answered);
      }
      answer_pending(pending, answered, content);
      pending.clear();
      if (content.is_array() && content.empty()) continue;
      array.push_back(wire_message("user", std::move(content)));
    } else {
      const auto& assistant = std::get<Message::Assistant>(message.value);
      std::vector<std::string> calls;
      json content = assistant_blocks(assistant.content, calls);
      if (content.empty()) continue;
      flush();
      array.push_back(wire_message("assistant", std::move(content)));
      pending = std::move(calls);
    }
  }
  flush();
  return out;
}

nlohmann::json build_request_body(const StreamOptions& options) {
  // Computed in 64 bits: a budget near the 32-bit limit must not wrap.
  std::uint64_t max_tokens = options.max_tokens.value_or(8192);
  if (options.thinking_budget) {
    max_tokens =
        std::max<std::uint64_t>(max_tokens, std::uint64_t{*options.thinking_budget} + 4096);
  }
  WireObject body;
  body.add("max_tokens", max_tokens);
  body.add("messages", anthropic_wire_messages(options.messages));
  body.add("model", wire_string(options.model));
  body.add("stream", true);
  if (options.system_prompt) body.add("system", wire_string(*options.system_prompt));
  if (options.temperature && !options.thinking_budget) {
    const double t = *options.temperature;
    body.add("temperature", std::isfinite(t) ? json(t) : json(nullptr));
  }
  if (options.thinking_budget) {
    body.add(
        "thinking",
        WireObject().add("budget_tokens", *options.thinking_budget).add("type", "enabled").take());
  }
  if (options.tools && !options.tools->empty()) {
    json tools(json::value_t::array);
    for (const ToolSchema& tool : *options.tools) tools.push_back(to_json(tool));
    body.add("tools", std::move(tools));
  }
  return body.take();
}

}  // namespace tessaron::ai
