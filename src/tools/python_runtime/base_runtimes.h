#pragma once

// The two executables a managed Python environment is made with, taken
// from what the runtime detection found: the application's own before the
// system's. Their absence is told apart from a probe that did not answer
// in time (a busy machine), which the errors name.

#include <string>
#include <string_view>

#include "base/result.h"
#include "tools/process/runtime_detect.h"

namespace tessaron::tools::python_runtime {

inline constexpr std::string_view kNoBasePython =
    "unable to create an isolated Python environment because no base Python runtime is "
    "available";
inline constexpr std::string_view kBasePythonUnanswered =
    "unable to create an isolated Python environment because the base Python runtime did not "
    "answer";
inline constexpr std::string_view kBasePythonAsking =
    "unable to create an isolated Python environment because the base Python runtime has not "
    "answered yet";
inline constexpr std::string_view kNoUv =
    "unable to create an isolated Python environment because no uv runtime is available";
inline constexpr std::string_view kUvUnanswered =
    "unable to create an isolated Python environment because the uv runtime did not answer";
inline constexpr std::string_view kUvAsking =
    "unable to create an isolated Python environment because the uv runtime has not answered yet";

// The note an ordinary command's answer carries when it ran without its
// runtime host directory's venv because the base Python, on which that
// environment depends, was not known: its probe had not answered when the
// call's wait for it ended, or did not answer within its limit (": " and
// the probe's message follow). The command runs all the same, as it would
// without a venv; the probe goes on in the background, and a later command
// gets the venv once it has answered.
inline constexpr std::string_view kShellPythonAsking =
    "ran without this folder's Python environment because the base Python runtime has not "
    "answered yet";
inline constexpr std::string_view kShellPythonUnanswered =
    "ran without this folder's Python environment because the base Python runtime did not "
    "answer";

// The application's own Python, else the system's. When neither is there:
// kBasePythonAsking while either is still being asked (the caller stopped
// waiting for it), else kBasePythonUnanswered, ": " and the message of the
// first probe of the two that did not answer in time ("...: python3 did not
// answer within 10 s"), else kNoBasePython. The pointer is into `runtimes`.
base::Result<const process::RuntimeInfo*, std::string> base_python_runtime(
    const process::DetectedRuntimes& runtimes);

// The application's own uv, else the system's; kUvAsking, kUvUnanswered
// (with the probe's message) or kNoUv as for base_python_runtime.
base::Result<const process::RuntimeInfo*, std::string> uv_runtime(
    const process::DetectedRuntimes& runtimes);

}  // namespace tessaron::tools::python_runtime
