#pragma once

// A session's scratch folder ("<scratch root>/<session>": a folder whose
// parent is named "scratch", as the Python runtime finds one) is made by
// its host and removed, under the session's hold, by the session's deletion.
// A tool that writes below it never makes it again: the folders a write
// needs there are made from a descriptor of the scratch folder, opened
// first, so that one the deletion removed meanwhile stays removed and the
// write makes nothing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace tessaron::tools::util {

// The session scratch folder that `path` (absolute) is or lies in: the
// first folder on its way, from the root down, whose parent is named
// "scratch"; none when there is none. Compared by the path's text alone.
std::optional<std::filesystem::path> scratch_folder_of(const std::filesystem::path& path);

// Makes the folder `dir` and its missing parents (0777 before the umask),
// as std::filesystem::create_directories does, except a session's scratch
// folder (scratch_folder_of): a missing one fails ("the scratch folder
// <path> is gone: its session was deleted"), and below an existing one each
// folder is made relative to the descriptor of the one above it. `opened`,
// when given, is called once the scratch folder is open, before anything is
// made below it (a test removes the folder there). The error is the step's
// text.
base::Result<void, std::string> make_folders_keeping_scratch(
    const std::filesystem::path& dir, const std::function<void()>& opened = {});

}  // namespace tessaron::tools::util
