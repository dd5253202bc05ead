#include "base/in_place_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace in_place_replace_test {

constexpr unsigned long kExt4 = 0xEF53UL;
constexpr unsigned long kNfs = 0x6969UL;

// The real calls, counted; statfs answers the type it is told (0: the
// real one), or fails with `statfs_error`; statx fails with `statx_error`.
class CountedOps final : public FileOps {
 public:
  int fstatfs(int fd, struct statfs* out) override {
    ++statfs_calls;
    if (statfs_error != 0) {
      errno = statfs_error;
      return -1;
    }
    const int got = FileOps::fstatfs(fd, out);
    if (got == 0 && type != 0) out->f_type = static_cast<decltype(out->f_type)>(type);
    return got;
  }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    ++fallocate_calls;
    return FileOps::fallocate(fd, mode, offset, length);
  }
  int statx(int dir_fd, const char* path, int flags, unsigned int mask,
            struct statx* out) override {
    if (statx_error != 0) {
      errno = statx_error;
      return -1;
    }
    return FileOps::statx(dir_fd, path, flags, mask, out);
  }

  unsigned long type = 0;
  int statfs_error = 0;
  int statx_error = 0;
  int statfs_calls = 0;
  int fallocate_calls = 0;
};

class InPlaceReplace : public ::testing::Test {
 protected:
  UniqueFd open_file(const std::string& content) {
    const std::filesystem::path file = dir_.path() / "f.txt";
    test::write_file(file, content);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return fd;
  }
  std::string content_of() {
    std::string text(8192, '\0');
    const UniqueFd fd(::open((dir_.path() / "f.txt").c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }
  test::TempDir dir_;
};

// A mount's kind is asked once: its unique id is never another mount's.
// Without an id it is asked each time; a failed ask is not kept (and says
// "flush"); the last 16 mounts are kept.
TEST_F(InPlaceReplace, AMountsKindIsAskedOncePerMountId) {
  const UniqueFd fd = open_file("x");
  CountedOps ops;
  MountKinds kinds;
  ops.type = kExt4;
  EXPECT_TRUE(kinds.reports_at_write(ops, fd.get(), 1'000'001));
  ops.type = kNfs;  // not asked again for that mount
  EXPECT_TRUE(kinds.reports_at_write(ops, fd.get(), 1'000'001));
  EXPECT_EQ(ops.statfs_calls, 1);
  EXPECT_FALSE(kinds.reports_at_write(ops, fd.get(), 1'000'002));
  EXPECT_FALSE(kinds.reports_at_write(ops, fd.get(), 1'000'002));
  EXPECT_EQ(ops.statfs_calls, 2);

  EXPECT_FALSE(kinds.reports_at_write(ops, fd.get(), std::nullopt));
  ops.type = kExt4;
  EXPECT_TRUE(kinds.reports_at_write(ops, fd.get(), std::nullopt));
  EXPECT_EQ(ops.statfs_calls, 4);

  ops.statfs_error = EIO;
  EXPECT_FALSE(kinds.reports_at_write(ops, fd.get(), 1'000'003));
  ops.statfs_error = 0;
  EXPECT_TRUE(kinds.reports_at_write(ops, fd.get(), 1'000'003));
  EXPECT_EQ(ops.statfs_calls, 6);

  for (std::uint64_t mount = 2'000'000; mount < 2'000'016; ++mount) {
    kinds.reports_at_write(ops, fd.get(), mount);
  }
  ops.statfs_calls = 0;
  EXPECT_TRUE(kinds.reports_at_write(ops, fd.get(), 1'000'001));
  EXPECT_TRUE(kinds.reports_at_write(ops, fd.get(), 2'000'015));
  EXPECT_EQ(ops.statfs_calls, 1);
}

// status_on_mount gives fstat's status, with the mount's unique id where
// the kernel tells it; where statx is refused, fstat's status alone.
TEST_F(InPlaceReplace, StatusOnMountIsFstatsStatusWithTheMountsId) {
  const UniqueFd fd = open_file("some bytes");
  struct stat want {};
  ASSERT_EQ(::fstat(fd.get(), &want), 0);
  struct statx sx {};
  const bool told = ::statx(fd.get(), "", AT_EMPTY_PATH, 0x00004000U, &sx) == 0 &&
                    (sx.stx_mask & 0x00004000U) != 0;
  for (const int refused : {0, ENOSYS, EPERM}) {
    SCOPED_TRACE(refused);
    CountedOps ops;
    ops.statx_error = refused;
    struct stat got {};
    std::optional<std::uint64_t> mount = 7;
    ASSERT_EQ(status_on_mount(ops, fd.get(), &got, &mount), 0);
    EXPECT_EQ(got.st_dev, want.st_dev);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_EQ(got.st_mode, want.st_mode);
    EXPECT_EQ(got.st_nlink, want.st_nlink);
    EXPECT_EQ(got.st_uid, want.st_uid);
    EXPECT_EQ(got.st_size, want.st_size);
    EXPECT_EQ(got.st_blocks, want.st_blocks);
    EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
    EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
    EXPECT_EQ(got.st_ctim.tv_nsec, want.st_ctim.tv_nsec);
    if (refused == 0 && told) {
      EXPECT_EQ(mount, sx.stx_mnt_id);
    } else {
      EXPECT_EQ(mount, std::nullopt);
    }
  }
  CountedOps ops;
  ops.statx_error = EBADF;
  struct stat got {};
  std::optional<std::uint64_t> mount;
  EXPECT_EQ(status_on_mount(ops, fd.get(), &got, &mount), EBADF);
}

// The room is reserved only where the new content may need blocks the file
// lacks: past its size and past its last 512 bytes' block, or where the
// file has holes.
TEST_F(InPlaceReplace, RoomIsReservedOnlyWhereTheContentMayNeedNewBlocks) {
  const std::string old(1000, 'o');
  struct Case {
    const char* name;
    std::size_t new_size;
    blkcnt_t blocks;  // what the status said
    bool reserved;
  } cases[] = {
      {"shorter", 10, 8, false},
      {"as long", 1000, 8, false},
      {"within its last block", 1024, 8, false},
      {"past its last block", 1025, 8, true},
      {"with holes", 10, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd fd = open_file(old);
    CountedOps ops;
    const std::string text(c.new_size, 'n');
    auto replaced =
        replace_in_place(ops, fd.get(), text, {old, old.size(), c.blocks, std::nullopt});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(ops.fallocate_calls, c.reserved ? 1 : 0);
    EXPECT_EQ(content_of(), text);
  }
}

}  // namespace in_place_replace_test
}  // namespace tessaron::base
