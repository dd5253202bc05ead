#pragma once

// When a file or folder was born, as far as the file system tells. A hint
// only, never a proof that something may be destroyed: a restore, a copy
// up of an overlay, a move across file systems all make new files, and a
// clock can be wrong. A rollback uses it for one thing: a folder on the way
// born after the turn that recorded it began gets its recorded mode back
// whole rather than only no wider (either is a mode the folder had).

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

}  // namespace tessaron::tools::backup
