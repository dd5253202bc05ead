#pragma once

// The output writer: the one place that writes protocol lines in stdio mode.

#include <atomic>
#include <mutex>
#include <string>

#include "core/chat/output.h"

namespace tessaron::core::stdio {

// Writes the lines of `channel` to `fd`, each followed by "\n", in the order
// they were queued; a line is never split by another. Lines come through
// the channel from any thread and are written by run() on the writer's own
// thread. The reading thread gives its own answers to write_now(), which
// writes one at once when nothing queued is still to be written and the
// output takes it without waiting (a pipe or a socket with room), so a
// request answered there costs no hand-off; otherwise it queues the line.
// write_now never waits for the host. A failed write is ignored (the host
// may have closed its end).
class OutputWriter {
 public:
  OutputWriter(chat::OutputChannel& channel, int fd);

  // Takes lines in order and writes them; lines already queued together may
  // go out in one write. Returns once the channel is closed and drained.
  void run();

  // Writes `line` now or queues it through `sender` (see above). For one
  // thread at a time.
  void write_now(std::string line, const chat::OutputSender& sender);

 private:
  chat::OutputChannel& channel_;
  int fd_;
  std::mutex write_mu_;  // held by whoever writes to fd_
  // Whether write_now may try to write: the output takes writes that do not
  // wait, as far as known so far.
  std::atomic<bool> direct_;
};

}  // namespace tessaron::core::stdio
