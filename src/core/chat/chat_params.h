#pragma once

// The parameters of a chat request ("agent.start", "agent.chat") other than
// the provider, the prompt, "messages" and "tools", read once. A member of
// another JSON type than the one expected counts as absent.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>

#include "core/chat/final_reply.h"

namespace tessaron::core::chat {

struct ChatParams {
  std::optional<std::string> message;     // "message"
  std::optional<std::string> session_id;  // "session_id", "" included
  std::uint32_t context_window = 128000;  // low 32 bits of a non-negative integer
  bool compaction_enabled = true;
  bool persist_session = true;
  std::optional<std::string> cwd;
  std::optional<std::string> config_path;
  std::optional<std::string> workspace;
  std::uint32_t max_turns = 64;  // an integer from 0 to 2^32 - 1, else 64
  bool enable_auto_extend_max_turns = false;
  std::set<std::string> blocked_tool_names;  // the string elements of an array
  std::string blocked_tool_profile_name = "interactive-chat";
  FinalReplyFallbackParams fallback;
};

// Reads `params` (any value; only an object has members). Never fails.
ChatParams read_chat_params(const nlohmann::json& params);

}  // namespace tessaron::core::chat
