#include "base/run_and_collect.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/child_pump.h"

namespace tessaron::base {

namespace {

// Ends a child at its time-out or cancellation (Child::end); one that has
// not exited within the grace is left to the reaper and said so.
void end_child(Child& child, const CollectOptions& collect, Collected& result) {
  const Child::Ended ended = child.end(collect.end_grace);
  if (!ended.unreaped()) return;
  result.unreaped = true;
  result.status = ExitStatus{SIGKILL};  // what it was sent; never a success
  result.left = ended.left;
}

// A start that failed: one cut by the run's own bounds (its exec stuck on
// a mount that never answers) is the run's time-out or cancel, as a hang
// after it, its child left to the reaper as such a hang's is; any other
// failure is the run's.
Result<Collected, SpawnError> start_failed(const SpawnError& error,
                                           const std::weak_ptr<LiveChild>& left,
                                           const ChildWait& bounds) {
  Collected cut;
  cut.status = ExitStatus{SIGKILL};  // what it was sent; never a success
  cut.left = left;
  cut.unreaped = !left.expired();
  if (error.code == ETIMEDOUT && std::chrono::steady_clock::now() >= bounds.deadline()) {
    cut.timed_out = true;
    return cut;
  }
  if (error.code == ECANCELED && bounds.stop().stop_requested()) {
    cut.cancelled = true;
    return cut;
  }
  return Err(error);
}

}  // namespace

Result<Collected, SpawnError> run_and_collect(const SpawnOptions& options, const ChildWait& bounds,
                                              const CollectOptions& collect) {
  SpawnOptions adjusted = options;
  if (!collect.stdin_data.empty()) adjusted.stdin_mode = StdinMode::kPipe;
  std::weak_ptr<LiveChild> left_at_start;
  adjusted.left_at_failed_start = &left_at_start;
  auto spawned = Child::spawn(adjusted, bounds);
  if (options.left_at_failed_start != nullptr) *options.left_at_failed_start = left_at_start;
  if (!spawned) return start_failed(spawned.error(), left_at_start, bounds);
  Child child = std::move(*spawned);

  Collected result;
  ChildPump pump(child, bounds.stop(), collect.stdin_data);
  const SteadyTime deadline = bounds.deadline();
  std::optional<SteadyTime> drain_until;
  // With end_group_at_exit: the child exited successfully and what it
  // wrote is read on to its end.
  bool reading_answer = false;
  // What `answered` said of the last chunk.
  bool whole = false;
  auto keep = [&](std::string& kept, const std::string& chunk) {
    const std::size_t room =
        kept.size() < collect.keep_at_most ? collect.keep_at_most - kept.size() : 0;
    const std::size_t taken = std::min(room, chunk.size());
    kept.append(chunk, 0, taken);
    result.dropped += chunk.size() - taken;
  };
  for (bool running = true; running;) {
    SteadyTime wait_until = deadline;
    if (drain_until && *drain_until < wait_until) wait_until = *drain_until;
    PumpEvent event = pump.next(wait_until);
    switch (event.kind) {
      case PumpEvent::Kind::kStdout:
      case PumpEvent::Kind::kStderr: {
        const bool from_stderr = event.kind == PumpEvent::Kind::kStderr;
        keep(from_stderr ? result.err : result.out, event.data);
        if (collect.answered) whole = collect.answered(from_stderr, event.data);
        if (reading_answer && whole) running = false;
        break;
      }
      case PumpEvent::Kind::kExited:
        if (collect.end_group_at_exit) {
          auto exit = child.peek_exit();
          // Unsuccessful: whatever comes after, it is no answer.
          if (!exit || !*exit || !(*exit)->success() || whole) {
            running = false;
          } else {
            reading_answer = true;
          }
          break;
        }
        drain_until = std::chrono::steady_clock::now() + collect.drain_after_exit;
        break;
      case PumpEvent::Kind::kStopped:
        result.cancelled = true;
        end_child(child, collect, result);
        running = false;
        break;
      case PumpEvent::Kind::kDeadline:
        if (!pump.exited()) {
          result.timed_out = true;
          end_child(child, collect, result);
        } else if (reading_answer) {
          result.timed_out = true;  // exited, but its answer did not come whole in time
        }
        running = false;
        break;
      case PumpEvent::Kind::kDone:
        running = false;
        break;
      case PumpEvent::Kind::kStdoutFailed:
      case PumpEvent::Kind::kStderrFailed:
      case PumpEvent::Kind::kWaitFailed:
        end_child(child, collect, result);
        return Err(event.error);
    }
  }
  if (result.unreaped) return result;
  // Before the reap, so that the group's id cannot have been given to
  // another: nothing the child left running in its group outlives the run.
  if (child.has_process_group()) static_cast<void>(child.signal_group(SIGKILL));
  // Exited (or ended above): the reap cannot wait any more.
  auto status = child.wait(bounds);
  if (!status) return Err(status.error());
  result.status = *status;
  return result;
}

}  // namespace tessaron::base
