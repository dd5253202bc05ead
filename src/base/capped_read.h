#pragma once

// Reading a file that someone else supplied (a workspace's hooks file, a
// SKILL.md, a stored session, a file the model names), never more than a
// cap and never through anything but a regular file.
//
// The open must not wait: a FIFO without a writer blocks an ordinary open
// for ever, so the file is opened with O_NONBLOCK and then has to be a
// regular file; a device such as /dev/zero reads on without end and is
// refused the same way. The size a file reports is only a hint: files under
// /proc report 0 and some of them read on for hundreds of GiB
// (/proc/self/pagemap), and a sparse file may report any size. The cap
// therefore counts the bytes actually read, so such a file costs at most
// the cap plus one byte of memory.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::base {

// Why a file gave no content.
struct CappedReadError {
  // True when the file holds more than `cap` bytes; error_number is then 0.
  bool too_large = false;
  // The errno of the failed call otherwise (EISDIR for a directory), 0 when
  // the file is not regular.
  int error_number = 0;
  // True when the file is neither a regular file nor a directory (a FIFO, a
  // device, a socket).
  bool not_regular = false;
  // The cap of the read that failed.
  std::size_t cap = 0;

  // "file is larger than <cap> bytes", "not a regular file" or the system's
  // text of the errno.
  std::string message() const;
};

// The read call, as a seam for tests that count or fail reads; behaves like
// POSIX read(2). Empty means ::read.
using ReadCall = std::function<ssize_t(int fd, void* data, std::size_t size)>;

// The open call, as a seam; behaves like POSIX open(2) with `flags` alone.
// Empty means ::open.
using OpenCall = std::function<int(const char* path, int flags)>;

// How open_regular_file looks at what it opened (fstat where not given).
using StatCall = std::function<int(int fd, struct stat* st)>;

// Reads `fd` from its current position to its end and returns the bytes.
// Fails with too_large as soon as a read past the first `cap` bytes yields
// anything, so never holds more than the cap (plus a 64-byte probe),
// whatever fstat reports: the reported size only sizes the first buffer,
// and never beyond the cap. A read failing with EINTR is
// retried; any other failure is returned with its errno. The descriptor
// stays open and its position is wherever the reads left it. Blocking;
// thread-safe for distinct descriptors; throws only std::bad_alloc.
// `held_size`, when given, is the size of a file no one writes to while it
// is read (held under its lock): it sizes the first buffer without asking
// fstat, and a read that ends exactly there is the end, so the whole file
// costs one read.
Result<std::string, CappedReadError> read_capped(int fd, std::size_t cap, const ReadCall& read = {},
                                                 std::optional<std::size_t> held_size = {});

// Opens `path` for reading the way every file the process did not write
// itself is opened: O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC plus
// `extra_flags` (O_NOFOLLOW, say; links are followed otherwise), so that
// neither a FIFO nor a device can hold the open, then requires a regular
// file. Fails with the open's errno (ENOENT when nothing is there), EISDIR
// for a directory, not_regular for anything else. The descriptor keeps
// O_NONBLOCK, which changes nothing for a regular file. `st`, when given,
// receives the status the check was made on, so that a caller that wants
// it asks only once.
Result<UniqueFd, CappedReadError> open_regular_file(const std::filesystem::path& path,
                                                    int extra_flags = 0, const OpenCall& open = {},
                                                    const StatCall& stat = {},
                                                    struct stat* st = nullptr);

// open_regular_file(path), then read_capped(cap): the whole content of a
// regular file of at most `cap` bytes, or why not. Never waits for another
// process (a FIFO's writer, a terminal's typist).
Result<std::string, CappedReadError> read_regular_file_capped(const std::filesystem::path& path,
                                                              std::size_t cap,
                                                              const OpenCall& open = {},
                                                              const ReadCall& read = {});

}  // namespace tessaron::base
