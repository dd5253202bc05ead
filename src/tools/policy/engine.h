#pragma once

// The permission policy for tool calls made outside a chat: built-in rules,
// per-session grants and the per-session auto-approve ("YOLO") switch. It
// decides; the caller asks the user or runs the tool.
//
//   PolicyEngine engine;
//   auto d = engine.evaluate_for_session("write", args, "s1", "/w", "/w");
//   if (d.kind == PolicyDecisionKind::Deny) ...

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "tools/policy/judged_call.h"
#include "tools/policy/rules.h"
#include "tools/tool.h"

namespace tessaron::tools::policy {

inline constexpr std::string_view kLogTarget = "tessaron_tools::policy";

struct PolicyDecision {
  std::optional<std::string> reason{};
  std::optional<nlohmann::json> replacement_arguments{};  // never set by this engine
  PolicyDecisionKind kind = PolicyDecisionKind::Ask;
  // What was judged: the only source of the grant a prompt's answer makes
  // (grant_judged).
  JudgedCall judged{};
};

struct SessionGrant {
  std::string subject;
  std::string pattern;
  PolicyDecisionKind decision = PolicyDecisionKind::Allow;
};

// Glob text with "*", "?" and "[" made literal ("[*]", "[?]", "[[]").
std::string escape_glob(std::string_view text);
// A leading "~" replaced by the home directory (HOME, else USERPROFILE),
// escaped; unchanged without a home or a leading "~".
std::string expand_tilde(std::string_view pattern);
// Every "${workspace}" replaced by the workspace text as given, escaped.
std::string expand_workspace(std::string_view pattern, std::string_view workspace);

class PolicyEngine {
 public:
  // The built-in rules, compiled when a call is first weighed (or counted):
  // a process that never weighs one does not pay for their expressions.
  PolicyEngine();
  // Other rows, in order (tests use it), compiled at once; a rule whose
  // expression fails is dropped with a warning.
  explicit PolicyEngine(std::vector<PolicyRule> rows);
  ~PolicyEngine();
  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  // The decision for one call of the tool `tool_name`, whose arguments name
  // the places `places` declares (Tool::places). A call whose paths hold a
  // NUL byte (tools::util::nul_path_refusal) cannot be judged, since the
  // system calls would act on the text before it: Deny with that refusal
  // as the reason, before every other step, YOLO mode or not. A file place
  // is judged as the call's file path, a folder place (ls, glob, grep) as
  // its search root. `resolved_file`, when given, is the place the call
  // acts on as it was resolved for the tool (files::resolve_call_target's
  // path()): that place is judged, and the call's path is not resolved
  // again. The decision carries what was judged (PolicyDecision::judged),
  // from which alone a session grant of the call is made.
  PolicyDecision evaluate_for_session(
      std::string_view tool_name, const ToolPlaces& places, const nlohmann::json& arguments,
      const std::optional<std::string>& session_id,
      const std::optional<std::filesystem::path>& workspace, const std::filesystem::path& cwd,
      const std::optional<std::string>& resolved_file = std::nullopt) const;

  bool is_yolo_mode(const std::optional<std::string>& session_id) const;
  void set_yolo_mode(const std::optional<std::string>& session_id, bool enabled);
  // Adds nothing when the session already holds a grant with the same
  // subject and pattern, whatever its decision.
  void grant_session(const std::optional<std::string>& session_id, std::string subject,
                     std::string pattern, PolicyDecisionKind decision);
  void clear_session_grants(const std::optional<std::string>& session_id);
  void clear_session_state(const std::optional<std::string>& session_id);

  // Grants the session `session_id` what `judged` names (its
  // JudgedCall::grant_subject and grant_pattern, Allow), as grant_session
  // does; false, with nothing granted, where no grant can cover the call.
  bool grant_judged(const std::optional<std::string>& session_id, const JudgedCall& judged);

  static std::string permission_prompt_subject(std::string_view tool_name,
                                               const nlohmann::json& arguments);

  // How many rules compiled.
  std::size_t rule_count() const;

 private:
  struct Rules;
  // The rules, compiled from `rows_` by the first call (thread-safe).
  const Rules& rules() const;
  mutable std::vector<PolicyRule> rows_;
  mutable std::once_flag compiled_;
  mutable std::unique_ptr<const Rules> rules_;
  // A thrown exception cannot leave a std::shared_mutex held (guards release
  // it), so there is no broken-lock state to track here.
  mutable std::shared_mutex grants_mutex_;
  // A grant with its pattern parsed once, when it is granted (none when the
  // pattern is no valid glob: it then matches no path).
  struct StoredGrant {
    SessionGrant grant;
    std::optional<base::GlobPattern> glob;
  };
  std::map<std::optional<std::string>, std::vector<StoredGrant>> grants_;
  mutable std::shared_mutex yolo_mutex_;
  std::set<std::optional<std::string>> yolo_;
};

}  // namespace tessaron::tools::policy
