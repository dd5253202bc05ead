#pragma once

// The output writer: the one place that writes protocol lines in stdio mode.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/termination_signals.h"
#include "core/chat/output.h"

namespace tessaron::core::stdio {

// Writes the lines of `channel` to `fd`, each followed by "\n", in the order
// they were queued; a line is never split by another. Lines come through
// the channel from any thread and are written by run() on the writer's own
// thread. The reading thread gives its own answers to write_now(), which
// writes one at once when nothing queued is still to be written and the
// output takes it without waiting (a pipe or a socket with room), so a
// request answered there costs no hand-off; otherwise it queues the line.
// write_now never waits for the host. A write that may wait for the host (a
// pipe, a socket, a terminal) is handed at most `piece_bytes()` at once, so
// each one returns, and is counted, as soon as the host has taken that
// much: a host that reads a long line slowly is seen reading within it. A
// failed write (a full disk, a host
// that closed its end: EPIPE) loses the lines: it is reported once through
// `on_failure` with the system's text of the error, and nothing is written
// from then on (the lines still taken are dropped).
class OutputWriter {
 public:
  // Called with the text of the first failure that lost lines (what() of
  // the exception, or the text of a write's errno), once; on the writer's
  // thread, or on write_now's when its own write failed part way.
  using FailureReport = std::function<void(std::string_view what)>;

  // run() writes through `ops` (its write only); write_now writes to `fd`
  // itself.
  OutputWriter(chat::OutputChannel& channel, int fd, base::FileOps& ops = base::posix_file_ops(),
               FailureReport on_failure = {});

  // How far the output has gone: every byte the output takes, and whether
  // lines were lost, are counted there from now on (the process's stop
  // looks at it: base::end_process_within). Set before run() starts.
  void count_progress(std::shared_ptr<base::OutputProgress> progress) {
    progress_ = std::move(progress);
  }

  // Takes lines in order and writes them; short lines already queued
  // together may go out in one write. A line of kOwnWriteBytes or more is
  // never copied: it goes out from its own buffer, after the short lines
  // before it. Returns once the channel is closed and drained. Never
  // throws: a failure while taking or writing lines (memory running out)
  // loses the lines in hand, is reported through `on_failure`, and the
  // writer goes on with the next line; after a failed write it only takes
  // lines and drops them.
  void run();

  // Writes `line` now or queues it through `sender` (see above). For one
  // thread at a time.
  void write_now(std::string line, const chat::OutputSender& sender);

  // The most one write hands the output (see above).
  std::size_t piece_bytes() const { return piece_bytes_; }

  // The piece for an output at `fd`: a pipe's capacity (F_GETPIPE_SZ); a
  // socket, a terminal or any other output that can wait, kOwnWriteBytes; a
  // regular file or a block device, which never waits for a reader, no
  // limit.
  static std::size_t piece_bytes_for(int fd);

  // Lines already waiting are gathered up to this size, so a burst of short
  // answers costs one write instead of one per line.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // From this size on a line is written on its own.
  static constexpr std::size_t kOwnWriteBytes = 64 * 1024;

 private:
  // Takes `first` and the short lines queued after it, up to a long line or
  // kBatchBytes, and writes them.
  void write_batch(std::string first, std::string& batch);
  void report(const char* what) noexcept;
  // A write failed with `error`: nothing more is written.
  void output_lost(int error) noexcept;
  // Writes all of `data` through `ops` in pieces of at most piece_bytes_,
  // counting what the output took.
  int write_counted(std::string_view data, base::FileOps& ops);

  chat::OutputChannel& channel_;
  int fd_;
  base::FileOps& ops_;
  FailureReport on_failure_;
  std::atomic<bool> reported_{false};
  std::atomic<bool> output_failed_{false};  // written under write_mu_
  std::mutex write_mu_;                     // held by whoever writes to fd_
  // Whether write_now may try to write: the output takes writes that do not
  // wait, as far as known so far.
  std::atomic<bool> direct_;
  const std::size_t piece_bytes_;
  std::shared_ptr<base::OutputProgress> progress_;
};

}  // namespace tessaron::core::stdio
