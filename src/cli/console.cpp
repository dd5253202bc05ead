/*
 * Sends command output either to the process's own standard descriptors or into strings held in
 * memory.
 */
#include "cli/console.h"

#include <unistd.h>

#include "base/standard_descriptors.h"

namespace tessaron::cli {
namespace {

class ProcessConsole final : public Console {
 public:
  int out(std::string_view text) override { return base::write_standard(STDOUT_FILENO, text); }
  int err(std::string_view text) override { return base::write_standard(STDERR_FILENO, text); }
};

}  // namespace

Console& process_console() {
  static ProcessConsole console;
  return console;
}

int CapturedConsole::out(std::string_view text) {
  // Fails before the append: with `out_errno` set to EPIPE, say, `out_text` stays as it was.
  if (out_errno != 0) return out_errno;
  out_text += text;
  return 0;
}

int CapturedConsole::err(std::string_view text) {
  err_text += text;
  return 0;
}

}  // namespace tessaron::cli
