#pragma once

// The moment a call begins to change a user's files, set against its
// cancel. A call that can be answered before its step ends (a cancel
// answered at once while the step is held in the kernel, on a share that
// answers an open seconds late) must never be answered "cancelled" and
// then change a file: the host may already have written newer content
// there. So whichever comes first holds the call's answer:
//
//  - the cancel (cancel() gives none): from then on begin() refuses, and
//    the step changes nothing — an open that returns late is closed
//    unused;
//  - the step (begin() is true): from then on the cancel is told the file
//    the step may still change, and its answer names it
//    (changing_when_cancelled_text), never a plain "cancelled".
//
// Each step that changes a user's file calls begin() once it has done
// everything that changes nothing (resolved, looked, opened without
// truncating, read) and right before the first change: a truncation, a
// write, a folder it makes, a file it creates. The acts of the file tools
// (tools/files/file_io.h) take a gate and call it themselves, so none can
// be reached without one.
//
//   if (!gate.begin(path)) return cancelled;   // the cancel answered first
//   ftruncate(fd, 0); write(fd, ...);
//
// Thread-safe: begin() on the step's thread, cancel() on the thread that
// answers the cancel.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::tools {

class CommitGate {
 public:
  CommitGate() = default;
  CommitGate(const CommitGate&) = delete;
  CommitGate& operator=(const CommitGate&) = delete;

  // The step is about to change `place` (the file it writes, as the
  // answer names it). True: it may, and it holds the answer from now on;
  // a later call is true as well (the place first given stays). False:
  // the cancel came first; the step must change nothing.
  [[nodiscard]] bool begin(std::string_view place);

  // The cancel is about to answer the call. None: no change had begun,
  // and none will (every later begin() is false). Otherwise the place a
  // change of which had begun: the step may still change it.
  std::optional<std::string> cancel();

 private:
  enum class State { kOpen, kCancelled, kChanging };
  std::mutex mu_;
  State state_ = State::kOpen;  // under mu_
  std::string place_;           // under mu_, with kChanging
};

// The answer to a cancel that came once the call had begun to change
// `place`: an error naming the file, which the call may still change.
std::string changing_when_cancelled_text(std::string_view place);

// What a step answers that its gate refused (its answer is the cancel's,
// given already): nothing was changed.
inline constexpr std::string_view kRefusedByCancel = "Tool execution cancelled";

}  // namespace tessaron::tools
