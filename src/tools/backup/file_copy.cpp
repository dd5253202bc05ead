#include "tools/backup/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/descriptor_budget.h"
#include "base/path_resolution.h"
#include "base/unique_fd.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

int write_all(int fd, const char* data, std::size_t size, base::FileOps& ops) {
  while (size > 0) {
    const ssize_t n = ops.write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int copy_by_read_write(int in, int out, std::uint64_t left, base::FileOps& ops) {
  // No larger than the file: most are small.
  std::vector<char> buffer(static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(left, 1), 128 * 1024)));
  off_t at = 0;
  while (left > 0) {
    const ssize_t n =
        ::pread(in, buffer.data(),
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (const int err = write_all(out, buffer.data(), static_cast<std::size_t>(n), ops)) {
      return err;
    }
    at += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Copies the content of `in` (at offset 0) to `out` (at offset 0), at most
// `size` bytes: the size the file reported when it was judged, so that a
// file that reads on past it (a link to one under /proc, where a restore
// follows links) never fills the disk. Where the kernel cannot copy between
// the two, the bytes are read and written (through `ops`). Returns 0 or an
// errno value.
}  // namespace

int copy_file_content(int in, int out, off_t size, base::FileOps& ops) {
  std::uint64_t left = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  bool copied_any = false;
  loff_t in_at = 0;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(
        in, &in_at, out, nullptr,
        static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t{1} << 30)), 0);
    if (n > 0) {
      copied_any = true;
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) {
      // Some files report no content to copy_file_range but can be read.
      return copied_any ? 0 : copy_by_read_write(in, out, left, ops);
    }
    if (errno == EINTR) continue;
    // EBADF: among others, an appending `out`, which the kernel never
    // copies into.
    if (!copied_any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EBADF || errno == EPERM)) {
      return copy_by_read_write(in, out, left, ops);
    }
    return errno;
  }
  return 0;
}

int write_file_content(int in, int out, off_t size, base::FileOps& ops) {
  return copy_by_read_write(in, out, size > 0 ? static_cast<std::uint64_t>(size) : 0, ops);
}

int write_file_content_kept(int in, int out, off_t size, base::FileOps& ops, std::string& written,
                            bool& kept) {
  written.clear();
  kept = size <= kKeptWhole;
  if (!kept) return write_file_content(in, out, size, ops);
  const std::size_t want = size > 0 ? static_cast<std::size_t>(size) : 0;
  written.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(in, written.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      written.clear();
      return errno;
    }
    if (n == 0) break;  // the copy ended sooner: what it held is written
    got += static_cast<std::size_t>(n);
  }
  written.resize(got);
  return write_all(out, written.data(), written.size(), ops);
}

bool holds_exactly(int file, std::string_view bytes) {
  std::vector<char> read(std::min<std::size_t>(bytes.size() + 1, 64 * 1024));
  std::size_t at = 0;
  while (true) {
    const std::size_t want = std::min(read.size(), bytes.size() + 1 - at);
    const ssize_t n = ::pread(file, read.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const std::size_t got = static_cast<std::size_t>(n);
    if (at + got > bytes.size() || std::memcmp(read.data(), bytes.data() + at, got) != 0) {
      return false;
    }
    at += got;
    // A read of a regular file that gives less than asked has met its end.
    if (got < want) return at == bytes.size();
  }
}

bool same_content(int a, int b, off_t size) {
  // No larger than the file (and its one byte more): most are small, and
  // are then compared in one read of each.
  const std::size_t buffer = static_cast<std::size_t>(std::min<off_t>(size + 1, off_t{64} * 1024));
  std::vector<char> left(buffer);
  std::vector<char> right(buffer);
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(a, left.data(), left.size(), at);
    if (n < 0) return false;
    // A read of a regular file that gives less than asked has met its end:
    // `b` is then read one byte further, so that anything it holds beyond
    // shows in the same read.
    const bool a_ended = static_cast<std::size_t>(n) < left.size();
    const std::size_t want = static_cast<std::size_t>(n) + (a_ended ? 1 : 0);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t m = ::pread(b, right.data() + got, want - got, at + static_cast<off_t>(got));
      if (m < 0) return false;
      if (m == 0) break;
      got += static_cast<std::size_t>(m);
      if (a_ended && got == static_cast<std::size_t>(n)) break;
    }
    if (got != static_cast<std::size_t>(n) || std::memcmp(left.data(), right.data(), got) != 0) {
      return false;
    }
    if (a_ended) return at + n == size;
    at += n;
  }
}

