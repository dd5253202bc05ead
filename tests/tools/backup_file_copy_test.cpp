// Saving a file and putting its copy back: only the file that was judged,
// its owner and permission bits, and a private temporary file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "support/privileges.h"
#include "support/temp_dir.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/restore_temporaries.h"

namespace tessaron::tools::backup {
namespace backup_file_copy_test {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// `dir`/`name` for a row, with what an earlier row left there removed.
fs::path fresh(const test::TempDir& dir, const char* name) {
  const fs::path path = dir / name;
  fs::remove(path);
  return path;
}

// Sets the umask for a scope: 0 lets every requested bit through, so a
// temporary file created wider than private would show it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Sees the bits of every file the restore creates, as soon as it is
// created, every change of bits, and the bits of the file renamed into
// place.
class WatchingOps final : public base::FileOps {
 public:
  int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
    const int fd = base::FileOps::openat(dir_fd, path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0) {
      struct stat st {};
      ::fstat(fd, &st);
      created.push_back(st.st_mode & 07777);
    }
    return fd;
  }
  int fchmod(int fd, mode_t mode) override {
    changed.push_back(mode);
    return base::FileOps::fchmod(fd, mode);
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
    struct stat st {};
    ::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW);
    renamed.push_back(st.st_mode & 07777);
    return base::FileOps::renameat(from_dir, from, to_dir, to);
  }
  std::vector<mode_t> created, changed, renamed;
};

// Puts `copy` back over `name` in the directory open at `dir_fd` as a
// rollback does: the temporary `temporary_name` written, then renamed over
// the name (and removed when the rename fails).
base::Result<void, BackupError> restore_over(const fs::path& copy, int dir_fd,
                                             const std::string& name,
                                             const std::string& temporary_name,
                                             base::FileOps& ops = base::posix_file_ops()) {
  auto written = write_restore_temporary(copy, dir_fd, temporary_name, ops);
  if (!written) return base::Err(std::move(written).error());
  if (ops.renameat(dir_fd, temporary_name.c_str(), dir_fd, name.c_str()) != 0) {
    const int error = errno;
    ops.unlinkat(dir_fd, temporary_name.c_str(), 0);
    return base::Err(BackupError::from_errno(error));
  }
  return {};
}

// Replaces `target` through its open directory, as a rollback does, with a
// temporary file named and recorded as a rollback's.
base::Result<void, BackupError> replace_at(const fs::path& copy, const fs::path& target,
                                           base::FileOps& ops = base::posix_file_ops()) {
  base::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(dir.valid()) << target.parent_path();
  const RestoreTemporaries temporaries(copy.parent_path() / "session");
  auto pending = temporaries.prepare(dir.get(), target.filename().native());
  if (!pending) return base::Err(std::move(pending).error());
  auto replaced = restore_over(copy, dir.get(), target.filename().native(), pending->name, ops);
  temporaries.done(*pending);
  return replaced;
}

TEST(ReplaceWithCopy, TheCopysBitsComeBackAndThePrivateFileIsNeverWider) {
  test::TempDir dir("file-copy");
  const ScopedUmask open_umask(0);
  struct Case {
    const char* name;
    mode_t saved;
    const char* now;  // what is at the target: "nothing", "0644 file", "link"
  } cases[] = {
      {"private file deleted since", 0600, "nothing"},
      {"private file since made readable", 0600, "0644 file"},
      {"private file replaced by a link", 0600, "link"},
      {"script lost its execute bit", 0755, "0644 file"},
      {"read-only file made writable", 0444, "0644 file"},
      {"group-readable file deleted since", 0640, "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = fresh(dir, "copy.bak");
    const fs::path target = dir / "ws" / "secret.txt";
    fs::remove_all(dir / "ws");
    write_file(copy, "saved");
    ASSERT_EQ(::chmod(copy.c_str(), c.saved), 0);
    fs::create_directories(target.parent_path());
    if (std::string_view(c.now) == "0644 file") {
      write_file(target, "changed");
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    } else if (std::string_view(c.now) == "link") {
      fs::create_symlink(dir / "elsewhere", target);
    }

    WatchingOps ops;
    ASSERT_TRUE(replace_at(copy, target, ops).ok());
    EXPECT_EQ(read_file(target), "saved");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(mode_of(target), c.saved);
    // Created private; its bits change once, to the saved ones, before it
    // takes the target's place.
    EXPECT_EQ(ops.created, std::vector<mode_t>{0600});
    EXPECT_EQ(ops.changed, std::vector<mode_t>{c.saved});
    EXPECT_EQ(ops.renamed, std::vector<mode_t>{c.saved});
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"secret.txt"});
  }
}

