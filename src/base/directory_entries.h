#pragma once

// Reading a folder's entries straight from the kernel (getdents64), where
// a DIR stream would cost calls of its own (fdopendir looks at the
// descriptor and sets its flags: three calls per folder).

#include <functional>
#include <string_view>

namespace tessaron::base {

// Calls `each` with the name and the type (a DT_ value; DT_UNKNOWN where
// the file system gives none) of every entry of the folder open for
// reading at `fd` (O_RDONLY | O_DIRECTORY), "." and ".." left out, from
// where its position stands to its end, or until `each` returns false.
// Returns 0, or the errno of the read that failed (EINTR is retried).
int for_each_directory_entry(
    int fd, const std::function<bool(std::string_view name, unsigned char type)>& each);

}  // namespace tessaron::base
