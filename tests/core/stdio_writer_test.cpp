#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "core/stdio/writer.h"

namespace tessaron::core::stdio {
namespace stdio_writer_test {

// Records every write (where its bytes were and what they were) and passes
// it on; a write holding `fail_on` throws, as memory running out would.
class RecordingOps final : public base::FileOps {
 public:
  struct Write {
    const void* data;
    std::string text;
  };

  ssize_t write(int fd, const void* data, std::size_t size) override {
    std::string text(static_cast<const char*>(data), size);
    if (!fail_on.empty() && text.find(fail_on) != std::string::npos) {
      if (fail_errno == 0) throw std::bad_alloc();
      errno = fail_errno;
      return -1;
    }
    writes.push_back({data, text});
    return base::FileOps::write(fd, data, size);
  }

  std::string fail_on;
  int fail_errno = 0;  // 0: a write holding `fail_on` throws instead
  std::vector<Write> writes;
};

// The lines queued before run() starts, and what reached the output.
struct Written {
  std::string output;
  std::vector<RecordingOps::Write> writes;
  std::vector<std::string> failures;
};

Written run_writer(std::vector<std::string> lines, const std::string& fail_on = "",
                   int fail_errno = 0) {
  const base::UniqueFd file(::memfd_create("output", MFD_CLOEXEC));
  EXPECT_TRUE(file.valid());
  RecordingOps ops;
  ops.fail_on = fail_on;
  ops.fail_errno = fail_errno;
  Written run;
  chat::OutputChannel channel;
  for (std::string& line : lines) channel.send(std::move(line));
  channel.close();
  OutputWriter writer(channel, file.get(), ops,
                      [&](std::string_view what) { run.failures.emplace_back(what); });
  writer.run();
  char buf[64 * 1024];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(file.get(), buf, sizeof buf, at)) > 0; at += n) {
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  run.writes = ops.writes;
  return run;
}

// Short lines go out together; a long one goes out from its own memory,
// never copied into a batch (a copy is what memory cannot hold for a line
// of hundreds of MiB), after the lines before it and before those after.
TEST(OutputWriter, ALongLineIsWrittenFromItsOwnMemory) {
  const std::string big(OutputWriter::kOwnWriteBytes * 3, 'x');
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::size_t writes;
  };
  const Row rows[] = {
      {"short lines only", {"a", "b", "c"}, 1},
      {"a long line between short ones", {"a", big, "b"}, 4},
      {"a long line first", {big, "a"}, 3},
      {"two long lines", {big, big}, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected;
    for (const std::string& line : row.lines) expected += line + "\n";
    std::vector<std::string> lines = row.lines;
    std::vector<const void*> long_buffers;
    for (const std::string& line : lines) {
      if (line.size() >= OutputWriter::kOwnWriteBytes) long_buffers.push_back(line.data());
    }
    const Written run = run_writer(std::move(lines));
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.writes.size(), row.writes);
    for (const void* buffer : long_buffers) {
      bool own = false;
      for (const auto& w : run.writes)
        own = own || (w.data == buffer && w.text.size() == big.size());
      EXPECT_TRUE(own) << "a long line was copied before it was written";
    }
    EXPECT_TRUE(run.failures.empty());
  }
}

