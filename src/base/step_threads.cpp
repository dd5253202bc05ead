#include "base/step_threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <system_error>
#include <utility>

#include "base/background_threads.h"
#include "base/futex.h"
#include "base/stuck_steps.h"

namespace tessaron::base {

struct StepThreads::State {
  explicit State(std::size_t keep) : kept(keep) {}
  const std::size_t kept;
  std::mutex mu;
  // Moves on, under mu, at each step put in line for an idle thread and at
  // the end: idle threads wait on it (a hand-off costs one wake and one
  // wait, where a condition variable costs more: base/futex.h).
  std::atomic<std::uint32_t> told{0};
  struct Entry {
    std::uint64_t id;
    std::function<void(std::stop_token)> task;
  };
  std::deque<Entry> line;   // under mu
  std::uint64_t made = 0;   // under mu: the entries so far
  std::size_t threads = 0;  // under mu
  std::size_t idle = 0;     // under mu
};

StepThreads::StepThreads(std::function<std::size_t()> most, std::size_t kept)
    : most_(std::move(most)), state_(std::make_shared<State>(kept)) {}

namespace {
std::atomic<StepThreads*> the_process_set{nullptr};
}  // namespace

StepThreads& StepThreads::process_wide() {
  static auto* const threads = [] {
    auto* made = new StepThreads([] { return 2 * StuckSteps::process_wide().limits().steps; }, 4);
    the_process_set.store(made);
    // A forked child has none of its parent's threads: its set starts
    // empty, or its first step would wait in line for a thread that is
    // not there.
    ::pthread_atfork(nullptr, nullptr, [] {
      if (StepThreads* set = the_process_set.load()) set->start_afresh();
    });
    return made;
  }();
  return *threads;
}

void StepThreads::start_afresh() {
  // The parent's state is kept, never destroyed: a thread that no longer
  // exists may have held its lock at the fork.
  before_fork_ = std::move(state_);
  state_ = std::make_shared<State>(before_fork_->kept);
}

void StepThreads::serve(const std::shared_ptr<State>& state, std::stop_token end) {
  bool ending = false;
  // One callback for the thread's life: each wait below is a plain one.
  const std::stop_callback on_end(end, [&state, &ending]() noexcept {
    {
      std::lock_guard lock(state->mu);
      ending = true;
      state->told.fetch_add(1, std::memory_order_relaxed);
    }
    futex_wake(state->told, INT_MAX);
  });
  std::unique_lock lock(state->mu);
  for (;;) {
    ++state->idle;
    while (!ending && state->line.empty()) {
      const std::uint32_t seen = state->told.load(std::memory_order_relaxed);
      lock.unlock();
      futex_wait(state->told, seen);
      lock.lock();
    }
    --state->idle;
    if (ending) break;
    std::function<void(std::stop_token)> task = std::move(state->line.front().task);
    state->line.pop_front();
    lock.unlock();
    task(end);
    // What the step held goes before the thread waits for the next.
    task = nullptr;
    lock.lock();
    if (state->idle >= state->kept) break;
  }
  --state->threads;
}

bool StepThreads::run(std::function<void(std::stop_token)> task) {
  const std::size_t most = most_();
  std::unique_lock lock(state_->mu);
  const bool free = state_->idle > state_->line.size();
  const std::uint64_t id = ++state_->made;
  state_->line.push_back({id, std::move(task)});
  if (free) {
    state_->told.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    futex_wake(state_->told, 1);
    return true;
  }
  if (state_->threads >= most && state_->threads > 0) return true;
  ++state_->threads;
  lock.unlock();
  bool started = false;
  try {
    started = BackgroundThreads::process_wide().start(
        [state = state_](std::stop_token end) { serve(state, end); });
  } catch (const std::system_error&) {
    started = false;
  }
  if (started) return true;
  lock.lock();
  --state_->threads;
  // No thread for it: taken out of the line, unless one took it meanwhile.
  const auto at = std::find_if(state_->line.begin(), state_->line.end(),
                               [id](const State::Entry& entry) { return entry.id == id; });
  if (at == state_->line.end()) return true;
  state_->line.erase(at);
  return false;
}

StepThreads::Counts StepThreads::counts() const {
  std::lock_guard lock(state_->mu);
  return {state_->threads, state_->idle, state_->line.size(), state_->made};
}

}  // namespace tessaron::base
