// Descriptors 0, 1 and 2 held from the start, whatever the system lacks.
// Each case runs in a child of its own: the holding happens once per
// process, and the cases close the test program's own descriptors.

#include "base/standard_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace standard_descriptors_test {

namespace fs = std::filesystem;

int opens_everything(const char* path, int flags) { return ::open(path, flags); }

// A minimal sandbox's /dev: no null device.
int no_dev_null(const char* path, int flags) {
  if (std::strcmp(path, "/dev/null") == 0) {
    errno = ENOENT;
    return -1;
  }
  return ::open(path, flags);
}

// A writable /dev without the device, where a shell's redirection left a
// regular file at its name: what opens there is that file.
std::string& file_at_dev_null() {
  static std::string path;
  return path;
}
int opens_a_file_at_dev_null(const char* path, int flags) {
  if (std::strcmp(path, "/dev/null") == 0) return ::open(file_at_dev_null().c_str(), flags);
  return ::open(path, flags);
}

// Out of descriptors: nothing opens.
int opens_nothing(const char*, int) {
  errno = EMFILE;
  return -1;
}

struct Ran {
  int status = -1;  // the child's exit status
  std::string err;  // what it wrote to descriptor 2, when that was open
};

// Runs `body` in a child whose descriptors in `closed` (bits 0 to 2) are
// closed and whose descriptor 2, when open, is a pipe read here; the
// child's status is what `body` returns, unless it ends first.
template <class Body>
Ran in_child(unsigned closed, Body body) {
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err_pipe[0]);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[1]);
    for (int fd = 0; fd <= 2; ++fd) {
      if ((closed & (1U << fd)) != 0) ::close(fd);
    }
    ::_exit(body());
  }
  ::close(err_pipe[1]);
  Ran ran;
  char buffer[512];
  for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) ran.err.append(buffer, n);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// Whatever holds the numbers of descriptors closed at start, what the
// process writes to standard output and error — through the console's
// door, the log sink, or the descriptor itself — never lands in a file
// opened afterwards, and the closed ones stay closed to writes.
TEST(StandardDescriptors, ClosedAtStartStayClosedAndTheirNumbersHeld) {
  test::TempDir dir("std-fds");
  struct Case {
    const char* name;
    unsigned closed;
    HoldingOpen open;
  };
  const Case cases[] = {
      {"error closed", 4, &opens_everything},
      {"output and error closed", 6, &opens_everything},
      {"error closed, no /dev/null", 4, &no_dev_null},
      {"output closed, no /dev/null", 2, &no_dev_null},
      {"all three closed, no /dev/null", 7, &no_dev_null},
      {"output and error closed, a file at /dev/null", 6, &opens_a_file_at_dev_null},
  };
  file_at_dev_null() = (dir.path() / "dev-null-file").string();
  test::write_file(file_at_dev_null(), "");
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / ("config-" + std::to_string(made++) + ".toml");
    const Ran ran = in_child(c.closed, [&] {
      open_standard_descriptors(c.open);
      for (int fd = 0; fd <= 2; ++fd) {
        const bool closed = (c.closed & (1U << fd)) != 0;
        if (closed_at_start(fd) != closed) return 10 + fd;
        if (::fcntl(fd, F_GETFD) == -1) return 20 + fd;  // the number is held
        if (fd > 0 && closed && write_standard(fd, "lost\n") != EBADF) return 30 + fd;
      }
      const int opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (opened < 0) return 40;
      if (opened <= 2) return 41;
      // The log's lines and a write straight to the numbers go nowhere
      // near the file.
      log::install_stderr_logging("warn", "1");
      log::warn("test", "a warning");
      for (int fd = 1; fd <= 2; ++fd) {
        if ((c.closed & (1U << fd)) != 0) static_cast<void>(::write(fd, "raw\n", 4));
      }
      return 0;
    });
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(test::read_file(file), "");
    EXPECT_EQ(test::read_file(file_at_dev_null()), "");
    if ((c.closed & 4U) == 0) {
      EXPECT_NE(ran.err.find(" WARN a warning"), std::string::npos) << ran.err;
    }
  }
}

// Where nothing can hold a closed number, the process ends before it opens
// anything else, saying why where standard error is open.
TEST(StandardDescriptors, NothingToHoldAClosedNumberEndsTheProcessAtOnce) {
  struct Case {
    const char* name;
    unsigned closed;
    const char* said;
  };
  const Case cases[] = {
      {"output closed", 2,
       "tessaron: cannot hold descriptor 1, closed at start: Too many open files\n"},
      {"error closed", 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = in_child(c.closed, [] {
      open_standard_descriptors(&opens_nothing);
      return 0;
    });
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, c.said);
  }
}

// The stand-in for a closed descriptor takes neither reads nor writes, and
// never a standard number.
TEST(StandardDescriptors, TheStandInForAClosedDescriptorRefusesReadsAndWrites) {
  const UniqueFd stand_in = closed_stand_in();
  ASSERT_TRUE(stand_in.valid()) << std::strerror(errno);
  EXPECT_GT(stand_in.get(), 2);
  EXPECT_EQ(::write(stand_in.get(), "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  char byte = 0;
  EXPECT_EQ(::read(stand_in.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(::fcntl(stand_in.get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace standard_descriptors_test
}  // namespace tessaron::base
