#pragma once

// Threads for work that outlives the call that starts it (a deletion pass,
// the preparation of a runtime, a store operation whose request was
// cancelled). Nobody waits for such a thread when it is started; once its
// task has returned it is joined when the set starts the next one, or by
// join_finished(). A process that ends with _exit calls
// BackgroundThreads::join_finished_everywhere() first, so that no finished
// thread is left unjoined (ThreadSanitizer reports those as leaks); the
// threads still running are left to the _exit. An owner whose tasks watch
// their stop token can close() its set before such an exit instead, so that
// none of them is still running then.
//
// A process that returns from main (or calls exit()) ends them before its
// static objects are destroyed: the first start() of any set registers
// end_process() with std::atexit, which asks every task to stop and waits a
// bounded time for them (kProcessEndWait). Work without an owner of its own
// runs on process_wide(); an owner of threads of another kind adds the call
// that ends them with at_process_end().
//
//   base::BackgroundThreads threads;    // joins them all when it goes
//   threads.start([job] { job.run(); });
//   threads.start([job](std::stop_token stop) { job.run(stop); });

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tessaron::base {

// How long the end of a process that returns from main waits for the tasks
// it has asked to stop. A task that watches its token returns within a
// step; one that does not is let go at this bound, still running.
inline constexpr Duration kProcessEndWait = std::chrono::seconds(10);

class BackgroundThreads {
 public:
  BackgroundThreads();
  // Joins every thread, waiting for the tasks still running (they are
  // never interrupted).
  ~BackgroundThreads();
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Joins the finished threads, then runs `task` on a thread of its own:
  // true. Throws std::system_error when no thread can be started (nothing
  // runs then). After close() nothing runs and nothing is thrown: false.
  // Thread-safe.
  bool start(std::function<void()> task);
  // The same, for a task that returns soon after its token is asked to stop
  // (close() asks it).
  bool start(std::function<void(std::stop_token)> task);

  // Asks every task to stop, waits until each has returned (a task that
  // does not watch its token runs to its end), and starts none from then
  // on. Thread-safe; a later call finds nothing left to wait for.
  void close();

  // Joins the threads whose task has returned; never waits for a task still
  // running. Thread-safe.
  void join_finished();

  // join_finished() on every set that exists now. For a process about to
  // end with _exit. Thread-safe.
  static void join_finished_everywhere();

  // The set for work that outlives the request that starts it and has no
  // owner of its own (a cancelled store operation, a listing past its
  // budget, the stdio server's request threads). Never destroyed. Its
  // threads let themselves go when their task returns, so that none is
  // ever left finished and unjoined (nor its stack kept) whenever the
  // process ends.
  static BackgroundThreads& process_wide();

  // Adds `end` to what end_process() runs first: for an owner of threads
  // that are not a set's, which stops and joins them (the runtime probes'
  // rounds). Thread-safe.
  static void at_process_end(void (*end)());

  // Registers end_process() with std::atexit once more, so that it also
  // runs before the static objects made until now are destroyed: called by
  // a process-wide helper that background work uses (the reaper of
  // children, the drain of output stand-ins) right after it is made, when
  // that may be after the first start(). Thread-safe; each call adds one
  // registration, so call it once per such object.
  static void end_process_before_this_point();

  // The process's end: runs what at_process_end() added, closes every set
  // that exists now (their tasks are asked to stop and none starts from
  // then on), waits until `limit` has passed for their tasks to return,
  // joins those that have and lets the others go, still running. In a
  // forked child (which has none of its parent's threads) it does nothing.
  // Thread-safe; runs by itself, with kProcessEndWait, when the process
  // returns from main or calls exit().
  static void end_process(Duration limit);

  // The threads not joined yet, running or finished.
  std::size_t unjoined() const;

 private:
  struct Thread {
    std::shared_ptr<std::atomic<bool>> done;
    std::stop_source stop;
    std::thread thread;
  };

  // end_process's steps: close and ask every task to stop, giving what
  // tells when each has returned; then join those that have and let the
  // others go.
  std::vector<std::shared_ptr<std::atomic<bool>>> end_begin();
  void end_finish();

  // A finished task's thread, still in the set, detached and taken out.
  void let_go(const std::shared_ptr<std::atomic<bool>>& done);

  mutable std::mutex mu_;
  std::vector<Thread> threads_;  // under mu_
  bool closed_ = false;          // under mu_
  bool let_go_ = false;          // process_wide()'s; set before its first start
};

}  // namespace tessaron::base
