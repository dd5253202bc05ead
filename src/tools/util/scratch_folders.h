#pragma once

// Making the folders a write needs, as the kernel resolves the write's
// path, where a deleted session's scratch folder may lie on the way. A
// scratch folder is known only by what the runtime was told: a run acts
// for a session, and that session's deletion records where its scratch
// folder lies (tools/session_standing.h); only a run of a deleted session
// is refused its scratch folder. Any other missing folder, whatever it or
// its parent is named, is made.

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/session_standing.h"

namespace tessaron::tools::util {

// Makes the folder `dir` and its missing parents (0777 before the umask)
// where the kernel resolves `dir`, and gives a descriptor (O_PATH |
// O_DIRECTORY) of the folder the walk ended in, so that the write opens
// its file there and nowhere else. The walk starts at "/" (a relative
// `dir` is taken against the process's directory first) and reaches one
// component at a time from the descriptor of the folder above it:
//   - a symbolic link is read and its text walked in its place (an
//     absolute one from "/"); more than 40 links fail with ELOOP's text;
//   - ".." is the parent of the folder reached (openat(fd, "..")), as
//     `open` takes it, after a link or after a folder this call made
//     alike: the text before it is never cut away;
//   - a missing component of `dir` is made relative to the descriptor of
//     the folder above it, so a folder removed meanwhile fails the next
//     step rather than come back elsewhere; a missing one that a link's
//     text names is not made ("No such file or directory"), as `open`
//     would not make it either.
// Only the folders on that way are made, nothing beside it. Each missing
// folder is made through `session` when given (the session the write acts
// for), which refuses a deleted session's scratch folder to that session's
// runs ("the scratch folder <path> is gone: its session was deleted"):
// then nothing more is made. `before_make`, when given, is called once before
// the first folder is made (a test removes the folder above it there). The
// error is the failed step's text.
base::Result<base::UniqueFd, std::string> make_folders_as_resolved(
    const std::filesystem::path& dir, const SessionStanding* session = nullptr,
    const std::function<void()>& before_make = {});

}  // namespace tessaron::tools::util
