// Rolling a workspace back to the end of an earlier turn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "backup_fixture.h"
#include "base/clock.h"
#include "base/unique_fd.h"
#include "support/lacking_file_system.h"
#include "support/mount_namespace.h"
#include "support/privileges.h"
#include "support/temp_dir.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/path_key.h"
#include "tools/backup/restore_temporaries.h"

namespace tessaron::tools::backup {
namespace backup_rollback_test {

namespace fs = std::filesystem;
using backup_test::read_file;
using backup_test::snapshot_of;
using backup_test::write_file;
using test::in_mount_namespace;

// Regular files below `root` with their content and permission bits.
std::map<std::string, std::string> files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, content] : test::tree_snapshot(root)) {
    const fs::path p = root / rel;
    if (fs::is_symlink(p) || !fs::is_regular_file(p)) continue;
    struct stat st;
    ::stat(p.c_str(), &st);
    out[rel] = std::to_string(st.st_mode & 07777) + ":" + content;
  }
  return out;
}

// What a file below `root` holds, for the tables below: a link as "->
// <target>", a folder as "<dir>", anything else by its content.
std::map<std::string, std::string> held_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(root).string();
    if (fs::is_symlink(p)) {
      out[rel] = "-> " + fs::read_symlink(p).string();
    } else if (fs::is_directory(p)) {
      out[rel] = "<dir>";
    } else {
      out[rel] = read_file(p);
    }
  }
  return out;
}

// What the rollbacks of a row took out, by path below the workspace: what
// each moved-aside file holds there (as held_below shows it), and that it
// lies in the session's moved-aside folder.
using Aside = std::multimap<std::string, std::string>;
void note_taken_out(const RestoreResult& r, const fs::path& ws, const fs::path& session,
                    Aside& aside, std::vector<std::string>& removed) {
  for (const MovedAside& moved : r.moved_aside) {
    EXPECT_TRUE(moved.to.native().starts_with((session / "moved-aside").native())) << moved.to;
    const std::string rel = moved.path.lexically_relative(ws).string();
    aside.emplace(rel, fs::is_symlink(moved.to) ? "-> " + fs::read_symlink(moved.to).string()
                                                : read_file(moved.to));
    EXPECT_TRUE(moved.to.native().ends_with("/" + rel)) << "keeps its place: " << moved.to;
  }
  for (const fs::path& p : r.removed) removed.push_back(p.lexically_relative(ws).string());
}

// Hands every file and directory below `root` (and `root`) to `user`.
void chown_tree(const fs::path& root, uid_t user, gid_t group) {
  ASSERT_EQ(::lchown(root.c_str(), user, group), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, group), 0) << entry.path();
  }
}

// Runs `body` in a forked child as `user` (test::ordinary_user) and returns
// 0 when `body` returned true. When that is another user, the tree below
// `root` (and `root`) is that user's meanwhile, so that permission bits
// apply to it as they do for everyone else.
int run_as_ordinary_user(const test::OrdinaryUser& user, const fs::path& root,
                         const std::function<bool()>& body) {
  const bool other = user.uid != ::geteuid();
  if (other) chown_tree(root, user.uid, user.gid);
  const auto outcome = test::run_as(user, [&] { return std::string(body() ? "ok" : "failed"); });
  if (other) chown_tree(root, ::geteuid(), ::getegid());
  if (!outcome) std::fprintf(stderr, "%s\n", outcome.error().c_str());
  return outcome && *outcome == "ok" ? 0 : 1;
}

class RollbackTest : public backup_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(root_ / "ws");
    ws_ = fs::canonical(root_ / "ws");
    outside_ = root_ / "outside";
    auto created = BackupManager::create_session(ws_, {}, base::real_clock(), *session_ops_);
    ASSERT_TRUE(created) << created.error().text;
    manager_ = *created;
  }
  // Undone turns are removed on the manager's thread: it stops first.
  void TearDown() override {
    manager_.reset();
    TempHome::TearDown();
  }

  template <class Run>
  void run(Run body) {
    auto snapshot = snapshot_of(*manager_);
    ASSERT_TRUE(snapshot.has_value());
    body();
    auto committed = manager_->commit_snapshot(std::move(*snapshot));
    ASSERT_TRUE(committed) << committed.error().text;
  }
  // What the write tool does: save, then write.
  void tool_write(const fs::path& p, const std::string& content) {
    ASSERT_TRUE(manager_->save_before_write(p));
    write_file(p, content);
  }
  // A forked child rolling the session back to turn "1". It writes one
  // byte to `ready` just before the rollback and one just after it, and
  // exits 0 where the rollback went through. The caller waits for `pid`
  // and then closes `ready`.
  struct RollbackChild {
    pid_t pid;
    int ready;
  };
  // Returns once the child is about to begin the rollback.
  RollbackChild roll_back_in_child() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::write(fds[1], "r", 1) != 1) ::_exit(2);
      const bool ok = manager_->restore_to_turn("1").ok();
      if (::write(fds[1], "d", 1) != 1) ::_exit(2);
      // The thread that removes the undone turns is stopped and joined
      // before the child ends.
      manager_.reset();
      ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    char byte = 0;
    EXPECT_EQ(::read(fds[0], &byte, 1), 1);
    return RollbackChild{pid, fds[0]};
  }
  // An empty workspace, a folder outside it and a new session.
  void start_over() {
    for (const fs::path& dir : {ws_, outside_}) {
      std::error_code ec;
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    auto created = BackupManager::create_session(ws_, {}, base::real_clock(), *session_ops_);
    ASSERT_TRUE(created);
    manager_ = *created;
  }

  // a.md holding `a0` (with the bits `a0_mode`, when given) as turn t0
  // and t1 begin, then "a1" written in t1: gives the copy of a0 that turn
  // holds, relative to the session folder.
  std::string a_md_changed_in_t1(const std::string& a0, std::optional<mode_t> a0_mode = {}) {
    write_file(ws_ / "a.md", a0);
    if (a0_mode) ::chmod((ws_ / "a.md").c_str(), *a0_mode);
    EXPECT_TRUE(manager_->begin_turn("t0"));
    EXPECT_TRUE(manager_->begin_turn("t1"));
    run([&] { write_file(ws_ / "a.md", "a1"); });
    std::string copy;
    const fs::path session = manager_->session_dir();
    for (const auto& entry : fs::directory_iterator(session / "turn-t1" / "originals")) {
      copy = entry.path().lexically_relative(session).string();
    }
    return copy;
  }

  // The records folder of the session folder `session`, made and kept
  // private as a rollback keeps it.
  static fs::path private_records(const fs::path& session) {
    const fs::path records = session / "restoring";
    fs::create_directories(records);
    ::chmod(records.c_str(), 0700);
    return records;
  }

  // The calls every session of the test is given (a file system's answers).
  base::FileOps* session_ops_ = &base::posix_file_ops();
  fs::path ws_;
  fs::path outside_;  // root_ / "outside"
  std::shared_ptr<BackupManager> manager_;
};

// The same, with every session on a file system that lacks some calls
// (lacking_file_system.h): the rollback takes its fallbacks.
class ProfiledRollbackTest : public RollbackTest,
                             public ::testing::WithParamInterface<test::FileSystemProfile> {
 protected:
  void SetUp() override {
    lacking_ = std::make_unique<test::LackingFileSystem>(GetParam());
    session_ops_ = lacking_.get();
    RollbackTest::SetUp();
  }
  bool exchanges() const { return !GetParam().no_exchange; }
  std::unique_ptr<test::LackingFileSystem> lacking_;
};

INSTANTIATE_TEST_SUITE_P(FileSystems, ProfiledRollbackTest,
                         ::testing::ValuesIn(test::kFileSystemProfiles), [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Three turns of writes and runs; rolling back to turn N gives, byte for
// byte and mode for mode, the files as they were at the end of turn N.
TEST_F(RollbackTest, ThreeTurnsRollBackToTheEndOfTurnN) {
  for (const int target : {2, 1}) {
    SCOPED_TRACE(target);
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    auto created = BackupManager::create_session(ws_);
    ASSERT_TRUE(created);
    manager_ = *created;

    write_file(ws_ / "README.md", "r0");
    write_file(ws_ / "src" / "a.py", "a0");
    ::chmod((ws_ / "src" / "a.py").c_str(), 0755);
    write_file(ws_ / "src" / "b.py", "b0");
    write_file(ws_ / "lib" / "x.json", "{\"x\":0}");
    write_file(ws_ / "lib" / "deep" / "y.yaml", "y: 0");
    write_file(ws_ / "logo.png", "untracked");
    std::map<std::string, std::map<std::string, std::string>> at_end;

    ASSERT_TRUE(manager_->begin_turn("1"));
    tool_write(ws_ / "README.md", "r1");
    run([&] {
      write_file(ws_ / "src" / "a.py", "a1");
      ::chmod((ws_ / "src" / "a.py").c_str(), 0600);
      write_file(ws_ / "src" / "c.py", "c1");
    });
    at_end["1"] = files(ws_);

    ASSERT_TRUE(manager_->begin_turn("2"));
    run([&] {
      fs::remove_all(ws_ / "lib");  // a whole directory of tracked files
      write_file(ws_ / "src" / "c.py", "c2");
    });
    tool_write(ws_ / "docs" / "new.md", "n2");
    tool_write(ws_ / "README.md", "r2");
    at_end["2"] = files(ws_);

    ASSERT_TRUE(manager_->begin_turn("3"));
    run([&] {
      write_file(ws_ / "README.md", "r3");
      fs::remove(ws_ / "src" / "b.py");
      write_file(ws_ / "src" / "d.py", "d3");
      write_file(ws_ / "docs" / "new.md", "n3");
      write_file(ws_ / "lib" / "x.json", "{\"x\":3}");
    });
    ASSERT_NE(files(ws_), at_end["2"]);

    auto restored = manager_->restore_to_turn(std::to_string(target));
    ASSERT_TRUE(restored) << restored.error().text;
    EXPECT_EQ(files(ws_), at_end[std::to_string(target)]);
    const std::vector<std::string> undone =
        target == 2 ? std::vector<std::string>{"3"} : std::vector<std::string>{"2", "3"};
    EXPECT_EQ(restored->rolled_back_turns, undone);
    for (const std::string& t : undone) EXPECT_FALSE(fs::exists(manager_->turn_dir(t)));
    EXPECT_TRUE(fs::exists(manager_->turn_dir(std::to_string(target))));
    EXPECT_EQ(manager_->list_turns()->back(), std::to_string(target));
    // The undone turns are forgotten: saving in turn 3 again records anew.
    EXPECT_TRUE(manager_->saved_paths("3").empty());
  }
}

TEST_F(RollbackTest, ResultListsWhatWasRestoredAndRemoved) {
  const fs::path f = ws_ / "f.md";
  write_file(f, "f0");
  ASSERT_TRUE(manager_->begin_turn("t1"));
  tool_write(f, "f1");
  ASSERT_TRUE(manager_->begin_turn("t2"));
  tool_write(f, "f2");
  tool_write(ws_ / "g.md", "g2");
  tool_write(ws_ / "e.md", "");
  auto result = manager_->restore_to_turn("t1");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->restored, std::vector<fs::path>{f});
  // What holds content is moved aside, the version of f put back replaced
  // too; an empty file holds nothing.
  EXPECT_EQ(result->removed, std::vector<fs::path>{ws_ / "e.md"});
  ASSERT_EQ(result->moved_aside.size(), 2u);
  EXPECT_EQ(result->moved_aside[0].path, f);
  EXPECT_EQ(read_file(result->moved_aside[0].to), "f2");
  EXPECT_EQ(result->moved_aside[1].path, ws_ / "g.md");
  EXPECT_EQ(read_file(result->moved_aside[1].to), "g2");
  EXPECT_FALSE(fs::exists(ws_ / "g.md"));
  EXPECT_EQ(result->rolled_back_turns, std::vector<std::string>{"t2"});
  EXPECT_EQ(read_file(f), "f1");
  EXPECT_TRUE(fs::exists(manager_->turn_dir("t1") / kManifestFileName));

  // Back to the newest turn: nothing to do.
  auto again = manager_->restore_to_turn("t1");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->restored.empty() && again->removed.empty() && again->moved_aside.empty() &&
              again->rolled_back_turns.empty());
  EXPECT_EQ(read_file(f), "f1");
}

TEST_F(RollbackTest, UnknownTurnIsNotFound) {
  ASSERT_TRUE(manager_->begin_turn("t1"));
  tool_write(ws_ / "a.md", "x");
  for (const char* id : {"T1", "nope", ""}) {
    auto result = manager_->restore_to_turn(id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, BackupErrorKind::kNotFound);
    EXPECT_EQ(result.error().text, std::string("turn ") + id + " not found");
  }
  EXPECT_EQ(read_file(ws_ / "a.md"), "x");
}

TEST_F(RollbackTest, VanishedFilesAndMissingCopiesAreSkipped) {
  write_file(ws_ / "m.md", "m0");
  ASSERT_TRUE(manager_->begin_turn("1"));
  ASSERT_TRUE(manager_->save_before_write(ws_ / "m.md"));  // turn 1 needs a record
  ASSERT_TRUE(manager_->begin_turn("2"));
  tool_write(ws_ / "created.md", "c");
  fs::remove(ws_ / "created.md");  // the user deleted it meanwhile
  tool_write(ws_ / "m.md", "m2");
  fs::remove(manager_->turn_dir("2") / "originals" / PathKey(ws_ / "m.md").copy_name());
  auto result = manager_->restore_to_turn("1");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(result->removed.empty());
  EXPECT_TRUE(result->restored.empty());
  EXPECT_EQ(read_file(ws_ / "m.md"), "m2");
  EXPECT_FALSE(fs::exists(manager_->turn_dir("2")));
}

TEST_F(RollbackTest, TurnIdsCompareAsBytes) {
  ASSERT_TRUE(manager_->begin_turn("10"));
  tool_write(ws_ / "a.md", "from 10");
  ASSERT_TRUE(manager_->begin_turn("9"));
  tool_write(ws_ / "b.md", "from 9");
  // "9" sorts after "10", so rolling back to 10 undoes 9.
  auto result = manager_->restore_to_turn("10");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rolled_back_turns, std::vector<std::string>{"9"});
  EXPECT_FALSE(fs::exists(ws_ / "b.md"));
  EXPECT_TRUE(fs::exists(ws_ / "a.md"));
}

// Every manifest is read before anything changes, so one that is invalid
// stops the rollback with nothing undone.
TEST_F(RollbackTest, InvalidManifestStopsTheRollbackBeforeAnythingChanges) {
  ASSERT_TRUE(manager_->begin_turn("1"));
  tool_write(ws_ / "a.md", "1");
  ASSERT_TRUE(manager_->begin_turn("2"));
  tool_write(ws_ / "b.md", "2");
  ASSERT_TRUE(manager_->begin_turn("3"));
  tool_write(ws_ / "c.md", "3");
  write_file(manager_->turn_dir("2") / kManifestFileName, R"({"turn_id":"2"})");
  const auto before = test::tree_snapshot(ws_);
  auto result = manager_->restore_to_turn("1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text.rfind("invalid manifest: missing field `started_at`", 0), 0u)
      << result.error().text;
  EXPECT_EQ(test::tree_snapshot(ws_), before);
  EXPECT_TRUE(fs::exists(manager_->turn_dir("3")));
  EXPECT_TRUE(fs::exists(manager_->turn_dir("2")));
  EXPECT_FALSE(manager_->saved_paths("3").empty());
}

TEST_F(RollbackTest, StaleCopyIsReplacedNotWrittenThrough) {
  const fs::path f = ws_ / "f.md";
  const fs::path victim = root_ / "victim.txt";
  write_file(f, "f0");
  ::chmod(f.c_str(), 0444);
  write_file(victim, "must stay");
  ASSERT_TRUE(manager_->begin_turn("0"));  // records nothing; a place to return to
  ASSERT_TRUE(manager_->begin_turn("1"));
  const fs::path copy = manager_->turn_dir("1") / "originals" / PathKey(f).copy_name();
  fs::create_directories(copy.parent_path());
  fs::create_symlink(victim, copy);  // left over where the copy goes
  ASSERT_TRUE(manager_->save_before_write(f));
  EXPECT_EQ(read_file(victim), "must stay");
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(read_file(copy), "f0");

  // The file is made writable after its save; the copy keeps the bits it
  // was saved with.
  fs::permissions(f, fs::perms::owner_write, fs::perm_options::add);
  write_file(f, "f1");
  ASSERT_TRUE(manager_->begin_turn("2"));
  tool_write(ws_ / "g.md", "g");
  ASSERT_TRUE(manager_->restore_to_turn("1"));
  EXPECT_EQ(read_file(f), "f1");  // turn 1's own change stays
  // Turn 0, begun before it, is a place to return to: turn 1 is undone too.
  auto result = manager_->restore_to_turn("0");
  ASSERT_TRUE(result);
  EXPECT_EQ(read_file(f), "f0");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// A saved file that was later replaced by a link, made read-only or
// deleted is replaced by the restored file with the bits it was saved
// with: nothing is written through the link, and an ordinary user can roll
// back a read-only file.
TEST_F(RollbackTest, RestoreReplacesLinksAndReadOnlyFiles) {
  const auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << user.error();
  const fs::path f = ws_ / "f.md";
  const fs::path outside = root_ / "outside.txt";
  struct Case {
    const char* name;
    std::function<void()> change;  // what happens to f after the save
  } cases[] = {
      {"link to an outside file",
       [&] {
         write_file(outside, "outside");
         fs::remove(f);
         fs::create_symlink(outside, f);
       }},
      {"dangling link",
       [&] {
         fs::remove(f);
         fs::create_symlink(outside, f);
       }},
      {"read-only file",
       [&] {
         write_file(f, "changed");
         ::chmod(f.c_str(), 0444);
       }},
      {"deleted", [&] { fs::remove(f); }},
      {"made readable by all", [&] { ::chmod(f.c_str(), 0666); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(outside);
    fs::remove(f);
    auto created = BackupManager::create_session(ws_);
    ASSERT_TRUE(created);
    manager_ = std::move(*created);  // the only owner, so that the child can close it
    write_file(f, "saved");
    ::chmod(f.c_str(), 0640);
    ASSERT_TRUE(manager_->begin_turn("1"));
    tool_write(ws_ / "other.md", "o");
    ASSERT_TRUE(manager_->begin_turn("2"));
    ASSERT_TRUE(manager_->save_before_write(f));
    c.change();
    const bool had_outside = fs::exists(outside);

    const int status = run_as_ordinary_user(*user, root_, [&] {
      auto restored = manager_->restore_to_turn("1");
      if (!restored) std::fprintf(stderr, "restore failed: %s\n", restored.error().text.c_str());
      const bool ok = restored && restored->restored == std::vector<fs::path>{f};
      manager_.reset();  // its thread is joined before the child ends
      return ok;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::is_symlink(f));
    EXPECT_EQ(read_file(f), "saved");
    struct stat st;
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (had_outside) {
      EXPECT_EQ(read_file(outside), "outside");
    } else {
      EXPECT_FALSE(fs::exists(outside));  // not created through the link
    }
    for (const auto& entry : fs::directory_iterator(ws_)) {
      EXPECT_EQ(entry.path().extension(), ".md") << "left behind: " << entry.path();
    }
  }
}

// A restore killed at any point leaves the file as it was or fully
// restored, never a mixture or a cut-off copy. While another program keeps
// swapping the file's directory for a link to a folder outside the
// workspace, no restore, killed or run to its end, writes or deletes
// anything in that folder.
TEST_F(RollbackTest, KilledRestoreLeavesTheOldOrTheNewFile) {
  const fs::path dir = ws_ / "c";
  const fs::path other_name = ws_ / "c.swap";
  const fs::path f = dir / "big.txt";
  const fs::path created = dir / "new.md";
  const std::string saved(1 << 20, 's');
  const std::string current = std::string(3 << 18, 'c') + "end";
  write_file(outside_ / "big.txt", "SHARED-BIG");
  write_file(outside_ / "new.md", "SHARED-NEW");
  const auto outside_before = test::tree_snapshot(outside_);
  // Turn "1" to return to, and turn "2" that saved f and created new.md;
  // kept aside so that every restore starts from the same records.
  ASSERT_TRUE(manager_->begin_turn("1"));
  tool_write(ws_ / "other.md", "o");
  write_file(f, saved);
  ASSERT_TRUE(manager_->begin_turn("2"));
  tool_write(f, current);
  tool_write(created, "made");
  const fs::path records = root_ / "records";
  fs::copy(manager_->session_dir(), records, fs::copy_options::recursive);

  // The directory and a link to outside trade places in one step, so the
  // name never goes missing (a restore would make a new directory there).
  fs::create_directory_symlink(outside_, other_name);
  bool swapped = false;
  // A rollback that meets the link in the folder's place takes it out
  // (moved aside as the link, never followed) and may make the folder
  // again: the harness then starts over from the folder and the link.
  auto settle = [&] {
    if (fs::is_symlink(other_name)) return;
    if (!fs::exists(fs::symlink_status(dir))) {
      fs::rename(other_name, dir);
    } else if (fs::exists(fs::symlink_status(other_name))) {
      // Two folders: the one the rollback made may not hold the file yet.
      if (!fs::exists(f)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, other_name.c_str(), RENAME_EXCHANGE),
                  0);
      }
      fs::remove_all(other_name);
    }
    fs::create_directory_symlink(outside_, other_name);
    swapped = false;
  };
  auto exchange = [&] {
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, other_name.c_str(), RENAME_EXCHANGE) == 0) {
      swapped = !swapped;
      return;
    }
    ASSERT_EQ(errno, ENOENT) << std::strerror(errno);
    settle();
  };
  auto swap = [&] {
    if (!swapped) exchange();
  };
  auto put_back = [&] {
    if (swapped) exchange();
  };

  const fs::path copy = manager_->turn_dir("2") / "originals" / PathKey(f).copy_name();
  auto restore_in_child = [&] {
    // A restore killed before its end leaves the records in place.
    // The records of the temporary files of killed restores stay.
    if (read_file(copy) != saved || !fs::exists(manager_->turn_dir("2") / kManifestFileName)) {
      for (const char* turn : {"1", "2"}) {
        fs::remove_all(manager_->turn_dir(turn));
        fs::copy(records / manager_->turn_dir(turn).filename(), manager_->turn_dir(turn),
                 fs::copy_options::recursive);
      }
    }
    if (read_file(f) != current) write_file(f, current);
    if (!fs::exists(created)) write_file(created, "made");
    return roll_back_in_child();
  };

  // How long one whole restore takes, to spread the kills over it.
  RollbackChild child = restore_in_child();
  const auto begin = std::chrono::steady_clock::now();
  char byte = 0;
  ASSERT_EQ(::read(child.ready, &byte, 1), 1);
  const auto whole = std::chrono::steady_clock::now() - begin;
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.ready);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(read_file(f), saved);
  ASSERT_FALSE(fs::exists(created));

  struct Case {
    const char* name;
    bool swapping;
  } cases[] = {
      {"directory left alone", false},
      {"directory swapped for a link to outside meanwhile", true},
  };
  std::mt19937 random(12);
  std::uniform_int_distribution<std::int64_t> delay_ns(0, 2 * whole.count());
  constexpr int kKills = 8;
  for (const Case& c : cases) {
    for (int i = 0; i < kKills; ++i) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(i));
      struct stat before;
      ASSERT_EQ(::lstat(f.c_str(), &before), 0);
      child = restore_in_child();
      // Each restore is killed at a random moment; left alone, also as
      // soon as the file is seen to change.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(delay_ns(random));
      for (struct stat st; std::chrono::steady_clock::now() < deadline;) {
        if (c.swapping) {
          swap();
          put_back();
        } else if (::lstat(f.c_str(), &st) != 0 || st.st_ino != before.st_ino ||
                   st.st_size != before.st_size) {
          break;
        }
      }
      if (c.swapping && (i % 2) == 0) swap();  // killed while swapped, too
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      ::close(child.ready);
      put_back();
      settle();
      EXPECT_EQ(test::tree_snapshot(outside_), outside_before);
      const std::string now = read_file(f);
      ASSERT_TRUE(now == saved || now == current) << "torn file of " << now.size() << " bytes";
    }
  }

  // A killed restore may leave its temporary file beside the file; the
  // next restore of that file, run to its end, removes every one of them.
  child = restore_in_child();
  ::waitpid(child.pid, &status, 0);
  ::close(child.ready);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(f), saved);
  EXPECT_FALSE(fs::exists(created));
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
  }
  EXPECT_EQ(test::tree_snapshot(outside_), outside_before);
}

// A rollback of more files than one flush batch holds, killed at points
// spread over its run (and at its very start and end): every file is
// afterwards its old or its whole new content, and the next rollback, run to
// its end, puts every one back and leaves no temporary behind. Each
// rollback flushes the file system four times, which on a machine busy
// with other writes takes seconds: the kill points are shared out over
// rows, each a test of its own with its own time limit, each row taking
// every kKillRows-th point from its own on, so that every row kills early
// and late.
constexpr int kKillPoints = 12;  // at 0, 1/11, ..., 11/11 of a whole rollback
constexpr int kKillRows = 4;

