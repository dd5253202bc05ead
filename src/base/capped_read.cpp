#include "base/capped_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace tessaron::base {

namespace {

// The first buffer when the file reports no size.
constexpr std::size_t kFirstPiece = 64 * 1024;

}  // namespace

std::string CappedReadError::message(std::size_t cap) const {
  if (too_large) return "file is larger than " + std::to_string(cap) + " bytes";
  return std::error_code(error_number, std::system_category()).message();
}

Result<std::string, CappedReadError> read_capped(int fd, std::size_t cap, const ReadCall& read) {
  const auto read_some = [&](void* at, std::size_t room) -> ssize_t {
    for (;;) {
      const ssize_t n = read ? read(fd, at, room) : ::read(fd, at, room);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  std::size_t first = kFirstPiece;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // One byte more than reported, so the read that sees the end needs no growth.
    first = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string out;
  out.resize(std::min(first, cap));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used == cap) {
        // Full: one more byte would pass the cap. The probe asks for a
        // whole piece, as some files (/proc/self/pagemap) refuse reads of
        // sizes that are no multiple of their record.
        char probe[64];
        const ssize_t n = read_some(probe, sizeof probe);
        if (n < 0) return Err(CappedReadError{false, errno});
        if (n > 0) return Err(CappedReadError{true, 0});
        break;
      }
      out.resize(std::min(cap, std::max(out.size() * 2, kFirstPiece)));
    }
    const ssize_t n = read_some(out.data() + used, out.size() - used);
    if (n < 0) return Err(CappedReadError{false, errno});
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace tessaron::base
