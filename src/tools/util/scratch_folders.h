#pragma once

// Making the folders a write needs, where a deleted session's scratch
// folder may lie on the way. A scratch folder is known only by what the
// runtime was told: its session's deletion records the folder it removed
// (base/removed_scratch.h), and only such a folder is not made again. Any
// other missing folder, whatever it or its parent is named, is made.

#include <filesystem>
#include <functional>
#include <string>

#include "base/removed_scratch.h"
#include "base/result.h"

namespace tessaron::tools::util {

// Makes the folder `dir` and its missing parents (0777 before the umask),
// as std::filesystem::create_directories does, but from descriptors: the
// deepest folder on the way that stands is opened, and each missing one is
// made relative to the descriptor of the one above it, so a folder removed
// meanwhile makes the next step fail rather than come back. A missing
// folder that `removed` records as a deleted session's scratch folder is
// not made, nor anything below it ("the scratch folder <path> is gone: its
// session was deleted"). `opened`, when given, is called once the deepest
// standing folder is open, before anything is made (a test removes it
// there). The error is the failed step's text.
base::Result<void, std::string> make_folders_keeping_scratch(
    const std::filesystem::path& dir,
    const base::RemovedScratchFolders& removed = base::process_removed_scratch_folders(),
    const std::function<void()>& opened = {});

}  // namespace tessaron::tools::util
