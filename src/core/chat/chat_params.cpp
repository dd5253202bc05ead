/*
 * Turns the JSON parameters of a chat request into a ChatParams in one pass. A value of the wrong
 * type is not reported: the field keeps its default or stays empty. Booleans and the array of
 * blocked names are looked up through `member`, while strings and the turn count go through the
 * argument readers of the file tools.
 */
#include "core/chat/chat_params.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/chat/compact.h"
#include "tools/files/file_args.h"

namespace tessaron::core::chat {

namespace {

// The pointer refers into `params` and is valid only as long as that value is. A member that is
// JSON null still gives a non-null pointer, so callers check the type as well.
const nlohmann::json* member(const nlohmann::json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

// Nothing is converted: 0 or "false" for a setting that defaults to true leaves it true.
bool bool_member(const nlohmann::json& params, std::string_view name, bool fallback) {
  const nlohmann::json* value = member(params, name);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

std::uint32_t max_turns(const nlohmann::json& params) {
  constexpr std::uint32_t kDefault = 64;
  const std::optional<std::uint64_t> turns = tools::files::count_arg(params, "max_turns");
  // Checked before the narrowing cast, which would turn 4294967296 into 0. Too large a count
  // becomes 64, not the maximum.
  if (!turns || *turns > std::numeric_limits<std::uint32_t>::max()) return kDefault;
  return static_cast<std::uint32_t>(*turns);
}

}  // namespace

ChatParams read_chat_params(const nlohmann::json& params) {
  ChatParams out;
  out.message = tools::files::string_arg(params, "message");
  out.session_id = tools::files::string_arg(params, "session_id");
  out.context_window = compact_context_window(params);
  out.compaction_enabled = bool_member(params, "compaction_enabled", true);
  out.persist_session = bool_member(params, "persist_session", true);
  out.cwd = tools::files::string_arg(params, "cwd");
  out.config_path = tools::files::string_arg(params, "config_path");
  out.workspace = tools::files::string_arg(params, "workspace");
  out.max_turns = max_turns(params);
  out.enable_auto_extend_max_turns = bool_member(params, "enable_auto_extend_max_turns", false);
  // Bad elements are skipped one by one and duplicates collapse: ["a", 3, "a"] blocks just "a".
  if (const nlohmann::json* names = member(params, "blocked_tool_names");
      names != nullptr && names->is_array()) {
    for (const nlohmann::json& name : *names) {
      if (name.is_string()) out.blocked_tool_names.insert(name.get<std::string>());
    }
  }
  // Assigned only when present, so the default name in ChatParams survives.
  if (auto name = tools::files::string_arg(params, "blocked_tool_profile_name")) {
    out.blocked_tool_profile_name = std::move(*name);
  }
  out.fallback.fallback_empty_reply = tools::files::string_arg(params, "fallback_empty_reply");
  out.fallback.fallback_max_turns_reply =
      tools::files::string_arg(params, "fallback_max_turns_reply");
  out.fallback.fallback_blocked_explicit_reply =
      tools::files::string_arg(params, "fallback_blocked_explicit_reply");
  return out;
}

}  // namespace tessaron::core::chat
