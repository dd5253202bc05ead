#pragma once

// The outside services a process run uses, shared by the process tools and
// handed down to every run.

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/spawn.h"
#include "tools/process/package_index_service.h"
#include "tools/process/python_context.h"
#include "tools/process/runtime_detect.h"
#include "tools/process/runtime_env.h"

namespace tessaron::tools::process {

struct ProcessServices {
  // The managed Python runtime (shell environment, Python contexts).
  // Required: a run without it ends with an error result.
  std::shared_ptr<PythonContextResolver> python{};
  // The package-index choice; without it package commands run once, with
  // no index set.
  std::shared_ptr<PackageIndexService> package_index{};
  // The node, bun, Python and uv executables found here; none: the
  // process-wide detection (run on first use).
  std::optional<DetectedRuntimes> runtimes{};
  // Else the cache asked for them; none: the process-wide one
  // (DetectedRuntimes::process_cache()). Must outlive the runs.
  RuntimesCache* runtimes_cache = nullptr;
  // The runtime's own SHELL, PATH and PYTHONPATH.
  const RuntimeEnv* runtime_env = &system_runtime_env();
  // Elapsed times in the log and the spacing of progress views.
  const base::Clock* clock = &base::real_clock();
  // How long output is still read after the child exited while something it
  // left behind keeps the pipes open.
  std::chrono::milliseconds drain_after_exit{2000};
  // How a started child is watched and reaped.
  base::ChildOps* child_ops = &base::posix_child_ops();
};

}  // namespace tessaron::tools::process
