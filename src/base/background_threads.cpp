#include "base/background_threads.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tessaron::base {
namespace {

// Every set that exists, for join_finished_everywhere. Never destroyed: a
// set may go during the static destructors.
struct Registry {
  std::mutex mu;
  std::vector<BackgroundThreads*> sets;  // under mu
};

// Set once the registry exists: a process that never made a set has
// nothing to join and builds nothing for it.
std::atomic<Registry*> made{nullptr};

Registry& registry() {
  static Registry* const instance = [] {
    auto* r = new Registry;
    made.store(r);
    return r;
  }();
  return *instance;
}

}  // namespace

BackgroundThreads::BackgroundThreads() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.sets.push_back(this);
}

BackgroundThreads::~BackgroundThreads() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase(r.sets, this);
  }
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (Thread& t : threads) t.thread.join();
}

bool BackgroundThreads::start(std::function<void()> task) {
  return start([task = std::move(task)](std::stop_token) mutable { task(); });
}

bool BackgroundThreads::start(std::function<void(std::stop_token)> task) {
  join_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop;
  std::lock_guard lock(mu_);
  // Checked under the lock that close() takes: a task is either in the set
  // close() stops and waits for, or never starts.
  if (closed_) return false;
  threads_.reserve(threads_.size() + 1);  // the thread, once started, is kept
  threads_.push_back(Thread{
      done, stop, std::thread([task = std::move(task), token = stop.get_token(), done]() mutable {
        task(token);
        // What the task holds goes before it counts as finished:
        // joining it then waits for nothing.
        task = nullptr;
        done->store(true, std::memory_order_release);
      })});
  return true;
}

void BackgroundThreads::close() {
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  for (Thread& t : threads) t.stop.request_stop();
  for (Thread& t : threads) t.thread.join();
}

void BackgroundThreads::join_finished() {
  std::vector<Thread> finished;
  {
    std::lock_guard lock(mu_);
    const auto split = std::partition(threads_.begin(), threads_.end(), [](const Thread& t) {
      return !t.done->load(std::memory_order_acquire);
    });
    finished.assign(std::make_move_iterator(split), std::make_move_iterator(threads_.end()));
    threads_.erase(split, threads_.end());
  }
  for (Thread& t : finished) t.thread.join();
}

std::size_t BackgroundThreads::unjoined() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void BackgroundThreads::join_finished_everywhere() {
  Registry* const existing = made.load();
  if (existing == nullptr) return;
  Registry& r = *existing;
  // Held throughout: a set cannot go while its threads are being joined.
  std::lock_guard lock(r.mu);
  for (BackgroundThreads* set : r.sets) set->join_finished();
}

}  // namespace tessaron::base
