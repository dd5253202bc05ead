/*
 * Counts the searches starting under one mutex: enter() raises the count when descriptors suffice,
 * and the Turn it returns lowers it through leave(), which wakes the waiters.
 */
#include "tools/files/search_turns.h"

#include <algorithm>

#include "base/descriptor_budget.h"
#include "base/never_destroyed.h"

namespace tessaron::tools::files {

SearchTurns& SearchTurns::process() {
  static base::NeverDestroyed<SearchTurns> turns(base::free_descriptors);
  return *turns;
}

SearchTurns::SearchTurns(std::function<std::size_t()> free) : free_(std::move(free)) {}

void SearchTurns::Turn::give_back() {
  if (SearchTurns* turns = turns_.exchange(nullptr)) turns->leave();
}

std::optional<SearchTurns::Turn> SearchTurns::enter(const base::Clock& clock,
                                                    base::SteadyTime deadline,
                                                    const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // With two running, a third needs 16 * 3 = 48 free; with none, free_() is not called.
    if (running_ == 0 || free_() >= kDescriptorsPerSearch * (running_ + 1)) {
      ++running_;
      return Turn(this);
    }
    if (stop.stop_requested() || clock.now() >= deadline) return std::nullopt;
    const base::SteadyTime look_again = std::min(deadline, clock.now() + kTurnLookAgain);
    // Compared instead of running_, which another search entering before this one wakes could
    // bring back to its old value.
    const std::size_t ended = ended_;
    clock.wait_until(ended_cv_, lock, look_again, stop, [&] { return ended_ != ended; });
  }
}

void SearchTurns::leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
    ++ended_;
  }
  ended_cv_.notify_all();
}

}  // namespace tessaron::tools::files
