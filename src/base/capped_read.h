#pragma once

// Reading an open file to its end, but never more than a cap. The size a
// file reports is only a hint: files under /proc report 0 and some of them
// read on for hundreds of GiB (/proc/self/pagemap), and a sparse file may
// report any size. The cap therefore counts the bytes actually read, so a
// file that someone else supplied (a workspace's hooks file, a SKILL.md, a
// file the model names) costs at most the cap plus one byte of memory.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace tessaron::base {

// Why read_capped gave no content.
struct CappedReadError {
  // True when the file holds more than the cap; error_number is then 0.
  bool too_large = false;
  // The errno of the failed read otherwise.
  int error_number = 0;

  // "file is larger than <cap> bytes" or the system's text of the errno.
  std::string message(std::size_t cap) const;
};

// The read call, as a seam for tests that count or fail reads; behaves like
// POSIX read(2). Empty means ::read.
using ReadCall = std::function<ssize_t(int fd, void* data, std::size_t size)>;

// Reads `fd` from its current position to its end and returns the bytes.
// Fails with too_large as soon as a read past the first `cap` bytes yields
// anything, so never holds more than the cap (plus a 64-byte probe),
// whatever fstat reports: the reported size only sizes the first buffer,
// and never beyond the cap. A read failing with EINTR is
// retried; any other failure is returned with its errno. The descriptor
// stays open and its position is wherever the reads left it. Blocking;
// thread-safe for distinct descriptors; throws only std::bad_alloc.
Result<std::string, CappedReadError> read_capped(int fd, std::size_t cap,
                                                 const ReadCall& read = {});

}  // namespace tessaron::base
