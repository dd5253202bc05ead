#include "base/capped_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace {

UniqueFd open_read(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(CappedRead, ContentUpToTheCapAndRefusalPastIt) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t cap;
    bool too_large;
  };
  const Case cases[] = {
      {"empty", 0, 16, false},
      {"empty with cap 0", 0, 0, false},
      {"one byte with cap 0", 1, 0, true},
      {"below the cap", 15, 16, false},
      {"exactly the cap", 16, 16, false},
      {"one past the cap", 17, 16, true},
      {"larger than the first piece", 200000, 200000, false},
      {"one past a cap above the first piece", 200001, 200000, true},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, 'x');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    test::write_file(dir / "f", content);
    UniqueFd fd = open_read(dir / "f");
    auto read = read_capped(fd.get(), c.cap);
    if (c.too_large) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().too_large);
      EXPECT_EQ(read.error().message(), "file is larger than " + std::to_string(c.cap) + " bytes");
    } else {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, content);
    }
  }
}

// A file held under its lock, whose size is known: one read gives it whole;
// a size held wrongly (it grew) still reads on to its end, and to the cap.
TEST(CappedRead, AHeldSizeReadsTheFileInOneCall) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t held;
    std::size_t cap;
    std::size_t reads;  // at most
    bool too_large;
  };
  const Case cases[] = {
      {"as held", 300000, 300000, 1 << 20, 1, false},
      {"empty as held", 0, 0, 16, 1, false},
      {"longer than held", 5000, 100, 1 << 20, 8, false},
      {"longer than held and the cap", 5000, 100, 1000, 8, true},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content(c.size, 'h');
    test::write_file(dir / "f", content);
    UniqueFd fd = open_read(dir / "f");
    std::size_t reads = 0;
    const ReadCall counting = [&](int f, void* data, std::size_t size) {
      ++reads;
      return ::read(f, data, size);
    };
    auto read = read_capped(fd.get(), c.cap, counting, c.held);
    EXPECT_LE(reads, c.reads);
    if (c.too_large) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().too_large);
    } else {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, content);
    }
  }
}

// Files whose reported size says nothing of what they read: a link to
// /proc/self/pagemap reports 0 and reads on for hundreds of GiB; a sparse
// file reports a TiB that no buffer may be sized for.
TEST(CappedRead, MisleadingSizesStopAtTheCap) {
  test::TempDir dir;
  std::filesystem::create_symlink("/proc/self/pagemap", dir / "pagemap");
  {
    UniqueFd sparse(::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(sparse.get(), off_t{1} << 40), 0);
  }
  for (const char* name : {"pagemap", "sparse"}) {
    SCOPED_TRACE(name);
    UniqueFd fd = open_read(dir / name);
    ASSERT_TRUE(fd.valid());
    std::size_t bytes = 0;
    const ReadCall counting = [&](int f, void* data, std::size_t size) {
      const ssize_t n = ::read(f, data, size);
      if (n > 0) bytes += static_cast<std::size_t>(n);
      return n;
    };
    constexpr std::size_t kCap = 1 << 20;
    auto read = read_capped(fd.get(), kCap, counting);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().too_large);
    EXPECT_LE(bytes, kCap + 64);
  }
}

TEST(CappedRead, InterruptedReadsAreRetriedAndFailuresCarryTheirErrno) {
  test::TempDir dir;
  test::write_file(dir / "f", "hello");
  struct Case {
    const char* name;
    int fail_with;
    bool ok;
  };
  const Case cases[] = {{"EINTR is retried", EINTR, true}, {"EIO is returned", EIO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = open_read(dir / "f");
    bool failed = false;
    const ReadCall once = [&](int f, void* data, std::size_t size) -> ssize_t {
      if (!failed) {
        failed = true;
        errno = c.fail_with;
        return -1;
      }
      return ::read(f, data, size);
    };
    auto read = read_capped(fd.get(), 64, once);
    if (c.ok) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, "hello");
    } else {
      ASSERT_FALSE(read);
      EXPECT_FALSE(read.error().too_large);
      EXPECT_EQ(read.error().error_number, c.fail_with);
      EXPECT_EQ(read.error().message(), std::error_code(EIO, std::system_category()).message());
    }
  }
}

// What stands where a file is expected decides before any byte is read:
// the open never waits (a FIFO without a writer), and only a regular file
// is read.
TEST(ReadRegularFileCapped, RefusesWhatIsNotARegularFileWithoutWaiting) {
  test::TempDir dir;
  test::write_file(dir / "file", "hello");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink("/proc/self/pagemap", dir / "pagemap");
  struct Case {
    const char* name;
    std::string expected;  // the content, or "error: " and the message
  };
  const Case cases[] = {
      {"file", "hello"},
      {"link", "hello"},
      {"fifo", "error: not a regular file"},
      {"zero", "error: not a regular file"},
      {"dir", "error: " + std::error_code(EISDIR, std::system_category()).message()},
      {"missing", "error: " + std::error_code(ENOENT, std::system_category()).message()},
      {"pagemap", "error: file is larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_regular_file_capped(dir / c.name, 4096);
    EXPECT_EQ(read ? *read : "error: " + read.error().message(), c.expected);
  }
  // Links are not followed when the caller says so.
  auto no_follow = open_regular_file(dir / "link", O_NOFOLLOW);
  ASSERT_FALSE(no_follow);
  EXPECT_EQ(no_follow.error().error_number, ELOOP);
}

}  // namespace
}  // namespace tessaron::base
