/*
 * Builds the endpoint, headers and JSON body of an Anthropic request. The message history is
 * walked once, in order, while a PendingToolCalls holds the calls of the last assistant message
 * written. A user message uses up the calls it answers, and the rest get synthetic error results
 * before the conversation moves on, so that calls do not go out unanswered. Small helpers turn
 * single blocks into wire objects, and the body builder adds the settings around the finished
 * messages.
 */
#include "ai/anthropic_request.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "ai/header_map.h"
#include "ai/wire_object.h"
#include "base/text.h"

namespace tessaron::ai {
namespace {

using nlohmann::json;

// The content of an error result that came without any.
constexpr std::string_view kFailedToolResultText = "Tool execution failed";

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

// The API refuses a text block that is empty or holds only white space.
bool is_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

// Text content stays a string and block content becomes an array, so emptiness is tested
// differently for each. A result whose only block is a text of two spaces gives an empty array on
// success, but the string "Tool execution failed" when it is an error.
json tool_result_content(const ToolResultContent& content, bool is_error) {
  json out;
  if (const auto* text = std::get_if<ToolResultContent::Text>(&content.value)) {
    out = wire_string(*text);
  } else {
    out = json(json::value_t::array);
    for (const ToolResultBlock& block : std::get<ToolResultContent::Blocks>(content.value)) {
      if (const auto* text = std::get_if<ToolResultBlock::Text>(&block.value)) {
        if (!is_blank(text->text)) out.push_back(text_block(text->text));
      } else {
        out.push_back(image_block(std::get<ToolResultBlock::Image>(block.value).source));
      }
    }
  }
  // The API refuses an error result without content.
  const bool empty = out.is_string() ? is_blank(out.get_ref<const std::string&>()) : out.empty();
  if (is_error && empty) out = wire_string(kFailedToolResultText);
  return out;
}

json tool_result_block(std::string_view tool_use_id, json content, bool is_error) {
  WireObject out;
  out.add("content", std::move(content));
  if (is_error) out.add("is_error", true);
  return out.add("tool_use_id", wire_string(tool_use_id)).add("type", "tool_result").take();
}

json unanswered_result(std::string_view id) {
  return tool_result_block(id, wire_string(kUnansweredToolCallText), true);
}

// The blocks of a user message's content: its tool results that answer a
// pending call (in their order) into `results`, its non-blank texts and its
// images into `others`.
void user_blocks(const UserContent::Blocks& blocks, PendingToolCalls& pending,
                 json::array_t& results, json::array_t& others) {
  for (const UserContentBlock& block : blocks) {
    if (const auto* text = std::get_if<UserContentBlock::Text>(&block.value)) {
      if (!is_blank(text->text)) others.push_back(text_block(text->text));
    } else if (const auto* image = std::get_if<UserContentBlock::Image>(&block.value)) {
      others.push_back(image_block(image->source));
    } else {
      const auto& result = std::get<UserContentBlock::ToolResult>(block.value);
      // The call is claimed before the result is built; null means that the id matches no open
      // call or was already answered. With calls a and b pending and results for a, a and c, only
      // the first a is kept, and b stays pending for the caller to settle.
      if (pending.answer(result.tool_use_id) == nullptr) continue;
      results.push_back(tool_result_block(result.tool_use_id,
                                          tool_result_content(result.content, result.is_error),
                                          result.is_error));
    }
  }
}

// The blocks of an assistant message: blank texts and unsigned reasoning
// left out.
json assistant_blocks(const std::vector<ContentBlock>& blocks) {
  json out(json::value_t::array);
  auto& array = out.get_ref<json::array_t&>();
  array.reserve(blocks.size());
  for (const ContentBlock& block : blocks) {
    std::visit(
        [&](const auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, ContentBlock::Text>) {
            if (!is_blank(b.text)) array.push_back(text_block(b.text));
          } else if constexpr (std::is_same_v<B, ContentBlock::Image>) {
            array.push_back(image_block(b.source));
          } else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>) {
            // Tool calls are never dropped here. The pairing in anthropic_wire_messages counts on
            // this, since it registers calls from the stored blocks and not from this output.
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
            // The last branch takes whatever type is left and reads its data member, so a new kind
            // of block needs its own branch above.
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

}  // namespace

std::string anthropic_endpoint(const ProviderConfig& config) {
  // A slash left at the end would double the one in the path: a base ending in "/proxy//" gives
  // "/proxy/v1/messages". An empty base leaves just the path.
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
    // These come last so that a configured header wins over the three above, the key included.
    for (const auto& [name, value] : *config.extra_headers) headers.put(name, value);
  }
  return std::move(headers).take();
}

nlohmann::json anthropic_wire_messages(const std::vector<Message>& messages) {
  json out(json::value_t::array);
  auto& array = out.get_ref<json::array_t&>();
  array.reserve(messages.size());
  // The tool calls of the last message written, not yet answered.
  PendingToolCalls pending;
  // Synthetic results for what is still pending, appended to `results`.
  auto answer_rest = [&](json::array_t& results) {
    for (const ContentBlock::ToolUse* call : pending.take_unanswered()) {
      results.push_back(unanswered_result(call->id));
    }
  };

  for (const Message& message : messages) {
    if (const auto* user = std::get_if<Message::User>(&message.value)) {
      json::array_t results;
      json::array_t others;
      const auto* text = std::get_if<UserContent::Text>(&user->content.value);
      if (text != nullptr) {
        if (!is_blank(*text)) others.push_back(text_block(*text));
      } else {
        user_blocks(std::get<UserContent::Blocks>(user->content.value), pending, results, others);
      }
      // A message left with nothing is left out and answers nothing.
      if (results.empty() && others.empty()) continue;
      // Reached only by a message that will be written, so a blank one leaves the calls open for
      // the next user message. With calls a and b pending and a message holding a text and a
      // result for b, results now holds b and then the error for a, and the text follows them.
      answer_rest(results);
      // A plain string cannot carry tool results, so a text that must share its message with
      // synthetic results goes out as the block prepared above.
      if (text != nullptr && results.empty()) {
        array.push_back(wire_message("user", wire_string(*text)));
        continue;
      }
      // Tool results first, as the API requires, then the other blocks.
      results.insert(results.end(), std::make_move_iterator(others.begin()),
                     std::make_move_iterator(others.end()));
      array.push_back(wire_message("user", json(std::move(results))));
    } else {
      const auto& assistant = std::get<Message::Assistant>(message.value);
      json content = assistant_blocks(assistant.content);
      // Skipped before pending is touched: after a call a, a blank assistant message and then a
      // result for a, the result still pairs with its call.
      if (content.empty()) continue;
      // Two assistant messages follow each other with calls still open, so the error results need
      // a user message of their own between them.
      if (!pending.empty()) {
        json::array_t results;
        answer_rest(results);
        array.push_back(wire_message("user", json(std::move(results))));
      }
      array.push_back(wire_message("assistant", std::move(content)));
      // Added only after the older calls were settled, so that pending never mixes the calls of
      // two messages.
      pending.add_calls(assistant.content);
    }
  }
  // A history that ends on open calls is closed with a user message of error results.
  if (!pending.empty()) {
    json::array_t results;
    answer_rest(results);
    array.push_back(wire_message("user", json(std::move(results))));
  }
  return out;
}

nlohmann::json build_request_body(const StreamOptions& options) {
  // Computed in 64 bits: a budget near the 32-bit limit must not wrap.
  std::uint64_t max_tokens = options.max_tokens.value_or(8192);
  if (options.thinking_budget) {
    // A budget of 10000 lifts the default 8192 to 14096, while one of 2000 needs only 6096 and
    // leaves 8192. The largest 32-bit budget gives 4294971391, which 32 bits could not hold.
    max_tokens =
        std::max<std::uint64_t>(max_tokens, std::uint64_t{*options.thinking_budget} + 4096);
  }
  WireObject body;
  // Members are added in the byte order of their keys, as in the other wire objects here; a new
  // one belongs at its sorted place.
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
