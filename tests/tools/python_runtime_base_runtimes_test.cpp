/*
 * Checks which Python and which uv are picked from a set of detected runtimes, and what is said
 * when there is none. Both functions prefer the application's own executable to the system's. If
 * neither was found, a probe that ran out of time gives a different error from an executable that
 * is absent. No process is started: the cases fill in the detection result by hand.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tools/python_runtime/base_runtimes.h"

namespace tessaron::tools::python_runtime {
namespace python_runtime_base_runtimes_test {

using process::DetectedRuntimes;
using process::RuntimeEntry;
using process::RuntimeInfo;

// The application's own executable first, the system's next; with neither,
// a probe that did not answer in time is named, never taken for an absent
// executable.
TEST(BaseRuntimes, OwnFirstThenSystemElseWhyNeither) {
  using std::chrono::seconds;
  const RuntimeInfo own{"/app/runtime/python/bin/python3", "3.12.1", true};
  const RuntimeInfo system{"/usr/bin/python3.11", "3.11.2", false};
  // The full message is this prefix, the program probed, and the time it was given.
  const std::string unanswered = std::string(kBasePythonUnanswered) + ": ";
  struct Case {
    const char* name;
    DetectedRuntimes runtimes;
    std::string want;  // the path found, or the error
  };
  // A system Python that was found hides a timeout of the own one. With both timed out the own one
  // is named, although it stands second in the list. A timeout of uv has no bearing on Python.
  const Case cases[] = {
      {"own and system", {.python = system, .own_python = own}, own.path},
      {"system only", {.python = system}, system.path},
      {"system found, own unanswered",
       {.python = system, .unanswered = {{RuntimeEntry::kOwnPython, {own.path, seconds(10)}}}},
       system.path},
      {"neither", {}, std::string(kNoBasePython)},
      {"system unanswered",
       {.unanswered = {{RuntimeEntry::kPython, {"python3", seconds(10)}}}},
       unanswered + "python3 did not answer within 10 s"},
      {"both unanswered: own named",
       {.unanswered = {{RuntimeEntry::kPython, {"python3", seconds(10)}},
                       {RuntimeEntry::kOwnPython, {own.path, seconds(10)}}}},
       unanswered + own.path + " did not answer within 10 s"},
      {"only uv unanswered",
       {.unanswered = {{RuntimeEntry::kUv, {"uv", seconds(10)}}}},
       std::string(kNoBasePython)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = base_python_runtime(c.runtimes);
    EXPECT_EQ(got ? (*got)->path : got.error(), c.want);
  }

  const RuntimeInfo own_uv{"/app/bin/uv", "0.6.0", true};
  const RuntimeInfo uv{"uv", "0.5.1", false};
  // The limit is printed in seconds with a fraction if needed: 2500 ms becomes "2.5 s".
  const Case uv_cases[] = {
      {"own uv first", {.uv = uv, .own_uv = own_uv}, own_uv.path},
      {"system uv", {.uv = uv}, uv.path},
      {"no uv", {.python = system}, std::string(kNoUv)},
      {"uv unanswered",
       {.unanswered = {{RuntimeEntry::kUv, {"uv", std::chrono::milliseconds(2500)}}}},
       std::string(kUvUnanswered) + ": uv did not answer within 2.5 s"},
  };
  for (const Case& c : uv_cases) {
    SCOPED_TRACE(c.name);
    const auto got = uv_runtime(c.runtimes);
    EXPECT_EQ(got ? (*got)->path : got.error(), c.want);
  }
}

}  // namespace python_runtime_base_runtimes_test
}  // namespace tessaron::tools::python_runtime
