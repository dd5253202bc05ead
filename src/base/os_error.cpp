/*
 * Builds the error text on request from strerror, after any context.
 */
#include "base/os_error.h"

#include <cstring>

namespace tessaron::base {

std::string OsError::message() const {
  if (context.empty()) return std::strerror(code);
  return context + ": " + std::strerror(code);
}

}  // namespace tessaron::base
