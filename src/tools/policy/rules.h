#pragma once

// The fixed table of permission rules that the policy engine compiles once.
// Rows are tested in table order: deny rows in a first pass, all others in a
// second, so among rows of one decision the first match gives the reason.

#include <optional>
#include <string>
#include <vector>

namespace tessaron::tools::policy {

// The verdict of a decision. Rules only ever carry the first three.
enum class PolicyDecisionKind { Allow = 0, Deny = 1, Ask = 2, AskDangerous = 3 };

enum class RuleMatcher {
  PathGlob,      // the call's file path against a glob ("~" and "${workspace}" expanded)
  CommandRegex,  // the call's command text, searched anywhere
  Any,           // matches every call of a listed subject
};

struct PolicyRule {
  RuleMatcher matcher = RuleMatcher::Any;
  std::optional<std::string> pattern{};  // absent for Any
  std::vector<std::string> tools{};      // policy subjects the row applies to
  std::string reason{};
  PolicyDecisionKind decision = PolicyDecisionKind::Ask;
};

// The 41 built-in rows, in order.
std::vector<PolicyRule> builtin_rules();

}  // namespace tessaron::tools::policy
