#include "base/waiter.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessaron::base {
namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::size_t> first;
};

struct Notify {
  Shared* shared;
  std::size_t index;
  void operator()() noexcept {
    {
      std::lock_guard guard(shared->mu);
      if (!shared->first) shared->first = index;
    }
    shared->cv.notify_all();
  }
};

}  // namespace

FirstEvent wait_for_first(std::span<const std::stop_token> events, const Clock& clock,
                          SteadyTime deadline, std::stop_token stop) {
  Shared shared;
  FirstEvent result{WaitStatus::TimedOut};
  {
    // Registered in order and before the lock is taken: a callback for an
    // event that already fired runs here, inline.
    std::vector<std::unique_ptr<std::stop_callback<Notify>>> callbacks;
    callbacks.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      callbacks.push_back(
          std::make_unique<std::stop_callback<Notify>>(events[i], Notify{&shared, i}));
    }
    std::unique_lock lock(shared.mu);
    if (clock.wait_until(shared.cv, lock, deadline, stop,
                         [&] { return shared.first.has_value(); })) {
      result = {WaitStatus::Ready, *shared.first};
    } else if (stop.stop_requested()) {
      result.status = WaitStatus::Cancelled;
    }
    // A callback running on another thread may be waiting for the mutex;
    // release it before the callbacks are destroyed (which waits for them).
    lock.unlock();
  }
  return result;
}

FirstEvent wait_for_first(std::initializer_list<std::stop_token> events, const Clock& clock,
                          SteadyTime deadline, std::stop_token stop) {
  return wait_for_first(std::span<const std::stop_token>(events.begin(), events.size()), clock,
                        deadline, std::move(stop));
}

FirstEvent wait_for_first(std::span<const std::stop_token> events, std::stop_token stop) {
  return wait_for_first(events, real_clock(), kNoDeadline, std::move(stop));
}

FirstEvent wait_for_first(std::initializer_list<std::stop_token> events, std::stop_token stop) {
  return wait_for_first(std::span<const std::stop_token>(events.begin(), events.size()),
                        real_clock(), kNoDeadline, std::move(stop));
}

}  // namespace tessaron::base
