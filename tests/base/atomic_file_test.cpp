#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessaron::base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "atomic_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST_F(AtomicFileTest, CreatesAndReplacesWithTheGivenMode) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomically(target, "first", 0600));
  EXPECT_EQ(read(target), "first");

  put(dir_ / "other", "untouched");
  ASSERT_TRUE(write_file_atomically(target, std::string("sec\0ond", 7), 0644));
  EXPECT_EQ(read(target), std::string("sec\0ond", 7));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~current_umask());

  ASSERT_TRUE(write_file_atomically(target, "", 0600));
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(entries(), (std::vector<std::string>{"other", "state.json"}));
  EXPECT_EQ(read(dir_ / "other"), "untouched");
}

TEST_F(AtomicFileTest, ReplacesASymbolicLinkInsteadOfItsTarget) {
  put(dir_ / "real", "real");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  ASSERT_TRUE(write_file_atomically(dir_ / "link", "new", 0600));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read(dir_ / "link"), "new");
  EXPECT_EQ(read(dir_ / "real"), "real");
}

TEST_F(AtomicFileTest, ReportsPlainFileSystemErrors) {
  const auto missing = write_file_atomically(dir_ / "no-such-dir" / "f", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().operation, "create");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().path.parent_path(), dir_ / "no-such-dir");

  fs::create_directory(dir_ / "a-directory");
  const auto onto_dir = write_file_atomically(dir_ / "a-directory", "x", 0600);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().operation, "rename");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a-directory"}));
}

// Fails one chosen call (its n-th use) with a chosen errno; writes at most a
// few bytes per call to exercise partial writes; records temporary paths.
class ScriptedOps : public FileOps {
 public:
  std::string fail_op;
  int fail_errno = EIO;
  int fail_on_call = 1;
  std::vector<std::string> created;

  int open(const char* path, int flags, mode_t mode) override {
    const bool directory = (flags & O_DIRECTORY) != 0;
    if (should_fail(directory ? "open directory" : "open")) return -1;
    if (!directory) created.push_back(path);
    return FileOps::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (should_fail("write")) return -1;
    if (interrupt_next_write_) {
      interrupt_next_write_ = false;
      errno = EINTR;
      return -1;
    }
    interrupt_next_write_ = true;
    return FileOps::write(fd, data, std::min<std::size_t>(size, 3));
  }
  int fsync(int fd) override {
    ++fsyncs_;
    return should_fail(fsyncs_ == 1 ? "fsync" : "fsync directory") ? -1 : FileOps::fsync(fd);
  }
  int close(int fd) override {
    const int rc = FileOps::close(fd);
    return should_fail("close") ? -1 : rc;
  }
  int rename(const char* from, const char* to) override {
    return should_fail("rename") ? -1 : FileOps::rename(from, to);
  }

 private:
  bool should_fail(const std::string& op) {
    if (op != fail_op || --fail_on_call != 0) return false;
    errno = fail_errno;
    return true;
  }
  bool interrupt_next_write_ = false;
  int fsyncs_ = 0;
};

TEST_F(AtomicFileTest, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* fail_op;
    int error;
    int on_call;
    const char* operation;  // as reported
  } cases[] = {
      // clang-format off
      {"open", EACCES, 1, "create"},
      {"write", ENOSPC, 1, "write"},
      {"write", EFBIG, 3, "write"},  // after a partial write
      {"fsync", EIO, 1, "sync"},
      {"close", EIO, 1, "close"},
      {"rename", EXDEV, 1, "rename"},
      // clang-format on
  };
  const fs::path target = dir_ / "target";
  const std::string old_contents = "old contents";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail_op) + " #" + std::to_string(c.on_call));
    put(target, old_contents);
    ScriptedOps ops;
    ops.fail_op = c.fail_op;
    ops.fail_errno = c.error;
    ops.fail_on_call = c.on_call;
    const auto result =
        write_file_atomically(target, "new contents, longer than before", 0600, ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, c.operation);
    EXPECT_EQ(result.error().code.value(), c.error);
    EXPECT_EQ(result.error().message(), std::string(c.operation) + " " +
                                            result.error().path.string() + ": " +
                                            std::generic_category().message(c.error));
    EXPECT_EQ(result.error().path.parent_path(), dir_);
    EXPECT_EQ(read(target), old_contents);
    EXPECT_EQ(entries(), (std::vector<std::string>{"target"}));
  }
}

TEST_F(AtomicFileTest, DirectorySyncFailureIsReportedAfterTheReplace) {
  const fs::path target = dir_ / "target";
  for (const char* op : {"open directory", "fsync directory"}) {
    SCOPED_TRACE(op);
    put(target, "old");
    ScriptedOps ops;
    ops.fail_op = op;
    // Written three bytes at a time with interruptions in between.
    const auto result = write_file_atomically(target, "new contents", 0600, ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().path, dir_);
    EXPECT_EQ(result.error().code.value(), EIO);
    EXPECT_EQ(read(target), "new contents");
    EXPECT_EQ(entries(), (std::vector<std::string>{"target"}));
  }
}

TEST_F(AtomicFileTest, TemporaryNamesAreUniqueAndBesideTheTarget) {
  const fs::path target = dir_ / "t.json";
  ScriptedOps ops;
  ops.fail_op = "open";
  ops.fail_errno = EEXIST;  // a name that happens to be taken: try another
  ops.fail_on_call = 1;
  ASSERT_TRUE(write_file_atomically(target, "x", 0600, ops));
  ASSERT_TRUE(write_file_atomically(target, "y", 0600, ops));
  ASSERT_EQ(ops.created.size(), 2u);
  EXPECT_NE(ops.created[0], ops.created[1]);
  for (const fs::path p : ops.created) {
    EXPECT_EQ(p.parent_path(), dir_);
    EXPECT_EQ(p.filename().string().rfind("t.json.", 0), 0u) << p;
    EXPECT_EQ(p.extension(), ".tmp");
  }

  // Many concurrent writers of one target: each rename installs one whole
  // version and nothing is left behind.
  std::vector<std::string> versions;
  for (int i = 0; i < 16; ++i) versions.push_back(std::string(1000 + i, char('a' + i)));
  {
    std::vector<std::jthread> writers;
    for (const auto& v : versions) {
      writers.emplace_back([&target, &v] { EXPECT_TRUE(write_file_atomically(target, v, 0600)); });
    }
  }
  EXPECT_NE(std::find(versions.begin(), versions.end(), read(target)), versions.end());
  EXPECT_EQ(entries(), (std::vector<std::string>{"t.json"}));
}

}  // namespace
}  // namespace tessaron::base