class KilledBatchedRollbackTest : public RollbackTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledBatchedRollbackTest, LeavesEveryFileOldOrNew) {
  // More folders than one batch holds open: two batches.
  constexpr int kFolders = 410;
  constexpr int kFiles = 1;
  auto name = [](int d, int f) {
    return "d" + std::to_string(d) + "/f" + std::to_string(f) + ".md";
  };
  const std::string saved(300, 's');
  const std::string current(200, 'c');
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFiles; ++f) write_file(ws_ / name(d, f), saved);
  }
  ASSERT_TRUE(manager_->begin_turn("1"));
  ASSERT_TRUE(manager_->begin_turn("2"));
  run([&] {
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFiles; ++f) write_file(ws_ / name(d, f), current);
    }
  });
  const fs::path records = root_ / "records";
  fs::copy(manager_->session_dir(), records, fs::copy_options::recursive);
  // Starts a rollback in a child from the records of turn 2 and the files
  // as they are, once it is about to begin; waits for it to end (killed at
  // `kill_after` where given) and gives its status.
  auto rollback_in_child = [&](std::optional<std::chrono::steady_clock::duration> kill_after =
                                   std::nullopt) {
    fs::remove_all(manager_->turn_dir("2"));
    fs::copy(records / manager_->turn_dir("2").filename(), manager_->turn_dir("2"),
             fs::copy_options::recursive);
    const RollbackChild child = roll_back_in_child();
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child.pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.ready);
    return status;
  };
  auto every_file_old_or_new = [&] {
    for (int d = 0; d < kFolders; ++d) {
      for (int f = 0; f < kFiles; ++f) {
        const std::string now = read_file(ws_ / name(d, f));
        ASSERT_TRUE(now == saved || now == current) << name(d, f) << ": " << now.size() << " bytes";
      }
    }
  };
  // How long one whole rollback takes, to spread the kills over it.
  const auto begin = std::chrono::steady_clock::now();
  int status = rollback_in_child();
  const auto whole = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int d = 0; d < kFolders; ++d) write_file(ws_ / name(d, 0), current);

  for (int i = GetParam(); i < kKillPoints; i += kKillRows) {
    SCOPED_TRACE("kill at " + std::to_string(i) + "/" + std::to_string(kKillPoints - 1));
    (void)rollback_in_child(whole * i / (kKillPoints - 1));
    every_file_old_or_new();
  }
  status = rollback_in_child();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int d = 0; d < kFolders; ++d) {
    for (const auto& entry : fs::directory_iterator(ws_ / ("d" + std::to_string(d)))) {
      EXPECT_EQ(read_file(entry.path()), saved) << "left behind or not put back: " << entry.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledBatchedRollbackTest, ::testing::Range(0, kKillRows));

// The temporary file a restore killed mid-copy leaves beside a file, which
// it recorded before making it, goes with the next rollback that restores a
// file there; the rollback's own temporary file does not stay either. A
// file of the user's that is only named like one stays, whatever its pid.
TEST_F(RollbackTest, RollbackClearsOnlyTheTemporaryFilesItRecorded) {
  const fs::path f = ws_ / "sub" / "big.txt";
  write_file(f, "saved");
  ASSERT_TRUE(manager_->begin_turn("1"));
  tool_write(ws_ / "other.md", "o");
  ASSERT_TRUE(manager_->begin_turn("2"));
  tool_write(f, "changed");
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ::waitpid(ended, &status, 0);
  const std::vector<std::string> users = {
      "keep.tessaron-restore.99999.0123456789abcdef.tmp",
      "big.txt.tessaron-restore." + std::to_string(ended) + ".00112233aabbccdd.tmp",
      "notes.tmp",
  };
  for (const std::string& name : users) write_file(ws_ / "sub" / name, "the user's own");
  // What a restore killed after making its temporary file leaves.
  base::UniqueFd sub(::open((ws_ / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto killed = RestoreTemporaries(manager_->session_dir()).prepare(sub.get(), "big.txt");
  ASSERT_TRUE(killed) << killed.error().text;
  write_file(ws_ / "sub" / killed->name, "partial");
  // One killed right after trading a version out of the file's place
  // leaves that version under the temporary's name alone: it is kept. One
  // holding the copy it was to put back goes.
  auto traded = RestoreTemporaries(manager_->session_dir()).prepare(sub.get(), "big.txt");
  ASSERT_TRUE(traded);
  write_file(ws_ / "sub" / traded->name, "saved");

  auto r = manager_->restore_to_turn("1");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_file(f), "saved");
  EXPECT_FALSE(fs::exists(ws_ / "sub" / killed->name));
  EXPECT_FALSE(fs::exists(ws_ / "sub" / traded->name));
  EXPECT_FALSE(fs::exists(killed->record));
  Aside aside;
  std::vector<std::string> removed;
  note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
  // Listed under its own name: it is not big.txt's content.
  EXPECT_EQ(aside, (Aside{{"sub/" + killed->name, "partial"}, {"sub/big.txt", "changed"}}));
  EXPECT_EQ(RestoreTemporaries::file_name_of(killed->name), "big.txt");
  EXPECT_EQ(RestoreTemporaries::file_name_of("notes.tmp"), "");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(ws_ / "sub")) {
    left.push_back(entry.path().filename().string());
  }
  std::vector<std::string> expected = users;
  expected.push_back("big.txt");
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  for (const std::string& name : users) EXPECT_EQ(read_file(ws_ / "sub" / name), "the user's own");
}

// A directory on the way to recorded files that was swapped for something
// else after the records were made is never followed: what stands there
// (a link, a file) is taken out, moved aside as it is, and the directory is
// made again with its files; nothing outside the workspace changes, and the
// directory that was moved elsewhere in the workspace is left alone.
TEST_F(RollbackTest, SwappedDirectoryIsTakenOutNeverFollowed) {
  struct Case {
    const char* name;
    const char* dir;      // where the recorded files are, below the workspace
    const char* swapped;  // the component that is swapped
    const char* becomes;  // "link", "dangling link" or "file"
  } cases[] = {
      {"parent swapped for a link to outside", "c", "c", "link"},
      {"parent swapped for a dangling link", "c", "c", "dangling link"},
      {"parent swapped for a file", "c", "c", "file"},
      {"grandparent swapped for a link to outside", "g/c", "g", "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    const fs::path dir = ws_ / c.dir;
    const fs::path swapped = ws_ / c.swapped;
    const fs::path aside = ws_ / "old";
    // Outside, the same names as inside, under the swapped component.
    const fs::path mirror = outside_ / fs::relative(dir, swapped);
    write_file(dir / "a.md", "A0");
    write_file(mirror / "a.md", "SHARED-A");
    write_file(mirror / "new.md", "SHARED-NEW");
    ASSERT_TRUE(manager_->begin_turn("t1"));
    run([&] { write_file(ws_ / "m.txt", "m"); });
    ASSERT_TRUE(manager_->begin_turn("t2"));
    run([&] {
      write_file(dir / "a.md", "A1");
      write_file(dir / "new.md", "made");
    });
    ASSERT_TRUE(manager_->begin_turn("t3"));
    fs::rename(swapped, aside);
    if (std::string_view(c.becomes) == "file") {
      write_file(swapped, "in the way");
    } else {
      fs::create_directory_symlink(
          std::string_view(c.becomes) == "link" ? outside_ : root_ / "nowhere", swapped);
    }
    const auto outside_before = test::tree_snapshot(outside_);

    auto result = manager_->restore_to_turn("t1");
    ASSERT_TRUE(result) << result.error().text;
    ASSERT_EQ(result->moved_aside.size(), 1u);
    EXPECT_EQ(result->moved_aside[0].path, swapped);
    EXPECT_EQ(fs::is_symlink(result->moved_aside[0].to), std::string_view(c.becomes) != "file");
    EXPECT_EQ(read_file(dir / "a.md"), "A0");
    EXPECT_FALSE(fs::exists(dir / "new.md"));
    EXPECT_EQ(read_file(ws_ / "m.txt"), "m");
    EXPECT_EQ(read_file(aside / fs::relative(dir, swapped) / "new.md"), "made");
    EXPECT_EQ(test::tree_snapshot(outside_), outside_before);
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
    EXPECT_TRUE(fs::exists(manager_->turn_dir("t1")));
  }
}

// A link that is a subdirectory of the workspace from the start is not a
// way out either: files behind it are not recorded (the write tool's save
// is refused, a run's walk does not enter it), and a rollback leaves them.
TEST_F(RollbackTest, WorkspaceSubdirectoryThatIsALinkFromTheStartIsNotFollowed) {
  write_file(outside_ / "a.md", "SHARED-A");
  fs::create_directory_symlink(outside_, ws_ / "sub");
  ASSERT_TRUE(manager_->begin_turn("t1"));
  tool_write(ws_ / "m.md", "m1");
  ASSERT_TRUE(manager_->begin_turn("t2"));
  for (const char* name : {"a.md", "new.md"}) {
    auto saved = manager_->save_before_write(ws_ / "sub" / name);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, BackupErrorKind::kInvalidInput);
    write_file(ws_ / "sub" / name, "written through the link");
  }
  run([&] {
    write_file(ws_ / "sub" / "a.md", "changed by a run");
    write_file(ws_ / "sub" / "run.md", "made by a run");
    write_file(ws_ / "x.md", "x");
  });
  const auto outside_before = test::tree_snapshot(outside_);
  auto result = manager_->restore_to_turn("t1");
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_EQ(result->moved_aside.size(), 1u);
  EXPECT_EQ(result->moved_aside[0].path, ws_ / "x.md");
  EXPECT_EQ(test::tree_snapshot(outside_), outside_before);
  EXPECT_TRUE(fs::is_symlink(ws_ / "sub"));
}

// Names that the file system tells apart are saved and rolled back one by
// one: case variants, and names that are not valid UTF-8 (whose text forms
// are alike). Nothing is put back under any other name.
TEST_F(RollbackTest, NamesAreRolledBackByTheirExactBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> modified;  // exist before, changed in turn 2
    std::vector<std::string> created;   // made in turn 2
    std::vector<std::string> deleted;   // exist before, deleted in turn 2 (by a run)
  } cases[] = {
      {"case pair", {"README.md", "readme.md"}, {}, {}},
      {"case pair with other extensions", {"Notes.TXT", "notes.txt"}, {"NOTES.txt"}, {}},
      {"invalid UTF-8", {"bad\xff.txt"}, {"new\xfe.txt"}, {"gone\xfd.txt"}},
      {"invalid bytes alike as text", {"x\xff.md", "x\xfe.md"}, {"x\xfd.md"}, {}},
  };
  for (const Case& c : cases) {
    for (const bool by_run : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (by_run ? ", by a run" : ", by the write tool"));
      start_over();
      for (const auto& n : c.modified) write_file(ws_ / n, "before " + n);
      for (const auto& n : c.deleted) write_file(ws_ / n, "before " + n);
      ASSERT_TRUE(manager_->begin_turn("t1"));
      tool_write(ws_ / "marker.md", "m");
      const auto at_end_of_t1 = test::tree_snapshot(ws_);
      ASSERT_TRUE(manager_->begin_turn("t2"));
      auto change = [&] {
        for (const auto& n : c.modified) write_file(ws_ / n, "after " + n);
        for (const auto& n : c.created) write_file(ws_ / n, "made " + n);
        for (const auto& n : c.deleted) fs::remove(ws_ / n);
      };
      if (by_run) {
        run(change);
      } else {
        for (const auto& n : c.modified) ASSERT_TRUE(manager_->save_before_write(ws_ / n));
        for (const auto& n : c.created) ASSERT_TRUE(manager_->save_before_write(ws_ / n));
        for (const auto& n : c.deleted) ASSERT_TRUE(manager_->save_before_write(ws_ / n));
        change();
      }
      auto result = manager_->restore_to_turn("t1");
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(test::tree_snapshot(ws_), at_end_of_t1);
      std::vector<fs::path> restored = result->restored, aside;
      for (const MovedAside& moved : result->moved_aside) aside.push_back(moved.path);
      std::sort(restored.begin(), restored.end());
      std::sort(aside.begin(), aside.end());
      std::vector<fs::path> expect_restored, expect_aside;
      for (const auto& n : c.modified) expect_restored.push_back(ws_ / n);
      for (const auto& n : c.deleted) expect_restored.push_back(ws_ / n);
      // The versions replaced are kept, as are the files created.
      for (const auto& n : c.modified) expect_aside.push_back(ws_ / n);
      for (const auto& n : c.created) expect_aside.push_back(ws_ / n);
      std::sort(expect_restored.begin(), expect_restored.end());
      std::sort(expect_aside.begin(), expect_aside.end());
      EXPECT_EQ(restored, expect_restored);
      EXPECT_EQ(aside, expect_aside);
      EXPECT_TRUE(result->removed.empty());
    }
  }
}

// A file whose state can no longer be read after a run (a link loop in its
// place, its directory made unsearchable) counts as changed: its copy is
// kept and a rollback brings it back. A created file that became a link
// loop is moved aside as the link it is, and one whose metadata cannot be
// read is passed over without stopping the rest of the rollback.
TEST_F(RollbackTest, LinkLoopsAndUnreadableFilesRollBack) {
  const auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << user.error();
  struct Case {
    const char* name;
    std::function<void()> run;        // a run in turn 2, after the write tool made d/new.md
    std::function<void()> after;      // before the rollback
    bool restores_new;                // d/new.md is taken out
    bool hides_d = false;             // the commit cannot list d, and says so
    const char* replaced = "d/a.md";  // the file put back whose version is kept
  } cases[] = {
      {"tracked file made a link to itself",
       [&] {
         fs::remove(ws_ / "d" / "a.md");
         fs::create_symlink("a.md", ws_ / "d" / "a.md");
       },
       [] {}, true},
      {"tracked file made a loop of two links",
       [&] {
         fs::remove(ws_ / "d" / "a.md");
         fs::create_symlink("b.lnk", ws_ / "d" / "a.md");
         fs::create_symlink("a.md", ws_ / "d" / "b.lnk");
       },
       [] {}, true},
      {"created file made a link to itself",
       [&] {
         write_file(ws_ / "d" / "a.md", "changed a");
         fs::remove(ws_ / "d" / "new.md");
         fs::create_symlink("new.md", ws_ / "d" / "new.md");
       },
       [] {}, true},
      {"directory made unsearchable",
       [&] {
         write_file(ws_ / "d" / "a.md", "changed a");
         ::chmod((ws_ / "d").c_str(), 0);
       },
       // Searchable again for the rollback.
       [&] { ::chmod((ws_ / "d").c_str(), 0755); }, true, true},
      {"created file unreadable at the rollback",
       [&] { write_file(ws_ / "top.md", "changed top"); }, [&] { ::chmod((ws_ / "d").c_str(), 0); },
       false, false, "top.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write_file(ws_ / "d" / "a.md", "original a");
    write_file(ws_ / "top.md", "original top");
    write_file(outside_ / "a.md", "outside");
    const auto outside_before = test::tree_snapshot(outside_);
    ASSERT_TRUE(manager_->begin_turn("t1"));
    tool_write(ws_ / "m.md", "m");
    ASSERT_TRUE(manager_->begin_turn("t2"));
    tool_write(ws_ / "d" / "new.md", "new");
    // Snapshot, run and commit, and then the rollback, run as an ordinary
    // user, for whom permission bits apply.
    std::string failure;
    const int committed = run_as_ordinary_user(*user, root_, [&] {
      auto snapshot = snapshot_of(*manager_);
      if (!snapshot) return false;
      c.run();
      auto committed = manager_->commit_snapshot(std::move(*snapshot));
      if (!c.hides_d) return committed.ok();
      // What the run made in d cannot be known: the rest is recorded.
      return !committed && committed.error().text ==
                               (ws_ / "d").string() +
                                   ": Permission denied after the run; what the run changed "
                                   "below it is not recorded";
    });
    ASSERT_EQ(committed, 0);
    c.after();
    const int rolled_back = run_as_ordinary_user(*user, root_, [&] {
      auto result = manager_->restore_to_turn("t1");
      manager_.reset();  // its thread is joined before the child ends
      if (!result) std::fprintf(stderr, "rollback failed: %s\n", result.error().text.c_str());
      if (!result) return false;
      std::vector<fs::path> aside{ws_ / c.replaced};
      if (c.restores_new) aside.push_back(ws_ / "d" / "new.md");
      std::vector<fs::path> moved;
      for (const MovedAside& m : result->moved_aside) moved.push_back(m.path);
      return moved == aside && result->removed.empty();
    });
    EXPECT_EQ(rolled_back, 0);
    ::chmod((ws_ / "d").c_str(), 0755);
    EXPECT_EQ(read_file(ws_ / "top.md"), "original top");
    EXPECT_FALSE(fs::is_symlink(ws_ / "d" / "a.md"));
    EXPECT_EQ(read_file(ws_ / "d" / "a.md"), "original a");
    EXPECT_EQ(fs::exists(fs::symlink_status(ws_ / "d" / "new.md")), !c.restores_new);
    EXPECT_EQ(test::tree_snapshot(outside_), outside_before);
  }
}

// Run as root, a file that a turn changed comes back with the owner, group
// and set-ID bits it had, not as a set-user-ID file of root.
TEST_F(RollbackTest, RestoredFileKeepsItsOwnerWhenRunAsRoot) {
  constexpr uid_t kUser = 1000;
  if (auto why = test::cannot_give_files_to(kUser)) GTEST_SKIP() << *why;
  const struct {
    const char* name;
    mode_t mode;
  } files[] = {{"tool.sh", 04755}, {"group.sh", 02755}, {"plain.md", 0640}};
  for (const auto& f : files) {
    write_file(ws_ / f.name, "#!/bin/sh\n");
    ASSERT_EQ(::chown((ws_ / f.name).c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod((ws_ / f.name).c_str(), f.mode), 0);
  }
  ASSERT_TRUE(manager_->begin_turn("t0"));
  ASSERT_TRUE(manager_->begin_turn("t1"));
  run([&] {
    for (const auto& f : files) {
      std::ofstream(ws_ / f.name, std::ios::app) << "echo appended by uid 0\n";
    }
  });
  ASSERT_TRUE(manager_->restore_to_turn("t0"));
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    struct stat st;
    ASSERT_EQ(::stat((ws_ / f.name).c_str(), &st), 0);
    EXPECT_EQ(read_file(ws_ / f.name), "#!/bin/sh\n");
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kUser);
    EXPECT_EQ(st.st_mode & 07777, f.mode);
  }
}

// The entries below `top` (tree_snapshot) that lie outside `workspace` and
// outside `session_dir`, the only places a rollback may change.
std::map<std::string, std::string> outside_of(const fs::path& top, const fs::path& workspace,
                                              const fs::path& session_dir) {
  const fs::path real_top = fs::canonical(top);
  std::vector<std::string> excluded;
  for (const fs::path& p : {workspace, session_dir}) {
    excluded.push_back(fs::canonical(p).lexically_relative(real_top).string());
  }
  std::map<std::string, std::string> out;
  for (auto& [rel, content] : test::tree_snapshot(real_top)) {
    bool inside = false;
    for (const std::string& e : excluded) {
      inside |= e == "." || rel == e || rel.starts_with(e + "/");
    }
    if (!inside) out.emplace(rel, content);
  }
  return out;
}

