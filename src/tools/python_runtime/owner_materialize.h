#pragma once

// Turning an owner contract into a ready owner runtime: its directories, a
// virtual environment made by uv from a base Python, the owner's
// requirements installed through the chosen package indexes, the owner
// manifest, and one shim link per entry pointing at the companion program
// `tessaron-python-shim` beside the running executable.
//
// A runtime whose interpreter exists and whose manifest lists the same
// requirements runs no uv at all; the manifest and the links are rewritten
// only where they differ. One materialisation per owner runs at a time in
// this process (a slot per runtime id) and across processes (an advisory
// lock on `<root>/.materialize.lock`). Blocking, within the caller's
// bounds: the waits for the slot and the lock, and each uv run (never
// longer than kUvRunLimit), end at its deadline or its stop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/wait_bounds.h"
#include "tools/process/runtime_detect.h"
#include "tools/python_runtime/index_policy.h"
#include "tools/python_runtime/owner_runtime.h"

namespace tessaron::tools::python_runtime {

inline constexpr std::string_view kPythonShimName = "tessaron-python-shim";

struct OwnerMaterializeOptions {
  // The runtimes found for a bin directory; empty: DetectedRuntimes::detect.
  std::function<process::DetectedRuntimes(const std::optional<std::filesystem::path>&)> detect{};
  // The directory of the running executable (where the shim program lies);
  // empty: infer_bin_dir().
  std::function<std::optional<std::filesystem::path>()> bin_dir{};
  // The package-index choice for the installs.
  PackageIndexSettings index{};
};

// How a wait for another preparation of the same owner (in this process,
// or another's lock) that its bounds ended begins; what it waited for
// follows ("timed out waiting for another preparation of the Python
// runtime tessaron-ocr", "... the lock <path> another process holds").
inline constexpr std::string_view kOwnerWaitTimedOut = "timed out waiting for";
inline constexpr std::string_view kOwnerWaitCancelled = "cancelled while waiting for";
// How often a lock another process holds is tried again.
inline constexpr std::chrono::milliseconds kOwnerLockPoll{50};

// Builds or refreshes the owner's runtime within `bounds` (the caller's
// deadline and cancel: a uv run they cut answers "{uv} {args} failed: timed
// out" or "...: cancelled", and is not tried at another index); its paths,
// or the first error text (see the .cpp for each step's text).
base::Result<PythonScriptRuntimeEnvironment, std::string> materialize_python_runtime_owner(
    const PythonRuntimeOwnerHint& owner, const base::WaitBounds& bounds,
    const OwnerMaterializeOptions& options = {});

// Makes `link` a symbolic link to `shim` (absolute): left alone when it
// already is one (targets compared component-wise), else whatever is there
// is removed first. Parents are created.
base::Result<void, std::string> write_owner_shim_executable(const std::filesystem::path& link,
                                                            const std::filesystem::path& shim);

// Mode 0755 for what `path` names, unless it is a symbolic link.
base::Result<void, std::string> set_owner_shim_executable_permissions(
    const std::filesystem::path& path);

}  // namespace tessaron::tools::python_runtime
