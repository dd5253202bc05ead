#include "core/stdio/writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/fd_write.h"

namespace tessaron::core::stdio {
namespace {

// A pipe or a socket: outputs that can refuse a write instead of waiting.
bool takes_nowait_writes(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

std::size_t OutputWriter::piece_bytes_for(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return kOwnWriteBytes;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return std::numeric_limits<std::size_t>::max();
  if (S_ISFIFO(st.st_mode)) {
    // A blocking write into a pipe returns only once every byte it was
    // handed is in the pipe: no larger than the pipe, it returns each
    // time the host has read that much.
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (capacity > 0) return static_cast<std::size_t>(capacity);
  }
  return kOwnWriteBytes;
}

OutputWriter::OutputWriter(chat::OutputChannel& channel, int fd, base::FileOps& ops,
                           FailureReport on_failure)
    : channel_(channel),
      fd_(fd),
      ops_(ops),
      on_failure_(std::move(on_failure)),
      direct_(takes_nowait_writes(fd)),
      piece_bytes_(piece_bytes_for(fd)) {}

void OutputWriter::run() {
  std::string batch;
  try {
    // Short lines below kBatchBytes are added only while the batch is
    // shorter than that: it never grows past this, so writing needs no
    // memory that could run out.
    batch.reserve(kBatchBytes + kOwnWriteBytes + 1);
  } catch (...) {
    // It grows as it goes, then; a failure there is handled below.
  }
  while (true) {
    try {
      auto line = channel_.receive();
      if (!line) {
        if (progress_) progress_->drained.store(true);
        return;
      }
      write_batch(std::move(*line), batch);
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown exception");
    }
  }
}

void OutputWriter::write_batch(std::string first, std::string& batch) {
  batch.clear();
  std::string own;
  // False when `line` is a long one, kept aside in `own` to go out last.
  const auto take = [&](std::string& line) {
    if (line.size() >= kOwnWriteBytes) {
      own = std::move(line);
      return false;
    }
    batch += line;
    batch += '\n';
    return true;
  };
  if (take(first)) {
    while (batch.size() < kBatchBytes) {
      auto more = channel_.try_receive();
      if (!more || !take(*more)) break;
    }
  }
  std::lock_guard guard(write_mu_);
  // Once a write failed the output is gone: what follows is dropped.
  if (output_failed_.load(std::memory_order_relaxed)) return;
  int error = 0;
  if (!batch.empty()) error = write_counted(batch, ops_);
  if (error == 0 && !own.empty()) {
    error = write_counted(own, ops_);
    if (error == 0) error = write_counted("\n", ops_);
  }
  if (error != 0) output_lost(error);
}

int OutputWriter::write_counted(std::string_view data, base::FileOps& ops) {
  // Each piece the output takes, not each line: a long one read slowly
  // still shows that the host reads, piece by piece.
  std::atomic<std::uint64_t>* const written = progress_ ? &progress_->written : nullptr;
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, piece_bytes_);
    if (const int error = base::write_all(fd_, piece, ops, written); error != 0) return error;
    data.remove_prefix(piece.size());
  }
  return 0;
}

void OutputWriter::output_lost(int error) noexcept {
  output_failed_.store(true, std::memory_order_relaxed);
  if (progress_) progress_->lost.store(true);
  report(std::strerror(error));
}

void OutputWriter::report(const char* what) noexcept {
  if (reported_.exchange(true)) return;
  if (!on_failure_) return;
  try {
    on_failure_(what);
  } catch (...) {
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
    if (guard.owns_lock() && channel_.awaited_and_empty() &&
        !output_failed_.load(std::memory_order_relaxed)) {
      line += '\n';
      iovec piece{line.data(), line.size()};
      const ssize_t n = ::pwritev2(fd_, &piece, 1, -1, RWF_NOWAIT);
      if (n > 0 && progress_) progress_->written.fetch_add(static_cast<std::uint64_t>(n));
      if (n == static_cast<ssize_t>(line.size())) return;
      if (n > 0) {
        // Part went out (a socket may take part): the rest follows at once.
        const int error = write_counted(std::string_view(line).substr(static_cast<std::size_t>(n)),
                                        base::posix_file_ops());
        if (error != 0) output_lost(error);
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
