// Every writer of a log holds its file lock, and having it checks that the
// file it locked is still the one at the log's path: a writer of another
// process that waited while this one rewrote the log lands in the new log
// or fails, never in the file the rewrite took away; a summary is checked
// and saved with no rewrite of another process between the two; a log whose
// first line does not read is still recognised after another process
// rewrote it. The other process is a real one (a child forked before any
// lock is taken here), holding the log or replacing it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "session/store.h"
#include "store_child.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace log_writers_test {

using test::StoreChild;

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

std::string said_of(const base::Result<std::vector<std::string>, SessionError>& result) {
  return result ? "ok" : result.error().text();
}
std::string said_of(const base::Result<void, SessionError>& result) {
  return result ? "ok" : result.error().text();
}

// Calls `hook` the first time a descriptor of `path` is looked at once
// locked (the first fstat after the open of a writer holding the log).
class HookedDisk final : public base::FileOps {
 public:
  int fstat(int fd, struct stat* st) override {
    const int result = base::FileOps::fstat(fd, st);
    if (hook && !fired && result == 0 && S_ISREG(st->st_mode)) {
      fired = true;
      hook();
    }
    return result;
  }
  std::function<void()> hook;
  bool fired = false;
};

class LogWritersTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  std::vector<std::string> texts(const std::string& id) { return test::user_texts(store(), id); }
};

