/*
 * Reads a descriptor into a string that never grows past a cap, and opens paths so that only a
 * regular file comes back. The path reader chains the two: the open checks the type on the
 * descriptor itself, then the capped loop reads that same descriptor. Failures travel as one error
 * value, whose message tests the two flags before the errno, since a flagged error carries errno
 * 0.
 */
#include "base/capped_read.h"

#include <fcntl.h>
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

std::string CappedReadError::message() const {
  if (too_large) return "file is larger than " + std::to_string(cap) + " bytes";
  if (not_regular) return "not a regular file";
  return std::error_code(error_number, std::system_category()).message();
}

Result<std::string, CappedReadError> read_capped(int fd, std::size_t cap, const ReadCall& read,
                                                 std::optional<std::size_t> held_size) {
  const auto read_some = [&](void* at, std::size_t room) -> ssize_t {
    for (;;) {
      const ssize_t n = read ? read(fd, at, room) : ::read(fd, at, room);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  const auto failed = [cap](int error) {
    CappedReadError e;
    e.error_number = error;
    e.cap = cap;
    return Err(e);
  };
  std::size_t first = kFirstPiece;
  struct stat st {};
  if (held_size) {
    first = *held_size + 1;
  } else if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // One byte more than reported, so the read that sees the end needs no growth.
    first = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string out;
  // With a cap of 0 the buffer starts empty, so the loop goes straight to the probe.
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
        if (n < 0) return failed(errno);
        if (n > 0) {
          CappedReadError e;
          e.too_large = true;
          e.cap = cap;
          return Err(e);
        }
        break;
      }
      // Doubling keeps the number of regrowths low. With no size reported and a cap of 100 KiB,
      // the buffer goes from 64 KiB to 100 KiB, and after that only the probe is left.
      out.resize(std::min(cap, std::max(out.size() * 2, kFirstPiece)));
    }
    const ssize_t n = read_some(out.data() + used, out.size() - used);
    if (n < 0) return failed(errno);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A held size of 10 under a cap of 100 gives an 11-byte buffer, so 10 bytes read end the loop
    // without a second call. When the held size reaches the cap, the buffer is full instead and
    // the probe still decides.
    if (held_size && used == *held_size && used < out.size()) break;
  }
  out.resize(used);
  return out;
}

Result<UniqueFd, CappedReadError> open_regular_file(const std::filesystem::path& path,
                                                    int extra_flags, const OpenCall& open,
                                                    const StatCall& stat, struct stat* st_out) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags;
  UniqueFd fd(open ? open(path.c_str(), flags) : ::open(path.c_str(), flags));
  CappedReadError e;
  if (!fd.valid()) {
    e.error_number = errno;
    return Err(e);
  }
  struct stat st {};
  if ((stat ? stat(fd.get(), &st) : ::fstat(fd.get(), &st)) != 0) {
    e.error_number = errno;
    return Err(e);
  }
  // Filled before the type checks, so a caller gets the status even when the file is then refused.
  if (st_out != nullptr) *st_out = st;
  // Opening a directory read-only succeeds, so its error has to be set here.
  if (S_ISDIR(st.st_mode)) {
    e.error_number = EISDIR;
    return Err(e);
  }
  if (!S_ISREG(st.st_mode)) {
    e.not_regular = true;
    return Err(e);
  }
  return fd;
}

Result<std::string, CappedReadError> read_regular_file_capped(const std::filesystem::path& path,
                                                              std::size_t cap, const OpenCall& open,
                                                              const ReadCall& read) {
  auto fd = open_regular_file(path, 0, open);
  if (!fd) {
    CappedReadError e = fd.error();
    // The open knows no cap, so it is added here.
    e.cap = cap;
    return Err(e);
  }
  return read_capped(fd->get(), cap, read);
}

}  // namespace tessaron::base
