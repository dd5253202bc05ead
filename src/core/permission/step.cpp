#include "core/permission/step.h"

namespace tessaron::core::permission {

using tools::policy::PolicyDecisionKind;
using tools::policy::PolicyEngine;

inline constexpr std::uint64_t kDangerousCountdownSeconds = 10;

std::string decision_reason(const tools::policy::PolicyDecision& decision) {
  return decision.reason.value_or(std::string(kDefaultPromptReason));
}

bool prompt_and_grant(PolicyEngine& engine, PermissionBroker& broker, std::string_view tool_name,
                      const nlohmann::json& arguments,
                      const tools::policy::PolicyDecision& decision,
                      const std::optional<std::string>& session_id) {
  const bool dangerous = decision.kind == PolicyDecisionKind::AskDangerous;
  const bool session_scope = !dangerous && decision.judged.grant_pattern().has_value();
  const PermissionAnswer answer = broker.request_permission(
      tool_name, arguments, decision_reason(decision), session_id,
      dangerous ? std::optional<std::uint64_t>(kDangerousCountdownSeconds) : std::nullopt,
      dangerous, session_scope);
  if (answer.decision != Decision::Allow) return false;
  // A grant under the absent session id would reach every later call that
  // names no session, so without an id "session" counts as "once".
  if (session_scope && answer.scope == "session" && session_id) {
    engine.grant_judged(session_id, decision.judged);
  }
  return true;
}

}  // namespace tessaron::core::permission
