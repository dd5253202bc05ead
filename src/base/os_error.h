#pragma once

// An operating-system error as the runtime reports it: an errno, and what
// failed where the code alone would name the wrong cause.

#include <string>

namespace tessaron::base {

struct OsError {
  int code = 0;
  // What failed, when the code alone would name the wrong cause (a spawn
  // that found no /dev/null and no stand-in for it); empty otherwise.
  std::string context{};
  // strerror's text ("No such file or directory"), after the context and
  // ": " when there is one.
  std::string message() const;
};

}  // namespace tessaron::base
