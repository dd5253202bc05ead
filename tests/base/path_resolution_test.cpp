// Where a path really leads: what the kernel opens, a file that does not
// exist yet included; where a resolution that fails stopped; and the held
// folder's path, read only from the kernel's own /proc.

#include "base/path_resolution.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/unique_fd.h"
#include "support/deep_tree.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace path_resolution_test {

namespace fs = std::filesystem;

TEST(PhysicalPathTest, FollowsEveryLinkTheKernelWouldFollow) {
  test::TempDir dir;
  const std::string root = fs::canonical(dir.path()).native();
  const fs::path r = root;
  fs::create_directories(r / "ws/sub");
  fs::create_directories(r / "home/.ssh");
  test::write_file(r / "ws/file", "x");
  fs::create_symlink(r / "home/.ssh/authorized_keys", r / "ws/dangling_abs");
  fs::create_symlink("../home/.ssh/new_key", r / "ws/dangling_rel");
  fs::create_symlink("../../home/.ssh/x", r / "ws/sub/deeper");
  fs::create_symlink("dangling_rel", r / "ws/chain");
  fs::create_symlink("../home", r / "ws/dir_link");
  fs::create_symlink("file", r / "ws/to_file");
  fs::create_symlink("missing/inner", r / "ws/into_missing");

  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  } cases[] = {
      {"existing file", root + "/ws/file", root + "/ws/file"},
      {"new file", root + "/ws/new.txt", root + "/ws/new.txt"},
      {"dangling final link, absolute target", root + "/ws/dangling_abs",
       root + "/home/.ssh/authorized_keys"},
      {"dangling final link, relative target", root + "/ws/dangling_rel",
       root + "/home/.ssh/new_key"},
      {"relative target read against the link's own directory", root + "/ws/sub/deeper",
       root + "/home/.ssh/x"},
      {"chain ending in a dangling link", root + "/ws/chain", root + "/home/.ssh/new_key"},
      {"link to a directory, new file below", root + "/ws/dir_link/.ssh/k", root + "/home/.ssh/k"},
      {"link to an existing file", root + "/ws/to_file", root + "/ws/file"},
      {"dangling link into a missing directory", root + "/ws/into_missing",
       root + "/ws/missing/inner"},
      {"'..' after a link climbs from its target", root + "/ws/dir_link/../ws/file",
       root + "/ws/file"},
      {"'..' below a missing name is lexical", root + "/ws/none/../file", root + "/ws/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = resolve_physical(c.path);
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(*resolved, c.expected);
  }
}

// The kernel follows at most 40 links in one lookup; so does the walk.
TEST(PhysicalPathTest, FortyLinksAreFollowedAndALoopIsRefused) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  fs::create_symlink("target", r / "l0");
  for (int i = 1; i <= kMaxSymlinkFollows; ++i) {
    fs::create_symlink("l" + std::to_string(i - 1), r / ("l" + std::to_string(i)));
  }
  const auto forty =
      resolve_physical((r / ("l" + std::to_string(kMaxSymlinkFollows - 1))).native());
  ASSERT_TRUE(forty.ok());
  EXPECT_EQ(*forty, (r / "target").native());

  // One more hop than the kernel takes: refused, with the lexical form.
  const std::string too_many = (r / ("l" + std::to_string(kMaxSymlinkFollows))).native();
  const auto refused = resolve_physical(too_many);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), too_many);

  fs::create_symlink("loop_b", r / "loop_a");
  fs::create_symlink("loop_a", r / "loop_b");
  EXPECT_FALSE(resolve_physical((r / "loop_a/x").native()).ok());
}

TEST(PhysicalPathTest, NulByteIsRefused) {
  test::TempDir dir;
  const std::string root = fs::canonical(dir.path()).native();
  const auto refused = resolve_physical(root + std::string("/a\0/../b", 8));
  ASSERT_FALSE(refused.ok());
}

