#include "support/sanitizers.h"

namespace tessaron::test {

// Decided where this library is compiled: every target of a build gets the
// same sanitizer options (CMakeLists.txt).
std::optional<std::string> allocation_failure_ends_the_process() {
#if defined(__SANITIZE_ADDRESS__)
  return std::string(
      "built with AddressSanitizer, whose allocator ends the process where memory runs out "
      "instead of throwing std::bad_alloc");
#elif defined(__SANITIZE_THREAD__)
  return std::string(
      "built with ThreadSanitizer, whose allocator ends the process where memory runs out "
      "instead of throwing std::bad_alloc");
#else
  return std::nullopt;
#endif
}

}  // namespace tessaron::test
