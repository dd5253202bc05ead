#pragma once

// Telling a file made during a turn from one that only moved there: a file
// keeps its birth time when it is renamed, so one born after the turn began
// was made by it, and anything else may hold content that was there before.

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tessaron::tools::backup {

// A file time (or a clock reading), seconds and nanoseconds since the
// epoch, as a system time.
base::SystemTime to_system_time(std::int64_t seconds, std::int64_t nanoseconds);

// The birth time of the entry `name` in the directory open at `dir_fd` (a
// symbolic link itself, never followed), or nullopt when the file system
// gives none or the entry cannot be looked at.
std::optional<base::SystemTime> birth_time(int dir_fd, const std::string& name);

// True only when the entry `name` in the directory open at `dir_fd` was
// provably born after `began`: its birth time is known and later. A file
// that cannot be told (no birth time, or no known beginning) is not.
bool born_after(int dir_fd, const std::string& name, std::optional<base::SystemTime> began);

// Waits until the time the file system stamps on new files (the coarse
// real-time clock, which may lag the precise one by up to one tick) is past
// `now`, so that every file made from then on is born strictly after `now`
// and every file made before was born no later. Returns at once when `now`
// is not within a second of that clock (a clock of a test, not the
// system's). Waits one clock tick at most.
void wait_for_file_times_after(base::SystemTime now);

}  // namespace tessaron::tools::backup
