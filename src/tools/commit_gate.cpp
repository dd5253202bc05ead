/*
 * One state under one mutex settles the race: whichever of begin() and cancel() first moves it out
 * of kOpen wins, and nothing moves it back.
 */
#include "tools/commit_gate.h"

namespace tessaron::tools {

bool CommitGate::begin(std::string_view place) {
  std::lock_guard lock(mu_);
  if (state_ == State::kCancelled) return false;
  if (state_ == State::kOpen) {
    state_ = State::kChanging;
    place_ = std::string(place);
  }
  return true;
}

std::optional<std::string> CommitGate::cancel() {
  std::lock_guard lock(mu_);
  // The state stays kChanging, so the step's later begin() calls still succeed after this answer.
  if (state_ == State::kChanging) return place_;
  state_ = State::kCancelled;
  return std::nullopt;
}

std::string changing_when_cancelled_text(std::string_view place) {
  return "Tool execution cancelled while it was writing " + std::string(place) +
         ": that file may still change";
}

}  // namespace tessaron::tools
