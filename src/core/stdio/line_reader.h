#pragma once

// The line reader of the stdio server: standard input as text lines.

#include <cstddef>
#include <limits>
#include <string>

namespace tessaron::core::stdio {

// Reads `fd` 8192 bytes at a time and hands out lines: a line ends at "\n",
// and one "\r" right before it is dropped; text after the last "\n" is a
// last line of its own. There is no length limit. A line that is not valid
// UTF-8 is a read error, and so is a failed read(); after End or Error every
// call returns the same again. With a `stop_fd` (not -1), a wait for more
// input also watches it: once it is readable, Stopped is returned (and
// again on every later call) instead of reading on; lines already read
// whole are handed out first. Not thread-safe; blocks in poll() and read().
//
// A line that memory cannot hold (std::bad_alloc while it grows or is
// handed out) costs only itself: the bytes held so far are let go, the rest
// of the line is read and thrown away up to its "\n", and the line comes
// out as Dropped, with its first bytes (for the request id, if it shows
// there) and the reason; the next line is read as usual.
class LineReader {
 public:
  // `most_held` stands in for the memory that runs out: a line longer than
  // that is dropped as one that cannot be held ("std::bad_alloc"). Tests set
  // it; the server does not.
  explicit LineReader(int fd, int stop_fd = -1,
                      std::size_t most_held = std::numeric_limits<std::size_t>::max())
      : fd_(fd), stop_fd_(stop_fd), most_held_(most_held) {}

  // A second descriptor that stops the wait as `stop_fd` does (the
  // server's own, woken when it cannot go on). -1: none.
  void also_stop_on(int fd) { halt_fd_ = fd; }

  enum class Status { Line, Dropped, End, Error, Stopped };
  struct Next {
    Status status = Status::End;
    // For Line: without its line end. For Dropped: its first bytes, at most
    // kDroppedHeadBytes (fewer when even those could not be kept).
    std::string line;
    // For Error: "stream did not contain valid UTF-8" or the system's text.
    // For Dropped: why the line could not be held ("std::bad_alloc").
    std::string error;
  };
  // Throws only what the next call would throw again (never for a line
  // that cannot be held).
  Next next();

  static constexpr std::size_t kReadSize = 8192;
  static constexpr std::size_t kDroppedHeadBytes = 64 * 1024;

 private:
  // Gives up the line being read: keeps its head, frees the buffer, and
  // throws the rest of the line away as it comes.
  void drop_line(std::string reason);
  // Reads up to kReadSize more bytes onto buffer_; notes the end or an error.
  void read_more();
  // Whether the stop descriptor became readable while waiting for input.
  bool stop_requested();

  int fd_;
  int stop_fd_;
  int halt_fd_ = -1;
  bool stopped_ = false;
  std::size_t most_held_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of buffer_ not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  bool at_end_ = false;
  std::string error_;
  // While a line is dropped: its head and the reason.
  bool dropping_ = false;
  std::string dropped_head_;
  std::string dropped_reason_;
};

}  // namespace tessaron::core::stdio