// Each way a rollback once lost or exposed data, replayed: the rollback
// undoes only what its session recorded, inside the workspace directory it
// fixed, in the order turns began, and nothing outside that directory (nor
// anything but its own turns in the checkpoints) changes byte for byte.
TEST_F(RollbackTest, RollbackUndoesOnlyWhatItsSessionRecorded) {
  using Restored = base::Result<RestoreResult, BackupError>;
  const fs::path projA = root_ / "projA";
  const fs::path projB = root_ / "projB";
  const fs::path link = root_ / "W";
  auto repoint = [&](const fs::path& to) {
    fs::remove(link);
    fs::create_directory_symlink(to, link);
  };
  auto linked_world = [&] {
    write_file(projA / "a.md", "A");
    write_file(projB / "b1.md", "B1");
    write_file(projB / "src" / "b2.py", "B2");
    fs::create_directory_symlink(projA, link);
    return link;
  };
  // Turn t1 writes m.txt through the link; a run of turn t2 re-points it.
  auto repointed_in_t2 = [&](fs::path to) {
    return [&, to] {
      ASSERT_TRUE(manager_->begin_turn("t1"));
      run([&] { write_file(link / "m.txt", "m"); });
      ASSERT_TRUE(manager_->begin_turn("t2"));
      auto snapshot = snapshot_of(*manager_);
      ASSERT_TRUE(snapshot.has_value());
      repoint(to);
      // The run re-pointed the workspace: its turn is not fully recorded.
      auto committed = manager_->commit_snapshot(std::move(*snapshot));
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().text,
                link.string() + " is no longer the directory its checkpoints were recorded in");
      EXPECT_EQ(manager_->incomplete_turns(), std::vector<std::string>{"t2"});
    };
  };
  auto plain_world = [&] {
    write_file(ws_ / "a.md", "a0");
    return ws_;
  };
  auto edit_manifest = [&](const std::string& turn, const std::string& from,
                           const std::string& to) {
    const fs::path m = manager_->turn_dir(turn) / kManifestFileName;
    std::string text = read_file(m);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    write_file(m, text.replace(at, from.size(), to));
  };
  // Turn t1 writes m.md; turn t2 edits a.md and creates g.md by a run.
  auto two_turns = [&] {
    ASSERT_TRUE(manager_->begin_turn("t1"));
    tool_write(ws_ / "m.md", "m");
    ASSERT_TRUE(manager_->begin_turn("t2"));
    run([&] {
      write_file(ws_ / "a.md", "a2");
      write_file(ws_ / "g.md", "g2");
    });
  };
  auto failed_with = [](std::string start) {
    return [start](const Restored& r) {
      ASSERT_FALSE(r) << "rolled back";
      EXPECT_EQ(r.error().text.rfind(start, 0), 0u) << r.error().text;
    };
  };
  std::shared_ptr<BackupManager> other;  // a second session, where a case needs one

  struct Case {
    const char* name;
    std::function<fs::path()> world;  // makes the files; gives the workspace as the host names it
    std::function<void()> turns;
    const char* target;
    std::function<void(const Restored&)> check;
  } cases[] = {
      {"workspace link re-pointed at another project", linked_world, repointed_in_t2(projB), "t1",
       [&](const Restored& r) {
         failed_with(link.string() +
                     " is no longer the directory its checkpoints were recorded in")(r);
         EXPECT_EQ(read_file(projA / "m.txt"), "m");
         EXPECT_EQ(read_file(projB / "b1.md"), "B1");
         EXPECT_EQ(*manager_->list_turns(), std::vector<std::string>{"t1"});
       }},
      {"workspace link re-pointed at the folder above", linked_world, repointed_in_t2(root_), "t1",
       [&](const Restored& r) {
         failed_with(link.string() +
                     " is no longer the directory its checkpoints were recorded in")(r);
         EXPECT_EQ(*manager_->list_turns(), std::vector<std::string>{"t1"});
       }},
      {"workspace holds the runtime's own folder",
       [&] {
         write_file(home_ / "proj" / "p.md", "p0");
         write_file(home_ / "store" / "meta.json", "{}");  // a configured store
         return home_;
       },
       [&] {
         ASSERT_TRUE(manager_->begin_turn("t0"));
         ASSERT_TRUE(manager_->begin_turn("t1"));
         auto created = BackupManager::create_session(home_ / "proj");
         ASSERT_TRUE(created) << created.error().text;
         other = *created;
         ASSERT_TRUE(other->begin_turn("o1"));
         // While t1's run goes on, the other session records a turn and
         // a chat writes its session file.
         run([&] {
           write_file(home_ / "notes.md", "n");
           ASSERT_TRUE(other->save_before_write(home_ / "proj" / "p.md"));
           write_file(home_ / "proj" / "p.md", "p1");
           write_file(home_ / ".tessaron" / "sessions" / "index.json", "{}");
           write_file(home_ / "store" / "meta.json", "{\"n\":1}");
         });
         // The run's walk kept out of the runtime's folders.
         auto recorded = read_manifest(manager_->turn_dir("t1"));
         ASSERT_TRUE(recorded) << recorded.error().text;
         for (const Change& change : recorded->changes) {
           EXPECT_EQ(change.path.find("/.tessaron/"), std::string::npos) << change.path;
           EXPECT_EQ(change.path.find("/store/"), std::string::npos) << change.path;
         }
         // A record inside one all the same is passed over by the rollback.
         tool_write(home_ / "store" / "meta.json", "{\"n\":2}");
       },
       "t0",
       [&](const Restored& r) {
         ASSERT_TRUE(r) << r.error().text;
         EXPECT_EQ(r->rolled_back_turns, std::vector<std::string>{"t1"});
         EXPECT_FALSE(fs::exists(home_ / "notes.md"));
         EXPECT_EQ(read_file(home_ / "proj" / "p.md"), "p0");
         EXPECT_EQ(read_file(home_ / ".tessaron" / "sessions" / "index.json"), "{}");
         EXPECT_EQ(read_file(home_ / "store" / "meta.json"), "{\"n\":2}");
         EXPECT_EQ(*other->list_turns(), std::vector<std::string>{"o1"});
       }},
      {"created file's directory became a file", plain_world,
       [&] {
         ASSERT_TRUE(manager_->begin_turn("t1"));
         tool_write(ws_ / "m.md", "m");
         ASSERT_TRUE(manager_->begin_turn("t2"));
         run([&] {
           write_file(ws_ / "d" / "new.md", "new");
           write_file(ws_ / "a.md", "a2");
         });
         fs::remove_all(ws_ / "d");
         write_file(ws_ / "d", "a file now");
       },
       "t1",
       [&](const Restored& r) {
         ASSERT_TRUE(r) << r.error().text;
         EXPECT_EQ(r->restored, std::vector<fs::path>{ws_ / "a.md"});
         EXPECT_TRUE(r->removed.empty());
         EXPECT_EQ(read_file(ws_ / "a.md"), "a0");
         EXPECT_EQ(read_file(ws_ / "d"), "a file now");
       }},
      {"manifest backup names a file outside", plain_world,
       [&] {
         write_file(outside_ / "secret.md", "SECRET");
         two_turns();
         edit_manifest("t2", "\"originals/",
                       "\"" + (outside_ / "secret.md").string() + "\", \"x\": \"");
       },
       "t1", failed_with("invalid manifest: invalid value: string \"/")},
      {"manifest backup climbs out of its turn", plain_world,
       [&] {
         two_turns();
         edit_manifest("t2", "\"originals/",
                       "\"originals/../../turn-t1/manifest.json\", \"x\": \"");
       },
       "t1", failed_with("invalid manifest: invalid value: string \"originals/../../")},
      {"manifest path_base64 empty", plain_world,
       [&] {
         two_turns();
         edit_manifest("t2", "\"op\": \"create\",", "\"op\": \"create\", \"path_base64\": \"\",");
       },
       "t1",
       failed_with("invalid manifest: invalid value: string \"\", expected an absolute path")},
      {"turn ids that do not sort by bytes", plain_world,
       [&] {
         for (const char* id : {"turn-9", "turn-10", "turn-11"}) {
           ASSERT_TRUE(manager_->begin_turn(id));
           run([&] { write_file(ws_ / (std::string(id) + ".txt"), id); });
         }
       },
       "turn-10",
       [&](const Restored& r) {
         ASSERT_TRUE(r) << r.error().text;
         EXPECT_EQ(r->rolled_back_turns, std::vector<std::string>{"turn-11"});
         ASSERT_EQ(r->moved_aside.size(), 1u);
         EXPECT_EQ(r->moved_aside[0].path, ws_ / "turn-11.txt");
         EXPECT_EQ(read_file(ws_ / "turn-9.txt"), "turn-9");
         EXPECT_EQ(read_file(ws_ / "turn-10.txt"), "turn-10");
         EXPECT_EQ(*manager_->list_turns(), (std::vector<std::string>{"turn-10", "turn-9"}));
       }},
      {"first turn that changed something", plain_world,
       [&] {
         ASSERT_TRUE(manager_->begin_turn("t0"));
         ASSERT_TRUE(manager_->begin_turn("t1"));
         tool_write(ws_ / "a.md", "a1");
         ASSERT_TRUE(manager_->begin_turn("t2"));
         tool_write(ws_ / "b.md", "b2");
       },
       "t0",
       [&](const Restored& r) {
         ASSERT_TRUE(r) << r.error().text;
         EXPECT_EQ(r->rolled_back_turns, (std::vector<std::string>{"t1", "t2"}));
         EXPECT_EQ(read_file(ws_ / "a.md"), "a0");
         EXPECT_FALSE(fs::exists(ws_ / "b.md"));
         EXPECT_EQ(*manager_->list_turns(), std::vector<std::string>{});
       }},
      // Records of turns that could not see everything may ask for a.md
      // as a file and as the folder of a.md/b.md: refused before anything
      // changes.
      {"a file to put back that files put back need as a folder", plain_world,
       [&] {
         ASSERT_TRUE(manager_->begin_turn("t0"));
         ASSERT_TRUE(manager_->begin_turn("t1"));
         tool_write(ws_ / "a.md", "a1");
         fs::remove(ws_ / "a.md");
         write_file(ws_ / "a.md" / "b.md", "b0");
         ASSERT_TRUE(manager_->begin_turn("t2"));
         tool_write(ws_ / "a.md" / "b.md", "b2");
         tool_write(ws_ / "c.md", "c2");
       },
       "t0",
       [&](const Restored& r) {
         failed_with((ws_ / "a.md").string() +
                     ": cannot be put back both as a file and as a folder")(r);
         EXPECT_EQ(read_file(ws_ / "a.md" / "b.md"), "b2");
         EXPECT_EQ(read_file(ws_ / "c.md"), "c2");
         EXPECT_EQ(*manager_->list_turns(), (std::vector<std::string>{"t1", "t2"}));
       }},
      {"workspace directory gone, another made at its path", plain_world,
       [&] {
         two_turns();
         fs::remove_all(ws_);
         write_file(ws_ / "g.md", "a new project's file");
       },
       "t1",
       [&](const Restored& r) {
         failed_with(ws_.string() +
                     " is no longer the directory its checkpoints were recorded in")(r);
         EXPECT_EQ(read_file(ws_ / "g.md"), "a new project's file");
         EXPECT_TRUE(fs::exists(manager_->turn_dir("t2")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    other.reset();
    fs::remove_all(root_);
    fs::create_directories(home_);
    fs::create_directories(outside_);
    fs::create_directories(ws_);
    const fs::path workspace = c.world();
    auto created = BackupManager::create_session(
        workspace, {home_ / "store", home_ / ".tessaron" / "sessions"});
    ASSERT_TRUE(created) << created.error().text;
    manager_ = *created;
    const fs::path fixed = manager_->workspace_canonical();
    c.turns();
    const auto before = outside_of(root_, fixed, manager_->session_dir());
    c.check(manager_->restore_to_turn(c.target));
    manager_->wait_for_undone_turns();
    EXPECT_EQ(outside_of(root_, fixed, manager_->session_dir()), before);
    other.reset();
  }
}

// The checkpoint store swapped for a link to a copy of it (a run may do
// `mv checkpoints old; ln -s W/ck checkpoints`): the rollback checks the
// store before it reads from it, before each batch of files it puts back
// and before each phase that writes into it or removes from it, answers
// naming the store, and nothing is read through the link, recorded there
// or removed behind it. Swapped before the rollback, nothing in the
// workspace changes; swapped between two batches, the first batch stays
// put back and the second is not begun; swapped while created files are
// moved aside (after the files were put back), the moved file lands in the
// session's own folder and the undone turn's folder stays.
TEST_F(RollbackTest, SwappedStoreIsNeitherReadNorRemovedBehind) {
  // More folders than one batch of files put back ever holds (however
  // many descriptors are free, at most 400).
  constexpr int kFolders = 401;
  enum class When { kBefore, kBetweenBatches, kMovingAside };
  // Runs `swap` at the first folder made for files moved aside, or as the
  // first batch's temporaries, all written, are flushed: that batch goes
  // on to put them back, and the next one is not begun. How many files
  // the first batch holds follows the descriptors free; it is counted
  // (`first_batch`), never assumed.
  class SwapInTheRollback final : public base::FileOps {
   public:
    std::function<void()> swap;
    When when = When::kBefore;
    int temporaries = 0;
    int first_batch = 0;
    int mkdirat(int dir_fd, const char* path, mode_t mode) override {
      if (swap && when == When::kMovingAside && std::string_view(path) == "moved-aside") {
        std::exchange(swap, nullptr)();
      }
      return base::FileOps::mkdirat(dir_fd, path, mode);
    }
    int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
      if (std::string_view(path).find(".tessaron-restore.") != std::string_view::npos &&
          (flags & O_CREAT) != 0) {
        ++temporaries;
      }
      return base::FileOps::openat(dir_fd, path, flags, mode);
    }
    int syncfs(int fd) override {
      if (swap && when == When::kBetweenBatches && temporaries > 0) {
        first_batch = temporaries;
        std::exchange(swap, nullptr)();
      }
      return base::FileOps::syncfs(fd);
    }
  };
  struct Case {
    const char* name;
    When when;
  } cases[] = {
      {"linked before the rollback", When::kBefore},
      {"linked between two batches of files put back", When::kBetweenBatches},
      {"linked while files are moved aside", When::kMovingAside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs::is_symlink(checkpoints())) fs::remove(checkpoints());  // left by the row before
    start_over();
    fs::remove_all(checkpoints());
    fs::remove_all(root_ / "old-store");
    SwapInTheRollback ops;
    ops.when = c.when;
    auto created = BackupManager::create_session(ws_, {}, base::real_clock(), ops);
    ASSERT_TRUE(created) << created.error().text;
    manager_ = *created;
    write_file(ws_ / "a.md", "a0");
    write_file(ws_ / "notes", "only copy");
    const int folders = c.when == When::kBetweenBatches ? kFolders : 0;
    for (int d = 0; d < folders; ++d) write_file(ws_ / ("d" + std::to_string(d)) / "f.md", "f0");
    ASSERT_TRUE(manager_->begin_turn("t1"));
    ASSERT_TRUE(manager_->begin_turn("t2"));
    run([&] {
      write_file(ws_ / "a.md", "a2");
      fs::rename(ws_ / "notes", ws_ / "notes.md");
      for (int d = 0; d < folders; ++d) write_file(ws_ / ("d" + std::to_string(d)) / "f.md", "f2");
    });
    const fs::path trap = ws_ / "ck";
    const fs::path real_session =
        root_ / "old-store" / manager_->session_dir().lexically_relative(checkpoints());
    // A copy whose saved a.md and manifests another program rewrote: read,
    // they would answer otherwise.
    auto swap = [&] {
      fs::copy(checkpoints(), trap, fs::copy_options::recursive);
      for (const auto& e : fs::recursive_directory_iterator(trap)) {
        if (e.is_regular_file() && e.path().parent_path().filename() == "originals") {
          write_file(e.path(), "from the link");
        } else if (e.path().filename() == kManifestFileName) {
          write_file(e.path(), "not a manifest");
        }
      }
      fs::rename(checkpoints(), root_ / "old-store");
      fs::create_directory_symlink(trap, checkpoints());
    };
    std::map<std::string, std::string> trap_before;
    if (c.when != When::kBefore) {
      ops.swap = [&] {
        swap();
        trap_before = test::tree_snapshot(trap);
      };
    } else {
      swap();
      trap_before = test::tree_snapshot(trap);
    }
    const auto ws_before = test::tree_snapshot(ws_);
    auto r = manager_->restore_to_turn("t1");
    ASSERT_FALSE(r) << "rolled back";
    // A rollback stopped after it changed files names every file it put back.
    // ... and every version it set aside, with where it is kept.
    std::string done;
    if (c.when == When::kMovingAside) {
      done = " (done before it stopped: restored " + (ws_ / "a.md").string() + "; moved aside " +
             (ws_ / "a.md").string() + " to ";
    }
    const std::string stopped =
        "unsafe checkpoint directory " + checkpoints().string() + ": it is a symbolic link";
    if (c.when == When::kBetweenBatches) {
      // Exactly the files that hold their t1 text again are named.
      EXPECT_TRUE(r.error().text.starts_with(stopped + " (done before it stopped: restored "))
          << r.error().text;
      for (int d = 0; d < kFolders; ++d) {
        const fs::path f = ws_ / ("d" + std::to_string(d)) / "f.md";
        const bool named = r.error().text.find(f.string() + ",") != std::string::npos ||
                           r.error().text.find(f.string() + ";") != std::string::npos;
        EXPECT_EQ(named, read_file(f) == "f0") << f;
      }
    } else if (c.when == When::kMovingAside) {
      EXPECT_TRUE(r.error().text.starts_with(stopped + done) && r.error().text.ends_with("/a.md)"))
          << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, stopped);
    }
    EXPECT_EQ(test::tree_snapshot(trap), trap_before) << "nothing written or removed behind it";
    EXPECT_TRUE(fs::exists(real_session / "turn-t2" / kManifestFileName));
    if (c.when == When::kBefore) {
      EXPECT_EQ(test::tree_snapshot(ws_), ws_before);
      continue;
    }
    if (c.when == When::kBetweenBatches) {
      // The first batch is back; the second was not begun.
      int back = 0;
      int not_back = 0;
      for (const auto& [rel, content] : test::tree_snapshot(ws_)) {
        if (content == "a0" || content == "f0") ++back;
        if (content == "a2" || content == "f2") ++not_back;
      }
      EXPECT_GE(ops.first_batch, 1);
      EXPECT_LE(ops.first_batch, kFolders - 1);
      EXPECT_EQ(back, ops.first_batch);
      EXPECT_EQ(not_back, kFolders + 1 - ops.first_batch);
      EXPECT_EQ(read_file(ws_ / "notes.md"), "only copy");
      continue;
    }
    // Linked as the version a.md replaced went aside, into the folder
    // held, never through the link; the created files are not begun.
    EXPECT_EQ(read_file(ws_ / "a.md"), "a0");
    EXPECT_EQ(read_file(ws_ / "notes.md"), "only copy");
    std::vector<std::string> aside;
    for (const auto& e : fs::recursive_directory_iterator(real_session / "moved-aside")) {
      if (e.is_regular_file()) aside.push_back(read_file(e.path()));
    }
    EXPECT_EQ(aside, std::vector<std::string>{"a2"});
  }
}

// A saved copy that goes missing while the rollback runs, after it was
// found there, stops the rollback with an error that names the copy, not
// the file it was to put back.
TEST_F(RollbackTest, ACopyThatGoesMissingIsNamed) {
  // Removes the turn's copies as the first temporary is made.
  class RemoveCopies final : public base::FileOps {
   public:
    fs::path originals;
    int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
      if (!originals.empty() &&
          std::string_view(path).find(".tessaron-restore.") != std::string_view::npos) {
        for (const auto& e : fs::directory_iterator(originals)) fs::remove(e.path());
        originals.clear();
      }
      return base::FileOps::openat(dir_fd, path, flags, mode);
    }
  } ops;
  auto created = BackupManager::create_session(ws_, {}, base::real_clock(), ops);
  ASSERT_TRUE(created) << created.error().text;
  manager_ = *created;
  write_file(ws_ / "a.md", "a0");
  write_file(ws_ / "b.md", "b0");
  ASSERT_TRUE(manager_->begin_turn("t1"));
  ASSERT_TRUE(manager_->begin_turn("t2"));
  run([&] {
    write_file(ws_ / "a.md", "a2");
    write_file(ws_ / "b.md", "b2");
  });
  ops.originals = manager_->turn_dir("t2") / "originals";
  auto r = manager_->restore_to_turn("t1");
  ASSERT_FALSE(r) << "rolled back";
  std::set<std::string> copies;
  for (const char* name : {"a.md", "b.md"}) {
    const fs::path copy = manager_->turn_dir("t2") / "originals" / PathKey(ws_ / name).copy_name();
    copies.insert(copy.string() + ": No such file or directory");
  }
  EXPECT_TRUE(copies.contains(r.error().text)) << r.error().text;
  EXPECT_TRUE(fs::exists(manager_->turn_dir("t2") / kManifestFileName));
}

// The undone turns' folders are set aside at once and removed on the
// manager's thread, with what an earlier stopped removal left; the
// session's other folders stay.
TEST_F(RollbackTest, UndoneTurnFoldersAreRemovedAfterTheAnswer) {
  write_file(ws_ / "a.md", "a0");
  ASSERT_TRUE(manager_->begin_turn("t1"));
  tool_write(ws_ / "a.md", "a1");
  ASSERT_TRUE(manager_->begin_turn("t2"));
  tool_write(ws_ / "a.md", "a2");
  const fs::path left = manager_->session_dir() / "undone-left-by-a-stop";
  write_file(left / "originals" / "x", "x");
  const fs::path user = manager_->session_dir() / "not-undone";
  write_file(user / "y", "y");
  auto r = manager_->restore_to_turn("t1");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->rolled_back_turns, std::vector<std::string>{"t2"});
  EXPECT_EQ(*manager_->list_turns(), std::vector<std::string>{"t1"});
  manager_->wait_for_undone_turns();
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(manager_->session_dir())) {
    entries.insert(e.path().filename().string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"moved-aside", "not-undone", "restoring", "turn-t1"}));
  EXPECT_EQ(read_file(ws_ / "a.md"), "a1");
}

// A rollback that did its work is answered as done, with everything it
// moved aside, whether or not the removal of the turns it undid gets a
// thread: where none can be made (a container at its limit on processes)
// they are removed before the answer; where none may start (the process is
// ending) they are left for the next removal.
TEST_F(RollbackTest, ARollbackIsAnsweredAsDoneWhateverTheRemovalsThreadDoes) {
  struct Case {
    const char* name;
    ThreadStart start;
    bool removed_before_the_answer;
  };
  const Case cases[] = {
      {"no thread can be made",
       [](std::function<void(std::stop_token)>) -> bool {
         throw std::system_error(EAGAIN, std::generic_category(), "thread");
       },
       true},
      {"none may start", [](std::function<void(std::stop_token)>) { return false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write_file(ws_ / "a.md", "a0");
    ASSERT_TRUE(manager_->begin_turn("t1"));
    tool_write(ws_ / "a.md", "a1");
    ASSERT_TRUE(manager_->begin_turn("t2"));
    tool_write(ws_ / "a.md", "a2");
    tool_write(ws_ / "new.md", "made in t2");
    manager_->set_removal_thread_start(c.start);
    auto r = manager_->restore_to_turn("t1");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->restored, std::vector<fs::path>{ws_ / "a.md"});
    EXPECT_EQ(r->rolled_back_turns, std::vector<std::string>{"t2"});
    // The version put back replaced, and the file the undone turn made.
    std::map<fs::path, std::string> kept;
    for (const MovedAside& moved : r->moved_aside) kept[moved.path] = read_file(moved.to);
    EXPECT_EQ(kept, (std::map<fs::path, std::string>{{ws_ / "a.md", "a2"},
                                                     {ws_ / "new.md", "made in t2"}}));
    EXPECT_EQ(read_file(ws_ / "a.md"), "a1");
    EXPECT_FALSE(fs::exists(ws_ / "new.md"));
    bool undone_left = false;
    for (const auto& e : fs::directory_iterator(manager_->session_dir())) {
      if (e.path().filename().string().starts_with(kUndonePrefix)) undone_left = true;
    }
    EXPECT_EQ(undone_left, !c.removed_before_the_answer);
    // What was left goes with the next removal, once a thread can be had.
    manager_->set_removal_thread_start(nullptr);
    ASSERT_TRUE(manager_->begin_turn("t3"));
    tool_write(ws_ / "a.md", "a3");
    auto again = manager_->restore_to_turn("t1");
    ASSERT_TRUE(again) << again.error().text;
    manager_->wait_for_undone_turns();
    for (const auto& e : fs::directory_iterator(manager_->session_dir())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(kUndonePrefix)) << e.path();
    }
  }
}

// A rollback takes nothing out of the workspace that holds content the
// store does not keep: whatever the undone turns created, and whatever
// stands in the way of a file put back, is moved aside into the session,
// whatever its birth time says (stepping back twice, a copy made by a move
// across file systems, a file saved after the turn began, a clock that was
// wrong). Every turn it accepts is undone whatever types its paths changed
// between, and nothing outside the workspace changes (a link is never
// followed).
TEST_F(RollbackTest, RollbackKeepsWhatItTakesOutAndUndoesTypeChanges) {
  base::FakeClock past(base::SystemTime(std::chrono::seconds(1)));
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files before;                        // the workspace before turn t1 (relative -> content)
    bool skewed_clock;                   // the session's clock reads 1970
    std::function<void()> turns;         // begins t0, then the turns that change files
    std::vector<const char*> rollbacks;  // in this order, each must go through
    Files after;                         // the workspace at the end
    Aside aside;                         // moved aside by the rollbacks, in order
    std::vector<std::string> removed;    // removed by the rollbacks
  };
  auto begin = [&](const char* id) { ASSERT_TRUE(manager_->begin_turn(id)); };
  const Case cases[] = {
      // Fault: the second rollback removed notes.md, a file the first one
      // had made again.
      {"mv then append, rolled back in two steps",
       {{"notes", "my notes"}},
       false,
       [&] {
         begin("t0");
         begin("t1");
         run([&] { fs::rename(ws_ / "notes", ws_ / "notes.md"); });
         begin("t2");
         run([&] { std::ofstream(ws_ / "notes.md", std::ios::app) << "more"; });
       },
       {"t1", "t0"},
       {},
       {{"notes.md", "my notesmore"}, {"notes.md", "my notes"}},
       {}},
      {"mv then rm, rolled back in two steps",
       {{"notes", "my notes"}},
       false,
       [&] {
         begin("t0");
         begin("t1");
         run([&] { fs::rename(ws_ / "notes", ws_ / "notes.md"); });
         begin("t2");
         run([&] { fs::remove(ws_ / "notes.md"); });
       },
       {"t1", "t0"},
       {},
       {{"notes.md", "my notes"}},
       {}},
      // `mv /elsewhere/data.csv W/` across file systems: a copy, then the
      // source goes.
      {"a file moved in from elsewhere",
       {},
       false,
       [&] {
         write_file(outside_ / "data.csv", "the only copy");
         begin("t0");
         begin("t1");
         run([&] {
           fs::copy_file(outside_ / "data.csv", ws_ / "data.csv");
           fs::remove(outside_ / "data.csv");
         });
       },
       {"t0"},
       {},
       {{"data.csv", "the only copy"}},
       {}},
      {"a file saved after the turn began and renamed by the run",
       {},
       false,
       [&] {
         begin("t0");
         begin("t1");
         write_file(ws_ / "draft", "saved by the user");
         run([&] { fs::rename(ws_ / "draft", ws_ / "draft.md"); });
       },
       {"t0"},
       {},
       {{"draft.md", "saved by the user"}},
       {}},
      {"a turn id begun again",
       {},
       false,
       [&] {
         begin("t0");
         begin("t1");
         tool_write(ws_ / "m.md", "m1");
         write_file(ws_ / "late", "made between the two begins");
         begin("t1");
         run([&] { fs::rename(ws_ / "late", ws_ / "late.md"); });
       },
       {"t0"},
       {},
       {{"late.md", "made between the two begins"}, {"m.md", "m1"}},
       {}},
      {"a birth time after the turn began by a skewed clock",
       {{"notes", "my notes"}},
       true,
       [&] {
         begin("t0");
         begin("t1");
         run([&] { fs::rename(ws_ / "notes", ws_ / "notes.md"); });
       },
       {"t0"},
       {},
       {{"notes.md", "my notes"}},
       {}},
      // The version a file put back replaces is kept too: `mv notes
      // a.md`, `mv /elsewhere/data.csv a.csv`, the user's own edit after
      // the turn.
      {"a file renamed over a recorded one",
       {{"a.md", "old a"}, {"notes", "nothing else has this"}},
       false,
       [&] {
         begin("t0");
         begin("t1");
         run([&] { fs::rename(ws_ / "notes", ws_ / "a.md"); });
       },
       {"t0"},
       {{"a.md", "old a"}},
       {{"a.md", "nothing else has this"}},
       {}},
      {"a file moved in from elsewhere over a recorded one",
       {{"a.csv", "old a"}},
       false,
       [&] {
         write_file(outside_ / "data.csv", "the only copy");
         begin("t0");
         begin("t1");
         run([&] {
           fs::copy_file(outside_ / "data.csv", ws_ / "a.csv",
                         fs::copy_options::overwrite_existing);
           fs::remove(outside_ / "data.csv");
         });
       },
       {"t0"},
       {{"a.csv", "old a"}},
       {{"a.csv", "the only copy"}},
       {}},
      {"the user's own edit of a recorded file after the turn",
       {{"a.md", "a0"}},
       false,
       [&] {
         begin("t0");
         begin("t1");
         run([&] { write_file(ws_ / "a.md", "a1"); });
         write_file(ws_ / "a.md", "the user's edit");
       },
       {"t0"},
       {{"a.md", "a0"}},
       {{"a.md", "the user's edit"}},
       {}},
      // A version that holds the bytes put back, or nothing, loses nothing;
      // the one that holds the bytes put back is no removal either: the
      // file stands restored, and is listed so.
      {"a version equal to the copy put back, and an empty one",
       {{"a.md", "a0"}, {"e.md", "e0"}},
       false,
       [&] {
         begin("t0");
         begin("t1");
         run([&] {
           write_file(ws_ / "a.md", "a1");
           write_file(ws_ / "e.md", "e1");
         });
         write_file(ws_ / "a.md", "a0");
         write_file(ws_ / "e.md", "");
       },
       {"t0"},
       {{"a.md", "a0"}, {"e.md", "e0"}},
       {},
       {"e.md"}},
      // What holds nothing to keep goes: an empty file, one whose bytes a
      // turn that stays holds for its path, a FIFO (never opened).
      {"empty, held and special files are removed",
       {{"x.md", "x0"}},
       false,
       [&] {
         begin("t0");
         run([&] { fs::remove(ws_ / "x.md"); });
         begin("t1");
         run([&] {
           write_file(ws_ / "x.md", "x0");
           write_file(ws_ / "empty.md", "");
           write_file(ws_ / "p.md", "p");
         });
         fs::remove(ws_ / "p.md");
         ASSERT_EQ(::mkfifo((ws_ / "p.md").c_str(), 0600), 0);
       },
       {"t0"},
       {},
       {},
       {"empty.md", "p.md", "x.md"}},
      // `rm -rf cfg.json; echo {} > cfg.json`
      {"a folder replaced by a file",
       {{"cfg.json/a.json", "A"}},
       false,
       [&] {
         begin("t0");
         begin("t1");
         run([&] {
           fs::remove_all(ws_ / "cfg.json");
           write_file(ws_ / "cfg.json", "{}");
         });
       },
       {"t0"},
       {{"cfg.json", "<dir>"}, {"cfg.json/a.json", "A"}},
       {{"cfg.json", "{}"}},
       {}},
      // `rm a.md; mkdir a.md; echo x > a.md/x.md`
      {"a file replaced by a folder with content",
       {{"a.md", "a0"}},
       false,
       [&] {
         begin("t0");
         begin("t1");
         run([&] {
           fs::remove(ws_ / "a.md");
           write_file(ws_ / "a.md" / "x.md", "x");
           write_file(ws_ / "a.md" / "notes", "untracked");
         });
       },
       {"t0"},
       {{"a.md", "a0"}},
       {{"a.md/notes", "untracked"}, {"a.md/x.md", "x"}},
       {}},
      {"a created file replaced by a folder in a later turn",
       {},
       false,
       [&] {
         begin("t0");
         begin("t1");
         run([&] { write_file(ws_ / "x.md", "x1"); });
         begin("t2");
         run([&] {
           fs::remove(ws_ / "x.md");
           write_file(ws_ / "x.md" / "y.md", "y2");
         });
       },
       {"t1", "t0"},
       {},
       {{"x.md", "x1"}, {"x.md/y.md", "y2"}},
       {}},
      {"a folder made a file, then a folder again",
       {{"k.md/a.md", "A"}},
       false,
       [&] {
         begin("t0");
         begin("t1");
         run([&] {
           fs::remove_all(ws_ / "k.md");
           write_file(ws_ / "k.md", "K1");
         });
         begin("t2");
         run([&] {
           fs::remove(ws_ / "k.md");
           write_file(ws_ / "k.md" / "b.md", "B2");
         });
       },
       {"t1", "t0"},
       {{"k.md", "<dir>"}, {"k.md/a.md", "A"}},
       {{"k.md", "K1"}, {"k.md/b.md", "B2"}},
       {}},
      // A folder on the way replaced by a link to outside: the link is
      // moved aside as the link, never followed.
      {"a folder replaced by a link",
       {{"d/a.md", "A"}},
       false,
       [&] {
         write_file(outside_ / "a.md", "outside");
         begin("t0");
         begin("t1");
         run([&] {
           fs::remove_all(ws_ / "d");
           fs::create_directory_symlink(outside_, ws_ / "d");
         });
       },
       {"t0"},
       {{"d", "<dir>"}, {"d/a.md", "A"}},
       {{"d", "-> " + (root_ / "outside").string()}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    if (c.skewed_clock) {
      auto created = BackupManager::create_session(ws_, {}, past);
      ASSERT_TRUE(created) << created.error().text;
      manager_ = *created;
    }
    for (const auto& [rel, content] : c.before) write_file(ws_ / rel, content);
    c.turns();
    const auto before = test::tree_snapshot(outside_);
    Aside aside;
    std::vector<std::string> removed;
    for (const char* target : c.rollbacks) {
      auto r = manager_->restore_to_turn(target);
      ASSERT_TRUE(r) << target << ": " << r.error().text;
      note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
    }
    EXPECT_EQ(held_below(ws_), c.after);
    EXPECT_EQ(aside, c.aside);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.removed);
    manager_->wait_for_undone_turns();
    EXPECT_EQ(test::tree_snapshot(outside_), before);
  }
}

