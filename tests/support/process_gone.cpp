#include "support/process_gone.h"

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

}  // namespace tessaron::test
