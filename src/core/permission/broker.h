#pragma once

// The permission prompts of "tool.execute": a call that the policy answers
// with Ask or AskDangerous writes one "permission_request" line and waits
// for the host's "permission.respond", at most 60 seconds, a limit that
// "permission.set_hold" pauses.
//
//   {"data":{"allow_session_scope":true,"countdown_seconds":null,"dangerous":false,
//            "grant_pattern":null,"grant_subject":"write","params":{...},
//            "reason":"...","request_count_for_session":1,"request_id":"perm-...",
//            "session_id":"s1","tool":"write"},
//    "event":"permission_request","id":"perm-..."}

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "core/chat/output.h"

namespace tessaron::core::permission {

inline constexpr std::string_view kLogTarget = "tessaron_cli_core::permission";

// How long a prompt waits for its answer, holds not counted.
inline constexpr std::chrono::seconds kPermissionTimeout{60};

// The host's answer to one prompt.
enum class Decision { Allow, Deny };

// "allow" or "deny".
std::string_view to_text(Decision decision);
// Exactly "allow" allows and exactly "deny" denies (case-sensitive); any
// other text denies after the WARN line "unknown permission decision,
// defaulting to deny" (field `decision`).
Decision parse_decision(std::string_view text);

// The params of "permission.respond". Other keys are ignored.
struct PermissionResponseData {
  std::string request_id;
  std::string decision;              // "allow", "deny" or any other text
  std::optional<std::string> scope;  // "session", "once", other text or none
};

// Reads an object with "request_id" and "decision" (strings, required) and
// "scope" (a string; null or missing is none). Errors are the reader texts
// of base/json_errors.h ("missing field `decision`", "invalid type: integer
// `5`, expected a string", "invalid type: sequence, expected struct
// PermissionResponseData"). Never throws.
base::Result<PermissionResponseData> permission_response_from_json(const nlohmann::json& value);

// The "data" of a "permission_request" line. Every member is written, an
// absent one as null.
struct PermissionRequestData {
  std::string request_id;
  std::string tool;
  nlohmann::json params;
  std::string reason;
  bool dangerous = false;
  std::optional<std::uint64_t> countdown_seconds;
  bool allow_session_scope = false;
  std::optional<std::string> session_id;
  std::uint32_t request_count_for_session = 0;
  std::optional<std::string> grant_subject;
  std::optional<std::string> grant_pattern;
};

// A generic object, so its keys come out sorted.
nlohmann::json to_json(const PermissionRequestData& data);

// What request_permission hands back: the decision and, for an allow or
// deny the host sent, the scope it named.
struct PermissionAnswer {
  Decision decision = Decision::Deny;
  std::optional<std::string> scope;
};

// The prompts of one process that still wait for their answer, and how many
// prompts each (session, subject) has had. Shared by every request thread
// (one broker per process, in the security context); every member is
// thread-safe. Each lock is held for one map operation only, never while
// waiting or sending.
class PermissionBroker {
 public:
  // Lines go to `output`; waits are measured on `clock`, which must outlive
  // the broker.
  explicit PermissionBroker(chat::OutputSender output,
                            const base::Clock& clock = base::real_clock());
  ~PermissionBroker();
  PermissionBroker(const PermissionBroker&) = delete;
  PermissionBroker& operator=(const PermissionBroker&) = delete;

  // Asks the host about one tool call and blocks the calling thread until
  // the answer, the time limit, or a refused send:
  //  1. registers the prompt "perm-<uuid v4>";
  //  2. counts it under (session_id, prompt subject of the call);
  //  3. sends the "permission_request" line; a refused send denies at once;
  //  4. waits up to kPermissionTimeout for "permission.respond". While the
  //     host holds the prompt the limit is paused, and a release resumes it
  //     with what was left (never a fresh 60 s); hold times are taken at the
  //     set_hold() calls. Time-out denies.
  // The answer's decision and scope are returned as given to resolve(); every
  // failure is a deny without scope. An answer that resolve() reported as
  // delivered is always the one returned, even when the limit ran out at
  // the same moment. The prompt is no longer pending afterwards, however
  // this returns. Not cancellable: the wait ends only as above.
  PermissionAnswer request_permission(std::string_view tool_name, const nlohmann::json& arguments,
                                      std::string_view reason,
                                      const std::optional<std::string>& session_id,
                                      std::optional<std::uint64_t> countdown_seconds,
                                      bool dangerous, bool allow_session_scope);

  // Ends the pending prompt `request_id` with `response`: true when it was
  // pending (its waiter then returns this answer), false with the WARN line
  // "no pending permission request found (may have timed out)" otherwise.
  bool resolve(const std::string& request_id, PermissionResponseData response);

  // Holds (true) or releases (false) the pending prompt `request_id`. True
  // when its waiter saw the change; false, with the WARN line "no pending
  // permission request found for hold update" when no such prompt is
  // pending. The prompt stays pending either way.
  bool set_hold(const std::string& request_id, bool held);

  // Number of prompts pending now.
  std::size_t pending_count() const;

 private:
  struct Pending;
  using CountKey = std::pair<std::optional<std::string>, std::string>;

  std::shared_ptr<Pending> take(const std::string& request_id);

  chat::OutputSender output_;
  const base::Clock& clock_;
  mutable std::shared_mutex pending_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::shared_mutex counts_mutex_;
  std::map<CountKey, std::uint32_t> counts_;
};

}  // namespace tessaron::core::permission