// Begins turns t0 and t1 of `m`, runs `run` as t1's process and records
// the workspace's change; empty, or what failed.
std::string record_run_in_t1(BackupManager& m, const std::function<void()>& run) {
  if (!m.begin_turn("t0") || !m.begin_turn("t1")) return "begin_turn failed";
  auto snapshot = m.snapshot_workspace();
  if (!snapshot || !*snapshot) return "no snapshot";
  run();
  if (auto committed = m.commit_snapshot(std::move(**snapshot)); !committed) {
    return "commit: " + committed.error().text;
  }
  return "";
}

// Mounts a tmpfs at `ws` (in a mount namespace of the test's own): "" when
// done, else the row's skip with the reason.
std::string mount_tmpfs_at(const fs::path& ws) {
  if (::mount("tmpfs", ws.c_str(), "tmpfs", 0, "mode=0755") == 0) return "";
  return std::string("SKIP: cannot mount here: tmpfs: ") + std::strerror(errno);
}

// What a row run by in_mount_namespace gave: a skip is added to `skipped`
// with the row's name; anything else but an empty text fails the row.
void expect_row_outcome(const base::Result<std::string, std::string>& outcome, const char* name,
                        std::string& skipped) {
  if (!outcome) {
    ADD_FAILURE() << outcome.error();
    return;
  }
  if (outcome->starts_with("SKIP: ")) {
    skipped += std::string(name) + ": " + outcome->substr(6) + "; ";
    return;
  }
  EXPECT_EQ(*outcome, "");
}

