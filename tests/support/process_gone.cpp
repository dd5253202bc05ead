#include "support/process_gone.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace tessaron::test {

bool process_gone(pid_t pid) {
  // The state follows the last ")": the command name may hold any byte.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool process_reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace tessaron::test
