#pragma once

// A silence deadline: work that must show progress within a time limit is
// stopped through its stop source when the limit passes without any.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "base/stop_at.h"

namespace tessaron::base {

// Watches one piece of work on a thread of its own while the work's thread
// is blocked (for example in a stream's next()). When `silence` passes on
// `clock` without a call to note_progress() or disarm(), the watch requests
// a stop on `target` (for a ChildStopSource pass its source()), once.
//
// Two uses:
//   - until the first sign of life: disarm() when it comes;
//   - a silence limit throughout: note_progress() on each sign of life,
//     disarm() when the work ends.
// disarm() and note_progress() race with the expiry for one state change,
// so each tells whether the deadline had passed first.
//
// On the real clock the watch is one deadline armed on the process's timer
// (base/stop_at.h): no thread is made per watch. Progress only moves the
// deadline on; when the armed one comes, the timer arms the later one
// instead. On another clock (a test's) the watch waits on a thread of its
// own, through the clock's wait.
//
// When no thread can run the watch it does nothing (the work runs without
// the limit but can still be stopped otherwise). The destructor ends the
// watch without stopping the target (and joins its thread). All members
// are thread-safe; not copyable or movable.
class DeadlineWatch {
 public:
  DeadlineWatch(const Clock& clock, Duration silence, std::stop_source target);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  // Restarts the silence period from now. False, changing nothing, when the
  // deadline had already passed (the target was stopped) or after disarm().
  bool note_progress();

  // Ends the watch for good. False when the deadline had passed first.
  bool disarm();

  // True once the deadline passed and the target was stopped.
  bool expired() const;

 private:
  enum class State { kArmed, kDisarmed, kExpired };
  // What the watch and the timer share (the timer may call after the watch
  // went).
  struct Shared {
    std::stop_source target;
    std::mutex mu;
    std::condition_variable_any cv;
    State state = State::kArmed;         // under mu
    SteadyTime deadline;                 // under mu
    std::optional<StopAt::Armed> armed;  // under mu: the timer's deadline
  };

  // Arms the timer at the shared deadline; under the shared lock.
  static void arm(const std::shared_ptr<Shared>& shared);
  // On the timer's thread, when the deadline armed comes.
  static void on_timer(const std::shared_ptr<Shared>& shared);
  // On the watch's own thread (another clock).
  void watch(std::stop_token done);

  const Clock& clock_;
  const Duration silence_;
  const std::shared_ptr<Shared> shared_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace tessaron::base
