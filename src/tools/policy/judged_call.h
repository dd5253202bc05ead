#pragma once

// What the permission policy judged of one call, handed from the judgement
// to the grant a prompt's answer makes: the grant covers the place the
// judgement judged (and the prompt's reason speaks of), never a place
// found by reading the call's arguments again, so a link changed between
// the prompt and its answer does not move the grant.

#include <optional>
#include <string>
#include <utility>

namespace tessaron::tools::policy {

class PolicyEngine;

class JudgedCall {
 public:
  // Nothing judged: no session grant can be made of it.
  JudgedCall() = default;

  // The subject a session grant of the call is made under.
  const std::string& grant_subject() const { return grant_subject_; }
  // The pattern a session grant of the call holds: "*" for run_process and
  // python_execute; the file judged (or the folder a search judged), as a
  // literal glob; else the command; else "*". None where no grant could
  // cover the call: a file tool's call that names no file ("*" would let
  // every later call of the tool run unasked), or nothing judged.
  const std::optional<std::string>& grant_pattern() const { return grant_pattern_; }

 private:
  // Made only by the judgement (PolicyEngine::evaluate_for_session).
  friend class PolicyEngine;
  JudgedCall(std::string subject, std::optional<std::string> pattern)
      : grant_subject_(std::move(subject)), grant_pattern_(std::move(pattern)) {}

  std::string grant_subject_;
  std::optional<std::string> grant_pattern_;
};

}  // namespace tessaron::tools::policy
