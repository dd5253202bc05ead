#pragma once

// The five request methods of permission prompts and per-session policy:
//   "permission.respond"       {"request_id", "decision", "scope"?} -> {"resolved": bool}
//   "permission.set_hold"      {"request_id", "held"}               -> {"updated": bool}
//   "permission.set_yolo_mode" {"session_id", "enabled"}            -> {"enabled": <given>}
//   "permission.get_yolo_mode" {"session_id"}                       -> {"enabled": bool}
//   "permission.grant_session" {"session_id", "subject", "pattern"} -> {"granted": true}
// Errors, in the order they are checked: -3 without the security context
// (a null broker or engine): "permission broker not available" for respond
// and set_hold, "security context not available" for the other three; -2
// "missing params" (absent or null); -2 "invalid permission response: {}",
// "invalid permission hold params: {}" or "invalid params: {}" with the
// reader's text (params must be an object; other keys are ignored). A
// refused call changes nothing. Never throw; never block beyond a lock.

#include <string_view>

#include "base/protocol.h"
#include "core/permission/broker.h"
#include "tools/policy/engine.h"

namespace tessaron::core::permission {

// The decision goes through parse_decision (an unknown word denies, and the
// prompt still counts as resolved); a scope other than exactly "session" or
// "once" is dropped.
base::Response handle_respond(const base::Request& request, PermissionBroker* broker);
base::Response handle_set_hold(const base::Request& request, PermissionBroker* broker);
// Answers the value it was given, not the previous state.
base::Response handle_set_yolo_mode(const base::Request& request,
                                    tools::policy::PolicyEngine* engine);
base::Response handle_get_yolo_mode(const base::Request& request,
                                    const tools::policy::PolicyEngine* engine);
// An Allow grant; {"granted": true} also when the same grant existed.
base::Response handle_grant_session(const base::Request& request,
                                    tools::policy::PolicyEngine* engine);

// True for exactly the five method names above (case-sensitive).
bool is_permission_method(std::string_view method);

// Routes one of the five names to its handler; any other name is -1
// "unknown method: {method}".
base::Response handle_permission_request(const base::Request& request,
                                         tools::policy::PolicyEngine* engine,
                                         PermissionBroker* broker);

}  // namespace tessaron::core::permission
