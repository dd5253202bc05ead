#pragma once

// The folders a write needs, made only below the folder its resolution
// holds (base::resolve_file_target, base/path_resolution.h): whoever judges
// a write judges the place that resolution gives, and the folders are made
// and the file written through the same held descriptor.
//
// A deleted session's scratch folder may lie on the way. A scratch folder
// is known only by what the runtime was told: a run acts for a session,
// and that session's deletion records where its scratch folder lies
// (tools/session_standing.h); only a run of a deleted session is refused
// its scratch folder. Any other missing folder, whatever it or its parent
// is named, is made.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/path_resolution.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/session_standing.h"

namespace tessaron::tools::util {

// Makes the folders `target` still misses (0777 before the umask), those
// it made aside first (FileTarget::made_aside, each in its own held folder), each
// with mkdirat in the descriptor of the folder above it and then opened
// from it without following a link, so that a folder removed or replaced
// meanwhile fails the next step rather than send the write elsewhere.
// Afterwards `target.folder` holds the folder the file is to be created
// in, `folder_path` names it and `missing` is empty; on failure `target`
// holds the last folder reached. Each folder is made through `session`
// when given (the session the write acts for), which refuses a deleted
// session's scratch folder to that session's runs ("the scratch folder
// <path> is gone: its session was deleted"): then nothing more is made.
// `before_make`, when given, is called once before the first folder is
// made (a test removes the folder above it there). The error is the failed
// step's text.
base::Result<void, std::string> make_missing_folders(base::FileTarget& target,
                                                     const SessionStanding* session = nullptr,
                                                     const std::function<void()>& before_make = {});

// base::resolve_folder_target and make_missing_folders in one: the descriptor
// (O_PATH | O_DIRECTORY) of the folder `dir` resolves to, made with its
// missing parents where needed. For writers that no judgement stands
// before (the runtime's own state files).
base::Result<base::UniqueFd, std::string> make_folders_as_resolved(
    const std::filesystem::path& dir, const SessionStanding* session = nullptr,
    const std::function<void()>& before_make = {});

}  // namespace tessaron::tools::util
