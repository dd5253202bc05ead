#include "session/run_mark.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/file_name_limit.h"
#include "base/unique_fd.h"
#include "session/deletion.h"
#include "session/store.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace run_mark_test {

namespace fs = std::filesystem;

class RunMarkTest : public ::testing::Test {
 protected:
  tessaron::test::TempDir dir{"run-mark"};
  std::vector<std::function<void(std::stop_token)>> processors;

  fs::path sessions() const { return dir.path() / "sessions"; }
  fs::path runs() const { return sessions() / kSessionRunsDir; }
  SessionStore store() {
    DeletionServices deletion;
    deletion.spawn = [this](std::function<void(std::stop_token)> task) {
      processors.push_back(std::move(task));
    };
    StoreServices services;
    services.deletion = deletion_factory(deletion);
    return SessionStore::open(sessions(), dir.path() / "images", services);
  }
  // Records and carries out a deletion of `id`, its scratch folder below
  // `scratch_root` abandoned when given.
  void remove(SessionStore& s, const std::string& id, const std::optional<fs::path>& scratch_root) {
    SessionDeleteIntentInput input;
    input.session_ids = {id};
    input.abandon_scratch = scratch_root.has_value();
    if (scratch_root) input.scratch_root = scratch_root->string();
    auto status = s.delete_intent(input);
    ASSERT_TRUE(status) << status.error().text();
    for (auto& processor : processors) processor({});
    processors.clear();
  }
  // A record at `name` holding `text`, as a run left it (locked while
  // `lock` holds its descriptor).
  base::UniqueFd record(const std::string& name, const std::string& text) {
    tessaron::test::write_file(runs() / name, text);
    return base::UniqueFd(::open((runs() / name).c_str(), O_RDONLY | O_CLOEXEC));
  }
  static std::string prefix(const std::string& stem) { return base::name_digest(stem) + "."; }
};

TEST_F(RunMarkTest, ADeletionTellsTheLiveRunsOfItsSessionAloneAndClearsTheKilledOnes) {
  SessionStore s = store();
  const fs::path scratch = dir.path() / "host-runs";
  fs::create_directories(scratch / "s_1");
  auto live = s.begin_run("s_1");
  ASSERT_TRUE(live) << live.error().text();
  auto same_form = s.begin_run("s.1");
  auto other = s.begin_run("s2");
  ASSERT_TRUE(same_form && other);
  EXPECT_FALSE((*live)->deletions());
  // A killed run's record (no lock held), and a live record under the
  // session's digest whose bytes name another session.
  const std::string killed = prefix("s_1") + "0123456789abcdef0123456789abcdef.run";
  const std::string foreign = prefix("s_1") + "fedcba9876543210fedcba9876543210.run";
  (void)record(killed, "s_1\n");
  const base::UniqueFd foreign_fd = record(foreign, "zz\n");
  ASSERT_EQ(::flock(foreign_fd.get(), LOCK_SH), 0);

  remove(s, "s_1", scratch);
  const std::vector<fs::path> removed = {fs::canonical(scratch) / "s_1"};
  EXPECT_EQ((*live)->deletions(), removed);
  EXPECT_EQ((*same_form)->deletions(), removed);
  EXPECT_FALSE((*other)->deletions());
  EXPECT_FALSE(fs::exists(runs() / killed));
  EXPECT_EQ(tessaron::test::read_file(runs() / foreign), "zz\n");
  // A run begun while the intent stands writes it into its record itself.
  auto late = s.begin_run("s_1");
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)->deletions(), removed);

  // The tombstone gone, the records still say so; a run holding no log
  // makes none, and nothing of it is made.
  fs::remove_all(sessions() / ".delete-tombstones");
  EXPECT_EQ((*live)->deletions(), removed);
  const ai::Message hello = ai::Message::User{ai::UserContent("hi")};
  LogBinding binding;
  binding.keep_run_mark(*live);
  auto written = s.append_all_bound("s_1", binding, std::span(&hello, 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "Session 's_1' was deleted");
  EXPECT_FALSE(fs::exists(sessions() / "s_1.jsonl"));
  // A run begun after all that is another session's, whose log is made.
  auto fresh = s.begin_run("s_1");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE((*fresh)->deletions());
  LogBinding fresh_binding;
  fresh_binding.keep_run_mark(*fresh);
  EXPECT_TRUE(s.append_all_bound("s_1", fresh_binding, std::span(&hello, 1)));
  EXPECT_TRUE(fs::exists(sessions() / "s_1.jsonl"));

  // Each run's record goes with it.
  for (auto* run : {&*live, &*same_form, &*other, &*late, &*fresh}) run->reset();
  binding.keep_run_mark(nullptr);
  fresh_binding.keep_run_mark(nullptr);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(runs())) {
    left.push_back(entry.path().filename().native());
  }
  EXPECT_EQ(left, std::vector<std::string>{foreign});
}

TEST_F(RunMarkTest, ARecordThatCannotBeMadeIsAnErrorNamingTheFolder) {
  tessaron::test::write_file(runs(), "a file where the folder goes");
  auto mark = store().begin_run("s1");
  ASSERT_FALSE(mark);
  EXPECT_NE(mark.error().text().find("the session run folder cannot be used"), std::string::npos)
      << mark.error().text();
}

}  // namespace run_mark_test
}  // namespace tessaron::session
