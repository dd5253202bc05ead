#pragma once

// What an interrupt, termination or hang-up signal does to this process:
// it ends every child the process started (the child table's stop) and
// then ends the process by that signal, with the status the signal's
// default action gives. The work runs on one thread that waits for the
// signals (sigwait), never in a signal handler.
//
//   int main() {
//     base::block_termination_signals();  // first, before any thread starts
//     base::start_termination_watch();
//     ... with an orderly stop (the stdio server):
//     base::set_orderly_stop([&] { wake the server }, grace);
//     ... after the stop ...
//     base::end_if_signalled();            // does not return after SIGTERM
//   }

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>

namespace tessaron::base {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, each unless the
// process inherited it ignored (nohup's SIGHUP, a background job's SIGINT):
// that one stays ignored; and SIGALRM, the stop's last bound. Called from main before any thread
// starts, so that every later thread inherits the mask and the signals wait for the watch. Children
// do not inherit it: base::spawn starts them with an empty mask and every disposition at its
// default.
void block_termination_signals();

// Starts the thread that waits for the signals block_termination_signals()
// blocked (once per process; later calls do nothing; call it after). The thread lives until the
// process ends. Where no thread can be made, the signals are unblocked again in the calling
// thread and take their default actions (the process ends at once, its children not ended). On
// SIGINT or SIGHUP, and on SIGTERM while no orderly stop is set, it calls end_process_by(signal).
// On SIGTERM with an orderly stop set, it asks for the stop once and waits for end_if_signalled();
// when the grace passes first, or another of the signals comes meanwhile, it ends the process by
// that signal itself.
void start_termination_watch();

// From now on a SIGTERM first calls `stop` (on the watch thread; it must
// only wake the code that stops, not wait for it) and leaves the process
// `grace` to reach end_if_signalled(). Thread-safe.
void set_orderly_stop(std::function<void()> stop, std::chrono::milliseconds grace);

// After an orderly stop: when a signal asked for it, ends the process by
// that signal (end_process_by) and does not return; otherwise returns.
void end_if_signalled();

// How far the process's output has gone: kept by the code that writes it,
// looked at by the stop's last bound (end_process_within) so that a host
// still reading is never cut off.
struct OutputProgress {
  // Bytes the output has taken so far.
  std::atomic<std::uint64_t> written{0};
  // Every line was written: the writer has ended with nothing left.
  std::atomic<bool> drained{false};
  // Lines were lost: a write failed, or the stop dropped the answer of a
  // request it abandoned.
  std::atomic<bool> lost{false};
  // Steps of progress other than the output's that the code that stops
  // has seen (a request that ended or computed while the stop waited).
  std::atomic<std::uint64_t> work{0};
};

// The last bound of a stop, armed as the stop begins: once `grace` has
// passed, whatever a thread of the process is stuck in (a lookup on a mount
// that never answers, a lock, a join), every child in the child table is
// sent its kill signals, without waiting for any, and the process ends: by
// the signal that asked for the stop (end_process_by), else with _exit and
// `status` — never 0 where `progress` says lines are still unwritten or
// were lost. While the output is not drained and has taken bytes, or other
// work has progressed (`OutputProgress::work`), within the last `grace`,
// the bound waits on: a host that reads slowly gets every line, a request
// still computing its answer gets to send it. It looks every tenth of
// `grace`, so it ends the process between one and 1.1 graces after the
// last progress (and never before `grace` has passed). A stop that
// completes first ends the process itself; the bound then never fires.
// Nothing here takes a thread, memory or a descriptor: the
// bound is a timer (SIGALRM) the watch thread (start_termination_watch)
// takes; where that thread could not be made, the signal's default action
// ends the process (its children then are not ended). Later calls keep the
// first one's bound, status and progress. Thread-safe.
void end_process_within(std::chrono::milliseconds grace, int status,
                        std::shared_ptr<const OutputProgress> progress = {});

// Ends every child in the process's child table (SIGTERM to its group,
// SIGKILL, reap; base::process_children().end_all), then the process by
// `signal` with its default action, so its status is that signal's.
[[noreturn]] void end_process_by(int signal);

}  // namespace tessaron::base
