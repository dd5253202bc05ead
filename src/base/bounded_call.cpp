#include "base/bounded_call.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace tessaron::base {
namespace {

// How long a thread stays for another step after its own.
constexpr std::chrono::seconds kIdleLinger{2};

// The steps waiting for an idle thread, and how many threads wait for one.
struct AsideThreads {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<std::function<void(std::stop_token)>> steps;
  std::size_t idle = 0;
};

AsideThreads& aside_threads() {
  // Never destroyed: its threads may outlive every static.
  static auto* threads = new AsideThreads;
  return *threads;
}

// A thread's life after its first step: the steps handed to it while it
// waits idle, until it has waited kIdleLinger for none or the process ends.
void serve(std::stop_token end) {
  AsideThreads& threads = aside_threads();
  for (;;) {
    std::function<void(std::stop_token)> step;
    {
      std::unique_lock lock(threads.mutex);
      ++threads.idle;
      const bool handed =
          threads.ready.wait_for(lock, end, kIdleLinger, [&] { return !threads.steps.empty(); });
      --threads.idle;
      if (!handed) return;
      step = std::move(threads.steps.front());
      threads.steps.pop_front();
    }
    step(end);
  }
}

}  // namespace

bool run_aside(std::function<void(std::stop_token)> task) {
  AsideThreads& threads = aside_threads();
  {
    std::lock_guard lock(threads.mutex);
    // Only as many steps wait as there are idle threads to take them.
    if (threads.idle > threads.steps.size()) {
      threads.steps.push_back(std::move(task));
      threads.ready.notify_one();
      return true;
    }
  }
  return BackgroundThreads::process_wide().start([task = std::move(task)](std::stop_token end) {
    task(end);
    serve(end);
  });
}

}  // namespace tessaron::base
