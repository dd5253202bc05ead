#pragma once

// Where the one-shot commands write: standard output and standard error,
// behind a seam so tests read what a command printed and can make a write
// fail.

#include <string>
#include <string_view>

namespace tessaron::cli {

class Console {
 public:
  virtual ~Console() = default;
  // Each writes all of `text` and returns 0, or the errno of the write that
  // failed.
  virtual int out(std::string_view text) = 0;
  virtual int err(std::string_view text) = 0;
};

// Descriptors 1 and 2, unbuffered (base::write_all). A closed pipe is an
// EPIPE error, not a signal, once SIGPIPE is ignored (the entry does so). A
// descriptor closed when the process started is EBADF, as a write to it
// was before another file took its number (base::write_standard).
Console& process_console();

// Keeps what was written; `out` fails with `out_errno` when it is not 0.
class CapturedConsole final : public Console {
 public:
  int out(std::string_view text) override;
  int err(std::string_view text) override;

  std::string out_text;
  std::string err_text;
  int out_errno = 0;
};

}  // namespace tessaron::cli
