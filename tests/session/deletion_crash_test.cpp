// A deletion killed at any step is carried out by the next process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/deletion.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace deletion_crash_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The moments at which the child can die. Two sit on either side of the rename that gives a
// tombstone its final name, the third follows a successful removal of a file or directory.
enum class KillAt { kAfterTombstoneWrite, kBeforeTombstoneRename, kAfterRemoval };

const char* name(KillAt at) {
  switch (at) {
    case KillAt::kAfterTombstoneWrite:
      return "after tombstone write";
    case KillAt::kBeforeTombstoneRename:
      return "between temporary write and rename";
    case KillAt::kAfterRemoval:
      return "after removal";
  }
  return "";
}

// Kills the process at the k-th event of one kind.
class KillingOps final : public base::FileOps {
 public:
  KillingOps(KillAt at, int k) : at_(at), k_(k) {}

  int rename(const char* from, const char* to) override {
    // Only renames into the tombstone directory are events; others pass through without being
    // counted.
    const bool tombstone = fs::path(to).parent_path().filename() == ".delete-tombstones";
    // Counted before the real rename, so a kill here leaves the temporary file written but no
    // tombstone under its final name.
    if (tombstone && at_ == KillAt::kBeforeTombstoneRename) count();
    const int result = base::FileOps::rename(from, to);
    if (tombstone && at_ == KillAt::kAfterTombstoneWrite) count();
    return result;
  }
  int unlink(const char* path) override { return removal(base::FileOps::unlink(path)); }
  int unlinkat(int fd, const char* path, int flags) override {
    return removal(base::FileOps::unlinkat(fd, path, flags));
  }

 private:
  int removal(int result) {
    // A removal that failed, for example of a file that is not there, changed nothing on disk and
    // is no new point to be killed at.
    if (result == 0 && at_ == KillAt::kAfterRemoval) count();
    return result;
  }
  // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child. With `k_` at 3
  // the first two events pass and the third one kills.
  void count() {
    if (++seen_ == k_) ::kill(::getpid(), SIGKILL);
  }

  KillAt at_;
  int k_;
  int seen_ = 0;
};

class DeletionCrashTest : public ::testing::Test {
 protected:
  tessaron::test::TempDir dir{"deletion-crash"};
  fs::path sessions() const { return dir.path() / "sessions"; }
  fs::path images() const { return dir.path() / "images"; }

  std::vector<fs::path> session_files() const {
    std::vector<fs::path> files;
    for (const char* id : {"a", "b"}) {
      for (const char* suffix : {".jsonl", ".compaction.json", ".meta.json"}) {
        files.push_back(sessions() / (std::string(id) + suffix));
      }
      files.push_back(images() / id / "x.png");
      // The nested file makes the removal go down into a subdirectory, which adds points at which
      // it can be cut short.
      files.push_back(images() / id / "sub" / "y.png");
    }
    return files;
  }

  // Runs an intent for "a" and "b" in a child killed at the k-th event;
  // true when the child was killed.
  bool run_child(KillAt at, int k) {
    // Clearing the sessions directory also clears the tombstones kept below it, so a round does
    // not find the deletion of the round before.
    fs::remove_all(dir.path() / "sessions");
    fs::remove_all(dir.path() / "images");
    for (const fs::path& file : session_files()) tessaron::test::write_file(file, "x");
    const pid_t pid = ::fork();
    if (pid == 0) {
      KillingOps ops(at, k);
      DeletionServices services;
      services.file_ops = &ops;
      // Runs the processor inside commit_intent, so the child has done its removals before the
      // call returns and `_exit` cannot cut them off.
      services.spawn = [](std::function<void(std::stop_token)> task) { task({}); };
      SessionDeleteController controller(sessions(), images(), services);
      SessionDeleteIntentInput input;
      input.session_ids = {"a", "b"};
      const bool ok = controller.commit_intent(input).ok();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit means that fewer than k events of this kind took place. Returning false then
    // ends the caller's loop.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      return false;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return true;
  }
};

TEST_F(DeletionCrashTest, AFreshProcessFinishesEveryInterruptedDeletion) {
  for (KillAt at :
       {KillAt::kAfterTombstoneWrite, KillAt::kBeforeTombstoneRename, KillAt::kAfterRemoval}) {
    int killed = 0;
    // k grows by one until a child survives, so each event of the kind gets its own kill. The
    // limit of 100 only keeps the loop finite.
    for (int k = 1; k < 100 && run_child(at, k); ++k) {
      ++killed;
      SCOPED_TRACE(std::string(name(at)) + " #" + std::to_string(k));
      DeletionServices services;
      // Discards processors, so the removals checked below can come only from the pass that
      // list_states makes itself.
      services.spawn = [](std::function<void(std::stop_token)>) {};
      SessionDeleteController fresh(sessions(), images(), services);
      auto states = fresh.list_states(std::nullopt);
      ASSERT_TRUE(states.ok()) << states.error().text();
      if (states->empty()) {
        // Killed before the intent was on disk: nothing was removed.
        for (const fs::path& file : session_files()) EXPECT_TRUE(fs::exists(file)) << file;
        continue;
      }
      // Both session ids belong to one intent and therefore share one tombstone.
      ASSERT_EQ(states->size(), 1u);
      EXPECT_EQ((*states)[0].state, SessionDeleteState::kPurged);
      for (const fs::path& file : session_files()) EXPECT_FALSE(fs::exists(file)) << file;
      EXPECT_FALSE(fs::exists(images() / "a"));
      // A minute later the tombstone itself is collected; leftovers of an
      // interrupted write are ignored.
      base::FakeClock later(std::chrono::system_clock::now() + 61s);
      // 61 seconds ahead of the present is past the 60 second grace period of a purged tombstone.
      services.clock = &later;
      SessionDeleteController after(sessions(), images(), services);
      auto listed = after.list_states(std::nullopt);
      ASSERT_TRUE(listed.ok());
      EXPECT_TRUE(listed->empty());
      EXPECT_FALSE(fs::exists(fresh.tombstone_path((*states)[0].tombstone_id)));
    }
    // Guards the loop itself: if the child were hardly ever killed, the checks above would pass
    // without having tested anything.
    EXPECT_GT(killed, 2) << name(at);
  }
}

}  // namespace deletion_crash_test
}  // namespace tessaron::session