TEST(ReplaceWithCopy, LongNamesStillFit) {
  test::TempDir dir("file-copy");
  const fs::path copy = dir / "copy.bak";
  write_file(copy, "saved");
  // 252 bytes: 84 three-byte characters, cut at a character boundary.
  std::string name;
  for (int i = 0; i < 84; ++i) name += "\xE6\x96\x87";
  const fs::path target = dir / name;
  write_file(target, "changed");
  ASSERT_TRUE(replace_at(copy, target).ok());
  EXPECT_EQ(read_file(target), "saved");
}

// A restore copies as much as its source reports: a checkpoint copy that
// became a link to a file reading on without end gives what that file
// reports (nothing for /proc/self/pagemap, with that file's bits), not a
// disk filled for ever; one that is no regular file is refused before any
// byte moves. Each row restores over a fresh target.
TEST(ReplaceWithCopy, CopiesAtMostWhatTheSourceReports) {
  struct Case {
    const char* name;
    const char* source;
    bool refused;
    const char* left;  // the target's content afterwards
  } cases[] = {
      {"reads on without end, reports nothing", "/proc/self/pagemap", false, ""},
      {"no regular file", "/dev/zero", true, "changed"},
  };
  test::TempDir dir("file-copy");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = fresh(dir, "copy.bak");
    const fs::path target = fresh(dir, "target");
    fs::create_symlink(c.source, copy);
    write_file(target, "changed");
    const auto replaced = replace_at(copy, target);
    if (c.refused) {
      ASSERT_FALSE(replaced.ok());
      EXPECT_EQ(replaced.error().kind, BackupErrorKind::kInvalidInput);
    } else {
      ASSERT_TRUE(replaced.ok()) << replaced.error().text;
    }
    EXPECT_EQ(read_file(target), c.left);
  }
}

// Only the regular file that was judged is copied: whatever is swapped in
// at its name after the check, a link above all, is refused and nothing is
// read through it.
TEST(CopyCheckedFile, CopiesOnlyTheFileThatWasJudged) {
  test::TempDir dir("file-copy");
  const fs::path secret = dir / "secret.txt";
  write_file(secret, "SECRET");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> after_check;
    const char* copied;  // nullptr: refused as changed
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, "inside"},
      {"content changed in place", [](const fs::path& f) { write_file(f, "changed"); }, "changed"},
      {"swapped for a link to an outside file",
       [&](const fs::path& f) {
         fs::create_symlink(secret, dir / "swap");
         fs::rename(dir / "swap", f);
       },
       nullptr},
      {"replaced by another file",
       [&](const fs::path& f) {
         write_file(dir / "swap", "another");
         fs::rename(dir / "swap", f);
       },
       nullptr},
      {"replaced by a pipe",
       [&](const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       nullptr},
  };
  base::UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = fresh(dir, "f.md");
    const fs::path dest = fresh(dir, "f.bak");
    write_file(f, "inside");
    struct stat judged {};
    ASSERT_EQ(::fstatat(dir_fd.get(), "f.md", &judged, AT_SYMLINK_NOFOLLOW), 0);
    c.after_check(f);
    auto copied = copy_checked_file(dir_fd.get(), "f.md", judged, dest);
    if (c.copied != nullptr) {
      ASSERT_TRUE(copied) << copied.error().text;
      EXPECT_EQ(read_file(dest), c.copied);
    } else {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().text, "f.md changed while it was being saved");
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    }
  }
}

