#include "cli/console.h"

#include <unistd.h>

#include <cerrno>

#include "base/fd_write.h"
#include "base/standard_descriptors.h"

namespace tessaron::cli {
namespace {

// A descriptor the process was started without fails as a write to it
// would have, although /dev/null holds its number now.
int write_standard(int fd, std::string_view text) {
  if (base::closed_at_start(fd)) return EBADF;
  return base::write_all(fd, text);
}

class ProcessConsole final : public Console {
 public:
  int out(std::string_view text) override { return write_standard(STDOUT_FILENO, text); }
  int err(std::string_view text) override { return write_standard(STDERR_FILENO, text); }
};

}  // namespace

Console& process_console() {
  static ProcessConsole console;
  return console;
}

int CapturedConsole::out(std::string_view text) {
  if (out_errno != 0) return out_errno;
  out_text += text;
  return 0;
}

int CapturedConsole::err(std::string_view text) {
  err_text += text;
  return 0;
}

}  // namespace tessaron::cli
