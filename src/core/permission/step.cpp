#include "core/permission/step.h"

namespace tessaron::core::permission {

using tools::policy::PolicyDecisionKind;
using tools::policy::PolicyEngine;

inline constexpr std::uint64_t kDangerousCountdownSeconds = 10;

std::string decision_reason(const tools::policy::PolicyDecision& decision) {
  return decision.reason.value_or(std::string(kDefaultPromptReason));
}

bool prompt_and_grant(PolicyEngine& engine, PermissionBroker& broker, std::string_view tool_name,
                      const tools::ToolPlaces& places, const nlohmann::json& arguments,
                      PolicyDecisionKind kind, std::string_view reason,
                      const std::optional<std::string>& session_id,
                      const std::filesystem::path& cwd) {
  const bool dangerous = kind == PolicyDecisionKind::AskDangerous;
  const bool session_scope = !dangerous && PolicyEngine::session_grant_possible(places, arguments);
  const PermissionAnswer answer = broker.request_permission(
      tool_name, arguments, reason, session_id,
      dangerous ? std::optional<std::uint64_t>(kDangerousCountdownSeconds) : std::nullopt,
      dangerous, session_scope);
  if (answer.decision != Decision::Allow) return false;
  // A grant under the absent session id would reach every later call that
  // names no session, so without an id "session" counts as "once".
  if (session_scope && answer.scope == "session" && session_id) {
    if (auto pattern = PolicyEngine::session_grant_pattern(tool_name, places, arguments, cwd)) {
      engine.grant_session(session_id, PolicyEngine::session_grant_subject(tool_name, arguments),
                           std::move(*pattern), PolicyDecisionKind::Allow);
    }
  }
  return true;
}

}  // namespace tessaron::core::permission