TEST(PhysicalPathTest, ResolvesWithinComparesWhereBothPathsLead) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  fs::create_directories(r / "root/sub");
  fs::create_directories(r / "rootx");
  fs::create_directories(r / "out");
  fs::create_symlink(r / "out", r / "root/away");
  fs::create_symlink(r / "root", r / "alias");
  fs::create_symlink("loop_b", r / "root/loop_a");
  fs::create_symlink("loop_a", r / "root/loop_b");
  struct Case {
    const char* name;
    std::string path;
    std::string root;
    bool within;
  } cases[] = {
      {"the root itself", (r / "root").native(), (r / "root").native(), true},
      {"below it", (r / "root/sub/new.txt").native(), (r / "root").native(), true},
      {"a name that only begins like it", (r / "rootx").native(), (r / "root").native(), false},
      {"outside", (r / "out").native(), (r / "root").native(), false},
      {"through a link out of it", (r / "root/away/x").native(), (r / "root").native(), false},
      {"climbing out with ..", (r / "root/sub/../../out").native(), (r / "root").native(), false},
      {"down and up inside", (r / "root/sub/../sub").native(), (r / "root").native(), true},
      {"through a link into it", (r / "alias/sub").native(), (r / "root").native(), true},
      {"root given through a link", (r / "root/sub").native(), (r / "alias").native(), true},
      {"a link loop", (r / "root/loop_a/x").native(), (r / "root").native(), false},
      {"a NUL byte", (r / "root").native() + std::string("/a\0/../../out", 13),
       (r / "root").native(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolves_within(c.path, c.root), c.within) << c.name;
  }
}

// A resolution that fails says where it stopped: the deepest folder it
// held and the name it could not pass, however it got there (a link, a
// path past PATH_MAX), so that a judge can tell whether that place lies
// within its bounds before it gives the system's reason.
TEST(HeldResolutionTest, AFailureNamesWhereItStopped) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  fs::create_directories(r / "out" / "dir");
  fs::create_directories(r / "ws");
  test::write_file(r / "out" / "afile", "x");
  fs::create_symlink("loop", r / "out" / "loop");
  fs::create_symlink("../out/afile", r / "ws" / "to-afile");
  fs::create_symlink("../out/missing/x.txt", r / "ws" / "into-missing");
  const std::string long_name(300, 'n');
  const fs::path deep = test::make_deep_folders(r / "ws", 17, 250);
  test::write_file(r / "ws" / "afile", "x");
  test::make_link_in(deep, "esc-afile", (r / "out" / "afile").string());
  struct Row {
    const char* name;
    fs::path path;
    bool folder;  // resolve_folder_target
    std::string error;
    fs::path stopped_at;
  };
  const Row rows[] = {
      {"a file on the way", r / "out/afile/x.txt", false, "Not a directory", r / "out/afile"},
      {"a loop", r / "out/loop/x.txt", false, "Too many levels of symbolic links", r / "out/loop"},
      {"a name too long on the way", r / "out" / long_name / "x.txt", false, "File name too long",
       r / "out" / long_name},
      {"a final name too long", r / "out" / long_name, false, "File name too long",
       r / "out" / long_name},
      {"a link to a file on the way", r / "ws/to-afile/x.txt", false, "Not a directory",
       r / "out/afile"},
      {"a link's text into a missing folder", r / "ws/into-missing", false,
       "No such file or directory", r / "out/missing"},
      {"a missing folder with a trailing slash", r / "out/new/", false, "Is a directory",
       r / "out/new"},
      {"a folder below a file", r / "out/afile/sub", true, "Not a directory", r / "out/afile"},
      {"within", r / "ws/afile/x.txt", false, "Not a directory", r / "ws/afile"},
      {"past PATH_MAX, through a link", deep / "esc-afile/x.txt", false, "Not a directory",
       r / "out/afile"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string stopped_at = "unset";
    auto target = row.folder ? resolve_folder_target(row.path, &stopped_at)
                             : resolve_file_target(row.path, &stopped_at);
    ASSERT_FALSE(target) << target->path();
    EXPECT_EQ(target.error(), row.error);
    EXPECT_EQ(stopped_at, row.stopped_at.string());
  }
  EXPECT_FALSE(fs::exists(r / "out" / "new"));
  test::remove_tree(r / "ws");
}