// Log S = [m0, m1]. Another process's append (plain, or bound as a chat's
// turn) opens S and waits for its lock while this process holds it and
// rewrites S; the append then lands in the new log, or fails and says so:
// what is answered as appended is in the log.
TEST_F(LogWritersTest, AnAppendThatWaitedLandsInTheLogAtThePathOrFails) {
  enum class Rewrite { kEdit1, kDelete1, kDelete0, kBackfill };
  const std::string deleted = "Session 's' was deleted";
  struct Row {
    const char* name;
    Rewrite rewrite;
    bool bound;
    std::string said;
    std::vector<std::string> log_after;
  };
  const Row rows[] = {
      {"edit of message 1", Rewrite::kEdit1, false, "ok", {"m0", "EDITED", "ACKED"}},
      {"edit of message 1, a chat's turn", Rewrite::kEdit1, true, "ok", {"m0", "EDITED", "ACKED"}},
      {"message 1 deleted", Rewrite::kDelete1, false, "ok", {"m0", "ACKED"}},
      {"message 1 deleted, a chat's turn", Rewrite::kDelete1, true, "ok", {"m0", "ACKED"}},
      // No record is left to tell a rewrite from a new session.
      {"message 0 deleted", Rewrite::kDelete0, false, deleted, {}},
      {"message 0 deleted, a chat's turn", Rewrite::kDelete0, true, deleted, {}},
      // Records without an id: the first record cannot be recognised.
      {"ids backfilled", Rewrite::kBackfill, false, deleted, {"m0", "m1"}},
      {"ids backfilled, a chat's turn", Rewrite::kBackfill, true, deleted, {"m0", "m1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(sessions());
    if (row.rewrite == Rewrite::kBackfill) {
      std::filesystem::create_directories(sessions());
      std::ofstream(store().file_path("s"))
          << R"({"ts":"t","message":{"role":"user","content":"m0"}})"
             "\n"
          << R"({"ts":"t","message":{"role":"user","content":"m1"}})"
             "\n";
    } else {
      ASSERT_TRUE(store().append_all("s", {user("m0"), user("m1")}));
    }
    const std::filesystem::path log = store().file_path("s");
    StoreChild appender([&](const std::function<void()>& next) {
      const SessionStore own = SessionStore::open(sessions(), images(), make_services());
      if (!row.bound) return said_of(own.append_all("s", {user("ACKED")}));
      auto binding = own.bind_log("s");
      next();
      if (!binding) return binding.error().text();
      return said_of(own.append_all_bound("s", *binding, {user("ACKED")}));
    });
    ASSERT_TRUE(appender.started());
    if (row.bound) {
      // The chat is bound (its binding waits for the log's file lock and
      // lets it go) before this process holds the log.
      appender.go();
      ASSERT_TRUE(appender.paused());
    }
    HookedDisk disk;
    disk.hook = [&] {
      // This process holds both locks: the appender opens the log and
      // waits for it.
      appender.go();
      EXPECT_TRUE(appender.has_open(log, row.bound ? 2 : 1));
    };
    StoreServices hooked = services;
    hooked.file_ops = &disk;
    const SessionStore rewriter = SessionStore::open(sessions(), images(), hooked);
    switch (row.rewrite) {
      case Rewrite::kEdit1:
        ASSERT_TRUE(rewriter.edit_message("s", 1, user("EDITED")));
        break;
      case Rewrite::kDelete1:
        ASSERT_TRUE(rewriter.delete_message("s", 1));
        break;
      case Rewrite::kDelete0:
        ASSERT_TRUE(rewriter.delete_message("s", 0));
        break;
      case Rewrite::kBackfill:
        ASSERT_TRUE(rewriter.backfill_record_ids("s"));
        break;
    }
    EXPECT_TRUE(disk.fired);
    EXPECT_EQ(appender.said(), row.said);
    EXPECT_EQ(texts("s"), row.log_after);
  }
}

// A chat's summary covers messages 0..5 of [m0 .. m7]; another process
// deletes message 2 (or edits message 7) while the summary is being saved.
// The save holds the log's locks from its check to its write, so the
// deletion comes after it and takes away the summary of text no longer
// there; an edit past the coverage leaves it.
TEST_F(LogWritersTest, ASummaryIsCheckedAndSavedWithNoRewriteBetween) {
  struct Row {
    const char* name;
    std::uint64_t index;
    std::optional<std::string> edit;  // none: the message is deleted
    std::size_t log_after;
    bool summary_after;
  };
  const Row rows[] = {
      {"a covered message deleted", 2, std::nullopt, 2, false},
      {"a message after the coverage edited", 7, "M7", 8, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(sessions());
    std::vector<ai::Message> messages;
    for (int i = 0; i < 8; ++i) messages.push_back(user("m" + std::to_string(i)));
    ASSERT_TRUE(store().append_all("s", messages));
    const std::filesystem::path log = store().file_path("s");
    StoreChild rewriter([&](const std::function<void()>&) {
      const SessionStore own = SessionStore::open(sessions(), images(), make_services());
      if (row.edit) return said_of(own.edit_message("s", row.index, user(*row.edit)));
      return said_of(own.delete_message("s", row.index));
    });
    ASSERT_TRUE(rewriter.started());
    LoadedHistory history;
    auto binding = store().bind_log("s", {}, &history);
    ASSERT_TRUE(binding);
    HookedDisk disk;
    disk.hook = [&] {
      rewriter.go();
      EXPECT_TRUE(rewriter.has_open(log));
    };
    StoreServices hooked = services;
    hooked.file_ops = &disk;
    const SessionStore saver = SessionStore::open(sessions(), images(), hooked);
    auto saved =
        saver.save_compaction_bound("s", *binding, {"m0 to m5", 6, {}}, history.fingerprints);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_TRUE(*saved);
    EXPECT_TRUE(disk.fired);
    EXPECT_EQ(rewriter.said(), "ok");
    EXPECT_EQ(store().load("s")->size(), row.log_after);
    auto summary = store().load_compaction("s");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->has_value(), row.summary_after);
  }
}

// A log is recognised after another process's rewrite by its first
// readable record, also when lines before it do not read.
TEST_F(LogWritersTest, ALogIsRecognisedByItsFirstReadableRecord) {
  struct Row {
    const char* name;
    const char* before;  // the lines before the records
  };
  const Row rows[] = {
      {"first line readable", ""},
      {"first line cut short", "{\"record_id\":\"x\",\"ts\":\n"},
      {"first line not a record", "[1, 2]\n"},
      {"blank and unreadable lines first", "\n  \n{oops\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(sessions());
    std::filesystem::create_directories(sessions());
    { std::ofstream(store().file_path("s")) << row.before; }
    ASSERT_TRUE(store().append_all("s", {user("m0"), user("m1")}));
    auto binding = store().bind_log("s");
    ASSERT_TRUE(binding);
    StoreChild editor([&](const std::function<void()>&) {
      const SessionStore own = SessionStore::open(sessions(), images(), make_services());
      return said_of(own.edit_message("s", 1, user("EDITED")));
    });
    ASSERT_TRUE(editor.started());
    editor.go();
    ASSERT_EQ(editor.said(), "ok");
    auto appended = store().append_all_bound("s", *binding, {user("AFTER")});
    ASSERT_TRUE(appended) << appended.error().text();
    EXPECT_EQ(texts("s"), (std::vector<std::string>{"m0", "EDITED", "AFTER"}));
  }
}

}  // namespace log_writers_test
}  // namespace tessaron::session
