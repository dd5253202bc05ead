/*
 * Picks the base Python and uv from detection results by one shared rule: a found runtime wins,
 * else the error tells why there is none. The pointer returned leads into the caller's detection
 * object, which must outlive it.
 */
#include "tools/python_runtime/base_runtimes.h"

namespace tessaron::tools::python_runtime {
namespace {

using process::DetectedRuntimes;
using process::RuntimeEntry;
using process::RuntimeInfo;

// The entry found first of `own` and `system`, else why neither was.
base::Result<const RuntimeInfo*, std::string> own_else_system(
    const DetectedRuntimes& runtimes, const std::optional<RuntimeInfo>& own_found,
    const std::optional<RuntimeInfo>& system_found, RuntimeEntry own, RuntimeEntry system,
    std::string_view absent, std::string_view unanswered, std::string_view asking) {
  if (own_found) return &*own_found;
  if (system_found) return &*system_found;
  // Comes before the unanswered check: if own timed out while system is still being asked, the
  // outcome is open and the asking text is given.
  if (runtimes.asking.contains(own) || runtimes.asking.contains(system)) {
    return base::Err(std::string(asking));
  }
  // With both unanswered, own's message is the one reported.
  for (const RuntimeEntry entry : {own, system}) {
    if (const auto* probe = runtimes.unanswered_probe(entry)) {
      return base::Err(std::string(unanswered) + ": " + probe->message());
    }
  }
  return base::Err(std::string(absent));
}

}  // namespace

base::Result<const RuntimeInfo*, std::string> base_python_runtime(
    const DetectedRuntimes& runtimes) {
  return own_else_system(runtimes, runtimes.own_python, runtimes.python, RuntimeEntry::kOwnPython,
                         RuntimeEntry::kPython, kNoBasePython, kBasePythonUnanswered,
                         kBasePythonAsking);
}

base::Result<const RuntimeInfo*, std::string> uv_runtime(const DetectedRuntimes& runtimes) {
  // The found values share one type and the entries another, so a swapped own and system pair
  // would still compile.
  return own_else_system(runtimes, runtimes.own_uv, runtimes.uv, RuntimeEntry::kOwnUv,
                         RuntimeEntry::kUv, kNoUv, kUvUnanswered, kUvAsking);
}

}  // namespace tessaron::tools::python_runtime
