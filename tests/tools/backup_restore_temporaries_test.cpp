// The temporary files of restores: named and recorded before they are made,
// and only recorded ones ever removed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <regex>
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

  // Gives the record of `pending` the process id `pid`.
  static void recorded_by(const RestoreTemporaries::Pending& pending, pid_t pid) {
    const std::string text = read_file(pending.record);
    write_file(pending.record, std::to_string(pid) + text.substr(text.find(' ')));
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
      pending->name, std::regex("big\\.txt\\.tessaron-restore\\." + std::to_string(::getpid()) +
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
  EXPECT_EQ(cut->name.find(".tessaron-restore.") % 3, 0u);
}

// Only a temporary recorded for this very directory, whose restore has
// ended, goes: one of this session (its rollbacks exclude one another), or
// one of another session whose process is gone. A user's file named like a
// temporary stays, and so does whatever took a recorded name since.
TEST_F(RestoreTemporariesTest, OnlyRecordedTemporariesOfEndedRestoresGo) {
  const pid_t dead = ended_process();
  struct Case {
    const char* name;
    std::function<RestoreTemporaries::Pending()> make;
    bool removed;
  } cases[] = {
      {"this session's, its process running", [&] { return killed(mine_, "a.md"); }, true},
      {"this session's, by a child since ended",
       [&] {
         auto pending = killed(mine_, "b.md");
         recorded_by(pending, dead);
         return pending;
       },
       true},
      {"another session's, its process gone",
       [&] {
         auto pending = killed(other_, "c.md");
         recorded_by(pending, dead);
         return pending;
       },
       true},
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

}  // namespace backup_restore_temporaries_test
}  // namespace tessaron::tools::backup
