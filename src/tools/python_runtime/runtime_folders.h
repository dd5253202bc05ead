#pragma once

// The runtime's own folders in a runtime host directory H (`.tessaron`,
// `.tessaron/python-runtime`): reached from a descriptor of H one component
// at a time, never through a symbolic link, so that a link a cloned
// repository ships there leads no write of the runtime out of H.

#include <filesystem>
#include <span>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::tools::python_runtime {

// Opens the folder `components` below the directory open at `host_fd`
// (whose path is `host`, for messages), making what is missing (0777 less
// the umask). Fails with base::beneath_error_text ("{H}/.tessaron is a
// symbolic link, not followed", "... is not a directory", "...: {error}");
// nothing is made through a link.
base::Result<base::UniqueFd, std::string> open_runtime_folder(
    int host_fd, const std::filesystem::path& host, std::span<const std::string> components);

// The same from the path of H (opened as it is; H itself may be reached
// through links, as the caller resolved it): "{H}: {error}" when it cannot
// be opened.
base::Result<base::UniqueFd, std::string> open_runtime_folder(
    const std::filesystem::path& host, std::span<const std::string> components);

}  // namespace tessaron::tools::python_runtime
