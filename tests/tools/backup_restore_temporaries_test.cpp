// The temporary files of restores: named and recorded before they are made,
// and only recorded ones ever removed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/temp_dir.h"
#include "tools/backup/restore_temporaries.h"

namespace tessaron::tools::backup {
namespace backup_restore_temporaries_test {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class RestoreTemporariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_);
    fs::create_directories(checkpoints_ / "mine");
    fs::create_directories(checkpoints_ / "other");
    work_fd_ = base::UniqueFd(::open(work_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(work_fd_.valid());
  }

  // What a restore killed after making its temporary leaves: the record
  // and the file.
  RestoreTemporaries::Pending killed(const RestoreTemporaries& session, const std::string& name) {
    auto pending = session.prepare(work_fd_.get(), name);
    EXPECT_TRUE(pending) << pending.error().text;
    write_file(work_ / pending->name, "partial");
    return *pending;
  }

  // What the record of `pending` would be, had the process `pid` that
  // started at `started` written it: its temporary is renamed to the name
  // that process gives. With `name`, the record names that file instead
  // (and the temporary goes).
  RestoreTemporaries::Pending recorded_by(RestoreTemporaries::Pending pending, pid_t pid,
                                          unsigned long long started,
                                          std::optional<std::string> name = std::nullopt) {
    // "<pid> <start>\n<dev> <ino> <name>\0<copy>\0" (no copy named here)
    const std::string text = read_file(pending.record);
    std::istringstream fields(text);
    std::string old_pid, old_started, dev, ino;
    fields >> old_pid >> old_started >> dev >> ino;
    const std::string mark = ".tessaron-restore." + old_pid + ".";
    std::string renamed = pending.name;
    renamed.replace(renamed.find(mark), mark.size(),
                    ".tessaron-restore." + std::to_string(pid) + ".");
    if (name) {
      fs::remove(work_ / pending.name);
      renamed = *name;
    } else {
      fs::rename(work_ / pending.name, work_ / renamed);
    }
    std::string record = std::to_string(pid) + " " + std::to_string(started) + "\n" + dev + " " +
                         ino + " " + renamed;
    record.push_back('\0');
    record.push_back('\0');
    write_file(pending.record, record);
    pending.name = renamed;
    return pending;
  }

  // This process's start time as its records give it.
  unsigned long long own_start() {
    auto pending = mine_.prepare(work_fd_.get(), "probe");
    EXPECT_TRUE(pending);
    std::istringstream fields(read_file(pending->record));
    std::string pid;
    unsigned long long started = 0;
    fields >> pid >> started;
    mine_.done(*pending);
    return started;
  }

  test::TempDir dir_{"restore-temporaries"};
  fs::path work_ = dir_ / "work";
  fs::path checkpoints_ = dir_ / "checkpoints";  // the sessions of one workspace
  base::UniqueFd work_fd_;
  RestoreTemporaries mine_{checkpoints_ / "mine"};
  RestoreTemporaries other_{checkpoints_ / "other"};
};

TEST_F(RestoreTemporariesTest, NamesCarryARandomPartAndFitTheNameLimit) {
  auto pending = mine_.prepare(work_fd_.get(), "big.txt");
  ASSERT_TRUE(pending) << pending.error().text;
  EXPECT_TRUE(std::regex_match(
      pending->name, std::regex("big\\.txt\\.0\\.tessaron-restore\\." + std::to_string(::getpid()) +
                                "\\.[0-9a-f]{16}\\.tmp")))
      << pending->name;
  EXPECT_EQ(pending->record.parent_path(), checkpoints_ / "mine" / "restoring");
  EXPECT_TRUE(fs::exists(pending->record));
  mine_.done(*pending);
  EXPECT_FALSE(fs::exists(pending->record));

  // 252 bytes of three-byte characters: cut at a character boundary.
  std::string name;
  for (int i = 0; i < 84; ++i) name += "\xE6\x96\x87";
  auto cut = mine_.prepare(work_fd_.get(), name);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->name.size(), static_cast<std::size_t>(NAME_MAX));
  EXPECT_EQ(cut->name.find(".0.tessaron-restore.") % 3, 0u);

  // Names that differ only in letter case get temporaries that differ in
  // more (a folding folder takes them for one).
  auto batch = mine_.prepare_all({{work_fd_.get(), "b.md"}, {work_fd_.get(), "B.md"}});
  ASSERT_TRUE(batch);
  std::string first = batch->names[0];
  std::string second = batch->names[1];
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : second) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(first, second);
  mine_.done(*batch);
}

