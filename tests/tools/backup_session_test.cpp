// The checkpoint session: creation, turns, listing and saving a file before
// a write.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup_fixture.h"
#include "support/privileges.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/workspace_hash.h"

namespace tessaron::tools::backup {
namespace backup_session_test {

namespace fs = std::filesystem;
using backup_test::read_file;
using backup_test::write_file;

// Gives each test its own workspace directory and a live session on it, inside the temporary home
// of the base fixture. Tests act through manager_; those that need a session in another state make
// a second one with create_session, and the swapped-store test replaces manager_ itself.
class SessionTest : public backup_test::TempHome {
 protected:
  // The order matters: root_ belongs to the base, so its SetUp runs first, and the workspace must
  // exist before create_session, which refuses a missing path. A fatal failure here keeps the test
  // body from running, so tests can use manager_ without checking it.
  void SetUp() override {
    TempHome::SetUp();
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
    auto created = BackupManager::create_session(ws_);
    ASSERT_TRUE(created) << created.error().text;
    manager_ = *created;
  }

  // Reads the manifest back from disk, so the tests compare what was really written. ASSERT cannot
  // be used in a function that returns a value; a failed read is therefore noted with EXPECT and
  // yields an empty manifest instead of dereferencing an error.
  Manifest manifest(const std::string& turn) {
    auto read = read_manifest(manager_->turn_dir(turn));
    EXPECT_TRUE(read) << read.error().text;
    return read ? *read : Manifest{};
  }

