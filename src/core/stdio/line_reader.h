#pragma once

// The line reader of the stdio server: standard input as text lines.

#include <cstddef>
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
class LineReader {
 public:
  explicit LineReader(int fd, int stop_fd = -1) : fd_(fd), stop_fd_(stop_fd) {}

  enum class Status { Line, End, Error, Stopped };
  struct Next {
    Status status = Status::End;
    std::string line;   // for Line: without its line end
    std::string error;  // for Error: "stream did not contain valid UTF-8" or the system's text
  };
  Next next();

  static constexpr std::size_t kReadSize = 8192;

 private:
  // Whether the stop descriptor became readable while waiting for input.
  bool stop_requested();

  int fd_;
  int stop_fd_;
  bool stopped_ = false;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of buffer_ not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  bool at_end_ = false;
  std::string error_;
};

}  // namespace tessaron::core::stdio
