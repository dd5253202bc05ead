#include "skills/skill_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/capped_read.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace tessaron::skills {
namespace {

using base::Err;
using base::Result;
namespace fs = std::filesystem;

std::string failure(std::string_view operation, const fs::path& path, std::string_view reason) {
  std::string text(operation);
  text += ' ';
  text += base::decode_utf8_lossy(path.native());
  text += ": ";
  text += reason;
  return text;
}

std::string errno_failure(std::string_view operation, const fs::path& path, int error) {
  return failure(operation, path, std::error_code(error, std::system_category()).message());
}

// A FIFO cannot block the open, and only a regular file is taken.
Result<base::UniqueFd> open_regular(const fs::path& path, SkillFileOps& ops) {
  auto fd = base::open_regular_file(
      path, 0, [&ops](const char* p, int flags) { return ops.open(p, flags); });
  if (!fd) return Err(failure("open", path, fd.error().message()));
  return std::move(*fd);
}

std::string too_large(const fs::path& path) {
  base::CappedReadError error;
  error.too_large = true;
  error.cap = kSkillFileMaxBytes;
  return failure("read", path, error.message());
}

// Appends up to `size` bytes; the count read, 0 at the end of the file.
Result<std::size_t> read_piece(int fd, std::string& buffer, std::size_t size, const fs::path& path,
                               SkillFileOps& ops) {
  const std::size_t start = buffer.size();
  buffer.resize(start + size);
  while (true) {
    const ssize_t n = ops.read(fd, buffer.data() + start, size);
    if (n >= 0) {
      buffer.resize(start + static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      const int error = errno;
      buffer.resize(start);
      return Err(errno_failure("read", path, error));
    }
  }
}

// The markers are ASCII, and lossy decoding keeps every ASCII byte in place
// and never produces one, so the tests run on the raw bytes.
bool prefix_complete(std::string_view buffer, std::size_t piece_start) {
  if (buffer.size() > kPrefixMaxBytes) return true;
  if (!buffer.starts_with("---\n") && !buffer.starts_with("---\r\n")) return true;
  // Only the new piece and the bytes of a marker that may straddle it.
  constexpr std::size_t kLongestMarker = 7;
  const std::size_t from =
      piece_start >= kLongestMarker - 1 ? piece_start - (kLongestMarker - 1) : 0;
  const std::string_view tail = buffer.substr(from);
  return tail.find("\n---\n") != std::string_view::npos ||
         tail.find("\r\n---\r\n") != std::string_view::npos;
}

}  // namespace

int SkillFileOps::open(const char* path, int flags) { return ::open(path, flags); }

ssize_t SkillFileOps::read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }

SkillFileOps& posix_skill_file_ops() {
  static SkillFileOps ops;
  return ops;
}

Result<std::string> read_frontmatter_prefix(const fs::path& path, SkillFileOps& ops) {
  auto fd = open_regular(path, ops);
  if (!fd) return Err(std::move(fd).error());
  // A file that read_skill_file would refuse is no skill here either.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Err(errno_failure("stat", path, errno));
  if (static_cast<std::uint64_t>(st.st_size) > kSkillFileMaxBytes) return Err(too_large(path));
  std::string buffer;
  bool at_end = false;
  while (true) {
    const std::size_t piece_start = buffer.size();
    auto n = read_piece(fd->get(), buffer, kPrefixPieceBytes, path, ops);
    if (!n) return Err(std::move(n).error());
    at_end = *n == 0;
    if (at_end || prefix_complete(buffer, piece_start)) break;
  }
  if (!at_end && st.st_size == 0) {
    // A size of 0 says nothing of what the file holds (one under /proc):
    // the rest is counted, as the whole read would count it.
    auto rest = base::read_capped(
        fd->get(), kSkillFileMaxBytes - std::min(buffer.size(), kSkillFileMaxBytes),
        [&ops](int f, void* data, std::size_t size) { return ops.read(f, data, size); });
    if (!rest) {
      if (rest.error().too_large) return Err(too_large(path));
      return Err(failure("read", path, rest.error().message()));
    }
  }
  if (base::is_valid_utf8(buffer)) return buffer;
  return base::decode_utf8_lossy(buffer);
}

Result<std::string> read_skill_file(const fs::path& path, SkillFileOps& ops) {
  auto fd = open_regular(path, ops);
  if (!fd) return Err(std::move(fd).error());
  auto buffer = base::read_capped(
      fd->get(), kSkillFileMaxBytes,
      [&ops](int f, void* data, std::size_t size) { return ops.read(f, data, size); });
  if (!buffer) return Err(failure("read", path, buffer.error().message()));
  if (!base::is_valid_utf8(*buffer)) {
    return Err(failure("read", path, "stream did not contain valid UTF-8"));
  }
  return std::move(*buffer);
}

}  // namespace tessaron::skills
