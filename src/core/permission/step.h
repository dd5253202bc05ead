#pragma once

// The prompt of "tool.execute" for a call that the policy asks about:
//
//   auto decision = engine.evaluate_for_session(name, places, args, session, workspace, cwd);
//   const std::string reason = decision_reason(decision);
//   if (decision.replacement_arguments) args = *decision.replacement_arguments;
//   ... Deny refuses with "Permission denied: " + reason, Allow runs ...
//   if (!prompt_and_grant(engine, broker, name, args, decision, session))
//     ... refuse with "Permission denied: " + reason ...

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/permission/broker.h"
#include "tools/policy/engine.h"

namespace tessaron::core::permission {

inline constexpr std::string_view kDefaultPromptReason = "Tool execution requires confirmation";

// The decision's reason, or "Tool execution requires confirmation" when it
// has none. Prompts show it and refusals quote it.
std::string decision_reason(const tools::policy::PolicyDecision& decision);

// Asks the host through `broker` whether the call may run, as `decision`
// (evaluate_for_session's for it) asks: its kind is Ask or AskDangerous
// (any other kind is treated as Ask), its reason the prompt's
// (decision_reason). `arguments` are those the tool would run with. An
// AskDangerous prompt shows a 10-second countdown, is marked dangerous and
// offers no session scope; an Ask prompt offers it unless no grant could
// cover what was judged (JudgedCall::grant_pattern: a file tool's call
// that names no file). When the host allows an Ask for the whole session
// ("session" scope), the scope was offered and the call names a session,
// the grant of what the decision judged (PolicyEngine::grant_judged: the
// place the prompt's reason speaks of, never the arguments read again) is
// in place before this returns; otherwise a "session" answer counts as
// "once". Returns true when the call may run. Blocks until the prompt
// ends (see PermissionBroker::request_permission).
bool prompt_and_grant(tools::policy::PolicyEngine& engine, PermissionBroker& broker,
                      std::string_view tool_name, const nlohmann::json& arguments,
                      const tools::policy::PolicyDecision& decision,
                      const std::optional<std::string>& session_id);

}  // namespace tessaron::core::permission
