#include "tools/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaron::tools::files {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` with `flags | O_NONBLOCK | O_CLOEXEC` and checks it is a
// regular file, then clears O_NONBLOCK again.
base::Result<int, std::string> open_regular(const std::filesystem::path& path, int flags,
                                            struct stat* st, Fd& holder) {
  holder.fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (holder.fd < 0) return base::Err(errno_text(errno));
  if (::fstat(holder.fd, st) != 0) return base::Err(errno_text(errno));
  if (S_ISDIR(st->st_mode)) return base::Err(errno_text(EISDIR));
  if (!S_ISREG(st->st_mode)) return base::Err(std::string(kNotRegularFile));
  const int fl = ::fcntl(holder.fd, F_GETFL);
  if (fl >= 0) ::fcntl(holder.fd, F_SETFL, fl & ~O_NONBLOCK);
  return holder.fd;
}

}  // namespace

base::Result<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  Fd fd;
  struct stat st {};
  auto opened = open_regular(path, O_RDONLY, &st, fd);
  if (!opened) return base::Err(opened.error());
  std::string out;
  std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One byte more than the size, so the read that sees the end needs no growth.
  out.resize(size > 0 ? size + 1 : 4096);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(errno_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

base::Result<void, std::string> write_regular_file(const std::filesystem::path& path,
                                                   std::string_view content) {
  struct stat st {};
  // A FIFO without a reader would fail the open with a less clear text.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return base::Err(std::string(kNotRegularFile));
  }
  Fd fd;
  auto opened = open_regular(path, O_WRONLY | O_CREAT, &st, fd);
  if (!opened) return base::Err(opened.error());
  if (::ftruncate(fd.fd, 0) != 0) return base::Err(errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.fd) != 0) {
    fd.fd = -1;
    return base::Err(errno_text(errno));
  }
  fd.fd = -1;
  return {};
}

}  // namespace tessaron::tools::files
