#pragma once

// Threads for work that outlives the call that starts it (a deletion pass,
// the preparation of a runtime). Nobody waits for such a thread when it is
// started; once its task has returned it is joined when the set starts the
// next one, or by join_finished(). A process that ends with _exit calls
// BackgroundThreads::join_finished_everywhere() first, so that no finished
// thread is left unjoined (ThreadSanitizer reports those as leaks); the
// threads still running are left to the _exit. An owner whose tasks watch
// their stop token can close() its set before such an exit instead, so that
// none of them is still running then.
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

namespace tessaron::base {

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

  // The threads not joined yet, running or finished.
  std::size_t unjoined() const;

 private:
  struct Thread {
    std::shared_ptr<std::atomic<bool>> done;
    std::stop_source stop;
    std::thread thread;
  };

  mutable std::mutex mu_;
  std::vector<Thread> threads_;  // under mu_
  bool closed_ = false;          // under mu_
};

}  // namespace tessaron::base