// Only a temporary recorded for this very directory, whose restore has
// ended, goes: one of this session (its rollbacks exclude one another), or
// one of another session whose process is gone. A user's file named like a
// temporary stays, and so does whatever took a recorded name since.
TEST_F(RestoreTemporariesTest, OnlyRecordedTemporariesOfEndedRestoresGo) {
  const pid_t dead = ended_process();
  const unsigned long long started = own_start();
  struct Case {
    const char* name;
    std::function<RestoreTemporaries::Pending()> make;
    bool removed;
  } cases[] = {
      {"this session's, its process running", [&] { return killed(mine_, "a.md"); }, true},
      {"this session's, by a child since ended",
       [&] { return recorded_by(killed(mine_, "b.md"), dead, started); }, true},
      {"another session's, its process gone",
       [&] { return recorded_by(killed(other_, "c.md"), dead, started); }, true},
      // The server restarted as pid 1 of a container: the same pid, a
      // later start.
      {"another session's, its pid taken by a later process",
       [&] { return recorded_by(killed(other_, "h.md"), ::getpid(), started + 1); }, started != 0},
      {"another session's, naming a file not of the temporary's form",
       [&] { return recorded_by(killed(other_, "i.md"), dead, started, "victim.md"); }, false},
      {"another session's, its process running", [&] { return killed(other_, "d.md"); }, false},
      {"recorded for another directory",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         base::UniqueFd elsewhere(
             ::open((dir_ / "elsewhere").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
         auto pending = mine_.prepare(elsewhere.get(), "e.md");
         EXPECT_TRUE(pending);
         write_file(work_ / pending->name, "same name here, but not recorded for here");
         return *pending;
       },
       false},
      {"a directory took the name",
       [&] {
         auto pending = mine_.prepare(work_fd_.get(), "f.md");
         EXPECT_TRUE(pending);
         fs::create_directory(work_ / pending->name);
         return *pending;
       },
       false},
      {"a link took the name",
       [&] {
         auto pending = mine_.prepare(work_fd_.get(), "g.md");
         EXPECT_TRUE(pending);
         fs::create_symlink(work_ / "users.md", work_ / pending->name);
         return *pending;
       },
       false},
  };
  const std::vector<std::string> users = {
      "keep.tessaron-restore.99999.0123456789abcdef.tmp",
      "big.txt.tessaron-restore." + std::to_string(dead) + ".0123456789abcdef.tmp",
      "users.md",
      "victim.md",
  };
  for (const std::string& name : users) write_file(work_ / name, "the user's own");
  std::vector<std::pair<const Case*, RestoreTemporaries::Pending>> made;
  for (const Case& c : cases) made.emplace_back(&c, c.make());

  mine_.sweep(work_fd_.get());
  for (const auto& [c, pending] : made) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(fs::exists(fs::symlink_status(work_ / pending.name)), !c->removed);
  }
  for (const std::string& name : users) EXPECT_EQ(read_file(work_ / name), "the user's own");
  // A sweep of another directory leaves this one's alone; an unreadable
  // directory is no error.
  mine_.sweep(-1);
}

// A record a kill left under its writing name names nothing made yet (what
// a record names is made once it has its own name): the next sweep passes
// over it by its name, never opening it, and leaves the file it would
// name. The same record under its own name is read, and its temporary goes.
TEST_F(RestoreTemporariesTest, ARecordLeftUnderItsWritingNameIsNeverOpened) {
  const pid_t dead = ended_process();
  const unsigned long long started = own_start();
  const base::UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!events.valid()) GTEST_SKIP() << "no inotify here: " << std::strerror(errno);
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "under its own name" : "under its writing name");
    RestoreTemporaries::Pending pending =
        recorded_by(killed(other_, whole ? "b.md" : "a.md"), dead, started);
    fs::path record = pending.record;
    if (!whole) {
      record += ".writing";
      fs::rename(pending.record, record);
    }
    const int watch = ::inotify_add_watch(events.get(), record.parent_path().c_str(), IN_OPEN);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    // A new reader each time: a reader reads the records once.
    const RestoreTemporaries reader(checkpoints_ / "mine");
    reader.sweep(work_fd_.get());
    bool opened = false;
    alignas(struct inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(events.get(), buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(at);
        if (event->len > 0 && record.filename() == event->name) opened = true;
        at += sizeof(struct inotify_event) + event->len;
      }
    }
    ::inotify_rm_watch(events.get(), watch);
    EXPECT_EQ(opened, whole);
    EXPECT_EQ(fs::exists(work_ / pending.name), !whole);
  }
}

}  // namespace backup_restore_temporaries_test
}  // namespace tessaron::tools::backup
