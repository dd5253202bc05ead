/*
 * Builds the streamed reply of a model server as server-sent events. anthropic_reply passes each
 * payload through sse and joins the results: message_start, then a start, one delta and a stop for
 * each Block, then message_delta and message_stop. The whole stream goes into the Reply as a
 * single piece.
 */
#pragma once

// Anthropic message streams for the chat tests' loopback servers.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.h"

namespace tessaron::core::chat::test {

// The blank line ends the event. dump() escapes line breaks inside strings, so the payload fits in
// one data line.
inline std::string sse(std::string_view event, const nlohmann::json& data) {
  return "event: " + std::string(event) + "\ndata: " + data.dump() + "\n\n";
}

// One content block of a reply.
struct Block {
  std::string type;  // "text", "thinking" or "tool_use"
  std::string text;  // the text, the thinking, or the tool's JSON input
  // The empty defaults let text and thinking blocks be written with type and text alone.
  std::string id{};
  std::string name{};
};

// A whole reply as one streamed body; its usage reports `input_tokens`.
inline tessaron::test::Reply anthropic_reply(const std::vector<Block>& blocks,
                                             std::string_view stop_reason = "end_turn",
                                             std::uint64_t input_tokens = 3) {
  using nlohmann::json;
  std::string body =
      sse("message_start", {{"type", "message_start"},
                            {"message",
                             {{"id", "msg_1"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"content", json::array()},
                              {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
  // The position in the list is the index that ties a block's three events together.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    json start;
    json delta;
    // A block starts out empty and receives its whole content in one delta.
    if (b.type == "text") {
      start = {{"type", "text"}, {"text", ""}};
      delta = {{"type", "text_delta"}, {"text", b.text}};
    } else if (b.type == "thinking") {
      start = {{"type", "thinking"}, {"thinking", ""}};
      delta = {{"type", "thinking_delta"}, {"thinking", b.text}};
    } else {
      // Any other type ends up here. The input is sent as a string without being parsed, so a test
      // can also stream malformed JSON.
      start = {{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", json::object()}};
      delta = {{"type", "input_json_delta"}, {"partial_json", b.text}};
    }
    body += sse("content_block_start",
                {{"type", "content_block_start"}, {"index", i}, {"content_block", start}});
    body += sse("content_block_delta",
                {{"type", "content_block_delta"}, {"index", i}, {"delta", delta}});
    body += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", i}});
  }
  body += sse("message_delta", {{"type", "message_delta"},
                                {"delta", {{"stop_reason", stop_reason}}},
                                {"usage", {{"output_tokens", 7}}}});
  body += sse("message_stop", {{"type", "message_stop"}});
  return tessaron::test::Reply{.headers = {{"content-type", "text/event-stream"}},
                               .pieces = {body}};
}

}  // namespace tessaron::core::chat::test
