#include "base/background_threads.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace tessaron::base {
namespace {

// Every set that exists, for join_finished_everywhere and end_process.
// Never destroyed: a set may go during the static destructors.
struct Registry {
  std::mutex mu;
  std::vector<BackgroundThreads*> sets;  // under mu
  std::vector<void (*)()> enders;        // under mu
  // The process that registered end_at_exit; a forked child, which has
  // none of its threads, ends nothing.
  pid_t pid = 0;  // under mu
  std::once_flag owned;
  std::once_flag at_exit;
  // Told when a task returns, for end_process's wait.
  std::mutex ends_mu;
  std::condition_variable_any ended;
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

void end_at_exit() {
  try {
    BackgroundThreads::end_process(kProcessEndWait);
  } catch (...) {
    // Nothing more can be done on the way out.
  }
}

// Registers end_at_exit with std::atexit. The process that first does so
// is the one whose threads it ends.
void add_end_at_exit(Registry& r) {
  std::call_once(r.owned, [&r] {
    std::lock_guard lock(r.mu);
    r.pid = ::getpid();
  });
  std::atexit(end_at_exit);
}

// Registered at the first start(), after the static objects that the
// program made before any background work: the handler runs before those
// are destroyed (handlers and destructors run in the reverse order of
// their registration and construction).
void register_end_at_exit(Registry& r) {
  std::call_once(r.at_exit, [&r] { add_end_at_exit(r); });
}

}  // namespace

void BackgroundThreads::end_process_before_this_point() {
  // A handler registered before runs only after the caller's object is
  // gone; a second run of end_process finds nothing left to end.
  add_end_at_exit(registry());
}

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
  register_end_at_exit(registry());
  join_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop;
  std::lock_guard lock(mu_);
  // Checked under the lock that close() takes: a task is either in the set
  // close() stops and waits for, or never starts.
  if (closed_) return false;
  threads_.reserve(threads_.size() + 1);  // the thread, once started, is kept
  threads_.push_back(
      Thread{done, stop,
             std::thread([this, task = std::move(task), token = stop.get_token(), done]() mutable {
               task(token);
               // What the task holds goes before it counts as finished:
               // joining it then waits for nothing.
               task = nullptr;
               Registry& r = registry();
               {
                 std::lock_guard ends(r.ends_mu);
                 done->store(true, std::memory_order_release);
               }
               r.ended.notify_all();
               if (let_go_) let_go(done);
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

BackgroundThreads& BackgroundThreads::process_wide() {
  // Never destroyed: its threads may run until the process's end, and
  // each uses the set on its way out.
  static auto* const set = [] {
    auto* made = new BackgroundThreads;
    made->let_go_ = true;
    return made;
  }();
  return *set;
}

void BackgroundThreads::let_go(const std::shared_ptr<std::atomic<bool>>& done) {
  std::lock_guard lock(mu_);
  // Still in the set: nobody has taken it to join it.
  const auto it = std::find_if(threads_.begin(), threads_.end(),
                               [&done](const Thread& t) { return t.done == done; });
  if (it == threads_.end()) return;
  it->thread.detach();
  threads_.erase(it);
}

void BackgroundThreads::at_process_end(void (*end)()) {
  Registry& r = registry();
  register_end_at_exit(r);
  std::lock_guard lock(r.mu);
  if (std::find(r.enders.begin(), r.enders.end(), end) == r.enders.end()) r.enders.push_back(end);
}

std::vector<std::shared_ptr<std::atomic<bool>>> BackgroundThreads::end_begin() {
  std::vector<std::shared_ptr<std::atomic<bool>>> done;
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const Thread& t : threads_) {
      done.push_back(t.done);
      stops.push_back(t.stop);
    }
  }
  // Outside the lock: a task's stop callbacks may start work elsewhere.
  for (std::stop_source& stop : stops) stop.request_stop();
  return done;
}

void BackgroundThreads::end_finish() {
  join_finished();
  std::lock_guard lock(mu_);
  for (Thread& t : threads_) t.thread.detach();
  threads_.clear();
}

void BackgroundThreads::end_process(Duration limit) {
  Registry* const existing = made.load();
  if (existing == nullptr) return;
  Registry& r = *existing;
  std::vector<void (*)()> enders;
  {
    std::lock_guard lock(r.mu);
    if (r.pid != ::getpid()) return;
    enders = r.enders;
  }
  for (void (*end)() : enders) end();
  const SteadyTime deadline = deadline_after(real_clock(), limit);
  std::vector<std::shared_ptr<std::atomic<bool>>> running;
  {
    std::lock_guard lock(r.mu);
    for (BackgroundThreads* set : r.sets) {
      std::vector<std::shared_ptr<std::atomic<bool>>> done = set->end_begin();
      running.insert(running.end(), done.begin(), done.end());
    }
  }
  {
    // Without the registry's lock: a task may make a set on its way out.
    std::unique_lock lock(r.ends_mu);
    real_clock().wait_until(r.ended, lock, deadline, {}, [&running] {
      return std::all_of(running.begin(), running.end(),
                         [](const auto& done) { return done->load(std::memory_order_acquire); });
    });
  }
  std::lock_guard lock(r.mu);
  for (BackgroundThreads* set : r.sets) set->end_finish();
}

}  // namespace tessaron::base