bool holds_a_start_of(int file, off_t file_size, int source) {
  std::vector<char> a(64 * 1024);
  std::vector<char> b(a.size());
  for (off_t at = 0; at < file_size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(file_size - at, off_t(a.size())));
    if (::pread(file, a.data(), want, at) != static_cast<ssize_t>(want) ||
        ::pread(source, b.data(), want, at) != static_cast<ssize_t>(want) ||
        std::memcmp(a.data(), b.data(), want) != 0) {
      return false;
    }
    at += static_cast<off_t>(want);
  }
  return true;
}

MadeContent judge_made(int file, int copy) {
  struct stat file_st;
  struct stat copy_st;
  if (::fstat(file, &file_st) != 0 || ::fstat(copy, &copy_st) != 0 || !S_ISREG(file_st.st_mode)) {
    return MadeContent::kOther;
  }
  if (file_st.st_size == copy_st.st_size && same_content(copy, file, copy_st.st_size)) {
    return MadeContent::kWhole;
  }
  if ((file_st.st_mode & 07777) == 0 && file_st.st_size < copy_st.st_size &&
      holds_a_start_of(file, file_st.st_size, copy)) {
    return MadeContent::kPart;
  }
  return MadeContent::kOther;
}

base::UniqueFd open_to_judge(int dir, const std::string& name, struct stat& st) {
  base::UniqueFd path(base::open_at(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path.valid() || ::fstat(path.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  constexpr int kRead = O_RDONLY | O_NONBLOCK;
  // Opened again through the object held, never through its name: through
  // the kernel's own link to it where /proc is shown to be the kernel's.
  auto held = base::reopen_held(path.get(), kRead);
  if (held) return std::move(*held);
  if (held.error() == EOPNOTSUPP) {
    // No /proc to be trusted: by its name again, without following a
    // link, and kept only where it is the object still held. One that
    // cannot be read so is not judged: its bits are never changed through
    // a name.
    base::UniqueFd file(base::open_at(dir, name.c_str(), kRead | O_NOFOLLOW | O_CLOEXEC));
    struct stat again;
    if (!file.valid() || ::fstat(file.get(), &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino) {
      return {};
    }
    return file;
  }
  if (held.error() != EACCES || st.st_uid != ::geteuid()) return {};
  if (base::change_held_mode(path.get(), (st.st_mode & 07777) | S_IRUSR) != 0) return {};
  held = base::reopen_held(path.get(), kRead);
  base::change_held_mode(path.get(), st.st_mode & 07777);
  return held ? std::move(*held) : base::UniqueFd();
}

Result<base::UniqueFd, int> create_without_bits(int dir, const std::string& name,
                                                base::FileOps& ops) {
  base::UniqueFd fd(ops.openat(dir, name.c_str(),
                               O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd.valid()) return Err(errno);
  return fd;
}

namespace {

Result<int, BackupError> open_source(const std::filesystem::path& source, struct stat& st) {
  const int fd = base::open_at(AT_FDCWD, source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(BackupError::from_errno(errno));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(BackupError::from_errno(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(BackupError::invalid_input(
        "the source path is neither a regular file nor a symlink to a regular file"));
  }
  return fd;
}

// Creates `dest` exclusively (a link planted there is not followed) and
// copies the content, owner and bits of `in_fd` into it; a partly written
// `dest` is removed again.
Result<void, BackupError> copy_into_new(int in_fd, const struct stat& st,
                                        const std::filesystem::path& dest, base::FileOps& ops) {
  base::UniqueFd out(
      ops.open(dest.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
  if (out.get() < 0) return Err(BackupError::from_errno(errno));
  int err = copy_file_content(in_fd, out.get(), st.st_size, ops);
  if (err == 0) err = keep_owner_and_mode(out.get(), st, ops);
  if (out.close() != 0 && err == 0) err = errno;
  if (err != 0) {
    ops.unlink(dest.c_str());
    return Err(BackupError::from_errno(err));
  }
  return {};
}

}  // namespace

Result<void, BackupError> copy_checked_file(int dir_fd, const std::string& name,
                                            const struct stat& judged,
                                            const std::filesystem::path& dest, base::FileOps& ops) {
  base::UniqueFd in(
      base::open_at(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!in.valid()) {
    // ELOOP: a link now stands where the file was judged.
    if (errno != ELOOP) return Err(BackupError::from_errno(errno));
  } else if (::fstat(in.get(), &st) != 0) {
    return Err(BackupError::from_errno(errno));
  }
  if (!in.valid() || !S_ISREG(st.st_mode) || st.st_dev != judged.st_dev ||
      st.st_ino != judged.st_ino) {
    return Err(BackupError::invalid_input(name + " changed while it was being saved"));
  }
  if (ops.unlink(dest.c_str()) != 0 && errno != ENOENT) return Err(BackupError::from_errno(errno));
  return copy_into_new(in.get(), st, dest, ops);
}

int keep_owner_and_mode(int fd, const struct stat& from, base::FileOps& ops,
                        const struct stat* now) {
  mode_t mode = from.st_mode & 07777;
  const bool owned_so = now != nullptr && now->st_uid == from.st_uid && now->st_gid == from.st_gid;
  if (!owned_so && ::fchown(fd, from.st_uid, from.st_gid) != 0) {
    // The owner alone may still be ours to keep; the group then is not.
    if (::fchown(fd, from.st_uid, static_cast<gid_t>(-1)) == 0) {
      mode &= ~static_cast<mode_t>(S_ISGID);
    } else {
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
  }
  return ops.fchmod(fd, mode) == 0 ? 0 : errno;
}

Result<base::UniqueFd, BackupError> write_restore_temporary(const std::filesystem::path& source,
                                                            int dir_fd,
                                                            const std::string& temporary_name,
                                                            base::FileOps& ops) {
  struct stat st;
  auto in = open_source(source, st);
  if (!in) return Err(std::move(in).error());
  base::UniqueFd in_fd(*in);
  return write_restore_temporary(in_fd.get(), dir_fd, temporary_name, ops);
}

Result<base::UniqueFd, BackupError> write_restore_temporary(int source_fd, int dir_fd,
                                                            const std::string& temporary_name,
                                                            base::FileOps& ops, struct stat* made) {
  struct stat st;
  if (::fstat(source_fd, &st) != 0) return Err(BackupError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return Err(BackupError::invalid_input(
        "the source path is neither a regular file nor a symlink to a regular file"));
  }
  base::UniqueFd out(ops.openat(dir_fd, temporary_name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return Err(BackupError::from_errno(errno));
  int error = made != nullptr && ops.fstat(out.get(), made) != 0 ? errno : 0;
  if (error == 0) error = copy_file_content(source_fd, out.get(), st.st_size, ops);
  if (error == 0) error = keep_owner_and_mode(out.get(), st, ops, made);
  if (error != 0) {
    out.reset();
    ops.unlinkat(dir_fd, temporary_name.c_str(), 0);
    return Err(BackupError::from_errno(error));
  }
  return out;
}

}  // namespace tessaron::tools::backup