// A place a tool only reads, opened whole by the kernel, is the place the
// walk reaches: the same path judged, the same failure, and the entry held
// is the object there.
TEST(HeldResolutionTest, AnEntryOpenedWholeIsWhereTheWalkLeads) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  fs::create_directories(r / "ws" / "d");
  fs::create_directories(r / "out");
  test::write_file(r / "ws" / "f", "f");
  test::write_file(r / "out" / "afile", "a");
  fs::create_symlink("../out", r / "ws" / "l");
  fs::create_symlink("../out/afile", r / "ws" / "fl");
  fs::create_symlink("d", r / "ws" / "dl");
  fs::create_symlink("nowhere", r / "ws" / "dangling");
  ASSERT_EQ(::mkfifo((r / "ws" / "fifo").c_str(), 0600), 0);
  struct Row {
    fs::path path;
    EntryKind kind;
  };
  const Row rows[] = {
      {r / "ws/f", EntryKind::kAny},          {r / "ws/l/afile", EntryKind::kAny},
      {r / "ws/fl", EntryKind::kAny},         {r / "ws/dl", EntryKind::kFolder},
      {r / "ws/dl/", EntryKind::kAny},        {r / "ws/d/..", EntryKind::kFolder},
      {r / "ws/nodir/../f", EntryKind::kAny}, {r / "ws/f/..", EntryKind::kAny},
      {r / "ws/dangling", EntryKind::kAny},   {r / "ws/fifo", EntryKind::kAny},
      {r / "ws/f", EntryKind::kFolder},       {"/", EntryKind::kFolder},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string() + (row.kind == EntryKind::kFolder ? " (folder)" : ""));
    std::string fast_stop = "unset";
    std::string walk_stop = "unset";
    auto fast = resolve_entry_target(row.path, row.kind, &fast_stop);
    auto walked = resolve_file_target(row.path, &walk_stop, MissingFolders::kNothingThere);
    ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(walked));
    if (!walked) {
      EXPECT_EQ(fast.error(), walked.error());
      EXPECT_EQ(fast_stop, walk_stop);
      continue;
    }
    EXPECT_EQ(fast->path(), walked->path());
    EXPECT_EQ(fast->given, row.path);
    if (!fast->entry.valid()) continue;  // the walk's own answer
    struct stat there {};
    ASSERT_EQ(::stat(fast->path().c_str(), &there), 0);
    ASSERT_TRUE(fast->entry_status);
    EXPECT_EQ(fast->entry_status->st_ino, there.st_ino);
    // A FIFO is only named until a tool opens it: nothing it does on an
    // open happens before the place is judged.
    EXPECT_EQ((::fcntl(fast->entry.get(), F_GETFL) & O_PATH) != 0, row.kind == EntryKind::kAny);
  }
  // A relative path is taken from the process's directory, as the walk
  // takes it.
  const fs::path before = fs::current_path();
  fs::current_path(r / "ws");
  auto relative = resolve_entry_target("l/afile", EntryKind::kAny);
  fs::current_path(before);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->path(), (r / "out" / "afile").string());
  EXPECT_EQ(relative->given, "l/afile");
}

