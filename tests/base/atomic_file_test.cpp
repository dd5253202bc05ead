/*
 * Checks that write_file_atomically and replace_file_at either install a complete new version of a
 * file or leave the old one in place, with no temporary file beside it. Each test works in its own
 * scratch directory and judges a call by three things: its result, the target read back, and the
 * sorted list of names left in the directory. ScriptedOps stands between the code under test and
 * the system calls; it passes calls on to the real file system and makes a chosen one fail. Its
 * counters run down and are not reset, so the tables of failures build a new one for each row.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_name_limit.h"
#include "base/text.h"
#include "support/as_nobody.h"

namespace tessaron::base {
namespace atomic_file_test {

namespace fs = std::filesystem;

// googletest builds a new fixture for each test, so every test starts in an empty directory of its
// own. Tests compare the whole directory with an exact list, so any helper file a test adds must
// also appear in that list or be removed first.
class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable
    // string and is copied to dir_ only after the call has succeeded.
    std::string pattern = (fs::temp_directory_path() / "atomic_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads in binary so that NUL bytes and line ends come back unchanged. A file that cannot be
  // opened reads as an empty string, so a check for empty contents does not by itself show that
  // the file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream is closed at the end of the statement, so the contents are in the file
  // when this returns. An existing file is truncated and keeps its permission bits; it is not
  // replaced by a new one.
  void put(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
  }
  // directory_iterator promises no order, so the names are sorted to make comparisons with a
  // literal list stable. Hidden files are listed too, so a leftover temporary file shows up under
  // whatever name it has.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Sets the process umask for one test and restores it afterwards.
class UmaskGuard {
 public:
  // umask returns the previous mask as it sets the new one, and that value is kept for the
  // destructor. The mask belongs to the whole process, so files made by any thread during the
  // guard's life are affected.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Uses lstat so that a symbolic link is reported as itself and not as the file it leads to. The
// mask 07777 keeps the set-user-ID, set-group-ID and sticky bits beside the nine permission bits,
// so 02750 is told apart from 0750.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask can be read only by setting it, so it is set to 0 for a moment and put back. No other
// thread should be creating files meanwhile, as they would get unreduced permissions.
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
  // The length is given because the text holds a NUL byte: built from the literal alone, the
  // string would end after "sec". It shows that contents are written by size and not as a C
  // string.
  ASSERT_TRUE(write_file_atomically(target, std::string("sec\0ond", 7), 0644));
  EXPECT_EQ(read(target), std::string("sec\0ond", 7));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file was first made with 0600, so 0644 here shows that by default the mode comes from the
  // argument of this call and not from the file being replaced. The umask still applies: 022
  // leaves 0644, while 077 would leave 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~current_umask());

  ASSERT_TRUE(write_file_atomically(target, "", 0600));
  EXPECT_EQ(read(target), "");
  // This also shows that the target exists, which the empty read above cannot tell, and that three
  // successful writes left no temporary file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"other", "state.json"}));
  EXPECT_EQ(read(dir_ / "other"), "untouched");
}

TEST_F(AtomicFileTest, ReplacesASymbolicLinkInsteadOfItsTarget) {
  put(dir_ / "real", "real");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  // The final rename replaces the directory entry itself. Opening the target for writing would
  // have followed the link and changed "real".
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
  // Only the parent is compared, because the error names the temporary file, whose name is
  // generated for each write.
  EXPECT_EQ(missing.error().path.parent_path(), dir_ / "no-such-dir");

  fs::create_directory(dir_ / "a-directory");
  // The temporary file can be created beside the directory, so the failure comes only at the
  // rename, which cannot put a regular file over a directory. The listing below shows that the
  // temporary file was then removed.
  const auto onto_dir = write_file_atomically(dir_ / "a-directory", "x", 0600);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().operation, "rename");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a-directory"}));
}

// Fails one chosen call (its n-th use) with a chosen errno; writes at most a
// few bytes per call to exercise partial writes; records temporary paths.
class ScriptedOps : public FileOps {
 public:
  // Names the call to fail, in the words the overrides pass to should_fail. Left empty it matches
  // none of them, and the object only records, splits and interrupts.
  std::string fail_op;
  int fail_errno = EIO;
  // Counts down at each use of the named call. With 3, two uses go through and the third fails;
  // later uses go through again.
  int fail_on_call = 1;
  // Paths are recorded after the failure check, so a creation that was made to fail is not listed.
  // Paths from openat are kept as passed, relative to the directory descriptor.
  std::vector<std::string> created;
  std::vector<std::string> synced_dirs;  // directories opened to be flushed
  int fsyncs() const { return fsyncs_; }

  int open(const char* path, int flags, mode_t mode) override {
    // Creating the temporary file and opening its directory for a flush both arrive here.
    // O_DIRECTORY tells them apart, so each can fail under its own name and is recorded in its own
    // list.
    const bool directory = (flags & O_DIRECTORY) != 0;
    if (should_fail(directory ? "open directory" : "open")) return -1;
    (directory ? synced_dirs : created).push_back(path);
    return FileOps::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // The check comes before the simulated interruption, so interrupted calls use up the count as
    // well. With fail_on_call 3, call 1 writes three bytes, call 2 returns EINTR and call 3 fails,
    // which leaves a partly written file.
    if (should_fail("write")) return -1;
    if (interrupt_next_write_) {
      interrupt_next_write_ = false;
      errno = EINTR;
      return -1;
    }
    // Each write that goes through is followed by one EINTR, so a caller must both retry after an
    // interruption and continue from a short count. Seven bytes take five calls: 3, EINTR, 3,
    // EINTR, 1.
    interrupt_next_write_ = true;
    return FileOps::write(fd, data, std::min<std::size_t>(size, 3));
  }
  int fsync(int fd) override {
    // The first flush on this object counts as the file's and every later one as the directory's,
    // so the names are right only for an object that serves a single write. The count includes
    // flushes that fail.
    ++fsyncs_;
    return should_fail(fsyncs_ == 1 ? "fsync" : "fsync directory") ? -1 : FileOps::fsync(fd);
  }
  int close(int fd) override {
    // The descriptor is really closed before a failure is reported, so a scripted close error
    // leaks nothing.
    const int rc = FileOps::close(fd);
    return should_fail("close") ? -1 : rc;
  }
  int rename(const char* from, const char* to) override {
    return should_fail("rename") ? -1 : FileOps::rename(from, to);
  }
  int lstat(const char* path, struct stat* out) override {
    return should_fail("lstat") ? -1 : FileOps::lstat(path, out);
  }
  int fchmod(int fd, mode_t mode) override {
    return should_fail("fchmod") ? -1 : FileOps::fchmod(fd, mode);
  }
  int mkdir(const char* path, mode_t mode) override {
    return should_fail("mkdir") ? -1 : FileOps::mkdir(path, mode);
  }
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    if (should_fail("openat")) return -1;
    created.push_back(path);
    return FileOps::openat(dir_fd, path, flags, mode);
  }
  int fstatat(int dir_fd, const char* path, struct stat* out, int flags) override {
    return should_fail("fstatat") ? -1 : FileOps::fstatat(dir_fd, path, out, flags);
  }
  int renameat(int from_dir_fd, const char* from, int to_dir_fd, const char* to) override {
    return should_fail("renameat") ? -1 : FileOps::renameat(from_dir_fd, from, to_dir_fd, to);
  }

 private:
  bool should_fail(const std::string& op) {
    // The order of the two conditions matters: the count goes down only when the name matches, so
    // other calls do not use it up. errno is set last, just before the override returns -1.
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
  // Each row fails at a point before the new file has taken the target's name, so the old contents
  // must survive in full whichever step it was.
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
    // Fixes the form of the message: operation, path, then the system's text for the error. For
    // the ENOSPC row that is "write", the temporary file's path, a colon and the text for a full
    // device.
    EXPECT_EQ(result.error().message(), std::string(c.operation) + " " +
                                            result.error().path.string() + ": " +
                                            std::generic_category().message(c.error));
    EXPECT_EQ(result.error().path.parent_path(), dir_);
    EXPECT_EQ(read(target), old_contents);
    EXPECT_EQ(entries(), (std::vector<std::string>{"target"}));
  }
}

// Once the rename is done, only a flush that failed is reported: a file
// system that offers no flush of directories (shared folders of virtual
// machines, FUSE servers, older network file systems), or a directory this
// process may not read, leaves a write that has landed, and reported as
// such.
TEST_F(AtomicFileTest, DirectoryFlushAfterTheReplaceFailsOnlyWhenItFailed) {
  struct Case {
    const char* name;
    const char* fail_op;
    int error;
    const char* reported;  // nullptr: the write succeeded
  };
  // Linux gives ENOTSUP and EOPNOTSUPP the same number, but POSIX lets them differ, so both are
  // listed.
  const Case cases[] = {
      {"an I/O error of the flush", "fsync directory", EIO, "sync directory"},
      {"an I/O error opening the directory", "open directory", EIO, "open directory"},
      {"no flush of directories: EINVAL", "fsync directory", EINVAL, nullptr},
      {"no flush of directories: ENOTSUP", "fsync directory", ENOTSUP, nullptr},
      {"no flush of directories: EOPNOTSUPP", "fsync directory", EOPNOTSUPP, nullptr},
      {"a directory that may not be read", "open directory", EACCES, nullptr},
  };
  const fs::path target = dir_ / "target";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(target, "old");
    ScriptedOps ops;
    ops.fail_op = c.fail_op;
    ops.fail_errno = c.error;
    // Written three bytes at a time with interruptions in between.
    const auto result = write_file_atomically(target, "new contents", 0600, ops);
    // Checked for every row, including those that report an error: by the time the directory is
    // flushed the rename has happened, so an error here does not mean that the old contents are
    // still there.
    EXPECT_EQ(read(target), "new contents");
    EXPECT_EQ(entries(), (std::vector<std::string>{"target"}));
    if (c.reported == nullptr) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().operation, c.reported);
      EXPECT_EQ(result.error().path, dir_);
      EXPECT_EQ(result.error().code.value(), c.error);
    }
    // Through an open directory alike.
    if (std::string(c.fail_op) != "fsync directory") continue;
    const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    ScriptedOps at_ops;
    at_ops.fail_op = c.fail_op;
    at_ops.fail_errno = c.error;
    // The callback fills the temporary file through its descriptor and returns 0 for success or an
    // errno value, not -1.
    const auto at = replace_file_at(
        dir_fd, "target", 0600, [](int fd) { return ::write(fd, "at", 2) == 2 ? 0 : EIO; }, {},
        at_ops);
    ::close(dir_fd);
    EXPECT_EQ(read(target), "at");
    EXPECT_EQ(static_cast<bool>(at), c.reported == nullptr);
  }
}

// However long the target's name, its temporary fits the directory's limit
// for names: a name of 250 bytes is written, and the cut temporaries (at a
// character's start) are known as the target's, never as those of a
// shorter name that begins the same.
TEST_F(AtomicFileTest, TemporaryNamesFitTheDirectoryWhateverTheTargetsLength) {
  const std::size_t limit = file_name_limit(dir_);
  ASSERT_GE(limit, 251u);
  // With a limit of 255 the target's name has 250 bytes. An ending such as ".12.9f2c41d07a5e.tmp"
  // adds 20 and would make 270, so the name has to be cut for the temporary file to be created at
  // all.
  const fs::path long_target = dir_ / std::string(limit - 5, 's');
  ScriptedOps ops;
  ASSERT_TRUE(write_file_atomically(long_target, "long", 0600, ops));
  EXPECT_EQ(read(long_target), "long");
  ASSERT_EQ(ops.created.size(), 1u);
  const std::string made = fs::path(ops.created[0]).filename().string();
  EXPECT_LE(made.size(), limit);
  EXPECT_TRUE(is_temporary_name_for(made, long_target.filename().string(), limit)) << made;
  EXPECT_EQ(entries(), (std::vector<std::string>{long_target.filename().string()}));

  struct Case {
    const char* name;
    std::string target;
    std::size_t limit;
    bool cut;
  };
  // 100 one-byte letters and 40 two-byte characters make 180 bytes, over the limit of 143. From
  // byte 100 on, every odd offset falls inside a character, so a cut that only counted bytes could
  // leave half of one.
  std::string accented(100, 'b');
  for (int i = 0; i < 40; ++i) accented += "\xc3\xa9";  // é
  const Case cases[] = {
      {"short: whole", "config.toml", 255, false},
      {"a home that takes 143 bytes", std::string(130, 'a') + ".jsonl", 143, true},
      {"cut between characters, never through one", accented, 143, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = temporary_name_for(dir_ / c.target, c.limit);
    EXPECT_LE(name.size(), c.limit);
    EXPECT_TRUE(is_valid_utf8(name)) << name;
    if (c.cut) {
      // A cut name must still use nearly all the room. A UTF-8 character has at most four bytes,
      // so moving the cut back to a character's start gives up at most three.
      EXPECT_GE(name.size() + 3, c.limit);
    } else {
      // rfind with position 0 tests for a prefix: a name that fits is kept whole and followed by a
      // dot.
      EXPECT_EQ(name.rfind(c.target + ".", 0), 0u) << name;
    }
    EXPECT_TRUE(is_temporary_name_for(name, c.target, c.limit)) << name;
  }
  // The copy beside "config.toml" never takes the file's own temporaries
  // for its own: its name would have fit whole.
  EXPECT_FALSE(is_temporary_name_for("config.toml.12.9f2c41d07a5e.tmp", "config.toml.before-save"));
  // With a limit of 40 the 23-byte target would have to be cut, since a 20-byte ending makes 43.
  // The name offered has only 31 bytes, and a cut name comes within three bytes of the limit, so
  // it cannot be a cut form of this target.
  EXPECT_FALSE(
      is_temporary_name_for("config.toml.12.9f2c41d07a5e.tmp", "config.toml.before-save", 40));
}

TEST_F(AtomicFileTest, TemporaryNamesAreUniqueAndBesideTheTarget) {
  const fs::path target = dir_ / "t.json";
  ScriptedOps ops;
  ops.fail_op = "open";
  ops.fail_errno = EEXIST;  // a name that happens to be taken: try another
  ops.fail_on_call = 1;
  // The first open fails with EEXIST and is not recorded; the retry under another name is. With
  // the second write that makes two recorded paths, which must differ although the target is the
  // same.
  ASSERT_TRUE(write_file_atomically(target, "x", 0600, ops));
  ASSERT_TRUE(write_file_atomically(target, "y", 0600, ops));
  ASSERT_EQ(ops.created.size(), 2u);
  EXPECT_NE(ops.created[0], ops.created[1]);
  for (const fs::path p : ops.created) {
    EXPECT_EQ(p.parent_path(), dir_);
    EXPECT_EQ(p.filename().string().rfind("t.json.", 0), 0u) << p;
    EXPECT_EQ(p.extension(), ".tmp");
    EXPECT_TRUE(is_temporary_name_for(p.filename().string(), "t.json")) << p;
  }
  // Only that exact form is taken for a temporary.
  for (const char* other :
       {"t.json", "t.json.tmp", "t.json.12.9f2c41d07a5e", "t.json.12.9F2C41D07A5E.tmp",
        "t.json.12.9f2c41d07a5.tmp", "t.json..9f2c41d07a5e.tmp", "t.json.x1.9f2c41d07a5e.tmp",
        "t.json.12.9f2c41d07a5e.tmp.set-aside", "u.json.12.9f2c41d07a5e.tmp",
        "t.json.1.2.9f2c41d07a5e.tmp"}) {
    // Each name misses the form in one place: a missing number, random part or ending, capital hex
    // digits, 11 digits instead of 12, a number that is empty or not decimal, text after ".tmp",
    // another target, or one number too many.
    EXPECT_FALSE(is_temporary_name_for(other, "t.json")) << other;
  }

  // Many concurrent writers of one target: each rename installs one whole
  // version and nothing is left behind.
  std::vector<std::string> versions;
  // Every version has its own letter and its own length, from 1000 to 1015 bytes, so a mixed or
  // shortened file would equal none of them.
  for (int i = 0; i < 16; ++i) versions.push_back(std::string(1000 + i, char('a' + i)));
  {
    // The threads join when the vector goes at the end of this block, so every write is over
    // before the checks below. They hold references into versions, which must not change until
    // then.
    std::vector<std::jthread> writers;
    for (const auto& v : versions) {
      writers.emplace_back([&target, &v] { EXPECT_TRUE(write_file_atomically(target, v, 0600)); });
    }
  }
  EXPECT_NE(std::find(versions.begin(), versions.end(), read(target)), versions.end());
  EXPECT_EQ(entries(), (std::vector<std::string>{"t.json"}));
}

TEST_F(AtomicFileTest, CallerChosenTemporaryName) {
  const fs::path target = dir_ / "s.jsonl";
  AtomicWriteOptions options;
  options.temporary_name = "s.tmp.42.c0ffee";

  ScriptedOps ops;
  ASSERT_TRUE(write_file_atomically(target, "one", 0600, options, ops));
  EXPECT_EQ(ops.created, std::vector<std::string>{(dir_ / "s.tmp.42.c0ffee").string()});
  EXPECT_EQ(read(target), "one");

  // A failure removes the file made under the caller's name.
  ScriptedOps failing;
  failing.fail_op = "write";
  // The default errno EIO on the first write fails the call after the file has been created, so
  // there is something to remove.
  const auto failed = write_file_atomically(target, "two", 0600, options, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path, dir_ / "s.tmp.42.c0ffee");
  EXPECT_EQ(read(target), "one");
  EXPECT_EQ(entries(), std::vector<std::string>{"s.jsonl"});

  // A name that is taken is not retried, and the file holding it is kept.
  put(dir_ / "s.tmp.42.c0ffee", "someone else's");
  // A generated name that is taken is replaced by another, but the caller asked for this one, so
  // EEXIST is returned. Cleaning up here as after other failures would delete a file this call did
  // not make.
  const auto taken = write_file_atomically(target, "three", 0600, options);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().operation, "create");
  EXPECT_EQ(taken.error().code, std::errc::file_exists);
  EXPECT_EQ(read(dir_ / "s.tmp.42.c0ffee"), "someone else's");
  EXPECT_EQ(read(target), "one");
  fs::remove(dir_ / "s.tmp.42.c0ffee");

  // The name must be a single plain component. A slash would place the temporary file in another
  // directory, and "." and ".." name directories.
  for (const char* bad : {"a/b", ".", "..", "/abs"}) {
    SCOPED_TRACE(bad);
    options.temporary_name = bad;
    const auto refused = write_file_atomically(target, "four", 0600, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().operation, "create");
    EXPECT_EQ(refused.error().code, std::errc::invalid_argument);
    EXPECT_EQ(read(target), "one");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"s.jsonl"});
}

TEST_F(AtomicFileTest, PermissionBitsOfTheNewFile) {
  struct Case {
    const char* name;
    mode_t umask;
    // Empty means there is no regular file at the target before the write.
    std::optional<mode_t> existing;  // a regular file with these bits first
    bool existing_link = false;      // or a symbolic link to a 0644 file
    bool keep_existing = false;
    bool ignore_umask = false;
    mode_t mode;
    mode_t expected;
  } cases[] = {
      // clang-format off
      {"default reduces by umask",      022,  0640, false, false, false, 0666, 0644},
      {"existing 0640 kept",            077,  0640, false, true,  false, 0600, 0640},
      {"existing 0644 kept under 077",  077,  0644, false, true,  false, 0600, 0644},
      {"existing read-only kept",       022,  0444, false, true,  false, 0666, 0444},
      {"existing setgid kept",          022,  02750, false, true, false, 0666, 02750},
      {"absent: mode less umask",       022,  std::nullopt, false, true, false, 0666, 0644},
      {"link: mode less umask",         022,  std::nullopt, true, true, false, 0666, 0644},
      {"umask ignored",                 077,  std::nullopt, false, false, true, 0644, 0644},
      {"umask ignored over existing",   077,  0600, false, false, true, 0664, 0664},
      {"existing wins over exact mode", 077,  0640, false, true,  true,  0777, 0640},
      {"absent, exact mode",            077,  std::nullopt, false, true, true, 0751, 0751},
      // clang-format on
  };
  // The rows fix an order of precedence: kept bits of an existing regular file come first, then
  // the exact mode when the umask is ignored, then the mode less the umask. For example 0666 under
  // 022 gives 0644, while an existing 0640 stays 0640 even under 077.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "f";
    // Clears what the last row left, so that rows without an existing file really start without
    // one. For a symbolic link this removes the link itself.
    fs::remove(target);
    if (c.existing) {
      put(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    if (c.existing_link) {
      put(dir_ / "linked", "linked");
      // The linked file has 0640 and the row expects 0644, so taking the bits through the link
      // would be noticed.
      ASSERT_EQ(::chmod((dir_ / "linked").c_str(), 0640), 0);
      fs::create_symlink(dir_ / "linked", target);
    }
    // Set after the files are prepared and undone at the end of each round, so one row's mask does
    // not reach the next.
    UmaskGuard mask(c.umask);
    AtomicWriteOptions options;
    options.keep_existing_mode = c.keep_existing;
    options.ignore_umask = c.ignore_umask;
    ASSERT_TRUE(write_file_atomically(target, "new", c.mode, options));
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(mode_of(target), c.expected) << std::oct << mode_of(target);
    if (c.existing_link) {
      EXPECT_EQ(read(dir_ / "linked"), "linked");
      fs::remove(dir_ / "linked");
    }
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

// A write by a process without CAP_FSETID clears set-group-ID on the file
// it writes, so the exact bits go on after the content: an ordinary user's
// 02750 file stays 02750 through either writer.
TEST_F(AtomicFileTest, SetGroupIdSurvivesARewriteByAnOrdinaryUser) {
  struct Case {
    const char* name;
    bool at_directory;  // replace_file_at instead of write_file_atomically
    bool keep_existing;
    mode_t mode;
  } cases[] = {
      {"path writer, existing bits kept", false, true, 0600},
      {"path writer, exact mode", false, false, 02750},
      {"directory writer, existing bits kept", true, true, 0600},
      {"directory writer, exact mode", true, false, 02750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path scratch = dir_ / "scratch";
    fs::remove_all(scratch);
    fs::create_directory(scratch);
    // The function reports through its returned string: the final mode in octal, or a few words
    // for the step that went wrong. Those words then fail the comparison with "2750" and appear in
    // its message.
    const test::AsNobody outcome = test::run_as_nobody(scratch, [&c]() -> std::string {
      { std::ofstream("f", std::ios::binary) << "old"; }
      if (::chmod("f", 02750) != 0) return "chmod refused";
      struct stat before {};
      // chmod can succeed and still drop set-group-ID when the file's group is not one of the
      // caller's, so the starting bits are read back before the rewrite is judged.
      if (::stat("f", &before) != 0 || (before.st_mode & 07777) != 02750) return "not set up";
      AtomicWriteOptions options;
      options.keep_existing_mode = c.keep_existing;
      // The two options are opposites here. When bits are kept the mode passed is 0600, so 02750
      // can come only from the old file; otherwise it can come only from the argument, which the
      // umask must not reduce.
      options.ignore_umask = !c.keep_existing;
      const std::string contents(4096, 'n');
      bool written;
      if (c.at_directory) {
        const int dir_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        written = replace_file_at(
                      dir_fd, "f", c.mode,
                      [&](int fd) {
                        return ::write(fd, contents.data(), contents.size()) ==
                                       static_cast<ssize_t>(contents.size())
                                   ? 0
                                   : EIO;
                      },
                      options)
                      .ok();
        ::close(dir_fd);
      } else {
        written = write_file_atomically("f", contents, c.mode, options).ok();
      }
      if (!written) return "write failed";
      struct stat after {};
      if (::stat("f", &after) != 0 || after.st_size != 4096) return "content missing";
      std::ostringstream mode;
      mode << std::oct << (after.st_mode & 07777);
      return mode.str();
    });
    // No output means that the function could not be run as another user here, which says nothing
    // about the writers, so the test is skipped.
    if (!outcome.output) GTEST_SKIP() << outcome.why_not;
    EXPECT_EQ(*outcome.output, "2750");
  }
}

TEST_F(AtomicFileTest, MissingParentsAreCreatedWithTheMode) {
  struct Case {
    const char* name;
    mode_t umask;
    mode_t parent_mode;
    mode_t expected;
  } cases[] = {
      {"exact under umask 0", 0, 0750, 0750},
      {"reduced by umask", 022, 0777, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory named after the row does not exist yet, so three levels have to be made: top,
    // "b" and "c".
    const fs::path top = dir_ / c.name;
    const fs::path target = top / "b" / "c" / "f.json";
    UmaskGuard mask(c.umask);
    AtomicWriteOptions options;
    options.parent_mode = c.parent_mode;
    ScriptedOps ops;
    ASSERT_TRUE(write_file_atomically(target, "x", 0600, options, ops));
    EXPECT_EQ(read(target), "x");
    for (const fs::path& made : {top, top / "b", top / "b" / "c"}) {
      EXPECT_TRUE(fs::is_directory(made)) << made;
      EXPECT_EQ(mode_of(made), c.expected) << made;
    }
    // Each new directory entry is flushed through the directory holding it.
    std::vector<std::string> synced = ops.synced_dirs;
    std::sort(synced.begin(), synced.end());
    // Four directories for three new ones: dir_, top and "b" each gained a subdirectory, and "c"
    // gained the file. Each path is a prefix of the next, so sorting gives this order.
    EXPECT_EQ(synced, (std::vector<std::string>{dir_.string(), top.string(), (top / "b").string(),
                                                (top / "b" / "c").string()}));
    // A directory that exists is used as it is.
    ASSERT_TRUE(write_file_atomically(top / "b" / "g", "y", 0600, options));
    EXPECT_EQ(read(top / "b" / "g"), "y");
  }

  // A file in the way of a directory is reported, nothing is left behind.
  put(dir_ / "plain", "file");
  AtomicWriteOptions options;
  options.parent_mode = 0700;
  // "plain" is a regular file, so no directory can be made below it, and the error is that of the
  // path and not of the later file creation.
  const auto blocked = write_file_atomically(dir_ / "plain" / "x" / "f", "z", 0600, options);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, std::errc::not_a_directory);
  EXPECT_EQ(read(dir_ / "plain"), "file");
}

TEST_F(AtomicFileTest, FailuresOfTheOptionalSteps) {
  struct Case {
    const char* fail_op;
    int error;
    const char* operation;
    bool target_path;  // the error names the target, not the temporary file
  } cases[] = {
      {"lstat", EACCES, "stat", true},
      {"mkdir", EACCES, "create directory", false},
      {"fchmod", EPERM, "chmod", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_op);
    const fs::path target = dir_ / "sub" / "target";
    fs::remove_all(dir_ / "sub");
    // mkdir is called only for a missing parent, so that row leaves "sub" out. The other rows need
    // it, with an old file whose bits are to be kept.
    if (std::string(c.fail_op) != "mkdir") {
      fs::create_directory(dir_ / "sub");
      put(target, "old");
    }
    ScriptedOps ops;
    ops.fail_op = c.fail_op;
    ops.fail_errno = c.error;
    AtomicWriteOptions options;
    options.keep_existing_mode = true;
    options.parent_mode = 0700;
    const auto result = write_file_atomically(target, "new", 0600, options, ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, c.operation);
    EXPECT_EQ(result.error().code.value(), c.error);
    if (c.target_path) {
      EXPECT_EQ(result.error().path, target);
    }
    // In the mkdir row the directory was never made, so there is no target or leftover to look
    // for.
    if (fs::exists(dir_ / "sub")) {
      EXPECT_EQ(read(target), "old");
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(dir_ / "sub"))
        left.push_back(e.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{"target"});
    }
  }
}

TEST_F(AtomicFileTest, NoFlushWhenTheCallerFlushes) {
  const fs::path target = dir_ / "log.jsonl";
  put(target, "old");
  AtomicWriteOptions options;
  options.flush = false;
  ScriptedOps ops;
  ASSERT_TRUE(write_file_atomically(target, "new", 0600, options, ops));
  EXPECT_EQ(read(target), "new");
  // Turning the flush off covers both the file and its directory. The write still goes through a
  // rename, so readers see either the old or the new contents.
  EXPECT_EQ(ops.fsyncs(), 0);
  EXPECT_TRUE(ops.synced_dirs.empty());

  // The default still flushes the file and its directory.
  ScriptedOps flushing;
  ASSERT_TRUE(write_file_atomically(target, "newer", 0600, AtomicWriteOptions{}, flushing));
  // One flush for the file's data and one for the directory, which holds the renamed entry.
  EXPECT_EQ(flushing.fsyncs(), 2);
  EXPECT_EQ(flushing.synced_dirs, std::vector<std::string>{dir_.string()});
}

// Opens `path` as a directory for the *_at calls.
int open_dir(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY); }

// Fills the temporary file with `text`; 0 or the errno of the write.
std::function<int(int)> filler(std::string text) {
  // The text is moved into the closure, so the returned function owns it and stays valid after the
  // caller's string is gone.
  return [text = std::move(text)](int fd) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
  };
}

TEST_F(AtomicFileTest, ReplaceAtStaysInTheOpenedDirectory) {
  fs::create_directory(dir_ / "d");
  put(dir_ / "d" / "f", "old");
  ASSERT_EQ(::chmod((dir_ / "d" / "f").c_str(), 0640), 0);
  put(dir_ / "outside", "outside");
  fs::create_symlink(dir_ / "outside", dir_ / "d" / "link");
  // The descriptor refers to the directory itself and not to its path, so it must be opened before
  // the rename below. Afterwards it leads to "moved", while the path "d" names a new, empty
  // directory.
  const int dir_fd = open_dir(dir_ / "d");
  ASSERT_GE(dir_fd, 0);
  // The directory's path now leads somewhere else.
  fs::rename(dir_ / "d", dir_ / "moved");
  fs::create_directory(dir_ / "d");

  AtomicWriteOptions keep;
  keep.keep_existing_mode = true;
  ASSERT_TRUE(replace_file_at(dir_fd, "f", 0600, filler("new"), keep));
  ASSERT_TRUE(replace_file_at(dir_fd, "link", 0600, filler("not through the link")));
  EXPECT_EQ(read(dir_ / "moved" / "f"), "new");
  EXPECT_EQ(mode_of(dir_ / "moved" / "f"), 0640);
  EXPECT_FALSE(fs::is_symlink(dir_ / "moved" / "link"));
  EXPECT_EQ(read(dir_ / "moved" / "link"), "not through the link");
  EXPECT_EQ(read(dir_ / "outside"), "outside");
  // Had any step gone by the path instead of the descriptor, a file would have appeared here.
  EXPECT_TRUE(fs::is_empty(dir_ / "d"));

  // A caller's temporary name is used as it is; one that could lead out of
  // the directory, and a directory to make, are refused.
  ScriptedOps ops;
  AtomicWriteOptions named;
  named.temporary_name = "f.mine.tmp";
  ASSERT_TRUE(replace_file_at(dir_fd, "f", 0600, filler("named"), named, ops));
  // The bare name is recorded, with no directory in front, because the file is made relative to
  // the descriptor.
  EXPECT_EQ(ops.created, std::vector<std::string>{"f.mine.tmp"});
  EXPECT_EQ(read(dir_ / "moved" / "f"), "named");
  for (const char* bad : {"a/b", ".", ".."}) {
    SCOPED_TRACE(bad);
    named.temporary_name = bad;
    const auto refused = replace_file_at(dir_fd, "f", 0600, filler("bad"), named);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().operation, "create");
    EXPECT_EQ(refused.error().code, std::errc::invalid_argument);
  }
  AtomicWriteOptions parents;
  parents.parent_mode = 0700;
  // Parents make no sense for an entry directly inside an open directory, so the option is refused
  // outright and not ignored. The check below shows that none of the refused calls touched the
  // file.
  const auto no_parents = replace_file_at(dir_fd, "f", 0600, filler("bad"), parents);
  ASSERT_FALSE(no_parents);
  EXPECT_EQ(no_parents.error().operation, "create directory");
  EXPECT_EQ(no_parents.error().code, std::errc::invalid_argument);
  EXPECT_EQ(read(dir_ / "moved" / "f"), "named");
  ::close(dir_fd);
}

// A directory reached by a walk that only passes through (an O_PATH
// descriptor, base/beneath.h) is flushed through a descriptor opened for
// reading: two flushes, and the replacement stands.
TEST_F(AtomicFileTest, ReplaceAtThroughAPathOnlyDescriptorFlushesTheDirectory) {
  fs::create_directory(dir_ / "d");
  put(dir_ / "d" / "f", "old");
  // An O_PATH descriptor can be the base of the *at calls, but it cannot be read or flushed: fsync
  // on it fails with EBADF.
  const int dir_fd = ::open((dir_ / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  ScriptedOps ops;
  ASSERT_TRUE(replace_file_at(dir_fd, "f", 0600, filler("new"), {}, ops));
  EXPECT_EQ(read(dir_ / "d" / "f"), "new");
  EXPECT_EQ(ops.fsyncs(), 3);  // the file; the O_PATH descriptor (EBADF); the directory
  ::close(dir_fd);
}

TEST_F(AtomicFileTest, ReplaceAtFailedStepLeavesTheEntryAndNoTemporaryFile) {
  struct Case {
    const char* fail_op;  // "fill": the caller's fill reports the error
    int error;
    const char* operation;
    bool replaced;  // only the directory flush failed
  } cases[] = {
      // clang-format off
      {"fstatat", EACCES, "stat", false},
      {"openat", EACCES, "create", false},
      {"fill", ENOSPC, "write", false},
      {"fsync", EIO, "sync", false},
      {"close", EIO, "close", false},
      {"renameat", EXDEV, "rename", false},
      {"fsync directory", EIO, "sync directory", true},
      // clang-format on
  };
  const int dir_fd = open_dir(dir_);
  ASSERT_GE(dir_fd, 0);
  // Every row but the last fails before the rename and must keep "old". In the last the new file
  // is already in place when the directory flush fails, so "new" stays although an error is
  // returned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_op);
    put(dir_ / "target", "old");
    ScriptedOps ops;
    ops.fail_op = c.fail_op;
    ops.fail_errno = c.error;
    AtomicWriteOptions options;
    // Keeping the bits makes the call look at the existing entry, which the fstatat row needs in
    // order to fail.
    options.keep_existing_mode = true;
    // "fill" matches no name known to ScriptedOps, so in that row all system calls go through and
    // the error comes from the callback alone. It is reported as "write", with the errno value the
    // callback returned.
    const std::function<int(int)> fill =
        std::string(c.fail_op) == "fill" ? [&c](int) { return c.error; } : filler("new");
    const auto result = replace_file_at(dir_fd, "target", 0600, fill, options, ops);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, c.operation);
    EXPECT_EQ(result.error().code.value(), c.error);
    EXPECT_EQ(read(dir_ / "target"), c.replaced ? "new" : "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"target"}));
  }
  ::close(dir_fd);
}

}  // namespace atomic_file_test
}  // namespace tessaron::base