// A saved and restored file keeps its owner and group where the process
// may set them; where it may not, it loses its set-user-ID and set-group-ID
// bits, so no file carries them for an owner who did not set them.
TEST(CopyCheckedFile, OwnerComesBackWherePermittedElseSetIdBitsGo) {
  constexpr uid_t kUser = 1000;
  constexpr uid_t kNobody = test::kNobody;
  if (auto why = test::cannot_give_files_to(kUser)) GTEST_SKIP() << *why;
  const auto nobody = test::ordinary_user();
  if (!nobody) GTEST_SKIP() << nobody.error();
  test::TempDir dir("file-copy", test::temp_root_for_other_users());
  ::chmod(dir.path().c_str(), 0777);
  struct Case {
    const char* name;
    mode_t mode;
    bool as_nobody;  // the restore runs as an ordinary user
    uid_t owner;     // of the restored file
    mode_t restored;
  } cases[] = {
      {"set-user-ID, restored by root", 04755, false, kUser, 04755},
      {"set-group-ID, restored by root", 02755, false, kUser, 02755},
      {"plain, restored by root", 0640, false, kUser, 0640},
      {"set-user-ID, restored by an ordinary user", 04755, true, kNobody, 0755},
      {"set-group-ID, restored by an ordinary user", 02755, true, kNobody, 0755},
  };
  base::UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = fresh(dir, "tool.sh");
    const fs::path copy = fresh(dir, "tool.bak");
    write_file(f, "#!/bin/sh\n");
    ASSERT_EQ(::chown(f.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    struct stat judged {};
    ASSERT_EQ(::fstatat(dir_fd.get(), "tool.sh", &judged, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_TRUE(copy_checked_file(dir_fd.get(), "tool.sh", judged, copy));
    struct stat saved {};
    ASSERT_EQ(::stat(copy.c_str(), &saved), 0);
    EXPECT_EQ(saved.st_uid, kUser);
    EXPECT_EQ(saved.st_mode & 07777, c.mode);
    write_file(f, "#!/bin/sh\nappended by the turn\n");

    const test::OrdinaryUser self{::geteuid(), ::getegid()};
    const auto replaced = test::run_as(c.as_nobody ? *nobody : self, [&] {
      auto done = restore_over(copy, dir_fd.get(), "tool.sh", "tool.sh.restoring");
      return done ? std::string("ok") : done.error().text;
    });
    ASSERT_TRUE(replaced) << replaced.error();
    ASSERT_EQ(*replaced, "ok");
    struct stat restored {};
    ASSERT_EQ(::stat(f.c_str(), &restored), 0);
    EXPECT_EQ(read_file(f), "#!/bin/sh\n");
    EXPECT_EQ(restored.st_uid, c.owner);
    EXPECT_EQ(restored.st_mode & 07777, c.restored);
  }
}

// Two files hold the same bytes only where `b` holds exactly what `a` does,
// up to `a`'s reported size and nothing beyond it, whatever the sizes are
// next to the read buffer (one read each for a small file).
TEST(SameContent, EqualOnlyWhenBothHoldExactlyTheBytesAndNoMore) {
  const std::string big(64 * 1024 * 2 + 17, 'x');
  std::string big_other = big;
  big_other[64 * 1024 + 3] = 'y';
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"equal, small", "hello", "hello", true},
      {"equal, empty", "", "", true},
      {"b holds one byte more", "hello", "hello!", false},
      {"b holds one byte less", "hello", "hell", false},
      {"b is empty", "hello", "", false},
      {"a is empty, b is not", "", "x", false},
      {"one byte differs", "hello", "hellO", false},
      {"equal, over the buffer", big, big, true},
      {"equal, exactly the buffer", big.substr(0, 64 * 1024), big.substr(0, 64 * 1024), true},
      {"one byte differs past the first buffer", big, big_other, false},
      {"b longer, over the buffer", big, big + "z", false},
      {"b longer, exactly the buffer", big.substr(0, 64 * 1024), big.substr(0, 64 * 1024 + 1),
       false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "a", c.a);
    write_file(dir / "b", c.b);
    base::UniqueFd a(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd b(::open((dir / "b").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a.valid() && b.valid());
    EXPECT_EQ(same_content(a.get(), b.get(), static_cast<off_t>(c.a.size())), c.same);
  }
  // `a` reported one size, and holds more by the time it is read: not the
  // file it was judged to be.
  write_file(dir / "a", "hello");
  write_file(dir / "b", "hello");
  base::UniqueFd a(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd b(::open((dir / "b").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(same_content(a.get(), b.get(), 4));
}

// The content is read from the source's start wherever its offset stands,
// and written at the destination's end where it appends, by the kernel's
// copy or by reads and writes alike.
TEST(CopyFileContent, ReadsFromTheStartAndAppendsWhereTheDestinationAppends) {
  test::TempDir dir;
  const std::string content(100 * 1024 + 5, 'c');
  write_file(dir / "source", content);
  for (const bool appending : {false, true}) {
    for (const bool by_writes : {false, true}) {
      SCOPED_TRACE(std::string(appending ? "appending" : "plain") +
                   (by_writes ? ", read and written" : ", copied"));
      base::UniqueFd in(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(in.valid());
      ASSERT_EQ(::lseek(in.get(), 1000, SEEK_SET), 1000);
      write_file(dir / "out", appending ? "head" : "");
      base::UniqueFd out(
          ::open((dir / "out").c_str(), O_WRONLY | O_CLOEXEC | (appending ? O_APPEND : 0)));
      ASSERT_TRUE(out.valid());
      const off_t size = static_cast<off_t>(content.size());
      const int error = by_writes
                            ? write_file_content(in.get(), out.get(), size, base::posix_file_ops())
                            : copy_file_content(in.get(), out.get(), size, base::posix_file_ops());
      ASSERT_EQ(error, 0);
      EXPECT_EQ(read_file(dir / "out"), (appending ? "head" : "") + content);
      EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), 1000) << "the source's offset stays";
    }
  }
}

}  // namespace backup_file_copy_test
}  // namespace tessaron::tools::backup