// A failure on the writer's thread (memory runs out) loses only the lines
// in hand: it is reported once, and the writer goes on with the next line
// instead of ending the process. A write that fails (a full disk, a host
// that closed its end) loses the output: it is reported once with the
// system's text, and nothing more is written.
TEST(OutputWriter, AFailureIsReported) {
  const std::string big(OutputWriter::kOwnWriteBytes, 'x');
  struct Row {
    const char* name;
    int fail_errno;
    const char* output;
    const char* failure;
  };
  const Row rows[] = {
      {"memory runs out", 0, "a\nb\nc\n", "std::bad_alloc"},
      {"the disk is full", ENOSPC, "a\n", "No space left on device"},
      {"the host closed its end", EPIPE, "a\n", "Broken pipe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Written run =
        run_writer({"a", "boom" + big, "b", "boom" + big, "c"}, "boom", row.fail_errno);
    EXPECT_EQ(run.output, row.output);
    EXPECT_EQ(run.failures, std::vector<std::string>{row.failure});
  }
}

// An output that takes at most `step` bytes a write, as a host reading a
// little at a time does; records what each write was handed and how much
// the writer had counted as taken when it came.
class SteppedOutput final : public base::FileOps {
 public:
  struct Write {
    std::size_t handed;
    std::uint64_t counted_before;
  };

  SteppedOutput(std::size_t step, std::shared_ptr<base::OutputProgress> progress)
      : step_(step), progress_(std::move(progress)) {}

  ssize_t write(int, const void* data, std::size_t size) override {
    writes.push_back({size, progress_->written.load()});
    const std::size_t taken = std::min(size, step_);
    output.append(static_cast<const char*>(data), taken);
    return static_cast<ssize_t>(taken);
  }

  std::string output;
  std::vector<Write> writes;

 private:
  std::size_t step_;
  std::shared_ptr<base::OutputProgress> progress_;
};

// A long line goes to an output that can wait for its reader in pieces no
// larger than the output holds, each counted as the output takes it: a
// host that reads a long line slowly is seen reading within it, and no
// write waits for more than the pipe holds to be read.
TEST(OutputWriter, ALongLineGoesOutInPiecesCountedAsTheHostTakesThem) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const base::UniqueFd read_end(ends[0]);
  const base::UniqueFd write_end(ends[1]);
  // The smallest pipe there is: one page.
  const int capacity = ::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  const std::string line(5 * static_cast<std::size_t>(capacity) + 123, 'x');
  auto progress = std::make_shared<base::OutputProgress>();
  SteppedOutput ops(1000, progress);
  chat::OutputChannel channel;
  channel.send(line);
  channel.close();
  OutputWriter writer(channel, write_end.get(), ops);
  writer.count_progress(progress);
  EXPECT_EQ(writer.piece_bytes(), static_cast<std::size_t>(capacity));
  writer.run();
  EXPECT_EQ(ops.output, line + "\n");
  EXPECT_EQ(progress->written.load(), line.size() + 1);
  EXPECT_TRUE(progress->drained.load());
  std::uint64_t taken = 0;
  for (const auto& w : ops.writes) {
    EXPECT_LE(w.handed, static_cast<std::size_t>(capacity));
    // Every earlier step was counted before the next write began.
    EXPECT_EQ(w.counted_before, taken);
    taken += std::min<std::size_t>(w.handed, 1000);
  }
  EXPECT_GT(ops.writes.size(), line.size() / 1000);
}

// How much one write hands each kind of output.
TEST(OutputWriter, APieceIsWhatTheOutputHolds) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const base::UniqueFd pipe_read(ends[0]);
  const base::UniqueFd pipe_write(ends[1]);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const base::UniqueFd socket_a(ends[0]);
  const base::UniqueFd socket_b(ends[1]);
  const base::UniqueFd file(::memfd_create("output", MFD_CLOEXEC));
  ASSERT_TRUE(file.valid());
  const auto pipe_size = static_cast<std::size_t>(::fcntl(pipe_write.get(), F_GETPIPE_SZ));
  struct Row {
    const char* name;
    int fd;
    std::size_t piece;
  };
  const Row rows[] = {
      {"a pipe: its capacity", pipe_write.get(), pipe_size},
      {"a socket", socket_a.get(), OutputWriter::kOwnWriteBytes},
      {"a regular file: all at once", file.get(), std::numeric_limits<std::size_t>::max()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OutputWriter::piece_bytes_for(row.fd), row.piece);
  }
}

}  // namespace stdio_writer_test
}  // namespace tessaron::core::stdio