  fs::path ws_;
  std::shared_ptr<BackupManager> manager_;
};

TEST_F(SessionTest, CreateSessionLaysOutPrivateDirectories) {
  const fs::path dir = manager_->session_dir();
  // The layout is the checkpoint root, then one directory per workspace named by its hash, then
  // one directory per session.
  EXPECT_EQ(dir.parent_path(), checkpoints() / workspace_hash(ws_));
  // The pattern is a version 4 UUID in lower case: the third group opens with 4 and the fourth
  // with 8, 9, a or b. regex_match must cover the whole name, so a prefix or suffix would fail.
  EXPECT_TRUE(std::regex_match(
      dir.filename().string(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  for (const fs::path& p : {dir, dir.parent_path(), checkpoints()}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits along with the permissions, so the
    // mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // Every call makes a new session; the same workspace spelled differently
  // shares the workspace directory.
  auto again = BackupManager::create_session(ws_.string() + "/./");
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->session_dir(), dir);
  EXPECT_EQ((*again)->session_dir().parent_path(), dir.parent_path());
  // No turn is nullopt, which is different from the empty id that begin_turn("") sets.
  EXPECT_FALSE(manager_->current_turn().has_value());
}

TEST_F(SessionTest, CreateSessionWithoutHomeFails) {
  ::unsetenv("HOME");
  // SetUp made its session while HOME was still set, so only this second call meets the missing
  // variable.
  auto created = BackupManager::create_session(ws_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, BackupErrorKind::kNotFound);
  EXPECT_EQ(created.error().text, "cannot resolve home directory");
}

TEST_F(SessionTest, CreateSessionReportsDirectoryFailure) {
  // SetUp's session already made this a directory; it has to go before a plain file can take its
  // name and block the creation of anything below it.
  fs::remove_all(home_ / ".tessaron");
  write_file(home_ / ".tessaron", "a file in the way");
  auto created = BackupManager::create_session(ws_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, BackupErrorKind::kOs);
}

// A session acts on a directory it fixes when it is made; a workspace that
// is no directory, or that lies in the runtime's own folders, is refused
// then, and nothing is recorded that could never be rolled back.
TEST_F(SessionTest, CreateSessionRefusesWhatItCouldNotRollBack) {
  write_file(root_ / "notes.md", "a one-file workspace");
  fs::create_symlink(root_ / "notes.md", root_ / "notes_link");
  // This directory and the next are real, usable workspaces, so where they lie is the only reason
  // to refuse them.
  fs::create_directories(home_ / ".tessaron" / "sessions" / "inside");
  fs::create_directories(root_ / "store" / "project");
  struct Case {
    const char* name;
    fs::path workspace;
    std::string error;
  } cases[] = {
      {"a file", root_ / "notes.md", (root_ / "notes.md").string() + " is not a directory"},
      {"a link to a file", root_ / "notes_link",
       (root_ / "notes_link").string() + " is not a directory"},
      {"missing", root_ / "missing", (root_ / "missing").string() + ": No such file or directory"},
      {"below the session store", home_ / ".tessaron" / "sessions" / "inside",
       (home_ / ".tessaron" / "sessions" / "inside").string() +
           " lies inside the runtime's own folders"},
      {"below a configured store", root_ / "store" / "project",
       (root_ / "store" / "project").string() + " lies inside the runtime's own folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp's session left a checkpoint tree behind. Without this removal the last check of the
    // loop could not tell whether the refused call had created one.
    fs::remove_all(checkpoints());
    // The second argument lists the runtime's own folders; the last two rows each lie below one of
    // them.
    auto created = BackupManager::create_session(
        c.workspace, {root_ / "store", home_ / ".tessaron" / "sessions"});
    ASSERT_FALSE(created);
    // The text names the workspace as the caller gave it: the link row expects notes_link, not the
    // notes.md it points to.
    EXPECT_EQ(created.error().text, c.error);
    EXPECT_FALSE(fs::exists(checkpoints()));
  }
}

// Checkpoint directories found in place are used only when they are real
// directories of this user that nobody else can write.
TEST_F(SessionTest, PlantedCheckpointDirectoriesAreRefused) {
  const fs::path workspace_dir = checkpoints() / workspace_hash(ws_);
  const fs::path elsewhere = root_ / "elsewhere";
  // planted is the path the error must name, plant puts the bad entry there after the loop has
  // reset the store, and why is the end of the expected message.
  struct Case {
    const char* name;
    fs::path planted;
    std::function<void()> plant;
    std::string why;
    bool gives_away;  // hands a directory to uid 65534
  } cases[] = {
      {"checkpoints is a link", checkpoints(),
       [&] {
         fs::create_directories(elsewhere);
         // The loop has just made this directory and it is empty, so a plain remove is enough. It
         // is needed because a symlink cannot be created over an existing entry.
         fs::remove(checkpoints());
         fs::create_symlink(elsewhere, checkpoints());
       },
       "it is a symbolic link", false},
      {"workspace directory is a link", workspace_dir,
       [&] {
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, workspace_dir);
       },
       "it is a symbolic link", false},
      {"checkpoints writable by all", checkpoints(), [&] { ::chmod(checkpoints().c_str(), 0777); },
       "it is writable by group or others (mode 0777)", false},
      {"workspace directory writable by its group", workspace_dir,
       [&] {
         // The mode is set by chmod afterwards because directories are created with a mode
         // filtered by the umask, and the message quotes the exact value.
         fs::create_directories(workspace_dir);
         ::chmod(workspace_dir.c_str(), 0770);
       },
       "it is writable by group or others (mode 0770)", false},
      {"workspace directory of another user", workspace_dir,
       [&] {
         fs::create_directories(workspace_dir);
         ::chmod(workspace_dir.c_str(), 0700);
         // Mode 0700 is already set, so the owner is the only thing wrong. A failed ASSERT leaves
         // just this lambda; the loop then goes on to create_session.
         ASSERT_EQ(::chown(workspace_dir.c_str(), test::kNobody, test::kNobody), 0);
       },
       "it is owned by uid 65534, not by the current user (uid " + std::to_string(::geteuid()) +
           ")",
       true},
      {"workspace directory is a file", workspace_dir, [&] { write_file(workspace_dir, "x"); },
       "it is not a directory", false},
  };
  // Holds a reason when this process may not hand files to that uid, and is empty when it may.
  // Only the row that needs it is left out, and the reason is kept until the end so that the other
  // rows still run.
  const std::optional<std::string> cannot_give = test::cannot_give_files_to(test::kNobody);
  std::optional<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.gives_away && cannot_give) {
      skipped = std::string(c.name) + ": " + *cannot_give;
      continue;
    }
    fs::remove_all(checkpoints());
    // Removing a linked checkpoint directory removes the link and not its target, so the target
    // needs its own removal between rows.
    fs::remove_all(elsewhere);
    // The parent gets a mode that passes, so that in the rows planting the workspace directory
    // nothing but that directory can cause the refusal.
    fs::create_directories(checkpoints());
    ::chmod(checkpoints().c_str(), 0700);
    c.plant();
    auto created = BackupManager::create_session(ws_);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text,
              "unsafe checkpoint directory " + c.planted.string() + ": " + c.why);
    // Nothing was made inside (or behind) the planted directory.
    if (fs::exists(elsewhere)) {
      // Only the link rows make this directory. A session that followed the link would have left a
      // subdirectory in it.
      EXPECT_TRUE(fs::is_empty(elsewhere));
    }
    // is_directory follows links, so the second test limits this to real directories; what lies
    // behind a link was checked just above.
    if (fs::is_directory(c.planted) && !fs::is_symlink(c.planted)) {
      EXPECT_TRUE(fs::is_empty(c.planted));
    }
  }
  // Put right, the same directories are accepted and created ones are 0700.
  fs::remove_all(checkpoints());
  auto created = BackupManager::create_session(ws_);
  ASSERT_TRUE(created) << created.error().text;
  struct stat st;
  // lstat looks at the entry itself, so a link to a 0700 directory would not pass as one.
  ASSERT_EQ(::lstat((*created)->session_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Skipping comes last, after every row that could run and the accepting case have been checked,
  // and reports which row was left out.
  if (skipped) GTEST_SKIP() << *skipped;
}

TEST_F(SessionTest, BeginTurnReplacesTheIdAndWritesNothing) {
  ASSERT_TRUE(manager_->begin_turn("a"));
  ASSERT_TRUE(manager_->begin_turn("b"));
  EXPECT_EQ(manager_->current_turn(), "b");
  // Two turns have begun and the session directory is still empty: beginning a turn leaves nothing
  // on disk.
  EXPECT_TRUE(fs::is_empty(manager_->session_dir()));
  // An empty id is a valid turn, so code must test for the presence of a turn and not for an empty
  // string.
  ASSERT_TRUE(manager_->begin_turn(""));
  EXPECT_EQ(manager_->current_turn(), "");
  // The refused ids hold a path separator, a NUL byte or malformed UTF-8: C3 opens a two-byte
  // sequence that never ends, and FF occurs in no UTF-8 text. The length 3 is given because "a\0b"
  // would otherwise stop at the NUL and become the valid id "a".
  for (const std::string& bad : {std::string("a/b"), std::string("../x"), std::string("a\0b", 3),
                                 std::string("\xC3"), std::string("t\xFF")}) {
    auto begun = manager_->begin_turn(bad);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().kind, BackupErrorKind::kInvalidInput);
  }
  // A refused id leaves the turn that was current in place.
  EXPECT_EQ(manager_->current_turn(), "");
}

TEST_F(SessionTest, ListTurnsInByteOrder) {
  // A session without turns gives an empty list, not an error.
  EXPECT_EQ(*manager_->list_turns(), std::vector<std::string>{});
  const fs::path dir = manager_->session_dir();
  for (const char* id : {"2", "10", "9", "", "\xC3\xA9"}) {
    write_file(dir / (std::string("turn-") + id) / kManifestFileName, "{}");
  }
  // Three entries that are not turns: a turn directory without a manifest, a plain file with the
  // turn prefix, and a directory with a manifest but without the prefix.
  fs::create_directories(dir / "turn-nomanifest" / "originals");
  write_file(dir / "turn-file", "plain file");
  write_file(dir / "other" / kManifestFileName, "{}");
  // Ids sort as bytes, not as numbers: "10" comes before "2" because '1' is below '2', the empty
  // id comes first, and C3 A9 comes last because C3 is above all ASCII.
  EXPECT_EQ(*manager_->list_turns(), (std::vector<std::string>{"", "10", "2", "9", "\xC3\xA9"}));

  // A session directory that has vanished also lists as empty.
  fs::remove_all(dir);
  EXPECT_EQ(*manager_->list_turns(), std::vector<std::string>{});
}

TEST_F(SessionTest, SaveWithoutTurnFailsAndCreatesNothing) {
  write_file(ws_ / "f.md", "x");
  auto saved = manager_->save_before_write(ws_ / "f.md");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, BackupErrorKind::kInvalidInput);
  // The three escaped bytes are an em dash in UTF-8.
  EXPECT_EQ(saved.error().text, "no active turn \xE2\x80\x94 call begin_turn() first");
  EXPECT_TRUE(fs::is_empty(manager_->session_dir()));
}

TEST_F(SessionTest, FirstSaveOfATurnWins) {
  const fs::path f = ws_ / "f.md";
  write_file(f, "before");
  ::chmod(f.c_str(), 0640);
  ASSERT_TRUE(manager_->begin_turn("t"));
  ASSERT_TRUE(manager_->save_before_write(f));
  // The content changes before the repeated saves, so a second copy would show up as "changed
  // once" in place of "before".
  write_file(f, "changed once");
  // Again, by another spelling and through a link.
  fs::create_symlink(f, ws_ / "link.md");
  // All three spellings resolve to the same canonical path, so each call succeeds and adds neither
  // a copy nor a manifest entry.
  for (const fs::path& p : {f, ws_ / "." / "f.md", ws_ / "link.md"}) {
    ASSERT_TRUE(manager_->save_before_write(p)) << p;
  }
  // The copy is named after the key of the canonical path, so the test can work out the name
  // without reading it from the manifest.
  const std::string copy = PathKey(fs::canonical(f)).copy_name();
  const Manifest m = manifest("t");
  EXPECT_EQ(m.turn_id, "t");
  EXPECT_EQ(
      m.changes,
      (std::vector<Change>{{ChangeOp::kModify, fs::canonical(f).string(), "originals/" + copy}}));
  const fs::path copy_path = manager_->turn_dir("t") / "originals" / copy;
  EXPECT_EQ(read_file(copy_path), "before");
  struct stat st;
  ASSERT_EQ(::stat(copy_path.c_str(), &st), 0);
  // The copy keeps the file's own mode, 0640, so the permissions are preserved along with the
  // content.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(manager_->saved_paths("t").contains(PathKey(fs::canonical(f))));

  // A new turn saves again.
  ASSERT_TRUE(manager_->begin_turn("u"));
  ASSERT_TRUE(manager_->save_before_write(f));
  // The saved state belongs to a turn: "u" holds the content as it stood at its own first save,
  // while the copy name stays the same because the path does.
  EXPECT_EQ(read_file(manager_->turn_dir("u") / "originals" / copy), "changed once");
  EXPECT_EQ(manifest("u").changes.size(), 1u);
}

TEST_F(SessionTest, SavingAMissingFileRecordsCreate) {
  ASSERT_TRUE(manager_->begin_turn("t"));
  // The parent directory is missing too, so the path has to be worked out without the file or its
  // folder being there.
  const fs::path missing = ws_ / "sub" / "new.py";
  ASSERT_TRUE(manager_->save_before_write(missing));
  // A created file has no earlier content, hence no copy name.
  EXPECT_EQ(manifest("t").changes,
            (std::vector<Change>{{ChangeOp::kCreate, missing.string(), std::nullopt}}));
  EXPECT_TRUE(fs::is_directory(manager_->turn_dir("t") / "originals"));
  EXPECT_TRUE(fs::is_empty(manager_->turn_dir("t") / "originals"));
}

// A save names the file where it really is, so that a rollback reaches it
// without following a link; one that is not below the workspace is not
// recorded at all (the write goes ahead unrecorded), since a rollback
// touches nothing outside the workspace.
TEST_F(SessionTest, SaveRecordsTheRealPlaceInsideTheWorkspaceOnly) {
  const fs::path outside = root_ / "outside";
  write_file(outside / "a.md", "shared");
  write_file(ws_ / "real" / "in.md", "in");
  fs::create_directory_symlink(outside, ws_ / "to-outside");
  fs::create_directory_symlink(ws_ / "real", ws_ / "to-real");
  // The target does not exist, so this link is dangling and leads out of the workspace at the same
  // time.
  fs::create_symlink(root_ / "nowhere.md", ws_ / "dangling.md");
  struct Case {
    const char* name;
    fs::path given;
    std::optional<Change> recorded;  // nullopt: refused
  } cases[] = {
      {"existing file through an inner link", ws_ / "to-real" / "in.md",
       Change{ChangeOp::kModify, (ws_ / "real" / "in.md").string(),
              "originals/" + PathKey(ws_ / "real" / "in.md").copy_name()}},
      {"missing file through an inner link", ws_ / "to-real" / "new.md",
       Change{ChangeOp::kCreate, (ws_ / "real" / "new.md").string(), std::nullopt}},
      {"missing file, relative spelling", ws_ / "real" / ".." / "x.md",
       Change{ChangeOp::kCreate, (ws_ / "x.md").string(), std::nullopt}},
      {"existing file through a link to outside", ws_ / "to-outside" / "a.md", std::nullopt},
      {"missing file through a link to outside", ws_ / "to-outside" / "new.md", std::nullopt},
      {"dangling link to outside", ws_ / "dangling.md", std::nullopt},
      {"outside by name", outside / "a.md", std::nullopt},
      {"the workspace itself", ws_, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row uses the same turn id; removing its directory lets the manifest checks below see
    // this row alone.
    fs::remove_all(manager_->turn_dir("t"));
    ASSERT_TRUE(manager_->begin_turn("t"));
    auto saved = manager_->save_before_write(c.given);
    if (c.recorded) {
      ASSERT_TRUE(saved) << saved.error().text;
      EXPECT_EQ(manifest("t").changes, std::vector<Change>{*c.recorded});
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().kind, BackupErrorKind::kInvalidInput);
      // Only this part of the message is compared, so the test does not fix how the refused path
      // is spelled in front of it.
      EXPECT_NE(saved.error().text.find(" is outside the workspace " + ws_.string()),
                std::string::npos)
          << saved.error().text;
      EXPECT_FALSE(fs::exists(manager_->turn_dir("t") / kManifestFileName));
    }
  }
  EXPECT_EQ(read_file(outside / "a.md"), "shared");
}

TEST_F(SessionTest, SaveThatCannotTellWhetherTheFileExistsFails) {
  // A link loop: the path resolves to nothing, and what stands there is
  // no file whose content could be saved; "create" could make a rollback
  // delete something.
  fs::create_symlink(ws_ / "b.md", ws_ / "a.md");
  // Creating a link does not require its target, so a.md could point to b.md before b.md existed;
  // this second link closes the loop.
  fs::create_symlink(ws_ / "a.md", ws_ / "b.md");
  ASSERT_TRUE(manager_->begin_turn("t"));
  auto saved = manager_->save_before_write(ws_ / "a.md");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, (ws_ / "a.md").string() + " is not a regular file");
  EXPECT_FALSE(fs::exists(manager_->turn_dir("t") / kManifestFileName));
  EXPECT_TRUE(manager_->saved_paths("t").empty());
}

TEST_F(SessionTest, SaveIntoInvalidManifestFailsAndRetries) {
  const fs::path f = ws_ / "f.md";
  write_file(f, "content");
  ASSERT_TRUE(manager_->begin_turn("t"));
  // The broken manifest is in place before the first save, so the save fails when it has to add
  // its entry.
  write_file(manager_->turn_dir("t") / kManifestFileName, "{broken");
  auto saved = manager_->save_before_write(f);
  ASSERT_FALSE(saved);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // parser's detail after it open.
  EXPECT_EQ(saved.error().text.rfind("invalid manifest: ", 0), 0u);
  const std::string copy = PathKey(fs::canonical(f)).copy_name();
  // The copy is already there although the manifest step failed: content is stored before an entry
  // could refer to it. The broken manifest is left as found.
  EXPECT_EQ(read_file(manager_->turn_dir("t") / "originals" / copy), "content");
  EXPECT_EQ(read_file(manager_->turn_dir("t") / kManifestFileName), "{broken");
  // A path counts as saved only once its entry is recorded. Marked earlier, it would be passed
  // over on the next try and never reach the manifest.
  EXPECT_TRUE(manager_->saved_paths("t").empty());

  // Not marked as saved: once the manifest is repaired the save goes through.
  fs::remove(manager_->turn_dir("t") / kManifestFileName);
  // The retry finds the copy left by the failed attempt and must still succeed, with a single
  // entry.
  ASSERT_TRUE(manager_->save_before_write(f));
  EXPECT_EQ(manifest("t").changes.size(), 1u);
}

TEST_F(SessionTest, ConcurrentSavesInOneTurnLoseNothing) {
  ASSERT_TRUE(manager_->begin_turn("t"));
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) write_file(ws_ / ("f" + std::to_string(i) + ".txt"), "v0");
  // Every file is saved by three threads at once; each must be recorded once.
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  // With 24 files this starts 72 threads, and t % 24 gives each file three of them: threads 0, 24
  // and 48 all save f0.txt.
  for (int t = 0; t < 3 * kFiles; ++t) {
    threads.emplace_back([&, t] {
      if (!manager_->save_before_write(ws_ / ("f" + std::to_string(t % kFiles) + ".txt"))) {
        ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so the counter and the manifest are read only after all saves
  // have ended.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  const Manifest m = manifest("t");
  std::set<std::string> paths;
  for (const Change& c : m.changes) paths.insert(c.path);
  // Both counts are needed. 25 entries for 24 files would fail here as a duplicate; 24 entries
  // with one file twice and another lost would pass here and fail on the 23 distinct paths.
  EXPECT_EQ(m.changes.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kFiles));
}

// The checkpoint store swapped while the session lives (a run may remove it
// and put a link into the workspace in its place, or make its folders
// again): a save, a snapshot and a commit each check it first, fail naming
// the directory that is wrong, mark the turn, and write nothing there.
TEST_F(SessionTest, SwappedStoreIsNeverWrittenThrough) {
  // The trap lies in the workspace, where a write through the link would leave files. Each swap
  // below changes the store and returns the exact error that the next operation must give.
  const fs::path trap = ws_ / "ck";
  auto linked = [&] {
    fs::remove_all(checkpoints());
    fs::create_directories(trap);
    fs::create_directory_symlink(trap, checkpoints());
    return "unsafe checkpoint directory " + checkpoints().string() + ": it is a symbolic link";
  };
  // The new directories stand at the old paths, so a check of the path alone would accept them;
  // the expected error says that this is not the directory the session was made with. manager_ is
  // captured by reference, so the swap acts on the session of the current row.
  auto made_again = [&] {
    fs::remove_all(checkpoints());
    fs::create_directories(manager_->session_dir());
    return "unsafe checkpoint directory " + manager_->session_dir().string() +
           ": it is no longer this session's directory";
  };
  // The error_code overloads make a missing directory count as zero files instead of throwing,
  // which the made-again rows need because they never create the trap.
  auto files_below = [](const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  };
  enum class At { kSave, kSnapshot, kCommit };
  struct Case {
    const char* name;
    At at;
    std::function<std::string()> swap;  // gives the error it must cause
  } cases[] = {
      {"linked, then a save before a write", At::kSave, linked},
      {"linked, then a snapshot", At::kSnapshot, linked},
      {"linked while a run goes on", At::kCommit, linked},
      {"made again while a run goes on", At::kCommit, made_again},
      {"made again, then a save before a write", At::kSave, made_again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs::is_symlink(checkpoints())) fs::remove(checkpoints());  // left by the row before
    fs::remove_all(checkpoints());
    fs::remove_all(trap);
    write_file(ws_ / "a.md", "a0");
    // The store was just removed, so the row needs a new session; putting it in manager_ also
    // makes it the one the swaps use.
    auto created = BackupManager::create_session(ws_);
    ASSERT_TRUE(created) << created.error().text;
    manager_ = *created;
    ASSERT_TRUE(manager_->begin_turn("t1"));
    std::string want;
    std::optional<BackupError> failure;
    switch (c.at) {
      case At::kSave: {
        want = c.swap();
        // If the operation wrongly succeeds, failure stays empty and the check after the switch
        // reports it.
        if (auto saved = manager_->save_before_write(ws_ / "a.md"); !saved) failure = saved.error();
        break;
      }
      case At::kSnapshot: {
        want = c.swap();
        if (auto taken = manager_->snapshot_workspace(); !taken) failure = taken.error();
        break;
      }
      case At::kCommit: {
        // The snapshot is taken while the store is still intact and the file is then changed, so
        // the commit has a change to record when it meets the swapped store.
        auto snapshot = backup_test::snapshot_of(*manager_);
        ASSERT_TRUE(snapshot.has_value());
        write_file(ws_ / "a.md", "a1");
        want = c.swap();
        auto committed = manager_->commit_snapshot(std::move(*snapshot));
        if (!committed) failure = committed.error();
        break;
      }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, want);
    // The turn is reported as incomplete even though nothing could be written to the store.
    EXPECT_EQ(manager_->incomplete_turns(), std::vector<std::string>{"t1"});
    EXPECT_EQ(files_below(trap), 0u);
    // In the made-again rows the checkpoint root is a real directory. Its empty folders may stay,
    // but no file may appear in them; the linked rows are covered by the count in the trap.
    if (!fs::is_symlink(checkpoints())) {
      EXPECT_EQ(files_below(checkpoints()), 0u);
    }
  }
}

}  // namespace backup_session_test
}  // namespace tessaron::tools::backup
