#include "tools/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/capped_read.h"
#include "tools/util/scratch_folders.h"

namespace tessaron::tools::files {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Closes the descriptor when it goes, through the calls that opened it.
struct Fd {
  base::FileOps& ops;
  int fd = -1;
  explicit Fd(base::FileOps& with) : ops(with) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ops.close(fd);
  }
};

// Opens `path` with `flags | O_NONBLOCK | O_CLOEXEC` and checks it is a
// regular file (for which O_NONBLOCK changes nothing: it is left set).
base::Result<int, int> open_regular(int dir_fd, const char* name, int flags, struct stat* st,
                                    Fd& holder) {
  holder.fd = holder.ops.openat(dir_fd, name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (holder.fd < 0) return base::Err(errno);
  if (holder.ops.fstat(holder.fd, st) != 0) return base::Err(errno);
  if (S_ISDIR(st->st_mode)) return base::Err(EISDIR);
  if (!S_ISREG(st->st_mode)) return base::Err(-1);
  return holder.fd;
}

// open_regular's error as its text: -1 is kNotRegularFile.
std::string open_error_text(int error) {
  return error == -1 ? std::string(kNotRegularFile) : errno_text(error);
}

// Truncates the file open in `fd`, writes `content` whole and closes it;
// a failed close is the write's failure (a full disk can show only there).
base::Result<void, std::string> replace_content(Fd& fd, std::string_view content) {
  if (fd.ops.ftruncate(fd.fd, 0) != 0) return base::Err(errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = fd.ops.write(fd.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  const int closing = fd.fd;
  fd.fd = -1;
  if (fd.ops.close(closing) != 0) return base::Err(errno_text(errno));
  return {};
}

base::Err<std::string> refused() { return base::Err(std::string(kRefusedByCancel)); }

}  // namespace

base::Result<std::string, FileReadError> read_capped_regular_file(const std::filesystem::path& path,
                                                                  std::size_t cap) {
  auto content = base::read_regular_file_capped(path, cap);
  if (!content)
    return base::Err(FileReadError{content.error().too_large, content.error().message()});
  return std::move(*content);
}

base::Result<std::string, FileReadError> read_capped_open_file(int fd, std::size_t cap,
                                                               std::size_t size) {
  // A file that reports no size (those under /proc) is read in pieces of
  // the usual size: some refuse reads of other sizes.
  auto content = base::read_capped(fd, cap, {}, size > 0 ? std::optional(size) : std::nullopt);
  if (!content)
    return base::Err(FileReadError{content.error().too_large, content.error().message()});
  return std::move(*content);
}

base::Result<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                         std::size_t cap) {
  auto content = read_capped_regular_file(path, cap);
  if (!content) return base::Err(std::move(content.error().text));
  return std::move(*content);
}

base::Result<void, std::string> make_folders_for(base::FileTarget& target,
                                                 const SessionStanding* session,
                                                 const Change& change) {
  if (target.missing.empty() && target.made_aside.empty()) return {};
  if (!change.gate.begin(change.place)) return refused();
  return util::make_missing_folders(target, session);
}

base::Result<void, std::string> write_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                      std::string_view content,
                                                      const Change& change, OpenFinal final,
                                                      const EntryLook& looked) {
  // A name that ends in a separator names the folder itself.
  const char* const at = name.empty() ? "." : name.c_str();
  struct stat st {};
  // A FIFO without a reader would fail the open with a less clear text.
  const bool follow = final == OpenFinal::kFollow;
  const bool there =
      looked.done ? looked.status.has_value()
                  : change.ops.fstatat(dir_fd, at, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  if (looked.status) st = *looked.status;
  if (there && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && (follow || !S_ISLNK(st.st_mode))) {
    return base::Err(std::string(kNotRegularFile));
  }
  const int final_flags = O_WRONLY | (follow ? 0 : O_NOFOLLOW);
  Fd fd(change.ops);
  // A file that is there is opened as it is: the open may return seconds
  // late (a share), after the call's cancel was answered, and must then
  // have changed nothing. One gone meanwhile is made as a missing one.
  bool open = false;
  if (there) {
    auto opened = open_regular(dir_fd, at, final_flags, &st, fd);
    if (opened) {
      open = true;
    } else if (opened.error() != ENOENT) {
      return base::Err(open_error_text(opened.error()));
    }
  }
  // Making the file is already a change.
  if (!change.gate.begin(change.place)) return refused();
  if (!open) {
    auto opened = open_regular(dir_fd, at, final_flags | O_CREAT, &st, fd);
    if (!opened) return base::Err(open_error_text(opened.error()));
  }
  return replace_content(fd, content);
}

base::Result<HeldRegularFile, std::string> HeldRegularFile::open_at(int dir_fd,
                                                                    const std::string& name) {
  const char* const at = name.empty() ? "." : name.c_str();
  base::UniqueFd fd(
      ::openat(dir_fd, at, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return base::Err(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Err(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return base::Err(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Err(std::string(kNotRegularFile));
  return HeldRegularFile(dir_fd, name, std::move(fd), st.st_dev, st.st_ino);
}

base::Result<std::string, std::string> HeldRegularFile::read(std::size_t cap) const {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return base::Err(errno_text(errno));
  auto content = base::read_capped(fd_.get(), cap);
  if (!content) return base::Err(content.error().message());
  return std::move(*content);
}

base::Result<void, std::string> HeldRegularFile::rewrite(std::string_view content,
                                                         const Change& change) const {
  const char* const at = name_.empty() ? "." : name_.c_str();
  Fd fd(change.ops);
  struct stat st {};
  auto opened = open_regular(dir_fd_, at, O_WRONLY | O_NOFOLLOW, &st, fd);
  if (!opened) return base::Err(open_error_text(opened.error()));
  if (st.st_dev != dev_ || st.st_ino != ino_) {
    return base::Err(std::string("the file was replaced while it was edited"));
  }
  if (!change.gate.begin(change.place)) return refused();
  return replace_content(fd, content);
}

}  // namespace tessaron::tools::files
