#include "core/stdio/writer.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>

#include "base/fd_write.h"

namespace tessaron::core::stdio {
namespace {

// Lines already waiting are gathered up to this size, so a burst of short
// answers costs one write instead of one per line.
constexpr std::size_t kBatchBytes = 64 * 1024;

// A pipe or a socket: outputs that can refuse a write instead of waiting.
bool takes_nowait_writes(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

OutputWriter::OutputWriter(chat::OutputChannel& channel, int fd)
    : channel_(channel), fd_(fd), direct_(takes_nowait_writes(fd)) {}

void OutputWriter::run() {
  std::string batch;
  while (auto line = channel_.receive()) {
    batch.clear();
    batch += *line;
    batch += '\n';
    while (batch.size() < kBatchBytes) {
      auto more = channel_.try_receive();
      if (!more) break;
      batch += *more;
      batch += '\n';
    }
    std::lock_guard guard(write_mu_);
    (void)base::write_all(fd_, batch);
  }
}

void OutputWriter::write_now(std::string line, const chat::OutputSender& sender) {
  // A line of at most PIPE_BUF bytes goes into a pipe whole or not at
  // all; a longer one is queued, so that no other line can split it.
  // The lock is only tried: the writer thread holds it while a write waits
  // for the host, and the reading thread must go on reading meanwhile.
  if (direct_.load(std::memory_order_relaxed) && line.size() < PIPE_BUF) {
    std::unique_lock guard(write_mu_, std::try_to_lock);
    // The writer thread waits with nothing in hand and nothing is queued:
    // this line is the next one out. Lines queued meanwhile wait for the lock.
    if (guard.owns_lock() && channel_.awaited_and_empty()) {
      line += '\n';
      iovec piece{line.data(), line.size()};
      const ssize_t n = ::pwritev2(fd_, &piece, 1, -1, RWF_NOWAIT);
      if (n == static_cast<ssize_t>(line.size())) return;
      if (n > 0) {
        // Part went out (a socket may take part): the rest follows at once.
        (void)base::write_all(fd_, std::string_view(line).substr(static_cast<std::size_t>(n)));
        return;
      }
      if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
        direct_.store(false, std::memory_order_relaxed);  // this output never takes them
      }
      line.pop_back();
    }
  }
  sender.send(std::move(line));
}

}  // namespace tessaron::core::stdio
