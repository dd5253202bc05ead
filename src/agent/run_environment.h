#pragma once

// The parts of the outside world an agent run touches besides the provider
// and the tools: time (deadlines, back-off waits, timestamps in file names),
// the stream its retry diagnostics go to and the temporary directory that
// oversize tool results are saved under. Production uses the defaults; tests
// put fakes in.

#include <filesystem>

#include "base/clock.h"

namespace tessaron::agent {

struct RunEnvironment {
  // Reads the time for the no-progress time-out, progress measurements, the
  // back-off jitter and the names of saved tool results. Must outlive the run.
  const base::Clock* clock = &base::real_clock();
  // Waits out the back-off between model call attempts. Must outlive the run.
  const base::Sleeper* sleeper = &base::real_sleeper();
  // File descriptor that receives the retry diagnostic lines (standard error).
  int diagnostics_fd = 2;
  // The temporary directory under which oversize tool results are saved;
  // empty means the platform's temporary directory.
  std::filesystem::path temp_dir;
};

}  // namespace tessaron::agent