// The held folder's path is what the kernel names it by, links resolved;
// a folder removed since has none.
TEST(HeldFolderPathTest, NamesTheFolderHeld) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  fs::create_directories(r / "a" / "b");
  fs::create_symlink("a", r / "l");
  const UniqueFd held(::open((r / "l" / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(held_folder_path(held.get()), (r / "a" / "b").string());
  fs::rename(r / "a", r / "moved");
  EXPECT_EQ(held_folder_path(held.get()), (r / "moved" / "b").string());
  fs::remove(r / "moved" / "b");
  EXPECT_EQ(held_folder_path(held.get()), std::nullopt);
}

// Only the kernel's record of this process's own descriptors is believed:
// not a folder of look-alike links on another file system, not procfs's
// other folders, not another process's descriptors.
TEST(HeldFolderPathTest, OnlyThisProcesssOwnTableIsBelieved) {
  test::TempDir dir;
  const fs::path fake = dir.path() / "fd";
  fs::create_directories(fake);
  fs::create_directories(dir.path() / "inside");
  for (int n = 0; n < 64; ++n) {
    fs::create_symlink(dir.path() / "inside", fake / std::to_string(n));
  }
  pid_t other = 0;
  const char* argv[] = {"sleep", "60", nullptr};
  ASSERT_EQ(
      ::posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ),
      0);
  struct Row {
    const char* name;
    std::string folder;
    bool believed;
  };
  const Row rows[] = {
      {"this process's table", "/proc/self/fd", true},
      {"look-alike links", fake.string(), false},
      {"procfs, not a table", "/proc/self", false},
      {"another process's table", "/proc/" + std::to_string(other) + "/fd", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const UniqueFd folder(::open(row.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    EXPECT_EQ(is_own_descriptor_table(folder.get()), row.believed);
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A forked child reads its own table, not the one its parent proved: at
// the number where the parent holds one folder, the child's names another.
TEST(HeldFolderPathTest, AForkedChildReadsItsOwnTable) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  fs::create_directories(r / "parent");
  fs::create_directories(r / "child");
  const UniqueFd held(::open((r / "parent").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(held_folder_path(held.get()), (r / "parent").string());
  const std::string child_path = (r / "child").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int other = ::open(child_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (other < 0 || ::dup2(other, held.get()) < 0) ::_exit(2);
    ::_exit(held_folder_path(held.get()) == child_path ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(held_folder_path(held.get()), (r / "parent").string());
}

// A held object is reopened, and given its bits, as the object held: a
// file put at its name meanwhile is neither read nor changed; a folder this
// user may not read gets its bits too.
TEST(HeldObjectTest, IsReachedAsTheObjectHeld) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  test::write_file(r / "held", "held");
  const UniqueFd held(::open((r / "held").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  fs::rename(r / "held", r / "moved");
  test::write_file(r / "held", "other");
  ::chmod((r / "held").c_str(), 0600);
  auto reopened = reopen_held(held.get(), O_RDONLY);
  ASSERT_TRUE(reopened) << reopened.error();
  char text[8] = {};
  EXPECT_EQ(::read(reopened->get(), text, sizeof text), 4);
  EXPECT_EQ(std::string(text), "held");
  EXPECT_EQ(change_held_mode(held.get(), 0640), 0);
  struct stat st;
  ASSERT_EQ(::stat((r / "moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((r / "held").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::create_directory(r / "folder");
  const UniqueFd folder(::open((r / "folder").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  ::chmod((r / "folder").c_str(), 0300);
  EXPECT_EQ(change_held_mode(folder.get(), 0750), 0);
  ASSERT_EQ(::stat((r / "folder").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Where /proc is a tmpfs whose self/fd/N are links to another file (a mount
// namespace of the test's own), nothing is reached through it: both refuse
// with EOPNOTSUPP, and the file the links name keeps its bits. Skips, with
// the reason, where no such namespace can be made.
TEST(HeldObjectTest, NothingIsReachedThroughALookAlikeProc) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  test::write_file(r / "victim", "secret");
  ::chmod((r / "victim").c_str(), 0600);
  test::write_file(r / "held", "held");
  const std::string victim = (r / "victim").string();
  const std::string held_path = (r / "held").string();
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  constexpr int kSkip = 77;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto map = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (::unshare(uid == 0 ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS)) != 0) ::_exit(kSkip);
    if (uid != 0 && (!map("/proc/self/setgroups", "deny") ||
                     !map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                     !map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
      ::_exit(kSkip);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0 ||
        ::mkdir("/proc/self", 0755) != 0 || ::mkdir("/proc/self/fd", 0755) != 0) {
      ::_exit(kSkip);
    }
    for (int n = 0; n < 256; ++n) {
      if (::symlink(victim.c_str(), ("/proc/self/fd/" + std::to_string(n)).c_str()) != 0) {
        ::_exit(2);
      }
    }
    const int fd = ::open(held_path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    auto reopened = reopen_held(fd, O_RDONLY);
    const bool refused =
        !reopened && reopened.error() == EOPNOTSUPP && change_held_mode(fd, 0644) == EOPNOTSUPP;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no mount namespace with a tmpfs /proc here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace path_resolution_test
}  // namespace tessaron::base
