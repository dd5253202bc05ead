#pragma once

// A program's name looked up on a PATH value, within bounds (base/spawn.h).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_call.h"
#include "base/result.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

// Tells whether a path names a program: a regular, executable file.
using ProgramCheck = std::function<bool(const std::string& path)>;

// The program `name` as found on `path_list` (a PATH value): the first
// regular, executable file; none when there is none. A name with a "/" is not
// looked up (returned as is when it exists). The search runs aside
// (base/bounded_call.h), within `bounds`: a PATH entry on a mount that never
// answers ends it at the deadline (StepEnd::TimedOut) or the stop
// (Cancelled), never later. Where no thread can be had for it (a process
// at its limit on processes), it runs on the caller's thread, bounded by
// its stop alone. `is_program` stands in for the check of each file
// (tests); empty: the system's.
Result<std::optional<std::string>, StepEnd> find_executable(const std::string& name,
                                                            const std::string& path_list,
                                                            const WaitBounds& bounds,
                                                            const std::string& cwd = {},
                                                            ProgramCheck is_program = {});

// The files a program's name stands for, in the order tried: each entry of
// `path_list` (an empty one is the current folder; a relative one is taken
// in `cwd` where given) joined with the name.
std::vector<std::string> path_candidates(const std::string& name, const std::string& path_list,
                                         const std::string& cwd);

}  // namespace tessaron::base
