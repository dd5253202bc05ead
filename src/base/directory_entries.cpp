/*
 * Walks a folder's raw getdents64 records in one fixed stack buffer, refilling it until the kernel
 * reports the end, the callback stops the walk, or a read fails.
 */
#include "base/directory_entries.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessaron::base {

int for_each_directory_entry(
    int fd, const std::function<bool(std::string_view name, unsigned char type)>& each) {
  alignas(8) std::array<char, 32768> buffer;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // struct linux_dirent64: inode (8), offset (8), record length (2),
    // type (1), the name ending in a NUL.
    for (long at = 0; at < n;) {
      const char* record = buffer.data() + at;
      unsigned short length;
      // The length is copied out rather than read through a cast pointer, which would break the
      // aliasing rules.
      std::memcpy(&length, record + 16, sizeof length);
      const auto type = static_cast<unsigned char>(record[18]);
      const std::string_view name(record + 19);
      // Advanced before the skips below; a `continue` ahead of it would loop on the same record
      // forever.
      at += length;
      if (name == "." || name == "..") continue;
      if (!each(name, type)) return 0;
    }
  }
}

}  // namespace tessaron::base
