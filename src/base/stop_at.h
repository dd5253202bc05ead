#pragma once

// Stops at a time: one thread for the whole process that requests a stop
// on each armed stop source when its deadline passes, so that a wait which
// can only be woken through a stop token (a step run on its caller's
// thread whose cancel answers from outside, core/answer_once.h) also ends
// at a time-out, without a thread of its own per wait.
//
//   std::stop_source cut;
//   auto armed = base::StopAt::process_wide().arm(deadline, cut);
//   if (!armed) ...                      // no thread: bound the wait otherwise
//   ... wait on cut.get_token() ...
//   // leaving the scope disarms it
//
// The stop is requested on the timer's thread: the source's callbacks run
// there, and must not block for long. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace tessaron::base {

class StopAt {
 public:
  // One armed stop; disarmed when it goes (a stop already requested stays).
  class Armed {
   public:
    Armed(Armed&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Armed& operator=(Armed&&) = delete;
    Armed(const Armed&) = delete;
    ~Armed();

   private:
    friend class StopAt;
    Armed(StopAt* owner, std::pair<SteadyTime, std::uint64_t> key) : owner_(owner), key_(key) {}
    StopAt* owner_;
    std::pair<SteadyTime, std::uint64_t> key_;
  };

  StopAt() = default;
  StopAt(const StopAt&) = delete;
  StopAt& operator=(const StopAt&) = delete;

  // The process's timer, on the real clock; its thread is one of
  // BackgroundThreads::process_wide(), started at the first arm and asked
  // to stop at the process's end. Never destroyed.
  static StopAt& process_wide();

  // Requests a stop on `target` once the real clock reaches `deadline`,
  // unless the handle goes first. None when no thread can run the timer
  // (none left, or the process is ending): nothing is armed.
  std::optional<Armed> arm(SteadyTime deadline, std::stop_source target);

  // Calls `due` on the timer's thread once the real clock reaches
  // `deadline`, unless the handle goes first (a call already begun may
  // still run: `due` owns what it touches). None as above.
  std::optional<Armed> arm(SteadyTime deadline, std::function<void()> due);

 private:
  void run(std::stop_token end);
  void disarm(const std::pair<SteadyTime, std::uint64_t>& key);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> armed_;  // under mu_
  std::uint64_t next_ = 0;                                                       // under mu_
  bool running_ = false;                                                         // under mu_
  bool ended_ = false;                                                           // under mu_
};

}  // namespace tessaron::base
