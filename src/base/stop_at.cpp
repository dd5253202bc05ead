/*
 * Runs calls at their deadlines on one background thread. arm() starts the thread when it is not
 * running, files the call in a map sorted by deadline and returns an Armed whose destructor takes
 * it out again. run() sleeps until the earliest deadline, an earlier arrival or the end of the
 * process, and makes its calls without holding mu_.
 */
#include "base/stop_at.h"

#include <system_error>
#include <vector>

#include "base/background_threads.h"
#include "base/never_destroyed.h"

namespace tessaron::base {

StopAt::Armed::~Armed() {
  if (owner_ != nullptr) owner_->disarm(key_);
}

StopAt& StopAt::process_wide() {
  static NeverDestroyed<StopAt> timer;
  return *timer;
}

std::optional<StopAt::Armed> StopAt::arm(SteadyTime deadline, std::stop_source target) {
  return arm(deadline, [target = std::move(target)]() mutable { target.request_stop(); });
}

std::optional<StopAt::Armed> StopAt::arm(SteadyTime deadline, std::function<void()> due) {
  std::unique_lock lock(mu_);
  if (ended_) return std::nullopt;
  if (!running_) {
    running_ = true;
    // The thread is started without mu_; running_ is already set, so no second caller starts
    // another.
    lock.unlock();
    bool started = false;
    try {
      started = BackgroundThreads::process_wide().start([this](std::stop_token end) { run(end); });
    } catch (const std::system_error&) {
      started = false;
    }
    lock.lock();
    if (!started) {
      running_ = false;
      return std::nullopt;
    }
  }
  // next_ makes keys unique, so two calls with the same deadline both stay in the map, in the
  // order they were armed.
  const std::pair<SteadyTime, std::uint64_t> key{deadline, next_++};
  const bool first = armed_.empty() || key < armed_.begin()->first;
  armed_.emplace(key, std::move(due));
  lock.unlock();
  if (first) wake_.notify_all();
  return Armed(this, key);
}

void StopAt::disarm(const std::pair<SteadyTime, std::uint64_t>& key) {
  std::lock_guard lock(mu_);
  armed_.erase(key);
}

void StopAt::run(std::stop_token end) {
  std::unique_lock lock(mu_);
  while (!end.stop_requested()) {
    std::vector<std::function<void()>> due;
    const SteadyTime now = real_clock().now();
    while (!armed_.empty() && armed_.begin()->first.first <= now) {
      due.push_back(std::move(armed_.begin()->second));
      armed_.erase(armed_.begin());
    }
    if (!due.empty()) {
      lock.unlock();
      for (std::function<void()>& call : due) call();
      // The calls are destroyed before mu_ is retaken, as what they own may itself disarm and so
      // lock mu_.
      due.clear();
      lock.lock();
      continue;
    }
    if (armed_.empty()) {
      wake_.wait(lock, end, [this] { return !armed_.empty(); });
    } else {
      const SteadyTime next = armed_.begin()->first.first;
      wake_.wait_until(lock, end, next, [this, next] {
        return !armed_.empty() && armed_.begin()->first.first < next;
      });
    }
  }
  // The process is ending: nothing more is armed, and the waits still
  // armed end by their other bounds.
  ended_ = true;
  running_ = false;
}

}  // namespace tessaron::base
