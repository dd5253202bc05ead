#pragma once

// Inside the spawner (base/spawn.h): the pipe a forked child reports its
// start through. The child writes the errno of the step that failed; a
// successful exec closes the pipe (close-on-exec) and so reports nothing.

#include "base/child_start.h"
#include "base/start_bounds.h"
#include "base/unique_fd.h"

namespace tessaron::base {

// Opens the pipe: its reading end into `read_end`, its writing end into
// `state.report_write` and `state.setup.report_fd`, above every number the
// child's own steps give out (0-2, and kPassedDescriptor), so that none of
// them replaces it. 0, or the errno of what failed.
int open_report_pipe(ChildStart& state, UniqueFd& read_end);

// Waits within `start` for the errno a forked child writes on `report_fd`
// before it exits: 0 once its program runs (the pipe closed by the exec),
// the errno of the step that failed, EIO for a report cut short, ETIMEDOUT
// or ECANCELED at the bounds (`StartBounds::cut`), or the errno of the
// wait.
int wait_for_exec(int report_fd, const StartBounds& start);

}  // namespace tessaron::base