// A move that copies makes a new file (with a new birth time) and leaves no
// source: on an overlay (a container's workspace whose files lie in the
// image's lower layer), from a volume mounted inside the workspace, and
// into a workspace on another file system than the checkpoints (where the
// rollback moves aside by copying, and removes a FIFO without opening it).
// Each row runs where this machine lets a test mount, in a namespace of
// its own.
TEST_F(RollbackTest, MovesThatCopyAreKeptAcrossFileSystems) {
  struct Case {
    const char* name;
    // Mounts below `root`; gives the workspace, or an empty path with the
    // reason in `why`.
    std::function<fs::path(const fs::path& root, std::string& why)> mount;
    std::function<void(const fs::path& ws)> before;  // before turn t1
    std::function<void(const fs::path& ws)> run;     // t1's run
    std::function<void(const fs::path& ws)> after;   // after t1's run
    Aside aside;
    std::vector<std::string> removed;
  } cases[] = {
      {"a workspace on an overlay",
       [](const fs::path& root, std::string& why) {
         for (const char* d : {"lower", "upper", "work", "ws"}) fs::create_directories(root / d);
         write_file(root / "lower" / "notes", "lower notes");
         write_file(root / "lower" / "dist" / "index.html", "<html>");
         write_file(root / "lower" / "probe" / "x", "x");
         const std::string options = "lowerdir=" + (root / "lower").string() +
                                     ",upperdir=" + (root / "upper").string() +
                                     ",workdir=" + (root / "work").string();
         // In a user namespace an overlay keeps its marks in user xattrs;
         // a kernel without that option takes the plain form.
         if (::mount("overlay", (root / "ws").c_str(), "overlay", 0,
                     (options + ",userxattr").c_str()) != 0 &&
             ::mount("overlay", (root / "ws").c_str(), "overlay", 0, options.c_str()) != 0) {
           why = std::string("overlay: ") + std::strerror(errno);
           return fs::path();
         }
         // Some kernels mount an overlay in a user namespace that then
         // cannot hide a lower-layer file (EIO): nothing to test there.
         std::error_code ec;
         fs::remove_all(root / "ws" / "probe", ec);
         if (ec) {
           why = "overlay: removing a lower-layer folder fails: " + ec.message();
           ::umount2((root / "ws").c_str(), MNT_DETACH);
           return fs::path();
         }
         return root / "ws";
       },
       [](const fs::path&) {},
       [](const fs::path& ws) {
         fs::rename(ws / "notes", ws / "notes.md");
         // A folder of the lower layer cannot be renamed there: mv copies.
         std::error_code ec;
         fs::rename(ws / "dist", ws / "release", ec);
         if (ec) {
           fs::copy(ws / "dist", ws / "release", fs::copy_options::recursive);
           fs::remove_all(ws / "dist");
         }
       },
       [](const fs::path&) {},
       {{"notes.md", "lower notes"}, {"release/index.html", "<html>"}},
       {}},
      {"a file moved out of a volume mounted inside the workspace",
       [](const fs::path& root, std::string& why) {
         fs::create_directories(root / "ws" / "vol");
         if (::mount("tmpfs", (root / "ws" / "vol").c_str(), "tmpfs", 0, nullptr) != 0) {
           why = std::string("tmpfs: ") + std::strerror(errno);
           return fs::path();
         }
         return root / "ws";
       },
       [](const fs::path& ws) { write_file(ws / "vol" / "notes", "vol notes"); },
       [](const fs::path& ws) {
         fs::copy_file(ws / "vol" / "notes", ws / "notes.md");
         fs::remove(ws / "vol" / "notes");
       },
       [](const fs::path&) {},
       {{"notes.md", "vol notes"}},
       {}},
      {"a workspace on another file system than the checkpoints",
       [](const fs::path& root, std::string& why) {
         fs::create_directories(root / "ws");
         if (::mount("tmpfs", (root / "ws").c_str(), "tmpfs", 0, nullptr) != 0) {
           why = std::string("tmpfs: ") + std::strerror(errno);
           return fs::path();
         }
         return root / "ws";
       },
       [](const fs::path&) {},
       [](const fs::path& ws) {
         write_file(ws / "q.md", "made in t1");
         write_file(ws / "p.md", "p");
         write_file(ws / "l.md", "l");
       },
       // A FIFO and a link renamed into created names.
       [](const fs::path& ws) {
         ::mkfifo((ws / "fifo").c_str(), 0600);
         fs::rename(ws / "fifo", ws / "p.md");
         fs::create_symlink("/", ws / "link");
         fs::rename(ws / "link", ws / "l.md");
       },
       {{"l.md", "-> /"}, {"q.md", "made in t1"}},
       {"p.md"}},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = root_ / "mounts";
    fs::create_directories(root);
    auto outcome = test::in_mount_namespace([&]() -> std::string {
      std::string why;
      const fs::path ws = c.mount(root, why);
      if (ws.empty()) return "SKIP: cannot mount here: " + why;
      c.before(ws);
      auto created = BackupManager::create_session(ws);
      if (!created) return "create_session: " + created.error().text;
      BackupManager& m = **created;
      if (std::string failed = record_run_in_t1(m, [&] { c.run(ws); }); !failed.empty()) {
        return failed;
      }
      c.after(ws);
      auto r = m.restore_to_turn("t0");
      if (!r) return "rollback: " + r.error().text;
      Aside aside;
      std::vector<std::string> removed;
      note_taken_out(*r, ws, m.session_dir(), aside, removed);
      std::ostringstream found;
      if (aside != c.aside) found << "moved aside: " << ::testing::PrintToString(aside) << "\n";
      if (removed != c.removed) found << "removed: " << ::testing::PrintToString(removed) << "\n";
      for (const auto& [rel, content] : held_below(ws)) {
        // Folders the run made stay, empty.
        if (content != "<dir>") found << "left in the workspace: " << rel << "\n";
      }
      m.wait_for_undone_turns();
      return found.str() + (::testing::Test::HasFailure() ? "a check failed in the child\n" : "");
    });
    // An overlay leaves its work folder without permission bits.
    ::chmod((root / "work" / "work").c_str(), 0700);
    fs::remove_all(root);
    expect_row_outcome(outcome, c.name, skipped);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A rollback acts on the entry it took, never on a name it judged before:
// held by the seam between judging an entry and taking it, or between
// taking it and comparing, copying or removing it, while the user saves by
// rename at the name (as editors do) or appends through a descriptor opened
// before, nothing of the user's is lost: a save after the take stays in the
// workspace, one before it is kept aside whole, and an append lands in what
// is kept.
TEST_P(ProfiledRollbackTest, SavesAndAppendsDuringARollbackAreNeverLost) {
  const std::string big(256 * 1024, 'X');
  int open_fd = -1;  // a descriptor the user opened before the rollback
  struct Case {
    const char* name;
    std::function<void()> turns;  // begins t0 and t1, changes files, may set open_fd
    const char* target;           // the turn rolled back to
    RollbackStep step;            // where the rollback is held
    std::function<void(const fs::path&)> meanwhile;  // done there, given the path
    std::map<std::string, std::string> after;        // the workspace at the end
    Aside aside;
    std::vector<std::string> removed;
    // Where names cannot be exchanged, when that keeps something else: a
    // file put back is then taken out first, so a save by rename before
    // the take replaced the user's file before the rollback held it.
    std::optional<Aside> aside_without_exchange = std::nullopt;
  };
  auto begin = [&](const char* id) { ASSERT_TRUE(manager_->begin_turn(id)); };
  auto save_by_rename = [&](const fs::path& path, const std::string& text) {
    write_file(ws_ / "editor.swp", text);
    fs::rename(ws_ / "editor.swp", path);
  };
  auto append_through_open_fd = [&](const std::string& text) {
    ASSERT_EQ(::write(open_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  // a.md was "a0", t1 wrote "a1".
  auto a_changed_in_t1 = [&] {
    write_file(ws_ / "a.md", "a0");
    begin("t0");
    begin("t1");
    run([&] { write_file(ws_ / "a.md", "a1"); });
  };
  // big.md existed, t1 ran `rm big.md`, t2 `cp X big.md` (the same bytes):
  // rolled back to t1, big.md equals the copy t1 holds.
  auto same_bytes_again = [&] {
    write_file(ws_ / "big.md", big);
    begin("t0");
    begin("t1");
    run([&] { fs::remove(ws_ / "big.md"); });
    begin("t2");
    run([&] { write_file(ws_ / "big.md", big); });
  };
  const Case cases[] = {
      {"equal bytes, saved by rename after the take",
       same_bytes_again,
       "t1",
       RollbackStep::kTaken,
       [&](const fs::path& p) { save_by_rename(p, "saved meanwhile"); },
       {{"big.md", "saved meanwhile"}},
       {},
       {"big.md"}},
      {"equal bytes, saved by rename before the take",
       same_bytes_again,
       "t1",
       RollbackStep::kJudged,
       [&](const fs::path& p) { save_by_rename(p, "saved meanwhile"); },
       {},
       {{"big.md", "saved meanwhile"}},
       {}},
      {"equal bytes, appended to during the compare",
       [&] {
         same_bytes_again();
         open_fd = ::open((ws_ / "big.md").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       },
       "t1",
       RollbackStep::kTaken,
       [&](const fs::path&) { append_through_open_fd("more"); },
       {},
       {{"big.md", big + "more"}},
       {}},
      {"an empty created file, appended to before it goes",
       [&] {
         begin("t0");
         begin("t1");
         run([&] { write_file(ws_ / "e.md", ""); });
         open_fd = ::open((ws_ / "e.md").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       },
       "t0",
       RollbackStep::kTaken,
       [&](const fs::path&) { append_through_open_fd("late"); },
       {},
       {{"e.md", "late"}},
       {}},
      {"a created file, saved by rename after the take",
       [&] {
         begin("t0");
         begin("t1");
         run([&] { write_file(ws_ / "n.md", "made in t1"); });
       },
       "t0",
       RollbackStep::kTaken,
       [&](const fs::path& p) { save_by_rename(p, "saved meanwhile"); },
       {{"n.md", "saved meanwhile"}},
       {{"n.md", "made in t1"}},
       {}},
      {"a file put back, saved by rename before it is replaced",
       a_changed_in_t1,
       "t0",
       RollbackStep::kJudged,
       [&](const fs::path& p) { save_by_rename(p, "saved meanwhile"); },
       {{"a.md", "a0"}},
       {{"a.md", "a1"}, {"a.md", "saved meanwhile"}},
       {},
       Aside{{"a.md", "saved meanwhile"}}},
      {"a file put back, saved by rename after it was replaced",
       a_changed_in_t1,
       "t0",
       RollbackStep::kTaken,
       [&](const fs::path& p) { save_by_rename(p, "saved meanwhile"); },
       {{"a.md", "saved meanwhile"}},
       {{"a.md", "a1"}},
       {}},
      {"a link judged in a folder's way, the folder swapped back in before the take",
       [&] {
         write_file(ws_ / "d" / "a.md", "a0");
         begin("t0");
         begin("t1");
         run([&] { write_file(ws_ / "d" / "a.md", "a1"); });
         fs::rename(ws_ / "d", ws_ / "d.real");
         fs::create_directory_symlink("elsewhere", ws_ / "d");
       },
       "t0",
       RollbackStep::kJudged,
       [&](const fs::path& p) {
         ASSERT_EQ(
             ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, (ws_ / "d.real").c_str(), RENAME_EXCHANGE),
             0)
             << std::strerror(errno);
       },
       {{"d", "<dir>"}, {"d/a.md", "a0"}, {"d.real", "-> elsewhere"}},
       {{"d/a.md", "a1"}},
       {}},
      {"a version replaced, appended to through a descriptor",
       [&] {
         a_changed_in_t1();
         open_fd = ::open((ws_ / "a.md").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       },
       "t0",
       RollbackStep::kTaken,
       [&](const fs::path&) { append_through_open_fd("+more"); },
       {{"a.md", "a0"}},
       {{"a.md", "a1+more"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    open_fd = -1;
    c.turns();
    bool held = false;
    manager_->set_rollback_hook([&](RollbackStep step, const fs::path& at) {
      if (step != c.step || held) return;
      held = true;
      c.meanwhile(at);
    });
    auto r = manager_->restore_to_turn(c.target);
    ASSERT_TRUE(r) << r.error().text;
    if (open_fd >= 0) ::close(open_fd);
    EXPECT_TRUE(held) << "the rollback never reached the step";
    Aside aside;
    std::vector<std::string> removed;
    note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
    EXPECT_EQ(held_below(ws_), c.after);
    EXPECT_EQ(aside, exchanges() ? c.aside : c.aside_without_exchange.value_or(c.aside));
    EXPECT_EQ(removed, c.removed);
  }
}

// What is taken out of a name is only what was judged there, and a folder
// is never taken for anything else: held by the seam just before the take
// (or just after it), a user's folder comes back to a name where the
// rollback judged a link (or a file) a moment before. The folder stays at
// its name the whole time, the same folder with what the rollback did not
// undo in it untouched, and what was judged there is not lost: left where
// the swap put it, or kept aside.
TEST_P(ProfiledRollbackTest, AFolderBackAtAJudgedNameStaysThere) {
  struct Case {
    const char* name;
    const char* folder;  // where the user's folder comes back
    RollbackStep step;   // where the rollback is held
    std::function<void()> turns;
    std::function<void(const fs::path& folder)> meanwhile;  // puts the folder at its name
    const char* fails;                                      // the error's end, if it fails
    std::map<std::string, std::string> after;               // the workspace at the end
    Aside aside;
  };
  auto begin = [&](const char* id) { ASSERT_TRUE(manager_->begin_turn(id)); };
  // d/a.md was "a0", t1 wrote "a1", and then d became a link (the folder
  // renamed to d.real): the folder stands in the way of d/a.md.
  auto link_in_the_folders_way = [&] {
    write_file(ws_ / "d" / "a.md", "a0");
    write_file(ws_ / "d" / "keep.png", "the user's");
    begin("t0");
    begin("t1");
    run([&] { write_file(ws_ / "d" / "a.md", "a1"); });
    fs::rename(ws_ / "d", ws_ / "d.real");
    fs::create_directory_symlink("elsewhere", ws_ / "d");
  };
  const Case cases[] = {
      {"a link judged in the folder's way, the folder back before the take",
       "d",
       RollbackStep::kJudged,
       link_in_the_folders_way,
       [&](const fs::path& folder) {
         ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, (ws_ / "d.real").c_str(),
                               RENAME_EXCHANGE),
                   0)
             << std::strerror(errno);
       },
       nullptr,
       {{"d", "<dir>"}, {"d/a.md", "a0"}, {"d/keep.png", "the user's"}, {"d.real", "-> elsewhere"}},
       {{"d/a.md", "a1"}}},
      {"a link judged in the folder's way, the folder back after the take",
       "d",
       RollbackStep::kTaken,
       link_in_the_folders_way,
       [&](const fs::path& folder) { fs::rename(ws_ / "d.real", folder); },
       nullptr,
       {{"d", "<dir>"}, {"d/a.md", "a0"}, {"d/keep.png", "the user's"}},
       {{"d", "-> elsewhere"}, {"d/a.md", "a1"}}},
      {"a version judged at a file's name, a folder there before the take",
       "a.md",
       RollbackStep::kJudged,
       [&] {
         write_file(ws_ / "a.md", "a0");
         begin("t0");
         begin("t1");
         run([&] { write_file(ws_ / "a.md", "a1"); });
       },
       [&](const fs::path& folder) {
         fs::rename(folder, ws_ / "a.old");
         write_file(folder / "keep.png", "the user's");
       },
       "a.md: Is a directory",
       {{"a.md", "<dir>"}, {"a.md/keep.png", "the user's"}, {"a.old", "a1"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    c.turns();
    const fs::path folder = ws_ / c.folder;
    bool held = false;
    std::optional<ino_t> folder_ino;  // the user's folder, once back at its name
    std::vector<std::string> away;    // the steps at which it was not there
    manager_->set_rollback_hook([&](RollbackStep step, const fs::path& at) {
      if (folder_ino) {
        struct stat st;
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ino != *folder_ino) {
          away.push_back(std::to_string(static_cast<int>(step)) + " " + at.string());
        }
      }
      if (step != c.step || held || at != folder) return;
      held = true;
      c.meanwhile(folder);
      struct stat st;
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      ASSERT_TRUE(S_ISDIR(st.st_mode));
      folder_ino = st.st_ino;
    });
    auto r = manager_->restore_to_turn("t0");
    EXPECT_TRUE(held) << "the rollback never reached the step";
    EXPECT_EQ(away, std::vector<std::string>{}) << "the folder left its name";
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, folder_ino.value_or(0)) << "the same folder";
    EXPECT_EQ(held_below(ws_), c.after);
    if (c.fails != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text.find(c.fails) != std::string::npos) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    Aside aside;
    std::vector<std::string> removed;
    note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
    EXPECT_EQ(aside, c.aside);
    EXPECT_EQ(removed, std::vector<std::string>{});
  }
}

// Drops every capability of this process, so that even root meets
// permission bits as any user does; false when the kernel refuses.
bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A workspace on another file system than the checkpoints (a tmpfs in a
// mount namespace of the test's own): a file is moved aside by copying it
// from where the rollback holds it, never from its name. A save by rename
// and an append during the copy are not lost; the copy and the folder that
// names it are flushed while the file is still held; and the server's own
// file whose bits forbid reading moves aside with its bits, run without any
// capability (as a server that is not root).
TEST_F(RollbackTest, MovesAcrossFileSystemsKeepWhatChangesMeanwhile) {
  // Notes, at each flush of a folder below "moved-aside", whether the file
  // copied there is still held in the workspace.
  // With `full` set, a file cannot be made below "moved-aside" (ENOSPC).
  class WatchFlushes final : public base::FileOps {
   public:
    fs::path ws;
    bool full = false;
    std::vector<std::string> seen;
    std::function<void()> at_flush;  // once, at the first flush of such a folder
    bool refuse = false;             // such flushes answer EINVAL, as some FUSE folders do
    int openat(int dir_fd, const char* path, int flags, mode_t mode) override {
      char link[PATH_MAX + 1] = {};
      const std::string proc = "/proc/self/fd/" + std::to_string(dir_fd);
      if (full && (flags & O_CREAT) != 0 && ::readlink(proc.c_str(), link, PATH_MAX) > 0 &&
          std::string_view(link).find("/moved-aside/") != std::string_view::npos) {
        errno = ENOSPC;
        return -1;
      }
      return base::FileOps::openat(dir_fd, path, flags, mode);
    }
    int fsync(int fd) override {
      struct stat st;
      char link[PATH_MAX + 1] = {};
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
          ::readlink(proc.c_str(), link, PATH_MAX) > 0 &&
          std::string_view(link).find("/moved-aside/") != std::string_view::npos) {
        bool held = false;
        for (const auto& e : fs::directory_iterator(ws)) {
          held = held || e.path().filename().string().starts_with(".tessaron-held.");
        }
        seen.push_back(held ? "flushed, held" : "flushed, gone");
        if (at_flush) std::exchange(at_flush, nullptr)();
        if (refuse) {
          errno = EINVAL;
          return -1;
        }
      }
      return base::FileOps::fsync(fd);
    }
  };
  struct Case {
    const char* name;
    bool without_capabilities;
    std::function<void(const fs::path& ws)> run;  // t1's run
    std::function<void(const fs::path& ws, const fs::path& at, int fd)> meanwhile;
    std::map<std::string, std::string> after;  // the workspace at the end
    Aside aside;
    mode_t aside_mode;       // of the file moved aside
    bool full = false;       // the checkpoints' file system is full
    const char* fails = "";  // the rollback's error, below the workspace
    // Done once when the copy is in the moved-aside folder and the held
    // file has not gone yet; given the descriptor opened before.
    std::function<void(int fd)> at_flush = nullptr;
    bool refused_flush = false;  // the checkpoints' folders cannot be flushed
  } cases[] = {
      {"saved by rename and appended to while it is copied",
       false,
       [](const fs::path& ws) { write_file(ws / "big.md", std::string(1 << 20, 'b')); },
       [](const fs::path& ws, const fs::path& at, int fd) {
         write_file(ws / "editor.swp", "saved meanwhile");
         fs::rename(ws / "editor.swp", at);
         ASSERT_EQ(::write(fd, "appended", 8), 8);
       },
       {{"big.md", "saved meanwhile"}},
       {{"big.md", std::string(1 << 20, 'b') + "appended"}},
       0644},
      {"the server's own file of mode 000",
       true,
       [](const fs::path& ws) {
         write_file(ws / "k.md", "key");
         ::chmod((ws / "k.md").c_str(), 0);
       },
       [](const fs::path&, const fs::path&, int) {},
       {},
       {{"k.md", "key"}},
       0},
      {"the checkpoints' file system full",
       false,
       [](const fs::path& ws) { write_file(ws / "n.md", "made in t1"); },
       [](const fs::path&, const fs::path&, int) {},
       {{"n.md", "made in t1"}},
       {},
       0,
       true,
       "n.md: No space left on device"},
      {"appended to after the copy, before the held file goes",
       false,
       [](const fs::path& ws) { write_file(ws / "big.md", std::string(1 << 20, 'b')); },
       [](const fs::path&, const fs::path&, int) {},
       {},
       {{"big.md", std::string(1 << 20, 'b') + "late"}},
       0644,
       false,
       "",
       [](int fd) { ASSERT_EQ(::write(fd, "late", 4), 4); }},
      {"the checkpoints' folders refuse a flush",
       false,
       [](const fs::path& ws) { write_file(ws / "n.md", "made in t1"); },
       [](const fs::path&, const fs::path&, int) {},
       {},
       {{"n.md", "made in t1"}},
       0644,
       false,
       "",
       nullptr,
       true},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = root_ / "mounts";
    fs::create_directories(root / "ws");
    auto outcome = test::in_mount_namespace([&]() -> std::string {
      const fs::path ws = root / "ws";
      if (std::string skip = mount_tmpfs_at(ws); !skip.empty()) return skip;
      if (c.without_capabilities && !drop_capabilities()) {
        return std::string("SKIP: capabilities cannot be dropped: ") + std::strerror(errno);
      }
      WatchFlushes ops;
      ops.ws = ws;
      auto created = BackupManager::create_session(ws, {}, base::real_clock(), ops);
      if (!created) return "create_session: " + created.error().text;
      BackupManager& m = **created;
      if (std::string failed = record_run_in_t1(m, [&] { c.run(ws); }); !failed.empty()) {
        return failed;
      }
      base::UniqueFd fd(::open((ws / "big.md").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      m.set_rollback_hook([&](RollbackStep step, const fs::path& at) {
        if (step == RollbackStep::kTaken) c.meanwhile(ws, at, fd.get());
      });
      if (c.at_flush) ops.at_flush = [&] { c.at_flush(fd.get()); };
      ops.full = c.full;
      ops.refuse = c.refused_flush;
      auto r = m.restore_to_turn("t0");
      if (*c.fails != '\0') {
        // Failed, with the file whole at its name.
        std::ostringstream found;
        if (r) found << "rolled back\n";
        if (!r && r.error().text != (ws / c.fails).string()) found << r.error().text << "\n";
        if (held_below(ws) != c.after) {
          found << "in the workspace: " << ::testing::PrintToString(held_below(ws)) << "\n";
        }
        return found.str();
      }
      if (!r) return "rollback: " + r.error().text;
      std::ostringstream found;
      const bool refusal_named =
          std::any_of(r->notices.begin(), r->notices.end(), [](const std::string& notice) {
            return notice.find("does not flush folders (Invalid argument)") != std::string::npos;
          });
      if (refusal_named != c.refused_flush) {
        found << "notices: " << ::testing::PrintToString(r->notices) << "\n";
      }
      Aside aside;
      std::vector<std::string> removed;
      for (const MovedAside& moved : r->moved_aside) {
        struct stat st;
        ::stat(moved.to.c_str(), &st);
        if ((st.st_mode & 07777) != c.aside_mode) found << "mode " << (st.st_mode & 07777) << "\n";
        ::chmod(moved.to.c_str(), 0600);
      }
      note_taken_out(*r, ws, m.session_dir(), aside, removed);
      if (aside != c.aside) found << "moved aside: " << aside.size() << " files\n";
      if (!removed.empty()) found << "removed: " << ::testing::PrintToString(removed) << "\n";
      if (held_below(ws) != c.after) {
        found << "left in the workspace: " << ::testing::PrintToString(held_below(ws)) << "\n";
      }
      if (ops.seen.empty() || ops.seen.front() != "flushed, held" ||
          (!c.at_flush && ops.seen != std::vector<std::string>(c.aside.size(), "flushed, held"))) {
        found << "flushes: " << ::testing::PrintToString(ops.seen) << "\n";
      }
      m.wait_for_undone_turns();
      return found.str() + (::testing::Test::HasFailure() ? "a check failed in the child\n" : "");
    });
    fs::remove_all(root);
    expect_row_outcome(outcome, c.name, skipped);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A rollback that moves files aside across file systems, killed at points
// spread over its run: every file's content is afterwards still in the
// workspace (at its name, or in the folder the rollback held it in) or in
// the moved-aside folder, and nothing else; a holding folder left behind
// holds whole files only.
TEST_F(RollbackTest, KilledMovesAcrossFileSystemsLoseNothing) {
  constexpr int kFiles = 300;
  constexpr int kKills = 7;
  const fs::path root = root_ / "mounts";
  fs::create_directories(root / "ws");
  auto outcome = test::in_mount_namespace([&]() -> std::string {
    const fs::path ws = root / "ws";
    if (std::string skip = mount_tmpfs_at(ws); !skip.empty()) return skip;
    auto content = [](int i) {
      return "content of f" + std::to_string(i) + std::string(4000, 'c');
    };
    // A session whose turn t1 created every file; the rollback to t0 in a
    // child, killed after `kill_after` where given. Gives the session.
    auto roll_back = [&](std::optional<std::chrono::steady_clock::duration> kill_after,
                         std::string& failure) -> fs::path {
      auto created = BackupManager::create_session(ws);
      if (!created) {
        failure = "create_session: " + created.error().text;
        return {};
      }
      BackupManager& m = **created;
      if (!m.begin_turn("t0") || !m.begin_turn("t1")) {
        failure = "begin_turn failed";
        return {};
      }
      auto snapshot = m.snapshot_workspace();
      if (!snapshot || !*snapshot) {
        failure = "no snapshot";
        return {};
      }
      for (int i = 0; i < kFiles; ++i)
        write_file(ws / ("f" + std::to_string(i) + ".md"), content(i));
      if (!m.commit_snapshot(std::move(**snapshot))) {
        failure = "commit failed";
        return {};
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        const bool ok = m.restore_to_turn("t0").ok();
        created->reset();
        ::_exit(ok ? 0 : 1);
      }
      if (kill_after) {
        std::this_thread::sleep_for(*kill_after);
        ::kill(pid, SIGKILL);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!kill_after && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        failure = "the rollback failed";
      }
      if (kill_after) {
        // The next rollback finishes: what the killed one left in a
        // holding folder is moved aside and listed, and no folder stays.
        auto again = m.restore_to_turn("t0");
        if (!again) {
          failure = "the rollback after the kill failed: " + again.error().text;
          return {};
        }
        for (const auto& e : fs::directory_iterator(ws)) {
          failure += "left in the workspace: " + e.path().filename().string() + "\n";
        }
      }
      return m.session_dir();
    };
    // Every file's content, wherever it is now, once at least; then all of
    // it cleared for the next round.
    auto nothing_lost = [&](const fs::path& session) {
      std::multiset<std::string> found;
      for (const fs::path& where : {ws, session / "moved-aside"}) {
        if (!fs::exists(where)) continue;
        for (const auto& e : fs::recursive_directory_iterator(where)) {
          // A copy a kill cut short is named as such; the file it was
          // made from is still held.
          if (e.is_regular_file() && !e.path().string().ends_with(".tessaron-copy")) {
            found.insert(read_file(e.path()));
          }
        }
      }
      std::ostringstream out;
      for (int i = 0; i < kFiles; ++i) {
        if (!found.contains(content(i))) out << "f" << i << ".md lost\n";
      }
      for (const std::string& text : found) {
        if (!text.starts_with("content of f"))
          out << "a torn file of " << text.size() << " bytes\n";
      }
      for (const auto& e : fs::directory_iterator(ws)) fs::remove_all(e.path());
      return out.str();
    };
    std::string failure;
    const auto begin = std::chrono::steady_clock::now();
    fs::path session = roll_back(std::nullopt, failure);
    const auto whole = std::chrono::steady_clock::now() - begin;
    if (!failure.empty()) return failure;
    std::string found = nothing_lost(session);
    for (int i = 0; i < kKills; ++i) {
      session = roll_back(whole * i / kKills, failure);
      if (!failure.empty()) return failure;
      found += nothing_lost(session);
    }
    return found + (::testing::Test::HasFailure() ? "a check failed in the child\n" : "");
  });
  fs::remove_all(root);
  ASSERT_TRUE(outcome) << outcome.error();
  if (outcome->starts_with("SKIP: ")) GTEST_SKIP() << outcome->substr(6);
  EXPECT_EQ(*outcome, "");
}

// An empty folder of another user, of mode 0700, at the workspace path: a
// server that may not list it still reads its owner, and says whose it is.
TEST_F(RollbackTest, AnotherUsersUnlistableFolderIsRefusedByItsOwner) {
  constexpr uid_t kOther = 1000;
  if (auto why = test::cannot_give_files_to(kOther)) GTEST_SKIP() << *why;
  write_file(ws_ / "a.md", "a0");
  ASSERT_TRUE(manager_->begin_turn("t1"));
  ASSERT_TRUE(manager_->begin_turn("t2"));
  run([&] { write_file(ws_ / "a.md", "a2"); });
  fs::remove_all(ws_);
  ASSERT_EQ(::mkdir(ws_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(ws_.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(ws_.c_str(), 0700), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string said = "capabilities cannot be dropped";
    if (drop_capabilities()) {
      auto r = manager_->restore_to_turn("t1");
      said = r ? "rolled back" : r.error().text;
    }
    const bool written =
        ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(said, ws_.string() + " stands empty but belongs to uid " + std::to_string(kOther) +
                      ", not to this server's user: it is not taken over as the workspace");
  struct stat st;
  ASSERT_EQ(::stat(ws_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::chown(ws_.c_str(), ::geteuid(), ::getegid()), 0);
}

// On every file system a rollback puts files back, keeps each version it
// replaces or takes out, leaves nothing of its own in the workspace, and
// names in the answer each call the file system did not offer and what it
// did instead.
TEST_P(ProfiledRollbackTest, PutsBackAndKeepsEveryVersionWhateverTheFileSystemLacks) {
  write_file(ws_ / "a.md", "a0");
  write_file(ws_ / "d.md", "d0");
  write_file(ws_ / "sub" / "x.md", "x0");
  ASSERT_TRUE(manager_->begin_turn("t0"));
  ASSERT_TRUE(manager_->begin_turn("t1"));
  run([&] {
    write_file(ws_ / "a.md", "a1");
    fs::remove(ws_ / "d.md");
    write_file(ws_ / "sub" / "x.md", "x1");
    write_file(ws_ / "n.md", "made in t1");
  });
  auto r = manager_->restore_to_turn("t0");
  ASSERT_TRUE(r) << r.error().text;
  Aside aside;
  std::vector<std::string> removed;
  note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
  EXPECT_EQ(held_below(ws_),
            (std::map<std::string, std::string>{
                {"a.md", "a0"}, {"d.md", "d0"}, {"sub", "<dir>"}, {"sub/x.md", "x0"}}));
  EXPECT_EQ(aside, (Aside{{"a.md", "a1"}, {"n.md", "made in t1"}, {"sub/x.md", "x1"}}));
  EXPECT_EQ(removed, std::vector<std::string>{});
  const test::FileSystemProfile& lacks = GetParam();
  const std::pair<bool, const char*> expected[] = {
      {lacks.no_exchange && !lacks.no_link, "cannot exchange two names"},
      {lacks.no_noreplace, "no rename that replaces nothing"},
      {lacks.no_link, "makes no hard link here"},
      {lacks.no_syncfs, "cannot be flushed as a whole"},
      // (folders are flushed only where a copy crosses file systems: shown
      // by MovesAcrossFileSystemsKeepWhatChangesMeanwhile)
  };
  std::string said;
  for (const std::string& notice : r->notices) said += notice + "\n";
  std::size_t named = 0;
  for (const auto& [missing, words] : expected) {
    if (!missing) continue;
    ++named;
    EXPECT_NE(said.find(words), std::string::npos) << "not named: " << words << "\n" << said;
  }
  EXPECT_EQ(r->notices.size(), named) << said;
}

// A rollback killed at any moment, on every file system, loses no version:
// each file's every content is afterwards at its name, in the moved-aside
// folder or in a holding folder beside it, and the next rollback, run to
// its end, puts every file back and keeps the rest aside.
TEST_P(ProfiledRollbackTest, AKilledRollbackLosesNoVersion) {
  constexpr int kFiles = 24;
  constexpr int kKills = 6;
  auto name = [](int k) { return "d" + std::to_string(k % 3) + "/f" + std::to_string(k) + ".md"; };
  auto saved = [](int k) { return "saved " + std::to_string(k) + std::string(2000, 's'); };
  auto current = [](int k) { return "current " + std::to_string(k) + std::string(3000, 'c'); };
  auto made = [](int k) { return "made " + std::to_string(k); };
  auto set_up = [&] {
    start_over();
    for (int k = 0; k < kFiles; ++k) write_file(ws_ / name(k), saved(k));
    ASSERT_TRUE(manager_->begin_turn("t0"));
    ASSERT_TRUE(manager_->begin_turn("t1"));
    run([&] {
      for (int k = 0; k < kFiles; ++k) {
        write_file(ws_ / name(k), current(k));
        write_file(ws_ / ("n" + std::to_string(k) + ".md"), made(k));
      }
    });
  };
  // Every file's content below `dir`, whatever its name; a file without
  // permission bits is one a rollback was making (never the user's).
  auto contents = [](const fs::path& dir) {
    std::multiset<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      if (e.status().permissions() == fs::perms::none) continue;
      out.insert(read_file(e.path()));
    }
    return out;
  };
  auto roll_back_in_child = [&]() -> pid_t {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const bool ok = manager_->restore_to_turn("t0").ok();
      manager_.reset();
      ::_exit(ok ? 0 : 1);
    }
    return pid;
  };
  set_up();
  const auto begin = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(roll_back_in_child(), &status, 0);
  const auto whole = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> delay_ns(0, std::chrono::nanoseconds(whole).count());
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill #" + std::to_string(i));
    set_up();
    const pid_t pid = roll_back_in_child();
    std::this_thread::sleep_for(std::chrono::nanoseconds(i == 0 ? 0 : delay_ns(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    std::multiset<std::string> kept = contents(ws_);
    kept.merge(contents(manager_->session_dir() / "moved-aside"));
    for (int k = 0; k < kFiles; ++k) {
      // A file without permission bits is one the rollback made and was
      // filling where no other way puts a file at a free name: never the
      // user's (the next rollback takes it away, below).
      struct stat st;
      const bool being_made =
          ::lstat((ws_ / name(k)).c_str(), &st) == 0 && (st.st_mode & 07777) == 0;
      const std::string now =
          fs::exists(ws_ / name(k)) && !being_made ? read_file(ws_ / name(k)) : "";
      EXPECT_TRUE(now.empty() || now == saved(k) || now == current(k)) << "torn " << name(k);
      EXPECT_TRUE(kept.contains(current(k))) << "lost: " << name(k) << "'s current version";
      EXPECT_TRUE(kept.contains(made(k))) << "lost: n" << k << ".md";
    }
    // The next rollback, run to its end, finishes what the killed one began.
    auto r = manager_->restore_to_turn("t0");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;  // it had ended
    ASSERT_TRUE(r) << r.error().text;
    const std::multiset<std::string> aside = contents(manager_->session_dir() / "moved-aside");
    for (int k = 0; k < kFiles; ++k) {
      EXPECT_EQ(read_file(ws_ / name(k)), saved(k));
      EXPECT_TRUE(aside.contains(current(k))) << name(k);
      EXPECT_TRUE(aside.contains(made(k))) << k;
    }
    for (const auto& e : fs::recursive_directory_iterator(ws_)) {
      const std::string leaf = e.path().filename().string();
      EXPECT_FALSE(leaf.ends_with(".tmp") || leaf.starts_with(".tessaron-held."))
          << "left behind: " << e.path();
    }
  }
}

// On a folder that folds letter case, `rm a.md; echo NEW-A > A.md` in a
// turn leaves one file under both spellings. The rollback puts a.md back
// and keeps NEW-A aside; the created A.md is then the file put back, and
// stays. Two recorded names that are one file there are named in the
// answer.
TEST_F(RollbackTest, CaseFoldingFolderKeepsTheFilePutBack) {
  test::FileSystemProfile fat = test::kFileSystemProfiles[3];
  ASSERT_TRUE(fat.folds_case);
  test::LackingFileSystem folding(fat);
  session_ops_ = &folding;
  // A new session over `before`; turn t1 then runs `rm <gone>; echo <text>
  // > <made>`, after which a folding folder shows both spellings as one file.
  auto turn_folds = [&](const std::map<std::string, std::string>& before, const char* gone,
                        const char* made, const char* text) {
    start_over();
    for (const auto& [name, content] : before) write_file(ws_ / name, content);
    ASSERT_TRUE(manager_->begin_turn("t0"));
    ASSERT_TRUE(manager_->begin_turn("t1"));
    run([&] {
      fs::remove(ws_ / gone);
      write_file(ws_ / made, text);
      fs::create_hard_link(ws_ / made, ws_ / gone);
    });
  };
  turn_folds({{"a.md", "a0"}}, "a.md", "A.md", "NEW-A");
  auto r = manager_->restore_to_turn("t0");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(held_below(ws_), (std::map<std::string, std::string>{{"A.md", "a0"}, {"a.md", "a0"}}));
  EXPECT_EQ(r->restored, std::vector<fs::path>{ws_ / "a.md"});
  Aside aside;
  std::vector<std::string> removed;
  note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
  EXPECT_EQ(aside, (Aside{{"a.md", "NEW-A"}}));
  EXPECT_EQ(removed, std::vector<std::string>{});

  // Both spellings recorded with content of their own, then one file.
  turn_folds({{"b.md", "b0"}, {"B.md", "B0"}}, "b.md", "B.md", "B1");
  auto both = manager_->restore_to_turn("t0");
  ASSERT_TRUE(both) << both.error().text;
  ASSERT_EQ(both->restored.size(), 2u);
  std::string said;
  for (const std::string& notice : both->notices) said += notice + "\n";
  EXPECT_NE(said.find("name one file on this file system"), std::string::npos) << said;
  manager_.reset();
  session_ops_ = &base::posix_file_ops();
}

// Judged before anything changes: a file on another file system than the
// checkpoints, which this server (no capability, as one that is not root)
// can neither read nor call its own, cannot be kept aside; the rollback
// refuses, naming its owner and mode, and puts nothing back.
TEST_F(RollbackTest, AnUnkeepableFileAcrossFileSystemsIsRefusedBeforeAnythingChanges) {
  constexpr uid_t kOther = 1000;
  if (auto why = test::cannot_give_files_to(kOther)) GTEST_SKIP() << *why;
  const fs::path root = root_ / "mounts";
  fs::create_directories(root / "ws");
  auto outcome = test::in_mount_namespace([&]() -> std::string {
    const fs::path ws = root / "ws";
    if (std::string skip = mount_tmpfs_at(ws); !skip.empty()) return skip;
    write_file(ws / "a.md", "a0");
    write_file(ws / "b.md", "b0");
    auto created = BackupManager::create_session(ws);
    if (!created) return "create_session: " + created.error().text;
    BackupManager& m = **created;
    if (std::string failed = record_run_in_t1(m,
                                              [&] {
                                                write_file(ws / "b.md", "b1");
                                                write_file(ws / "a.md", "another user's");
                                              });
        !failed.empty()) {
      return failed;
    }
    if (::chown((ws / "a.md").c_str(), kOther, kOther) != 0 ||
        ::chmod((ws / "a.md").c_str(), 0600) != 0) {
      return std::string("SKIP: cannot give the file away here: ") + std::strerror(errno);
    }
    if (!drop_capabilities()) {
      return std::string("SKIP: capabilities cannot be dropped: ") + std::strerror(errno);
    }
    auto r = m.restore_to_turn("t0");
    std::ostringstream found;
    const std::string refusal =
        (ws / "a.md").string() +
        ": the version here cannot be kept aside: it lies on another file system than the "
        "checkpoints, is owned by uid 1000 with mode 0600, and this server (uid " +
        std::to_string(::geteuid()) + ") may not read it (Permission denied); nothing was changed";
    if (r) found << "rolled back\n";
    if (!r && r.error().text != refusal) found << r.error().text << "\n";
    if (read_file(ws / "b.md") != "b1") found << "b.md was put back\n";
    struct stat st;
    if (::stat((ws / "a.md").c_str(), &st) != 0 || st.st_uid != kOther) found << "a.md changed\n";
    if (fs::exists(m.session_dir() / "moved-aside")) found << "something was moved aside\n";
    return found.str();
  });
  fs::remove_all(root);
  ASSERT_TRUE(outcome) << outcome.error();
  if (outcome->starts_with("SKIP: ")) GTEST_SKIP() << outcome->substr(6);
  EXPECT_EQ(*outcome, "");
}

// A file removed as holding nothing to keep (empty) and written to before
// the rollback answers, through a descriptor opened earlier, is kept after
// all: moved aside and listed there, not as removed.
TEST_F(RollbackTest, AFileRemovedAndWrittenToBeforeTheAnswerIsKept) {
  ASSERT_TRUE(manager_->begin_turn("t0"));
  ASSERT_TRUE(manager_->begin_turn("t1"));
  const char* names[] = {"e1.md", "e2.md", "e3.md"};
  run([&] {
    for (const char* name : names) write_file(ws_ / name, "");
  });
  std::map<std::string, base::UniqueFd> open_fds;
  for (const char* name : names) {
    open_fds[name] = base::UniqueFd(::open((ws_ / name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  // At the second judging, the file judged first (removed by then) grows.
  std::vector<std::string> judged;
  manager_->set_rollback_hook([&](RollbackStep step, const fs::path& at) {
    if (step != RollbackStep::kJudged) return;
    judged.push_back(at.filename().string());
    if (judged.size() == 2) {
      ASSERT_EQ(::write(open_fds[judged.front()].get(), "late", 4), 4);
    }
  });
  auto r = manager_->restore_to_turn("t0");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(judged.size(), 3u);
  Aside aside;
  std::vector<std::string> removed;
  note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
  EXPECT_EQ(aside, (Aside{{judged.front(), "late"}}));
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> others(judged.begin() + 1, judged.end());
  std::sort(others.begin(), others.end());
  EXPECT_EQ(removed, others);
  EXPECT_EQ(held_below(ws_), (std::map<std::string, std::string>{}));
}

// A file system with neither links nor rename flags (the seam's FUSE
// profiles, one of them folding letter case, one numbering nodes by
// path), with a hand on the file a
// rollback makes at a user's name: its fill can be made to go through
// write() (appending keeps the kernel's copy out), to fail as on a full
// disk, or to meet another writer between two of its writes.
class MadeFileWatch final : public base::FileOps {
 public:
  explicit MadeFileWatch(const test::FileSystemProfile& profile) : inner_(profile) {}
  bool through_writes = false;
  std::optional<std::size_t> full_after;         // ENOSPC once this many bytes are written
  std::function<void(int made)> between_writes;  // once, after the first write
  int made = -1;
  // Once the fill has met the full disk, what else fails with ENOSPC, as on
  // one file system that holds the workspace and the store.
  bool full_for_folders = false;    // mkdirat
  bool full_for_creates = false;    // an exclusive create, and writes
  bool full_for_renames = false;    // renames
  bool full = false;                // the fill has met it
  std::function<void()> when_full;  // once, as the fill meets it

  int openat(int dir, const char* name, int flags, mode_t mode) override {
    const bool making = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0 && mode == 0;
    if ((flags & O_CREAT) != 0 && full && full_for_creates) {
      errno = ENOSPC;
      return -1;
    }
    if (making && through_writes) flags |= O_APPEND;
    const int fd = inner_.openat(dir, name, flags, mode);
    if (making && fd >= 0) {
      made = fd;
      written_ = 0;
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (full && full_for_creates) {
      errno = ENOSPC;
      return -1;
    }
    if (fd != made) return inner_.write(fd, data, size);
    if (full_after && written_ + size > *full_after) {
      full = true;
      if (when_full) std::exchange(when_full, {})();
      errno = ENOSPC;
      return -1;
    }
    const ssize_t n = inner_.write(fd, data, size);
    if (n > 0) written_ += static_cast<std::size_t>(n);
    if (between_writes) std::exchange(between_writes, {})(fd);
    return n;
  }
  int renameat2(int a, const char* b, int c, const char* d, unsigned int e) override {
    if (full && full_for_renames) {
      errno = ENOSPC;
      return -1;
    }
    return inner_.renameat2(a, b, c, d, e);
  }
  int renameat(int a, const char* b, int c, const char* d) override {
    if (full && full_for_renames) {
      errno = ENOSPC;
      return -1;
    }
    return inner_.renameat(a, b, c, d);
  }
  int mkdirat(int dir, const char* name, mode_t mode) override {
    if (full && full_for_folders) {
      errno = ENOSPC;
      return -1;
    }
    return inner_.mkdirat(dir, name, mode);
  }
  int linkat(int a, const char* b, int c, const char* d, int e) override {
    return inner_.linkat(a, b, c, d, e);
  }
  int unlinkat(int a, const char* b, int c) override { return inner_.unlinkat(a, b, c); }
  int symlinkat(const char* a, int b, const char* c) override { return inner_.symlinkat(a, b, c); }
  int syncfs(int fd) override { return inner_.syncfs(fd); }
  int fsync(int fd) override { return inner_.fsync(fd); }
  int fchmod(int fd, mode_t mode) override { return inner_.fchmod(fd, mode); }
  int fstat(int fd, struct stat* out) override { return inner_.fstat(fd, out); }
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    return inner_.fstatat(dir, name, out, flags);
  }

 private:
  test::LackingFileSystem inner_;
  std::size_t written_ = 0;
};

// Each content as its size and a digest where it is long, so that a
// failure reads.
template <class Map>
Map shortened(Map files) {
  for (auto& [path, content] : files) {
    if (content.size() > 64) {
      content = std::to_string(content.size()) + " bytes, digest " +
                std::to_string(std::hash<std::string>{}(content));
    }
  }
  return files;
}

// A begin-turn of `turn` finds nothing a killed rollback left: nothing to
// list, nothing to say.
void expect_nothing_left(BackupManager& manager, const std::string& turn) {
  auto begun = manager.begin_turn(turn);
  ASSERT_TRUE(begun) << begun.error().text;
  EXPECT_TRUE(begun->moved_aside.empty());
  EXPECT_TRUE(begun->notices.empty());
}

// What a begin-turn after a rollback of a.md in `ws` was killed left there
// and answered: `after`, what a.md holds (none: nothing stands there) with
// the bits `after_mode`; the user's version "a1" back at its free name
// (`back`: nothing listed, `kept` gone) or listed as moved aside; `said`,
// the one notice of a.md (none: no notice) beside what the file system
// lacks, which is said of the folder once it is met. `logged` goes with a
// failure. Fatal failures return: call through ASSERT_NO_FATAL_FAILURE.
void expect_after_killed_a_md(const fs::path& ws, const TurnBegun& begun,
                              const std::optional<std::string>& after, mode_t after_mode, bool back,
                              const fs::path& kept, const char* said,
                              const std::string& logged = {}) {
  const fs::path a_md = ws / "a.md";
  ASSERT_EQ(fs::exists(fs::symlink_status(a_md)), after.has_value());
  if (after) {
    struct stat st;
    ASSERT_EQ(::stat(a_md.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, after_mode);
    ::chmod(a_md.c_str(), 0600);
    EXPECT_EQ(read_file(a_md), *after);
  }
  if (back) {
    EXPECT_TRUE(begun.moved_aside.empty());
    EXPECT_FALSE(fs::exists(kept));
  } else {
    ASSERT_EQ(begun.moved_aside.size(), 1u) << logged;
    EXPECT_EQ(begun.moved_aside[0].path, a_md);
    EXPECT_EQ(read_file(begun.moved_aside[0].to), "a1");
  }
  std::vector<std::string> expected;
  if (said) expected.push_back(a_md.string() + ": " + said);
  std::vector<std::string> notices;
  for (const std::string& notice : begun.notices) {
    if (!notice.starts_with(ws.string() + ": the file system")) notices.push_back(notice);
  }
  EXPECT_EQ(notices, expected);
  EXPECT_TRUE(begun.removed.empty());
}

// The seam's FUSE profiles: plain, folding letter case, and numbering nodes
// by path (a save by rename, or a file made again, at a name the rollback
// made a file at has that file's number).

std::vector<test::FileSystemProfile> fuse_profiles() {
  std::vector<test::FileSystemProfile> out;
  for (const test::FileSystemProfile& profile : test::kFileSystemProfiles) {
    if (profile.no_noreplace && profile.no_link) out.push_back(profile);
  }
  return out;
}

// Where a file system has neither links nor rename flags, a file put back
// is made at its name with no bits and filled there once. Another writer
// during the fill (a privileged one: no one else may open the file) is
// seen, what it made is kept aside and listed, and the name is made again;
// a fill that fails on a full disk removes only the file made and puts the
// version it replaced back at its name, saying so; a save at the name
// during the fill (on a folding folder under the other spelling, where the
// file system then cannot give the file made its bits by path) stays.
TEST_F(RollbackTest, WithoutLinksOrRenameFlagsAFileIsMadeAtItsNameAndFilledOnce) {
  const std::string a0(300 * 1024, '0');
  struct Case {
    const char* name;
    std::function<void(MadeFileWatch&)> arm;      // before the rollback
    std::function<void(MadeFileWatch&)> at_made;  // when the file is made, before its fill
    std::optional<std::string> error;  // the rollback's error, whole but for the path and
                                       // a moved-aside folder's name ("<aside>")
    std::map<std::string, std::string> after;
    Aside aside;
    bool saves = false;  // at_made saves at the name
    // After the disk has room again, the next begin-turn leaves this.
    std::optional<std::map<std::string, std::string>> after_begin = std::nullopt;
  };
  const std::string written_first(128 * 1024, '0');
  auto save_by_rename = [&](MadeFileWatch&) {
    write_file(ws_ / "editor.swp", "saved meanwhile");
    fs::rename(ws_ / "editor.swp", ws_ / "a.md");
  };
  const std::string kept_at = ": it is kept at " + (fs::path("<aside>") / "a.md").string() +
                              " (done before it stopped: moved aside " + (ws_ / "a.md").string() +
                              " to " + (fs::path("<aside>") / "a.md").string() + ")";
  // What stood at the name when the fill failed was the save, not the copy
  // made (which went with it), and the save stays: that is what is said.
  const std::string saved_meanwhile =
      ": No space left on device: what stood there was not the copy made alone (a save made "
      "meanwhile, or a write into it), and is kept at its name, and the version that was there "
      "could not go back (its name is taken)";
  const Case cases[] = {
      {"another process writes in place once the file is made, before its fill",
       {},
       [](MadeFileWatch& w) {
         const int flags = ::fcntl(w.made, F_GETFL);
         ASSERT_EQ(::fcntl(w.made, F_SETFL, flags & ~O_APPEND), 0);
         ASSERT_EQ(::pwrite(w.made, "ROOT", 4, 0), 4);
         ASSERT_EQ(::fcntl(w.made, F_SETFL, flags), 0);
       },
       std::nullopt,
       {{"a.md", a0}},
       {{"a.md", "a1"}, {"a.md", "ROOT"}}},
      {"another process appends once the file is made, before its fill",
       {},
       [](MadeFileWatch& w) { ASSERT_EQ(::write(w.made, "ROOT", 4), 4); },
       std::nullopt,
       {{"a.md", a0}},
       {{"a.md", "a1"}, {"a.md", "ROOT"}}},
      {"a save by rename takes the name during the fill, and the disk then fills",
       [&](MadeFileWatch& w) { w.full_after = 200 * 1024; },
       save_by_rename,
       saved_meanwhile + kept_at,
       {{"a.md", "saved meanwhile"}},
       {},
       true},
      {"the disk fills during the fill, and a save by rename takes the name then",
       [&](MadeFileWatch& w) {
         w.full_after = 200 * 1024;
         w.when_full = [&] { save_by_rename(w); };
       },
       {},
       saved_meanwhile + kept_at,
       {{"a.md", "saved meanwhile"}},
       {}},
      {"the disk fills during the fill, and no folder can be made",
       [&](MadeFileWatch& w) {
         w.full_after = 200 * 1024;
         w.full_for_folders = true;
       },
       {},
       std::string(": No space left on device: the copy made there was removed, and the version "
                   "that was there is back at its name"),
       {{"a.md", "a1"}},
       {}},
      {"the disk fills during the fill, and nothing more can be written: the version goes back "
       "by a rename, which needs no space",
       [&](MadeFileWatch& w) {
         w.full_after = 200 * 1024;
         w.full_for_folders = true;
         w.full_for_creates = true;
       },
       {},
       std::string(": No space left on device: the copy made there was removed, and the version "
                   "that was there is back at its name"),
       {{"a.md", "a1"}},
       {}},
      {"the disk fills during the fill, and not even a name can be moved",
       [&](MadeFileWatch& w) {
         w.full_after = 200 * 1024;
         w.full_for_folders = true;
         w.full_for_creates = true;
         w.full_for_renames = true;
       },
       {},
       ": No space left on device: the copy made there could not be taken away (No space left "
       "on device); the next rollback or begin-turn takes it away, and the version that was "
       "there could not go back (its name is taken)" +
           kept_at,
       {{"a.md", written_first}},
       {},
       false,
       std::map<std::string, std::string>{{"a.md", "a1"}}},
      {"another writer appends between two writes of the fill",
       [&](MadeFileWatch& w) {
         w.through_writes = true;
         w.between_writes = [](int fd) { ASSERT_EQ(::write(fd, "USER", 4), 4); };
       },
       {},
       std::nullopt,
       {{"a.md", a0}},
       {{"a.md", "a1"}, {"a.md", written_first + "USER" + a0.substr(written_first.size())}}},
      {"another writer writes in place between two writes of the fill",
       [&](MadeFileWatch& w) {
         w.through_writes = true;
         w.between_writes = [](int fd) {
           // The fill appends; this writer does not.
           const int flags = ::fcntl(fd, F_GETFL);
           ASSERT_EQ(::fcntl(fd, F_SETFL, flags & ~O_APPEND), 0);
           ASSERT_EQ(::pwrite(fd, "USER", 4, 10), 4);
           ASSERT_EQ(::fcntl(fd, F_SETFL, flags), 0);
         };
       },
       {},
       std::nullopt,
       {{"a.md", a0}},
       {{"a.md", "a1"}, {"a.md", a0.substr(0, 10) + "USER" + a0.substr(14)}}},
      {"the disk fills during the fill",
       [&](MadeFileWatch& w) {
         w.through_writes = true;
         w.full_after = 200 * 1024;
       },
       {},
       std::string(": No space left on device: the copy made there was removed, and the version "
                   "that was there is back at its name"),
       {{"a.md", "a1"}},
       {}},
      {"a save by rename takes the name during the fill",
       {},
       save_by_rename,
       std::nullopt,
       {{"a.md", "saved meanwhile"}},
       {{"a.md", "a1"}},
       true},
  };
  for (const test::FileSystemProfile& profile : fuse_profiles()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile.name) + ": " + c.name);
      MadeFileWatch watch(profile);
      session_ops_ = &watch;
      start_over();
      write_file(ws_ / "a.md", a0);
      ::chmod((ws_ / "a.md").c_str(), 0640);
      ASSERT_TRUE(manager_->begin_turn("t0"));
      ASSERT_TRUE(manager_->begin_turn("t1"));
      run([&] { write_file(ws_ / "a.md", "a1"); });
      if (c.arm) c.arm(watch);
      bool made = false;
      manager_->set_rollback_hook([&](RollbackStep step, const fs::path&) {
        if (step != RollbackStep::kMade || made) return;
        made = true;
        if (!c.at_made) return;
        c.at_made(watch);
        // A folding folder: the save under the other spelling is the one
        // entry both names lead to.
        if (profile.folds_case && c.saves) fs::create_hard_link(ws_ / "a.md", ws_ / "A.md");
      });
      auto r = manager_->restore_to_turn("t0");
      EXPECT_TRUE(made);
      if (c.error) {
        ASSERT_FALSE(r);
        // The moved-aside folder's name is random.
        std::string text = r.error().text;
        const std::string folder = (manager_->session_dir() / "moved-aside").string() + "/";
        for (std::size_t at = text.find(folder); at != std::string::npos;
             at = text.find(folder, at)) {
          const std::size_t end = text.find('/', at + folder.size());
          if (end == std::string::npos) break;
          text.replace(at, end - at, "<aside>");
        }
        EXPECT_EQ(text, (ws_ / "a.md").string() + *c.error);
      } else {
        ASSERT_TRUE(r) << r.error().text;
        Aside aside;
        std::vector<std::string> removed;
        note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
        EXPECT_EQ(shortened(aside), shortened(c.aside));
        EXPECT_EQ(removed, std::vector<std::string>{});
      }
      std::map<std::string, std::string> after = c.after;
      if (profile.folds_case && c.saves) after["A.md"] = after["a.md"];
      // A file left without its bits is read with them for the moment: an
      // ordinary user may not read it otherwise.
      std::map<std::string, std::string> held;
      struct stat st;
      if (!c.after_begin) {
        ASSERT_EQ(::stat((ws_ / "a.md").c_str(), &st) == 0, after.contains("a.md"));
        if (after.contains("a.md")) {
          EXPECT_NE(st.st_mode & 07777, 0u) << "no file is left without its bits";
        }
        held = held_below(ws_);
      } else if (::stat((ws_ / "a.md").c_str(), &st) == 0 && (st.st_mode & 07777) == 0) {
        ::chmod((ws_ / "a.md").c_str(), 0600);
        held = held_below(ws_);
        ::chmod((ws_ / "a.md").c_str(), 0);
      } else {
        held = held_below(ws_);
      }
      EXPECT_EQ(shortened(held), shortened(after));
      if (c.after_begin) {
        // The disk has room again: what the rollback left is found.
        watch.full = false;
        auto begun = manager_->begin_turn("t2");
        ASSERT_TRUE(begun) << begun.error().text;
        EXPECT_EQ(shortened(held_below(ws_)), shortened(*c.after_begin));
      }
      manager_.reset();
    }
  }
  session_ops_ = &base::posix_file_ops();
}

// A rollback cut by a full disk where the file system has neither links
// nor rename flags, in a server that then ends (a forked child), and a
// restart (another session of the workspace begins a turn): no name is
// left empty or partly written. The version the cut file's fill had taken
// out goes back by a rename, which needs no space, so every name holds a
// whole version once the rollback answers; where not even a name can be
// moved, the record left names where that version is kept, and the next
// begin-turn, in the new server, puts it back.
TEST_F(RollbackTest, WithoutLinksARollbackCutByAFullDiskLeavesEveryNameWholeAcrossARestart) {
  const struct Case {
    const char* name;
    bool renames_refused;
  } cases[] = {{"names can still be moved", false}, {"not even a name can be moved", true}};
  const std::string big(300 * 1024, 'b');
  const std::vector<std::string> names = {"d0/a.md", "d0/b.md", "d0/big.md", "d1/c.md", "d1/d.md"};
  auto t0 = [&](const std::string& name) { return name == "d0/big.md" ? big : "t0 " + name; };
  auto t1 = [](const std::string& name) { return "t1 " + name; };
  for (const test::FileSystemProfile& profile : fuse_profiles()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile.name) + ": " + c.name);
      MadeFileWatch watch(profile);
      session_ops_ = &watch;
      start_over();
      for (const std::string& name : names) write_file(ws_ / name, t0(name));
      ASSERT_TRUE(manager_->begin_turn("t0"));
      ASSERT_TRUE(manager_->begin_turn("t1"));
      run([&] {
        for (const std::string& name : names) write_file(ws_ / name, t1(name));
      });
      // Each name holds one version whole: t0's (put back) or t1's (not yet).
      auto every_name_whole = [&](const char* when) {
        for (const std::string& name : names) {
          const fs::path at = ws_ / name;
          struct stat st;
          ASSERT_EQ(::stat(at.c_str(), &st), 0) << when << ": " << name << " is left empty";
          EXPECT_NE(st.st_mode & 07777, 0u) << when << ": " << name;
          const std::string held = read_file(at);
          EXPECT_TRUE(held == t0(name) || held == t1(name))
              << when << ": " << name << " holds " << held.size() << " bytes";
        }
      };
      watch.full_after = 200 * 1024;
      watch.full_for_folders = true;
      watch.full_for_creates = true;
      watch.full_for_renames = c.renames_refused;
      const pid_t pid = ::fork();
      if (pid == 0) {
        const bool cut = !manager_->restore_to_turn("t0");
        manager_.reset();
        ::_exit(cut ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rollback was not cut";
      if (!c.renames_refused) {
        ASSERT_NO_FATAL_FAILURE(every_name_whole("after the cut"));
      }
      // The restart: the disk has room again, and another session begins.
      manager_.reset();
      test::LackingFileSystem lacking(profile);
      auto restarted = BackupManager::create_session(ws_, {}, base::real_clock(), lacking);
      ASSERT_TRUE(restarted) << restarted.error().text;
      auto begun = (*restarted)->begin_turn("t2");
      ASSERT_TRUE(begun) << begun.error().text;
      ASSERT_NO_FATAL_FAILURE(every_name_whole("after the restart"));
      EXPECT_EQ(read_file(ws_ / "d0/big.md"), t1("d0/big.md"));
    }
  }
  session_ops_ = &base::posix_file_ops();
}

// Where a file system has neither links nor rename flags, files made at
// their names wait for their bits in groups, as many as the process may
// hold of the descriptors free (some 480 under the usual limit of 1024):
// every file of every group is in the session's record before its name is
// made (the record of a later group is written before the flush that
// gives the group before it its bits), each ends with its content and its
// bits, every version replaced is kept aside, and no record stays.
TEST_F(RollbackTest, WithoutLinksOrRenameFlagsEveryGroupOfFilesMadeIsRecordedFirst) {
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 1024) GTEST_SKIP() << "the hard limit on descriptors is below 1024";
  struct rlimit usual = before;
  usual.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  struct Restore {
    struct rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  constexpr int kFiles = 600;  // two whole groups and part of a third
  auto name = [](int k) { return "d" + std::to_string(k % 7) + "/f" + std::to_string(k) + ".md"; };
  for (const test::FileSystemProfile& profile : fuse_profiles()) {
    SCOPED_TRACE(profile.name);
    test::LackingFileSystem lacking(profile);
    session_ops_ = &lacking;
    start_over();
    for (int k = 0; k < kFiles; ++k) {
      write_file(ws_ / name(k), "saved " + std::to_string(k));
      ::chmod((ws_ / name(k)).c_str(), k % 2 == 0 ? 0640 : 0600);
    }
    ASSERT_TRUE(manager_->begin_turn("t0"));
    ASSERT_TRUE(manager_->begin_turn("t1"));
    // A third of them changed, the rest deleted (more than one group): a
    // name that holds nothing when its file is made is named only by the
    // record written ahead.
    run([&] {
      for (int k = 0; k < kFiles; ++k) {
        if (k % 3 == 0) {
          write_file(ws_ / name(k), "changed " + std::to_string(k));
        } else {
          fs::remove(ws_ / name(k));
        }
      }
    });
    const fs::path records = manager_->session_dir() / "restoring";
    int made = 0;
    std::vector<std::string> unrecorded;
    manager_->set_rollback_hook([&](RollbackStep step, const fs::path& at) {
      if (step != RollbackStep::kMade) return;
      ++made;
      std::string recorded;
      for (const auto& entry : fs::directory_iterator(records)) {
        if (entry.path().extension() == ".made") recorded += read_file(entry.path());
      }
      const std::string relative = at.lexically_relative(ws_).string();
      if (recorded.find(relative + '\0') == std::string::npos) unrecorded.push_back(relative);
    });
    auto r = manager_->restore_to_turn("t0");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(made, kFiles);
    EXPECT_EQ(unrecorded, std::vector<std::string>{});
    EXPECT_EQ(r->restored.size(), static_cast<std::size_t>(kFiles));
    Aside aside;
    std::vector<std::string> removed;
    note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
    EXPECT_EQ(aside.size(), static_cast<std::size_t>((kFiles + 2) / 3));
    EXPECT_EQ(removed, std::vector<std::string>{});
    for (int k = 0; k < kFiles; ++k) {
      struct stat st;
      ASSERT_EQ(::stat((ws_ / name(k)).c_str(), &st), 0) << name(k);
      EXPECT_EQ(st.st_mode & 07777, k % 2 == 0 ? 0640u : 0600u) << name(k);
      EXPECT_EQ(read_file(ws_ / name(k)), "saved " + std::to_string(k));
      const auto kept = aside.find(name(k));
      if (k % 3 == 0) {
        ASSERT_NE(kept, aside.end()) << name(k);
        EXPECT_EQ(kept->second, "changed " + std::to_string(k));
      } else {
        EXPECT_EQ(kept, aside.end()) << name(k);
      }
    }
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(records, ec)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    manager_.reset();
  }
  session_ops_ = &base::posix_file_ops();
}

// Where a file system has neither links nor rename flags, a rollback holds
// no more descriptors than the process has free: 640 changed files in 40
// folders are put back, every replaced version kept aside, under a soft
// limit of 64, 128, 256 or 1,024 (in a child process, whose limit alone is
// lowered). Where something else takes every free descriptor midway, the
// files made so far get their bits, which gives their descriptors back, and
// the rollback finishes in one try; where it takes every one again at each
// file made from then on, the rollback stops, naming each version it had
// set aside and where it is kept; asked again once they are free, it
// finishes, and nothing is lost.
TEST_F(RollbackTest, WithoutLinksOrRenameFlagsARollbackHoldsOnlyTheDescriptorsFree) {
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 1024) GTEST_SKIP() << "the hard limit on descriptors is below 1024";
  constexpr int kFiles = 640;
  auto name = [](int k) { return "d" + std::to_string(k % 40) + "/f" + std::to_string(k) + ".md"; };
  struct Case {
    rlim_t soft;
    int exhausted_at;              // the file made at which every free descriptor is taken, or 0
    bool every_one_after = false;  // and again at each file made after it: it stops
  };
  const Case cases[] = {{64, 0}, {128, 0}, {256, 0}, {1024, 0}, {128, 300}, {128, 300, true}};
  const auto fuse =
      std::find_if(std::begin(test::kFileSystemProfiles), std::end(test::kFileSystemProfiles),
                   [](const auto& p) { return std::string_view(p.name) == "fuse"; });
  ASSERT_NE(fuse, std::end(test::kFileSystemProfiles));
  for (const Case& c : cases) {
    SCOPED_TRACE("soft limit " + std::to_string(c.soft) +
                 (c.exhausted_at != 0 ? ", every descriptor taken midway" : "") +
                 (c.every_one_after ? " and at each file made after" : ""));
    const bool stops = c.every_one_after;
    test::LackingFileSystem lacking(*fuse);
    session_ops_ = &lacking;
    start_over();
    for (int k = 0; k < kFiles; ++k) {
      write_file(ws_ / name(k), "saved " + std::to_string(k));
      ::chmod((ws_ / name(k)).c_str(), k % 2 == 0 ? 0640 : 0600);
    }
    ASSERT_TRUE(manager_->begin_turn("t0"));
    ASSERT_TRUE(manager_->begin_turn("t1"));
    run([&] {
      for (int k = 0; k < kFiles; ++k) write_file(ws_ / name(k), "changed " + std::to_string(k));
    });
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      struct rlimit lowered = limit;
      lowered.rlim_cur = c.soft;
      if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(2);
      std::vector<int> taken;
      int made = 0;
      manager_->set_rollback_hook([&](RollbackStep step, const fs::path&) {
        if (step != RollbackStep::kMade || c.exhausted_at == 0) return;
        if (++made != c.exhausted_at && !(c.every_one_after && made > c.exhausted_at)) return;
        for (int fd; (fd = ::dup(2)) >= 0;) taken.push_back(fd);
      });
      auto said = [&](const std::string& text) {
        return ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      };
      auto rolled = manager_->restore_to_turn("t0");
      bool ok = rolled.ok() == !stops;
      if (!rolled) {
        ok = said(rolled.error().text) && ok;
        for (const int fd : taken) ::close(fd);
        manager_->set_rollback_hook(nullptr);
        rolled = manager_->restore_to_turn("t0");
        if (!rolled) ok = said("\nasked again: " + rolled.error().text) && false;
      }
      manager_.reset();
      ::_exit(ok ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    for (int k = 0; k < kFiles; ++k) {
      struct stat st;
      ASSERT_EQ(::stat((ws_ / name(k)).c_str(), &st), 0) << name(k);
      EXPECT_EQ(st.st_mode & 07777, k % 2 == 0 ? 0640u : 0600u) << name(k);
      EXPECT_EQ(read_file(ws_ / name(k)), "saved " + std::to_string(k));
    }
    // Every version replaced is kept, once.
    std::multiset<std::string> kept;
    std::multiset<std::string> changed;
    for (int k = 0; k < kFiles; ++k) changed.insert("changed " + std::to_string(k));
    for (const auto& e :
         fs::recursive_directory_iterator(manager_->session_dir() / "moved-aside")) {
      if (e.is_regular_file()) kept.insert(read_file(e.path()));
    }
    EXPECT_EQ(kept, changed);
    if (stops) {
      // The stopped rollback named each version it had set aside, and
      // where it is kept: each of those it had put back.
      EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
      int named = 0;
      for (int k = 0; k < kFiles; ++k) {
        const std::string from = (ws_ / name(k)).string() + " to ";
        const std::size_t at = text.find(from);
        if (at == std::string::npos) continue;
        ++named;
        const std::size_t end = text.find_first_of(",;)", at + from.size());
        ASSERT_NE(end, std::string::npos) << text;
        EXPECT_EQ(read_file(text.substr(at + from.size(), end - at - from.size())),
                  "changed " + std::to_string(k));
      }
      EXPECT_GE(named, 1) << text;
    }
    manager_.reset();
  }
  session_ops_ = &base::posix_file_ops();
}

// Killed once it has made a file at a user's name (before its fill, or in
// the middle of it), a rollback leaves that file empty or part-filled and
// without bits, its record (written and flushed before the name was made),
// and the user's version in its moved-aside folder. The next begin-turn,
// before its turn records anything, or the next rollback, judges the file
// by its bytes: the start of the copy it was to hold and nothing else, it
// goes, and the user's version goes back to its name; the rollback then
// puts the file back whole and keeps the user's version aside, listed once.
TEST_F(RollbackTest, WithoutLinksOrRenameFlagsAKilledFillIsNeverTakenForTheUsersFile) {
  const std::string a0(300 * 1024, '0');
  // Where the kill comes: once the file is recorded (its name not made
  // yet), once it is made, or in its fill (and then its record cut inside
  // its entry, before the path is whole, as a crash may leave a record
  // that a kill does not).
  enum class Kill { kRecorded, kMade, kInFill, kInFillRecordCut };
  const std::pair<Kill, const char*> kills[] = {
      {Kill::kRecorded, "once the file is recorded"},
      {Kill::kMade, "once the file is made"},
      {Kill::kInFill, "in the fill"},
      {Kill::kInFillRecordCut, "in the fill, its record then cut inside its path"}};
  for (const test::FileSystemProfile& profile : fuse_profiles()) {
    for (const auto& [kill, kill_name] : kills) {
      const bool in_fill = kill == Kill::kInFill || kill == Kill::kInFillRecordCut;
      for (const bool begin_first : {true, false}) {
        SCOPED_TRACE(std::string(profile.name) + ": killed " + kill_name +
                     (begin_first ? ", a begin-turn" : ", a rollback") + " comes next");
        MadeFileWatch watch(profile);
        session_ops_ = &watch;
        start_over();
        write_file(ws_ / "a.md", a0);
        ASSERT_TRUE(manager_->begin_turn("t0"));
        ASSERT_TRUE(manager_->begin_turn("t1"));
        run([&] { write_file(ws_ / "a.md", "a1"); });
        ::chmod((ws_ / "a.md").c_str(), 0640);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(fds[0]);
          auto stop = [&] {
            if (::write(fds[1], "k", 1) != 1) ::_exit(2);
            while (true) ::pause();
          };
          if (in_fill) {
            watch.between_writes = [&](int) { stop(); };
          } else {
            const RollbackStep at =
                kill == Kill::kMade ? RollbackStep::kMade : RollbackStep::kRecorded;
            manager_->set_rollback_hook([&, at](RollbackStep step, const fs::path&) {
              if (step == at) stop();
            });
          }
          (void)manager_->restore_to_turn("t0");
          ::_exit(3);
        }
        ::close(fds[1]);
        char byte = 0;
        ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "the file was never made";
        ::close(fds[0]);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        struct stat st;
        if (kill == Kill::kRecorded) {
          ASSERT_FALSE(fs::exists(ws_ / "a.md")) << "killed with the name free";
        } else {
          ASSERT_EQ(::stat((ws_ / "a.md").c_str(), &st), 0);
          ASSERT_EQ(st.st_mode & 07777, 0u) << "killed with the file made";
          ASSERT_EQ(st.st_size > 0, in_fill);
        }
        if (kill == Kill::kInFillRecordCut) {
          int cut = 0;
          for (const auto& e : fs::directory_iterator(manager_->session_dir() / "restoring")) {
            if (e.path().extension() != ".made") continue;
            const std::string text = read_file(e.path());
            write_file(e.path(), text.substr(0, text.find('\n') + 1) + "a.");
            ++cut;
          }
          ASSERT_EQ(cut, 1) << "one made files' record";
        }

        std::vector<MovedAside> listed;
        std::string said;
        if (begin_first) {
          auto begun = manager_->begin_turn("t2");
          ASSERT_TRUE(begun) << begun.error().text;
          listed = begun->moved_aside;
          for (const std::string& notice : begun->notices) said += notice + "\n";
          EXPECT_EQ(read_file(ws_ / "a.md"), "a1") << "the user's version is back at its name";
          ASSERT_EQ(::stat((ws_ / "a.md").c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0640u);
          // The turn records nothing: nothing changed in it.
          run([] {});
          EXPECT_EQ(manager_->saved_paths("t2").size(), 0u);
        }
        auto r = manager_->restore_to_turn("t0");
        ASSERT_TRUE(r) << r.error().text;
        listed.insert(listed.end(), r->moved_aside.begin(), r->moved_aside.end());
        for (const std::string& notice : r->notices) said += notice + "\n";
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].path, ws_ / "a.md");
        EXPECT_EQ(read_file(listed[0].to), "a1");
        // What went held no more than the start of the copy: said with
        // its size, which the kill decides.
        const std::string stopped = (ws_ / "a.md").string() +
                                    ": a rollback that was stopped was to put the file back here; ";
        const std::string took =
            "the file found here had no permission bits and held no more "
            "than the start of the copy (";
        const std::string back = "the version that was there is back at its name";
        if (kill == Kill::kRecorded) {
          EXPECT_NE(said.find(stopped + back), std::string::npos) << said;
        } else {
          EXPECT_NE(said.find(stopped + took), std::string::npos) << said;
          EXPECT_NE(said.find(" bytes), and was taken away, and " + back), std::string::npos)
              << said;
        }
        EXPECT_EQ(shortened(held_below(ws_)),
                  shortened(std::map<std::string, std::string>{{"a.md", a0}}));
        ASSERT_EQ(::stat((ws_ / "a.md").c_str(), &st), 0);
        EXPECT_NE(st.st_mode & 07777, 0u);
        // Listed once: a later begin-turn finds nothing more.
        expect_nothing_left(*manager_, "t3");
        manager_.reset();
      }
    }
  }
  session_ops_ = &base::posix_file_ops();
}

// What a killed rollback left at a name it recorded a file to be made at
// (the record written and flushed before the name was made: the name, the
// copy the file was to hold, its bits, and where the version it took out
// is kept), judged by the next begin-turn by its bytes alone, whatever its
// device and inode numbers (a path-numbered FUSE mount gives every file at
// one path the same). The start of the copy, or nothing, without bits goes
// and the user's version comes back to its free name; the whole copy is
// the version put back and gets its recorded bits, 000 included; anything
// else is the user's and stays; an entry a crash cut short was never made.
TEST_F(RollbackTest, WithoutLinksOrRenameFlagsWhatStandsAtARecordedNameIsJudgedByItsBytes) {
  const std::string a0 = "the version the turn began with\n";
  const std::string start = a0.substr(0, 10);
  struct Case {
    const char* name;
    std::optional<std::string> at_name;  // what stands at a.md (none: nothing)
    mode_t mode = 0;                     // its bits
    mode_t recorded = 0640;              // the bits the record gives the copy
    bool torn = false;                   // the entry was cut short by a crash
    std::optional<std::string> after;    // what a.md holds afterwards
    mode_t after_mode = 0;
    bool back = false;           // the user's version is back at its name (else listed aside)
    const char* said = nullptr;  // the notice, after "<path>: "
  };
  // What went is said by what it held, whether the killed rollback had
  // made the file or only recorded it ahead (the user's own file without
  // bits, holding no more than the copy's start, goes by the same rule).
  auto took = [](std::size_t bytes) {
    return "a rollback that was stopped was to put the file back here; the file found here had no "
           "permission bits and held no more than the start of the copy (" +
           std::to_string(bytes) +
           " bytes), and was taken away, and the version that was there is back at its name";
  };
  const std::string took_nothing = took(0);
  const std::string took_start = took(10);
  const std::string freed =
      "a rollback that was stopped was to put the file back here; the version that was there is "
      "back at its name";
  // A file without bits kept at the name is named, with its bits.
  const std::string kept =
      "a rollback that was stopped was to put the file back here; the file that stands here is "
      "not the copy it was to put back and is kept as it is, with mode 0000 (no permission bits)";
  const Case cases[] = {
      {"killed between the record and the exclusive create", std::nullopt, 0, 0640, false, "a1",
       0640, true, freed.c_str()},
      {"killed once the name was made", "", 0, 0640, false, "a1", 0640, true, took_nothing.c_str()},
      {"killed in the fill", start, 0, 0640, false, "a1", 0640, true, took_start.c_str()},
      {"the user's own empty file, with bits", "", 0644, 0640, false, "", 0644},
      {"the user's file without bits, not the copy's start", "USER", 0, 0640, false, "USER", 0,
       false, kept.c_str()},
      {"a root process rewrote the file being made in place", "ROOT" + a0.substr(4), 0, 0640, false,
       "ROOT" + a0.substr(4), 0, false, kept.c_str()},
      {"the user's file without bits that begins as the copy and goes on", a0 + "more", 0, 0640,
       false, a0 + "more", 0, false, kept.c_str()},
      {"the user's file that begins the copy, with bits", start, 0600, 0640, false, start, 0600},
      {"the whole copy, not yet given its bits", a0, 0, 0640, false, a0, 0640},
      {"the whole copy, given its bits 000", a0, 0, 0, false, a0, 0},
      {"the whole copy, its bits since changed by the user", a0, 0604, 0640, false, a0, 0604},
      // An entry cut short by a crash (an older build's, unflushed): what
      // stands at its name is judged all the same.
      {"a torn entry", "", 0, 0640, true, "a1", 0640, true, took_nothing.c_str()},
  };
  const fs::path first_ws = ws_;
  int row = 0;
  for (const test::FileSystemProfile& profile : fuse_profiles()) {
    test::LackingFileSystem lacking(profile);
    session_ops_ = &lacking;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile.name) + ": " + c.name);
      // A workspace of its own per row: no session of an earlier row is
      // another session of it.
      ws_ = first_ws.parent_path() / ("ws-" + std::to_string(row++));
      start_over();
      const std::string copy = a_md_changed_in_t1(a0);
      ASSERT_FALSE(HasFailure());
      ASSERT_FALSE(copy.empty());
      const fs::path session = manager_->session_dir();
      // The user's version, in the killed rollback's moved-aside folder.
      const fs::path kept = session / "moved-aside" / "killed" / "a.md";
      fs::create_directories(kept.parent_path());
      fs::rename(ws_ / "a.md", kept);
      ::chmod(kept.c_str(), 0640);
      if (c.at_name) {
        write_file(ws_ / "a.md", *c.at_name);
        ::chmod((ws_ / "a.md").c_str(), c.mode);
      }
      const fs::path records = private_records(session);
      // This session's own records: their pid is never looked at. Short on
      // purpose, whatever the pid of the test: a record that short is held
      // inside its string object, where a view of it does not survive a move.
      const std::string head = "1 0\n";
      std::string entry = "a.md";
      entry.push_back('\0');
      entry += copy;
      entry.push_back('\0');
      entry += std::to_string(c.recorded) + " " + std::to_string(::geteuid()) + " " +
               std::to_string(::getegid());
      entry.push_back('\0');
      entry += "moved-aside/killed/a.md";
      entry.push_back('\0');
      entry.push_back('\n');
      if (c.torn) entry.resize(entry.size() - 3);
      write_file(records / "0123456789abcdef.made", head + entry);
      write_file(records / "fedcba9876543210.aside", head + std::string("killed", 7));

      backup_test::LogCollector logs;
      auto begun = manager_->begin_turn("t2");
      ASSERT_TRUE(begun) << begun.error().text;
      std::string logged;
      for (const auto& line : logs.events()) {
        logged += line.message;
        for (const auto& field : line.fields) logged += " " + field.name + "=" + field.value;
        logged += "\n";
      }
      ASSERT_NO_FATAL_FAILURE(expect_after_killed_a_md(ws_, *begun, c.after, c.after_mode, c.back,
                                                       kept, c.said, logged));
      // The records are dealt with: the next begin-turn finds nothing.
      expect_nothing_left(*manager_, "t3");
      manager_.reset();
    }
  }
  session_ops_ = &base::posix_file_ops();
  ws_ = first_ws;
}

// A temporary a killed rollback left (recorded, its file's only name) is
// judged by its bytes as the next rollback sweeps it: the start of the copy
// it was being written from (the first file on a file system, written for
// the probe of how names move there, cut short by the kill) holds no byte
// the store lacks and goes unlisted; anything else (a version a killed
// restore had just traded out) is kept aside and listed under its own name.
TEST_F(RollbackTest, WithoutLinksOrRenameFlagsACutShortTemporaryGoesUnlisted) {
  const std::string a0(64 * 1024, '0');
  struct Case {
    const char* name;
    std::string left;  // what the temporary holds
    bool listed;
  };
  const Case cases[] = {
      {"cut short while written", a0.substr(0, 4096), false},
      {"written to nothing", "", false},
      {"a version traded out", "a version of the user's", true},
  };
  for (const test::FileSystemProfile& profile : fuse_profiles()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(profile.name) + ": " + c.name);
      test::LackingFileSystem lacking(profile);
      session_ops_ = &lacking;
      start_over();
      write_file(ws_ / "a.md", a0);
      ASSERT_TRUE(manager_->begin_turn("t0"));
      ASSERT_TRUE(manager_->begin_turn("t1"));
      run([&] { write_file(ws_ / "a.md", "a1"); });
      const RestoreTemporaries temporaries(manager_->session_dir());
      base::UniqueFd dir(::open(ws_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto pending = temporaries.prepare_all({{dir.get(), "a.md"}});
      ASSERT_TRUE(pending) << pending.error().text;
      write_file(ws_ / pending->names[0], c.left);
      auto r = manager_->restore_to_turn("t0");
      ASSERT_TRUE(r) << r.error().text;
      Aside aside;
      std::vector<std::string> removed;
      note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
      Aside expected{{"a.md", "a1"}};
      if (c.listed) expected.emplace(pending->names[0], c.left);
      EXPECT_EQ(shortened(aside), shortened(expected));
      EXPECT_EQ(shortened(held_below(ws_)),
                shortened(std::map<std::string, std::string>{{"a.md", a0}}));
      manager_.reset();
    }
  }
  session_ops_ = &base::posix_file_ops();
}

// A file system's calls (`inner`) with a hand on a rollback's takes: it
// stops (`stop`, which never returns: the test kills the process) just
// after one call of take number `take` (counted from 0): once the
// placeholder the entry is renamed over is made, or once the entry is
// renamed over it. With `no_kernel_copy`, every file made exclusively is
// made appending, so that the kernel never copies into it: it is filled
// by reads and writes, and `in_fill`, where set, stops after the first
// write into a temporary of the rollback's.
class KillAtTake final : public base::FileOps {
 public:
  enum class At { kPlaceholder, kRenamed };
  explicit KillAtTake(base::FileOps& inner) : inner_(inner) {}
  std::optional<int> take;
  At at = At::kPlaceholder;
  bool no_kernel_copy = false;
  bool in_fill = false;
  // Each placeholder made as the last verified head made it: an empty file
  // (0600) in place of the link.
  bool empty_placeholder = false;
  std::function<void()> stop;

  int symlinkat(const char* target, int dir, const char* name) override {
    int rc = -1;
    if (empty_placeholder) {
      const int fd =
          inner_.openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) rc = ::close(fd);
    } else {
      rc = inner_.symlinkat(target, dir, name);
    }
    if (rc == 0 && take && takes_++ == *take) {
      if (at == At::kPlaceholder) stop();
      armed_ = true;
    }
    return rc;
  }
  int renameat(int a, const char* b, int c, const char* d) override {
    const int rc = inner_.renameat(a, b, c, d);
    if (std::exchange(armed_, false) && rc == 0) stop();
    return rc;
  }
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    const bool making = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
    if (making && no_kernel_copy) flags |= O_APPEND;
    const int fd = inner_.openat(dir, name, flags, mode);
    if (fd >= 0 && making &&
        std::string_view(name).find(".tessaron-restore.") != std::string::npos) {
      temporary_ = fd;
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    const ssize_t n = inner_.write(fd, data, size);
    if (in_fill && fd == temporary_ && n > 0) stop();
    return n;
  }
  int renameat2(int a, const char* b, int c, const char* d, unsigned int e) override {
    return inner_.renameat2(a, b, c, d, e);
  }
  int linkat(int a, const char* b, int c, const char* d, int e) override {
    return inner_.linkat(a, b, c, d, e);
  }
  int unlinkat(int a, const char* b, int c) override { return inner_.unlinkat(a, b, c); }
  int mkdirat(int a, const char* b, mode_t c) override { return inner_.mkdirat(a, b, c); }
  int syncfs(int fd) override { return inner_.syncfs(fd); }
  int fsync(int fd) override { return inner_.fsync(fd); }
  int fchmod(int fd, mode_t mode) override { return inner_.fchmod(fd, mode); }
  int fstat(int fd, struct stat* out) override { return inner_.fstat(fd, out); }
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    return inner_.fstatat(dir, name, out, flags);
  }

 private:
  base::FileOps& inner_;
  int takes_ = 0;
  bool armed_ = false;
  int temporary_ = -1;
};

// Runs `m`'s rollback to "t0" in a forked child whose calls go through
// `kill` (the session's ops), and kills it once `kill` stops it. False when
// the rollback ended without stopping.
bool roll_back_until_stopped(BackupManager& m, KillAtTake& kill) {
  // The sanitizers' allocator is not locked across a fork: a removal still
  // freeing on another thread at the fork would leave the child's first
  // allocation waiting for ever.
  m.wait_for_undone_turns();
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    kill.stop = [&] {
      if (::write(fds[1], "k", 1) != 1) ::_exit(2);
      while (true) ::pause();
    };
    (void)m.restore_to_turn("t0");
    ::_exit(3);
  }
  ::close(fds[1]);
  char byte = 0;
  const bool stopped = ::read(fds[0], &byte, 1) == 1;
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return stopped;
}

// Rewrites the records a rollback of this build left in `session` as the
// last verified head wrote them: a temporaries' record named by its random
// part alone, naming no copy ("<dev> <ino> <name>\0" per temporary); the
// records of moved-aside and holding folders without the placeholders'
// token.
void as_the_last_verified_head_wrote(const fs::path& session) {
  const fs::path records = session / "restoring";
  if (!fs::exists(records)) return;
  for (const auto& e : fs::directory_iterator(records)) {
    const std::string name = e.path().filename().string();
    const std::string text = read_file(e.path());
    const std::size_t head = text.find('\n') + 1;
    std::string out = text.substr(0, head);
    std::string_view body = std::string_view(text).substr(head);
    auto field = [&body] {
      const std::size_t end = body.find('\0');
      std::string whole(body.substr(0, end));
      body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
      return whole + '\0';
    };
    if (name.ends_with(".temporaries")) {
      while (!body.empty()) {
        out += field();
        (void)field();
      }
      fs::remove(e.path());
      write_file(records / name.substr(0, name.size() - std::string_view(".temporaries").size()),
                 out);
    } else if (name.ends_with(".aside")) {
      write_file(e.path(), out + field());
    } else if (name.ends_with(".held")) {
      out += field();
      write_file(e.path(), out + field());
    }
  }
}

// What a begin-turn after a killed take answered that is not so, for a
// workspace `ws` whose files held `current` when the rollback began: a
// version listed moved aside must be there, hold the user's bytes, and no
// longer be at its name; nothing is removed (every version holds bytes the
// store lacks); only what the file system lacks is said. Empty when all of
// it is so.
std::string untrue_in(const TurnBegun& begun, const fs::path& ws,
                      const std::map<std::string, std::string>& current) {
  std::ostringstream out;
  for (const MovedAside& moved : begun.moved_aside) {
    const std::string rel = moved.path.lexically_relative(ws).string();
    if (fs::is_symlink(moved.to) || !fs::is_regular_file(moved.to)) {
      out << "listed moved aside, no file: " << rel << "\n";
      continue;
    }
    const auto was = current.find(rel);
    if (was == current.end() || read_file(moved.to) != was->second) {
      out << "listed moved aside, not the user's version: " << rel << "\n";
    }
    if (fs::exists(ws / rel) && read_file(ws / rel) == read_file(moved.to)) {
      out << "listed moved aside, still at its name: " << rel << "\n";
    }
  }
  for (const fs::path& p : begun.removed) out << "listed removed: " << p << "\n";
  for (const std::string& notice : begun.notices) {
    if (notice.find(": the file system") == std::string::npos) out << "said: " << notice << "\n";
  }
  return out.str();
}

// A rollback killed at either call of any of its takes (the placeholder
// made, the entry renamed over it), on one file system and across two
// (the workspace on a tmpfs: the take goes into a holding folder beside
// the file), on the plain path and where there are neither links nor
// rename flags (with and without the kernel's copy, and where names fold
// case): the next begin-turn lists a version moved aside only where it
// holds one, removes nothing and says nothing of the placeholder, which
// goes; the next rollback then finishes with every version kept. With
// `older`, the rollback is killed as the last verified head ran: its
// placeholders empty files (0600), its records as it wrote them. Skips,
// with the reason, the rows that need a mount where none can be made.
void expect_killed_takes_answered(const fs::path& root, bool older) {
  const std::map<std::string, std::string> saved{
      {"a.md", "A0"}, {"b.md", "B0"}, {"sub/c.md", "C0"}};
  const std::map<std::string, std::string> current{
      {"a.md", "A1"}, {"b.md", "B1"}, {"sub/c.md", "C1"}, {"n.md", "N1"}};
  struct Path {
    std::string name;
    std::optional<test::FileSystemProfile> profile;  // none: the plain calls
    bool no_kernel_copy = false;
    bool across = false;  // the workspace on a tmpfs of its own
    // Killed as the last verified head ran: its placeholders empty files
    // (0600), its records as it wrote them.
    bool older = false;
  };
  const std::string build = older ? "the last verified head, " : "";
  std::vector<Path> paths{{build + "plain", std::nullopt, false, false, older},
                          {build + "plain, across file systems", std::nullopt, false, true, older}};
  for (const test::FileSystemProfile& profile : fuse_profiles()) {
    paths.push_back({build + profile.name, profile, false, false, older});
  }
  if (!older) paths.push_back({"fuse without the kernel's copy", fuse_profiles().front(), true});
  paths.push_back(
      {build + "fuse, across file systems", fuse_profiles().front(), false, true, older});
  const fs::path mounts = root / "mounts";
  // Every take of every path, killed at each call: what was not so.
  auto run_path = [&](const Path& path, const fs::path& ws) -> std::string {
    std::ostringstream out;
    std::optional<test::LackingFileSystem> lacking;
    if (path.profile) lacking.emplace(*path.profile);
    base::FileOps& inner = lacking ? static_cast<base::FileOps&>(*lacking) : base::posix_file_ops();
    int takes = 0;
    for (int take = 0;; ++take) {
      bool stopped_any = false;
      for (const KillAtTake::At at : {KillAtTake::At::kPlaceholder, KillAtTake::At::kRenamed}) {
        const std::string row =
            std::string(path.name) + ", take " + std::to_string(take) +
            (at == KillAtTake::At::kPlaceholder ? ", placeholder made: " : ", renamed over it: ");
        for (const auto& e : fs::directory_iterator(ws)) fs::remove_all(e.path());
        for (const auto& [rel, content] : saved) write_file(ws / rel, content);
        KillAtTake kill(inner);
        kill.no_kernel_copy = path.no_kernel_copy;
        kill.empty_placeholder = path.older;
        auto created = BackupManager::create_session(ws, {}, base::real_clock(), kill);
        if (!created) return row + created.error().text;
        BackupManager& m = **created;
        if (std::string failed = record_run_in_t1(m,
                                                  [&] {
                                                    for (const auto& [rel, content] : current)
                                                      write_file(ws / rel, content);
                                                  });
            !failed.empty()) {
          return row + failed;
        }
        kill.take = take;
        kill.at = at;
        if (!roll_back_until_stopped(m, kill)) continue;
        stopped_any = true;
        kill.take.reset();
        kill.empty_placeholder = false;
        if (path.older) as_the_last_verified_head_wrote(m.session_dir());
        auto begun = m.begin_turn("t2");
        if (!begun) {
          out << row << "begin-turn failed: " << begun.error().text << "\n";
          continue;
        }
        if (std::string untrue = untrue_in(*begun, ws, current); !untrue.empty()) {
          out << row << untrue;
        }
        auto r = m.restore_to_turn("t0");
        if (!r) {
          out << row << "the next rollback failed: " << r.error().text << "\n";
          continue;
        }
        if (held_below(ws) !=
            std::map<std::string, std::string>{
                {"a.md", "A0"}, {"b.md", "B0"}, {"sub", "<dir>"}, {"sub/c.md", "C0"}}) {
          out << row << "the workspace is not as at t0\n";
        }
        // Every version is kept once, and no placeholder is left.
        std::multiset<std::string> kept;
        for (const auto& e : fs::recursive_directory_iterator(m.session_dir() / "moved-aside")) {
          if (e.is_symlink()) out << row << "left: " << e.path() << "\n";
          if (!e.is_symlink() && e.is_regular_file() && e.file_size() == 0) {
            out << row << "left empty: " << e.path() << "\n";
          }
          if (e.is_regular_file() && !e.is_symlink()) kept.insert(read_file(e.path()));
        }
        for (const auto& [rel, content] : current) {
          if (kept.count(content) != 1) {
            out << row << rel << "'s version is kept " << kept.count(content) << " times\n";
          }
        }
      }
      if (!stopped_any) break;
      ++takes;
    }
    // Where names move without links or rename flags, each version the
    // rollback replaces is taken; elsewhere only what the turn created.
    if (takes < (path.profile ? 4 : 1)) {
      out << path.name << ": only " << takes << " takes were killed\n";
    }
    return out.str();
  };
  std::string skipped;
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    if (!path.across) {
      const fs::path ws = root / "takes";
      fs::create_directories(ws);
      EXPECT_EQ(run_path(path, fs::canonical(ws)), "");
      fs::remove_all(ws);
      continue;
    }
    fs::create_directories(mounts / "ws");
    auto outcome = test::in_mount_namespace([&]() -> std::string {
      const fs::path ws = mounts / "ws";
      if (std::string skip = mount_tmpfs_at(ws); !skip.empty()) return skip;
      return run_path(path, ws);
    });
    expect_row_outcome(outcome, path.name.c_str(), skipped);
    fs::remove_all(mounts);
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A rollback killed while it wrote the first temporary on a file system
// without links or rename flags (the one it probes how names move with),
// filled without the kernel's copy: the part-filled temporary is judged by
// the next server (another process, another session) against the copy its
// record names, in the session that wrote it, and goes unlisted.
TEST_F(RollbackTest, AKilledTakeIsAnsweredAsItIs) {
  expect_killed_takes_answered(root_, /*older=*/false);
}

// The same for a rollback of the last verified head, whose take made an
// empty file (0600) as its placeholder and whose records carried no token:
// the next begin-turn (this build's) neither lists that file as a version
// nor calls the user's file removed, across file systems too.
TEST_F(RollbackTest, AKilledTakeOfTheLastVerifiedHeadIsAnsweredAsItWasMeant) {
  expect_killed_takes_answered(root_, /*older=*/true);
}

TEST_F(RollbackTest, APartFilledProbeTemporaryIsJudgedAgainstItsOwnCopy) {
  const std::string a0(300 * 1024, '0');
  // This build's record names the copy; the last verified head's did not:
  // its temporary is judged against the copies its session holds.
  std::vector<std::pair<test::FileSystemProfile, bool>> rows;
  for (const bool older : {false, true}) {
    for (const test::FileSystemProfile& profile : fuse_profiles())
      rows.emplace_back(profile, older);
  }
  for (const auto& [profile, older] : rows) {
    SCOPED_TRACE(std::string(profile.name) + (older ? ", the last verified head's record" : ""));
    test::LackingFileSystem lacking(profile);
    KillAtTake kill(lacking);
    kill.no_kernel_copy = true;
    session_ops_ = &kill;
    start_over();
    write_file(ws_ / "a.md", a0);
    ASSERT_TRUE(manager_->begin_turn("t0"));
    ASSERT_TRUE(manager_->begin_turn("t1"));
    run([&] { write_file(ws_ / "a.md", "A1"); });
    kill.in_fill = true;
    ASSERT_TRUE(roll_back_until_stopped(*manager_, kill)) << "never stopped in the fill";
    kill.in_fill = false;
    std::vector<std::string> temporaries;
    for (const auto& e : fs::directory_iterator(ws_)) {
      const std::string leaf = e.path().filename().string();
      if (leaf.find(".tessaron-restore.") != std::string::npos) {
        temporaries.push_back(leaf);
        EXPECT_LT(fs::file_size(e.path()), a0.size()) << "part-filled";
      }
    }
    ASSERT_EQ(temporaries.size(), 1u);
    if (older) as_the_last_verified_head_wrote(manager_->session_dir());
    // The next server: another session of the workspace, in this process.
    auto next = BackupManager::create_session(ws_, {}, base::real_clock(), lacking);
    ASSERT_TRUE(next) << next.error().text;
    BackupManager& m = **next;
    ASSERT_NE(m.session_dir(), manager_->session_dir());
    auto begun = m.begin_turn("u0");
    ASSERT_TRUE(begun) << begun.error().text;
    EXPECT_TRUE(begun->moved_aside.empty());
    EXPECT_TRUE(begun->removed.empty());
    // Its begin-turn leaves none in the workspace.
    EXPECT_EQ(shortened(held_below(ws_)),
              shortened(std::map<std::string, std::string>{{"a.md", "A1"}}));
    ASSERT_TRUE(m.begin_turn("u1"));
    auto snapshot = snapshot_of(m);
    ASSERT_TRUE(snapshot.has_value());
    write_file(ws_ / "a.md", "A2");
    ASSERT_TRUE(m.commit_snapshot(std::move(*snapshot)));
    auto r = m.restore_to_turn("u0");
    ASSERT_TRUE(r) << r.error().text;
    Aside aside;
    std::vector<std::string> removed;
    note_taken_out(*r, ws_, m.session_dir(), aside, removed);
    EXPECT_EQ(aside, (Aside{{"a.md", "A2"}}));
    EXPECT_EQ(removed, std::vector<std::string>{});
    EXPECT_EQ(held_below(ws_), (std::map<std::string, std::string>{{"a.md", "A1"}}));
    manager_.reset();
  }
  session_ops_ = &base::posix_file_ops();
}

// Records an older build wrote (the last one whose records are in users'
// sessions wrote a made file's record as "<dir dev> <dir ino> <dev> <ino>
// <relative>\0<source>\0", once the name was made, with no bits) are read:
// what stands at each name is judged by its bytes as this build's records
// are, the whole copy getting the copy's bits, and a file left without
// bits is named in the answer with them, never left unnamed.
TEST_F(RollbackTest, AnOlderBuildsRecordsAreJudgedAsThisBuildsAre) {
  const std::string a0 = "the version the turn began with\n";
  struct Case {
    const char* name;
    std::string at_name;               // what stands at a.md, without bits
    bool with_source = true;           // the record names the copy (else: a version going back)
    std::optional<std::string> after;  // what a.md holds afterwards
    mode_t after_mode = 0;
    const char* said;   // the notice, after "<path>: "
    bool back = false;  // the user's version is back at its name (else listed aside)
  };
  const std::string kept =
      "a rollback that was stopped was to put the file back here; the file that stands here is "
      "not the copy it was to put back and is kept as it is, with mode 0000 (no permission bits)";
  const std::string took =
      "a rollback that was stopped was to put the file back here; the file found here had no "
      "permission bits and held no more than the start of the copy (10 bytes), and was taken "
      "away, and the version that was there is back at its name";
  const Case cases[] = {
      {"killed in the fill", a0.substr(0, 10), true, "a1", 0640, took.c_str(), true},
      {"killed before its bits", a0, true, a0, 0640, nullptr},
      {"another writer's bytes in it", "ROOT", true, "ROOT", 0, kept.c_str()},
      {"a version going back, part-filled", "a1 part", false, "a1 part", 0, kept.c_str()},
  };
  const fs::path first_ws = ws_;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws_ = first_ws.parent_path() / ("older-" + std::to_string(row++));
    start_over();
    const std::string copy = a_md_changed_in_t1(a0, 0640);
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(copy.empty());
    const fs::path session = manager_->session_dir();
    // The user's version, in the killed rollback's moved-aside folder.
    const fs::path aside = session / "moved-aside" / "killed" / "a.md";
    fs::create_directories(aside.parent_path());
    fs::rename(ws_ / "a.md", aside);
    write_file(ws_ / "a.md", c.at_name);
    ::chmod((ws_ / "a.md").c_str(), 0);
    const fs::path records = private_records(session);
    std::string entry = "2049 131 2049 4242 a.md";
    entry.push_back('\0');
    if (c.with_source) entry += copy;
    entry.push_back('\0');
    write_file(records / "0123456789abcdef.made", "1 0\n" + entry);
    write_file(records / "fedcba9876543210.aside", "1 0\n" + std::string("killed", 7));

    auto begun = manager_->begin_turn("t2");
    ASSERT_TRUE(begun) << begun.error().text;
    // The user's version is back at its free name, or where the killed
    // rollback took it, and listed.
    ASSERT_NO_FATAL_FAILURE(
        expect_after_killed_a_md(ws_, *begun, c.after, c.after_mode, c.back, aside, c.said));
    expect_nothing_left(*manager_, "t3");
    manager_.reset();
  }
  ws_ = first_ws;
}

// The id of a process that has ended (and been waited for).
pid_t an_ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Runs `step` in a forked child, which then waits to be killed; kills it
// once `step` is done. The child's id.
pid_t killed_after(const std::function<void()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    step();
    if (::write(fds[1], "k", 1) != 1) ::_exit(2);
    while (true) ::pause();
  }
  ::close(fds[1]);
  char byte = 0;
  (void)::read(fds[0], &byte, 1);
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The last release kept no record of the temporaries its rollback wrote
// beside the files it put back ("<name>.tessaron-restore.<pid>.<16 hex
// digits>.tmp"): it swept them by name. Its rollback killed at each step of
// one (made, part-filled, filled, given its bits), in a process of its own,
// then this build's begin-turn (another server, another session), a turn
// and a rollback: the temporary is judged by its bytes against the copy
// the last release's session holds, and goes without a word; a user's
// file named so, with other bytes, and one a running server writes, stay.
TEST_F(RollbackTest, ALastReleasesTemporariesAreJudgedByTheirBytes) {
  const std::string a0(64 * 1024, 'a');
  struct Case {
    const char* name;
    std::string written;         // what the temporary holds
    std::optional<mode_t> bits;  // the bits it was given
    bool by_a_running = false;   // written by a server that still runs (this process)
    bool stays = false;
  };
  const Case cases[] = {
      {"killed once made", "", std::nullopt},
      {"killed in its fill", a0.substr(0, 4096), std::nullopt},
      {"killed once filled", a0, std::nullopt},
      {"killed once given its bits", a0, 0640},
      {"a user's file named as one", "the user's own notes", std::nullopt, false, true},
      {"the start of the copy, by a server that runs", a0.substr(0, 10), std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_over();
    write_file(ws_ / "a.md", "A1");
    // The last release's session: a turn whose rollback was killed, its
    // manifest and copy as that build wrote them.
    const fs::path release =
        manager_->session_dir().parent_path() / "5f0c1e2a-7b3d-4c8e-9a6f-0d2b4e6a8c1f" / "turn-t1";
    const std::string copy = "originals/" + PathKey(ws_ / "a.md").copy_name();
    fs::create_directories(release / "originals");
    write_file(release / copy, a0);
    write_file(release / "manifest.json",
               "{\n  \"turn_id\": \"t1\",\n  \"started_at\": \"1700000000\",\n  \"changes\": [\n"
               "    {\n      \"op\": \"modify\",\n      \"path\": \"" +
                   (ws_ / "a.md").string() + "\",\n      \"backup\": \"" + copy +
                   "\"\n    }\n  ]\n}");
    auto make = [&] {
      const std::string name =
          "a.md.tessaron-restore." + std::to_string(::getpid()) + ".0123456789abcdef.tmp";
      base::UniqueFd fd(
          ::open((ws_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid() ||
          ::write(fd.get(), c.written.data(), c.written.size()) !=
              static_cast<ssize_t>(c.written.size()) ||
          (c.bits && ::fchmod(fd.get(), *c.bits) != 0)) {
        std::fprintf(stderr, "cannot write %s\n", name.c_str());
      }
      return name;
    };
    std::string temporary;
    if (c.by_a_running) {
      temporary = make();
    } else {
      const pid_t pid = killed_after([&] { (void)make(); });
      ASSERT_GT(pid, 0);
      temporary = "a.md.tessaron-restore." + std::to_string(pid) + ".0123456789abcdef.tmp";
    }
    ASSERT_TRUE(fs::exists(ws_ / temporary));
    std::map<std::string, std::string> expected{{"a.md", "A1"}};
    if (c.stays) expected.emplace(temporary, c.written);

    auto begun = manager_->begin_turn("t0");
    ASSERT_TRUE(begun) << begun.error().text;
    EXPECT_TRUE(begun->moved_aside.empty());
    EXPECT_TRUE(begun->removed.empty());
    EXPECT_TRUE(begun->notices.empty());
    EXPECT_EQ(shortened(held_below(ws_)), shortened(expected));
    ASSERT_TRUE(manager_->begin_turn("t1"));
    run([&] { write_file(ws_ / "a.md", "A2"); });
    auto r = manager_->restore_to_turn("t0");
    ASSERT_TRUE(r) << r.error().text;
    Aside aside;
    std::vector<std::string> removed;
    note_taken_out(*r, ws_, manager_->session_dir(), aside, removed);
    EXPECT_EQ(aside, (Aside{{"a.md", "A2"}}));
    EXPECT_EQ(removed, std::vector<std::string>{});
    EXPECT_EQ(shortened(held_below(ws_)), shortened(expected));
    manager_.reset();
  }
}

// Records a crash cut short or a kill left half-told (an older build did
// not flush them before making what they name; this one adds to a made
// file's record unflushed), read by the next server, another session: what
// each names is still found and judged, as a whole record's is, and each
// fact is said once.
TEST_F(RollbackTest, TornRecordsStillLeadToWhatTheyName) {
  const std::string a0 = "the version the turn began with\n";
  const std::string token = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const std::string holding = ".tessaron-held.8e7d6c5b-4a39-4817-9605-f4e3d2c1b0a9";
  const std::string took =
      "a rollback that was stopped was to put the file back here; the file found here had no "
      "permission bits and held no more than the start of the copy (10 bytes), and was taken "
      "away, and the version that was there is back at its name";
  const std::string kept =
      "a rollback that was stopped was to put the file back here; the file that stands here is "
      "not the copy it was to put back and is kept as it is, with mode 0000 (no permission bits)";
  enum class Left {
    kAsideEmpty,      // an empty moved-aside record beside its folder
    kAsideFolderCut,  // the folder's name cut
    kAsideTokenCut,   // the token cut (a placeholder of it beside the user's version)
    kHeldTokenCut,    // a holding folder's record, its token cut
    kHeldNameCut,     // a holding folder's record, its name cut
    kTemporariesCut,  // a temporaries' record cut inside its entry
    kMadeCut,         // a made file's record cut inside its entry
    kMadeTwice,       // a whole record naming a.md twice; a root editor's bytes there
  };
  struct Case {
    const char* name;
    Left left;
    std::optional<std::string> after;  // what a.md holds afterwards
    bool back = false;                 // "a1" back at a.md (else listed aside)
    const char* said = nullptr;
  };
  const Case cases[] = {
      {"an empty moved-aside record", Left::kAsideEmpty, std::nullopt},
      {"a moved-aside record, its folder's name cut", Left::kAsideFolderCut, std::nullopt},
      {"a moved-aside record, its token cut", Left::kAsideTokenCut, std::nullopt},
      {"a holding folder's record, its token cut", Left::kHeldTokenCut, std::nullopt},
      {"a holding folder's record, its name cut", Left::kHeldNameCut, std::nullopt},
      {"a temporaries' record cut inside its entry", Left::kTemporariesCut, "a1", true},
      {"a made file's record cut inside its entry", Left::kMadeCut, "a1", true, took.c_str()},
      {"a made file named twice", Left::kMadeTwice, "ROOT", false, kept.c_str()},
  };
  const fs::path first_ws = ws_;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws_ = first_ws.parent_path() / ("torn-" + std::to_string(row++));
    start_over();
    const std::string copy = a_md_changed_in_t1(a0, 0640);
    ASSERT_FALSE(HasFailure());
    const fs::path session = manager_->session_dir();
    const fs::path records = private_records(session);
    // Every record is of a process that has ended.
    const std::string head = std::to_string(an_ended_pid()) + " 0\n";
    auto with_nul = [](std::string text) { return text + '\0'; };
    const fs::path folder = session / "moved-aside" / "4c3b2a19-0817-4f6e-9d5c-4b3a29180706";
    fs::path kept_at = folder / "a.md";
    // What a crash left: the record first, then what it names.
    auto moved_aside = [&](const std::string& record) {
      write_file(records / "0123456789abcdef.aside", record);
      fs::create_directories(folder);
      fs::rename(ws_ / "a.md", kept_at);
    };
    struct stat ws_st;
    ASSERT_EQ(::stat(ws_.c_str(), &ws_st), 0);
    const std::string ws_numbers =
        std::to_string(ws_st.st_dev) + " " + std::to_string(ws_st.st_ino) + " ";
    auto held = [&](const std::string& record) {
      write_file(records / "0123456789abcdef.held", record);
      fs::create_directory(ws_ / holding);
      ::chmod((ws_ / holding).c_str(), 0700);
      kept_at = ws_ / holding / "a.md";
      fs::rename(ws_ / "a.md", kept_at);
    };
    std::string temporary;
    switch (c.left) {
      case Left::kAsideEmpty:
        moved_aside("");
        break;
      case Left::kAsideFolderCut:
        moved_aside(head + "4c3b2a19-08");
        break;
      case Left::kAsideTokenCut:
        moved_aside(head + with_nul(folder.filename().string()) + token.substr(0, 10));
        fs::create_directory_symlink(token, folder / "b.md");
        break;
      case Left::kHeldTokenCut:
        held(head + with_nul(ws_numbers) + with_nul(holding) + token.substr(0, 10));
        break;
      case Left::kHeldNameCut:
        held(head + with_nul(ws_numbers) + holding.substr(0, 25));
        break;
      case Left::kTemporariesCut: {
        const pid_t pid = an_ended_pid();
        temporary = "a.md.0.tessaron-restore." + std::to_string(pid) + ".fedcba9876543210.tmp";
        write_file(records / "fedcba9876543210.temporaries",
                   std::to_string(pid) + " 0\n" + ws_numbers + temporary.substr(0, 12));
        write_file(ws_ / temporary, a0.substr(0, 10));
        break;
      }
      case Left::kMadeCut:
        moved_aside(head + with_nul(folder.filename().string()) + with_nul(token));
        write_file(records / "0123456789abcdef.made", head + with_nul("a.md") + copy.substr(0, 8));
        write_file(ws_ / "a.md", a0.substr(0, 10));
        ::chmod((ws_ / "a.md").c_str(), 0);
        break;
      case Left::kMadeTwice: {
        moved_aside(head + with_nul(folder.filename().string()) + with_nul(token));
        const std::string entry =
            with_nul("a.md") + with_nul(copy) +
            with_nul("416 " + std::to_string(::geteuid()) + " " + std::to_string(::getegid()));
        const std::string replaced = "moved-aside/" + folder.filename().string() + "/a.md";
        write_file(records / "0123456789abcdef.made",
                   head + entry + with_nul("") + "\n" + entry + with_nul(replaced) + "\n");
        write_file(ws_ / "a.md", "ROOT");
        ::chmod((ws_ / "a.md").c_str(), 0);
        break;
      }
    }
    // The next server: another session of the workspace.
    auto next = BackupManager::create_session(ws_, {}, base::real_clock(), *session_ops_);
    ASSERT_TRUE(next) << next.error().text;
    BackupManager& m = **next;
    auto begun = m.begin_turn("u0");
    ASSERT_TRUE(begun) << begun.error().text;
    const mode_t after_mode = c.left == Left::kMadeTwice ? 0 : 0640;
    ASSERT_NO_FATAL_FAILURE(
        expect_after_killed_a_md(ws_, *begun, c.after, after_mode, c.back, kept_at, c.said));
    if (c.left == Left::kMadeTwice) {
      EXPECT_EQ(begun->notices.size(), 1u);
    }
    // No placeholder, holding folder or temporary is left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "b.md")));
    EXPECT_FALSE(fs::exists(ws_ / holding));
    if (!temporary.empty()) {
      EXPECT_FALSE(fs::exists(ws_ / temporary));
    }
    expect_nothing_left(m, "u1");
    manager_.reset();
  }
  ws_ = first_ws;
}

// The last verified head's take made an empty file (0600) at the place in
// its moved-aside folder and renamed the user's entry over it. Its record
// (no token) left by a kill, the next server judges an empty file there by
// what stands at its name: the user's version (not the copy put back)
// means the rename never came, and the empty file goes unlisted; a free
// name, or the copy the killed rollback put back there, means it is the
// user's empty file, taken, and it is listed; so is an empty file with
// other bits.
TEST_F(RollbackTest, AnOlderBuildsEmptyFileIsJudgedByWhatStandsAtItsName) {
  const std::string a0 = "the version the turn began with\n";
  struct Case {
    const char* name;
    mode_t empty_mode;                   // the empty file's bits
    std::optional<std::string> at_name;  // what then stands at a.md (none: nothing)
    bool listed;
  };
  const Case cases[] = {
      {"the user's version still at its name", 0600, "a1", false},
      {"the name free", 0600, std::nullopt, true},
      {"the copy put back at the name", 0600, a0, true},
      {"an empty file with other bits", 0644, "a1", true},
  };
  const fs::path first_ws = ws_;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws_ = first_ws.parent_path() / ("empty-" + std::to_string(row++));
    start_over();
    ASSERT_FALSE(a_md_changed_in_t1(a0, 0640).empty());
    const fs::path session = manager_->session_dir();
    const fs::path records = private_records(session);
    const std::string folder = "4c3b2a19-0817-4f6e-9d5c-4b3a29180706";
    write_file(records / "0123456789abcdef.aside",
               std::to_string(an_ended_pid()) + " 0\n" + folder + '\0');
    const fs::path empty = session / "moved-aside" / folder / "a.md";
    fs::create_directories(empty.parent_path());
    write_file(empty, "");
    ::chmod(empty.c_str(), c.empty_mode);
    if (!c.at_name) {
      fs::remove(ws_ / "a.md");
    } else if (*c.at_name != "a1") {
      write_file(ws_ / "a.md", *c.at_name);
    }
    auto next = BackupManager::create_session(ws_, {}, base::real_clock(), *session_ops_);
    ASSERT_TRUE(next) << next.error().text;
    auto begun = (*next)->begin_turn("u0");
    ASSERT_TRUE(begun) << begun.error().text;
    Aside listed;
    for (const MovedAside& moved : begun->moved_aside) {
      listed.emplace(moved.path.lexically_relative(ws_).string(), read_file(moved.to));
    }
    EXPECT_EQ(listed, (c.listed ? Aside{{"a.md", ""}} : Aside{}));
    EXPECT_EQ(fs::exists(empty), c.listed);
    EXPECT_TRUE(begun->removed.empty());
    EXPECT_TRUE(begun->notices.empty());
    std::map<std::string, std::string> expected;
    if (c.at_name) expected.emplace("a.md", *c.at_name);
    EXPECT_EQ(held_below(ws_), expected);
    manager_.reset();
  }
  ws_ = first_ws;
}

// The last verified head wrote a holding folder's record ("<pid>
// <start>\n<dev> <ino> <folder below the workspace>\0<name>\0") and made the
// folder before the record was flushed: a power loss leaves any start of
// it. Its rollback killed once the user's sub/a.md was taken into that
// folder, the record cut at every byte: the next server (another session)
// finds the folder by its name, lists the user's version where it is now
// kept, says nothing else, and leaves neither the folder nor the record.
TEST_F(RollbackTest, ALastVerifiedHeadsHoldingRecordCutAnywhereLeadsToItsFolder) {
  const std::string holding = ".tessaron-held.8e7d6c5b-4a39-4817-9605-f4e3d2c1b0a9";
  const std::string head = std::to_string(an_ended_pid()) + " 0\n";
  const fs::path first_ws = ws_;
  // Up to the whole record, whose length the folder's numbers decide.
  for (std::size_t cut = 0, whole = 1; cut <= whole; ++cut) {
    SCOPED_TRACE("the record cut after " + std::to_string(cut) + " bytes");
    ws_ = first_ws.parent_path() / ("held-" + std::to_string(cut));
    start_over();
    fs::create_directories(ws_ / "sub");
    write_file(ws_ / "sub" / "a.md", "a0");
    ASSERT_TRUE(manager_->begin_turn("t0"));
    ASSERT_TRUE(manager_->begin_turn("t1"));
    run([&] { write_file(ws_ / "sub" / "a.md", "a1"); });
    struct stat sub;
    ASSERT_EQ(::stat((ws_ / "sub").c_str(), &sub), 0);
    std::string record = head + std::to_string(sub.st_dev) + " " + std::to_string(sub.st_ino) +
                         " sub" + '\0' + holding + '\0';
    whole = record.size();
    const fs::path records = manager_->session_dir() / "restoring";
    fs::create_directories(records);
    ::chmod(records.c_str(), 0700);
    write_file(records / "0123456789abcdef.held", record.substr(0, cut));
    fs::create_directory(ws_ / "sub" / holding);
    ::chmod((ws_ / "sub" / holding).c_str(), 0700);
    fs::rename(ws_ / "sub" / "a.md", ws_ / "sub" / holding / "a.md");

    auto next = BackupManager::create_session(ws_, {}, base::real_clock(), *session_ops_);
    ASSERT_TRUE(next) << next.error().text;
    auto begun = (*next)->begin_turn("u0");
    ASSERT_TRUE(begun) << begun.error().text;
    Aside listed;
    for (const MovedAside& moved : begun->moved_aside) {
      listed.emplace(moved.path.lexically_relative(ws_).string(), read_file(moved.to));
    }
    EXPECT_EQ(listed, (Aside{{"sub/a.md", "a1"}}));
    EXPECT_TRUE(begun->removed.empty());
    EXPECT_TRUE(begun->notices.empty());
    EXPECT_FALSE(fs::exists(ws_ / "sub" / holding));
    EXPECT_FALSE(fs::exists(records / "0123456789abcdef.held"));
    expect_nothing_left(**next, "u1");
    manager_.reset();
  }
  ws_ = first_ws;
}

// A file without bits at a name the session's copies know is judged by its
// bytes whether or not a whole entry of a made file's record names it: a
// build that created the name before writing its entry (killed between the
// two: the name empty, without bits, the user's version already in its
// moved-aside folder), or an entry a crash cut before its path is whole.
// The next server's begin-turn takes the part of the copy away and puts the
// user's version back, saying so; a file there with other bytes stays and
// is named; a user's file with its bits is not looked at.
TEST_F(RollbackTest, AFileWithoutBitsNoWholeEntryNamesIsJudgedByItsBytes) {
  const std::string a0 = "the version the turn began with\n";
  const std::string took =
      "a rollback that was stopped was to put the file back here; the file found here had no "
      "permission bits and held no more than the start of the copy (";
  const std::string back =
      " bytes), and was taken away, and the version that was there is "
      "back at its name";
  const std::string kept =
      "a rollback that was stopped was to put the file back here; the file that stands here is "
      "not the copy it was to put back and is kept as it is, with mode 0000 (no permission bits)";
  struct Case {
    const char* name;
    std::string record;  // the made files' record after its head
    std::string at_name;
    mode_t mode;
    bool taken;  // the part of the copy taken away, "a1" back
  };
  const std::string other_entry = "0 0 0 0 b.md" + std::string(1, '\0') + "turn-t1/x" + '\0';
  const Case cases[] = {
      {"an earlier build killed between the create and its entry", "", "", 0, true},
      {"the same, after another file's whole entry", other_entry, "", 0, true},
      {"this build's entry cut inside its path", std::string("a."), a0.substr(0, 7), 0, true},
      {"other bytes without bits", "", "the user's own", 0, false},
      {"a user's empty file with its bits", "", "", 0640, false},
  };
  const fs::path first_ws = ws_;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws_ = first_ws.parent_path() / ("unnamed-" + std::to_string(row++));
    start_over();
    ASSERT_FALSE(a_md_changed_in_t1(a0, 0640).empty());
    const fs::path session = manager_->session_dir();
    const fs::path records = private_records(session);
    const std::string head = std::to_string(an_ended_pid()) + " 0\n";
    // That build's state: the moved-aside folder's record (no token), the
    // user's version taken into it, the made files' record, and the name
    // made without bits.
    const std::string folder = "4c3b2a19-0817-4f6e-9d5c-4b3a29180706";
    write_file(records / "0123456789abcdef.aside", head + folder + '\0');
    fs::create_directories(session / "moved-aside" / folder);
    fs::rename(ws_ / "a.md", session / "moved-aside" / folder / "a.md");
    write_file(records / "fedcba9876543210.made", head + c.record);
    write_file(ws_ / "a.md", c.at_name);
    ::chmod((ws_ / "a.md").c_str(), c.mode);

    auto next = BackupManager::create_session(ws_, {}, base::real_clock(), *session_ops_);
    ASSERT_TRUE(next) << next.error().text;
    auto begun = (*next)->begin_turn("u0");
    ASSERT_TRUE(begun) << begun.error().text;
    const std::string a_md = (ws_ / "a.md").string();
    if (c.taken) {
      const std::string said = took + std::to_string(c.at_name.size()) + back;
      ASSERT_NO_FATAL_FAILURE(expect_after_killed_a_md(ws_, *begun, "a1", 0640, /*back=*/true,
                                                       session / "moved-aside" / folder / "a.md",
                                                       said.c_str()));
    } else {
      Aside listed;
      for (const MovedAside& moved : begun->moved_aside) {
        listed.emplace(moved.path.lexically_relative(ws_).string(), read_file(moved.to));
      }
      EXPECT_EQ(listed, (Aside{{"a.md", "a1"}}));
      struct stat st;
      ASSERT_EQ(::stat(a_md.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      ::chmod(a_md.c_str(), 0600);
      EXPECT_EQ(read_file(ws_ / "a.md"), c.at_name);
      std::vector<std::string> said;
      if (c.mode == 0) said.push_back(a_md + ": " + kept);
      EXPECT_EQ(begun->notices, said);
      EXPECT_TRUE(begun->removed.empty());
    }
    expect_nothing_left(**next, "u1");
    manager_.reset();
  }
  ws_ = first_ws;
}

// A record is read as ended only once its writer is known not to run. A
// rollback held between making its moved-aside folder's record and writing
// it (the writing seam) while another server begins a turn: that server
// finds nothing to list and forgets nothing; the rollback then goes on and
// is killed once it has taken the turn's file aside, and a third server
// lists that version where the killed rollback keeps it.
TEST_F(RollbackTest, ALiveRollbacksRecordIsNeverReadAsEnded) {
  write_file(ws_ / "a.md", "a0");
  ASSERT_TRUE(manager_->begin_turn("t0"));
  ASSERT_TRUE(manager_->begin_turn("t1"));
  run([&] { write_file(ws_ / "n.md", "N1"); });
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    auto tell = [&](char what) {
      if (::write(to_parent[1], &what, 1) != 1) ::_exit(2);
    };
    RestoreTemporaries::set_writing_hook([&](const std::string& record) {
      if (!record.ends_with(".aside")) return;
      tell('w');
      char go = 0;
      if (::read(to_child[0], &go, 1) != 1) ::_exit(2);
    });
    manager_->set_rollback_hook([&](RollbackStep step, const fs::path& path) {
      if (step != RollbackStep::kTaken || path.filename() != "n.md") return;
      tell('k');
      while (true) ::pause();
    });
    (void)manager_->restore_to_turn("t0");
    ::_exit(3);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  // The rollback is killed however the test ends.
  struct Killed {
    explicit Killed(pid_t child) : pid(child) {}
    pid_t pid;
    ~Killed() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  std::optional<Killed> killed;
  killed.emplace(pid);
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'w') << "the rollback never wrote its moved-aside folder's record";
  {
    auto other = BackupManager::create_session(ws_, {}, base::real_clock(), *session_ops_);
    ASSERT_TRUE(other) << other.error().text;
    auto begun = (*other)->begin_turn("u0");
    ASSERT_TRUE(begun) << begun.error().text;
    EXPECT_TRUE(begun->moved_aside.empty());
    EXPECT_TRUE(begun->notices.empty());
  }
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'k') << "the rollback never took n.md aside";
  killed.reset();
  ::close(to_parent[0]);
  ::close(to_child[1]);
  auto third = BackupManager::create_session(ws_, {}, base::real_clock(), *session_ops_);
  ASSERT_TRUE(third) << third.error().text;
  auto begun = (*third)->begin_turn("v0");
  ASSERT_TRUE(begun) << begun.error().text;
  Aside listed;
  for (const MovedAside& moved : begun->moved_aside) {
    listed.emplace(moved.path.lexically_relative(ws_).string(), read_file(moved.to));
  }
  EXPECT_EQ(listed, (Aside{{"n.md", "N1"}}));
  expect_nothing_left(**third, "v1");
}

// Where /proc is a tmpfs whose self/fd/N are links to a file outside the
// workspace (a mount namespace of the test's own), what a killed rollback
// left is still judged by the file at its name: a.md, the whole copy
// without bits, gets its recorded bits, and the file the links name keeps
// its own. Skips, with the reason, where no such namespace can be made.
TEST_F(RollbackTest, WhatAKilledRollbackLeftIsJudgedByItselfWhenProcIsNotTheKernels) {
  const std::string a0 = "the version the turn began with\n";
  const std::string copy = a_md_changed_in_t1(a0, 0640);
  ASSERT_FALSE(copy.empty());
  const fs::path victim = outside_ / "victim";
  fs::create_directories(outside_);
  write_file(victim, a0);
  ::chmod(victim.c_str(), 0600);
  const fs::path records = manager_->session_dir() / "restoring";
  fs::create_directories(records);
  ::chmod(records.c_str(), 0700);
  const std::string head = std::to_string(an_ended_pid()) + " 0\n";
  manager_.reset();
  auto outcome = test::in_mount_namespace([&]() -> std::string {
    if (::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0) {
      return std::string("SKIP: cannot mount a tmpfs over /proc: ") + std::strerror(errno);
    }
    fs::create_directories("/proc/self/fd");
    for (int n = 0; n < 1024; ++n) fs::create_symlink(victim, "/proc/self/fd/" + std::to_string(n));
    // The rollback filled a.md and was killed before it gave it its bits.
    const std::string entry = "a.md" + std::string(1, '\0') + copy + '\0' + "416 " +
                              std::to_string(::geteuid()) + " " + std::to_string(::getegid()) +
                              '\0' + '\0' + '\n';
    write_file(records / "0123456789abcdef.made", head + entry);
    write_file(ws_ / "a.md", a0);
    ::chmod((ws_ / "a.md").c_str(), 0);
    auto next = BackupManager::create_session(ws_, {}, base::real_clock(), *session_ops_);
    if (!next) return "create_session: " + next.error().text;
    auto begun = (*next)->begin_turn("u0");
    if (!begun) return "begin_turn: " + begun.error().text;
    std::ostringstream out;
    struct stat st;
    if (::stat(victim.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) {
      out << "the file the links name has mode " << std::oct << (st.st_mode & 07777) << "\n";
    }
    if (::stat((ws_ / "a.md").c_str(), &st) != 0 || (st.st_mode & 07777) != 0640) {
      out << "a.md has mode " << std::oct << (st.st_mode & 07777) << "\n";
    }
    return out.str();
  });
  std::string skipped;
  expect_row_outcome(outcome, "a look-alike /proc", skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace backup_rollback_test
}  // namespace tessaron::tools::backup
