/*
 * Lets a test write a history as a plain list of calls. The block builders feed user_blocks and
 * assistant, and tool_call followed by tool_results with the same id gives the two messages of a
 * tool exchange. The functions are inline because several test files include this header, and
 * repeated definitions would otherwise clash when linked together.
 */
#pragma once

// Small builders for the histories the compaction tests work on.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ai/message.h"

namespace tessaron::compaction::testing {

// Stores the text as a plain string where user_blocks stores a list, so the two builders cover
// both forms of user content.
inline ai::Message user_text(std::string text) {
  return ai::Message::User{ai::UserContent(std::move(text))};
}

inline ai::Message user_blocks(std::vector<ai::UserContentBlock> blocks) {
  return ai::Message::User{ai::UserContent(std::move(blocks))};
}

inline ai::UserContentBlock text_block(std::string text) {
  return ai::UserContentBlock::Text{std::move(text)};
}

inline ai::ImageSource png(std::string data = "iVBORw0KGgo=") {
  return ai::ImageSource{"base64", ai::ImageMediaType::kPng, std::move(data), std::nullopt};
}

inline ai::UserContentBlock image_block() { return ai::UserContentBlock::Image{png()}; }

// is_error stays false unless the caller sets it. tool_results has no parameter for it, so a
// failed result has to be built with this function and user_blocks.
inline ai::UserContentBlock result_block(std::string id, ai::ToolResultContent content,
                                         bool is_error = false) {
  return ai::UserContentBlock::ToolResult{std::move(id), std::move(content), is_error};
}

// A user message carrying only the result of one call.
inline ai::Message tool_results(std::string id, std::string text) {
  return user_blocks({result_block(std::move(id), ai::ToolResultContent(std::move(text)))});
}

inline ai::Message assistant(std::vector<ai::ContentBlock> blocks) {
  ai::AssistantMessage message;
  message.content = std::move(blocks);
  // Fixed whatever the blocks are, so a call_block passed in here still gets kEndTurn; tool_call
  // sets kToolUse instead.
  message.stop_reason = ai::StopReason::kEndTurn;
  return message;
}

inline ai::Message assistant_text(std::string text) {
  return assistant({ai::ContentBlock::Text{std::move(text)}});
}

inline ai::ContentBlock call_block(std::string id, std::string name, nlohmann::json input) {
  return ai::ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), std::nullopt};
}

// An assistant message holding one call.
inline ai::Message tool_call(std::string id, std::string name, nlohmann::json input) {
  ai::AssistantMessage message;
  message.content.push_back(call_block(std::move(id), std::move(name), std::move(input)));
  message.stop_reason = ai::StopReason::kToolUse;
  return message;
}

}  // namespace tessaron::compaction::testing
