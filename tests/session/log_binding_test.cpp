// A writer bound to a session's log (a chat, a compaction request) writes
// to that log alone: never into a new session that took the id, nor after a
// deletion; a log rewritten whole is still its own, whatever the rewrite
// left in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/deletion.h"
#include "session/store.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace log_binding_test {

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

// The fingerprints of the first `count` messages of session "s" as a
// chat's set-up reads them (blank ones when it cannot).
std::vector<MessageFingerprint> prints(const SessionStore& store, std::size_t count) {
  LoadedHistory history;
  if (!store.bind_log("s", {}, &history)) return std::vector<MessageFingerprint>(count);
  history.fingerprints.resize(count);
  return history.fingerprints;
}

// Deletion as the runtime runs it, processors run when the test says so;
// the store's waits on the fake clock too.
class LogBindingTest : public ::testing::Test, protected test::RuntimeDeletionFixture {
 protected:
  void SetUp() override {
    use_runtime_deletion(Processors::kWhenRun);
    services.clock = &clock;
    services.sleeper = &sleeper;
  }

  void delete_session(const SessionStore& store, const std::string& id, bool process) {
    SessionDeleteIntentInput input;
    input.session_ids = {id};
    ASSERT_TRUE(store.delete_intent(input));
    if (!process) return;
    for (auto& run : processors) run();
    processors.clear();
  }

  // Message `index` of session "s" edited to `text`, or deleted without one.
  struct MessageChange {
    std::uint64_t index;
    std::optional<std::string> text;
  };
  static ::testing::AssertionResult change_message(const SessionStore& store,
                                                   const MessageChange& change) {
    auto changed = change.text ? store.edit_message("s", change.index, user(*change.text))
                               : store.delete_message("s", change.index);
    if (changed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << changed.error().text();
  }

  std::vector<std::string> texts(const SessionStore& store, const std::string& id) {
    return test::user_texts(store, id);
  }
};

TEST_F(LogBindingTest, BoundWritesGoToTheirLogAlone) {
  enum class Start {
    kNone,           // the first write makes the log
    kLog,            // "a", "b"
    kLogWithoutIds,  // "a", "b" as records without an id
  };
  enum class Change {
    kNone,
    kEdited,             // message 1 edited: the log is rewritten whole
    kTruncated,          // message 1 deleted
    kEditedFirst,        // message 0 edited: no record of the log is left
    kEmptied,            // message 0 deleted: the log is left empty
    kEmptiedTwice,       // emptied, written by someone else, emptied again
    kBackfilled,         // the records without an id given one
    kForkedOver,         // replaced whole by a fork of another session
    kPending,            // a deletion intent, not yet carried out
    kDeleted,            // deleted; the intent is still there
    kCollected,          // deleted, and its tombstone collected 66 s later
    kTakenAgain,         // and then a new session started under the id
    kTakenAgainEmptied,  // and that new session emptied
    kRootRemoved,        // the whole sessions root removed
  };
  const std::string deleted = "Session 's' was deleted";
  const std::string pending = "Session 's' is pending deletion";
  struct Row {
    const char* name;
    Start start;
    Change change;
    std::optional<std::string> error;
    std::optional<std::vector<std::string>> log_after;  // none: no log
  };
  const Row rows[] = {
      {"unchanged", Start::kLog, Change::kNone, std::nullopt, {{"a", "b", "c"}}},
      {"made by the first write", Start::kNone, Change::kNone, std::nullopt, {{"a", "b", "c"}}},
      {"rewritten by an edit", Start::kLog, Change::kEdited, std::nullopt, {{"a", "B", "c"}}},
      {"a message deleted", Start::kLog, Change::kTruncated, std::nullopt, {{"a", "c"}}},
      {"the first message edited", Start::kLog, Change::kEditedFirst, std::nullopt, {{"A", "c"}}},
      {"the first message edited, no ids",
       Start::kLogWithoutIds,
       Change::kEditedFirst,
       std::nullopt,
       {{"A", "c"}}},
      {"truncated to empty", Start::kLog, Change::kEmptied, std::nullopt, {{"c"}}},
      {"made by the first write, truncated to empty",
       Start::kNone,
       Change::kEmptied,
       std::nullopt,
       {{"c"}}},
      {"truncated to empty twice", Start::kLog, Change::kEmptiedTwice, std::nullopt, {{"c"}}},
      {"ids backfilled",
       Start::kLogWithoutIds,
       Change::kBackfilled,
       std::nullopt,
       {{"a", "b", "c"}}},
      {"replaced by a fork", Start::kLog, Change::kForkedOver, deleted, {{"F"}}},
      {"pending deletion", Start::kLog, Change::kPending, pending, std::nullopt},
      {"deleted", Start::kLog, Change::kDeleted, pending, std::nullopt},
      {"deleted, tombstone collected", Start::kLog, Change::kCollected, deleted, std::nullopt},
      {"id taken again past the tombstone", Start::kLog, Change::kTakenAgain, deleted, {{"NEW"}}},
      {"made by the first write, id taken again",
       Start::kNone,
       Change::kTakenAgain,
       deleted,
       {{"NEW"}}},
      {"id taken again, the new session truncated to empty",
       Start::kLog,
       Change::kTakenAgainEmptied,
       deleted,
       {{"NEW2"}}},
      {"no ids, id taken again past the tombstone",
       Start::kLogWithoutIds,
       Change::kTakenAgain,
       deleted,
       {{"NEW"}}},
      {"sessions root removed", Start::kLog, Change::kRootRemoved, deleted, std::nullopt},
  };
  // One row at a time: a failed assertion ends its row only.
  auto check = [&](const Row& row) {
    std::filesystem::remove_all(sessions());
    const SessionStore store = this->store();
    switch (row.start) {
      case Start::kNone:
        break;
      case Start::kLog:
        ASSERT_TRUE(store.append_all("s", {user("a"), user("b")}));
        break;
      case Start::kLogWithoutIds: {
        std::filesystem::create_directories(sessions());
        std::ofstream(store.file_path("s"))
            << R"({"ts":"t","message":{"role":"user","content":"a"}})"
               "\n"
            << R"({"ts":"t","message":{"role":"user","content":"b"}})"
               "\n";
        break;
      }
    }
    auto binding = store.bind_log("s");
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->bound(), row.start != Start::kNone);
    if (row.start == Start::kNone) {
      ASSERT_TRUE(store.append_all_bound("s", *binding, {user("a"), user("b")}));
    }
    switch (row.change) {
      case Change::kNone:
        break;
      case Change::kEdited:
        ASSERT_TRUE(change_message(store, {1, "B"}));
        break;
      case Change::kTruncated:
        ASSERT_TRUE(change_message(store, {1, std::nullopt}));
        break;
      case Change::kEditedFirst:
        ASSERT_TRUE(change_message(store, {0, "A"}));
        break;
      case Change::kEmptied:
        ASSERT_TRUE(change_message(store, {0, std::nullopt}));
        break;
      case Change::kEmptiedTwice:
        ASSERT_TRUE(change_message(store, {0, std::nullopt}));
        ASSERT_TRUE(store.append_all("s", {user("x")}));
        ASSERT_TRUE(change_message(store, {0, std::nullopt}));
        break;
      case Change::kBackfilled: {
        auto filled = store.backfill_record_ids("s");
        ASSERT_TRUE(filled);
        EXPECT_EQ(*filled, 2u);
        break;
      }
      case Change::kForkedOver:
        ASSERT_TRUE(store.append_all("other", {user("F")}));
        ASSERT_TRUE(store.fork("other", "s", 1));
        break;
      case Change::kPending:
        delete_session(store, "s", false);
        break;
      case Change::kDeleted:
        delete_session(store, "s", true);
        break;
      case Change::kCollected:
      case Change::kTakenAgain:
      case Change::kTakenAgainEmptied:
        delete_session(store, "s", true);
        clock.advance(std::chrono::seconds(66));
        if (row.change == Change::kCollected) break;
        ASSERT_TRUE(store.append_all("s", {user("NEW")}));
        if (row.change == Change::kTakenAgainEmptied) {
          ASSERT_TRUE(store.delete_message("s", 0));
          ASSERT_TRUE(store.append_all("s", {user("NEW2")}));
        }
        break;
      case Change::kRootRemoved:
        std::filesystem::remove_all(sessions());
        break;
    }
    auto appended = store.append_all_bound("s", *binding, {user("c")});
    // A summary of the first message as the log now holds it.
    auto saved = store.save_compaction_bound("s", *binding, {"SUMMARY", 1, {}}, prints(store, 1));
    if (row.error) {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().text(), *row.error);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), *row.error);
    } else {
      ASSERT_TRUE(appended) << appended.error().text();
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_TRUE(*saved);
    }
    if (row.change == Change::kPending) {
      // Nothing written while the intent waits for its processor.
      EXPECT_FALSE(std::filesystem::exists(store.compaction_path("s")));
      processors.clear();
      return;
    }
    EXPECT_EQ(std::filesystem::exists(store.compaction_path("s")), !row.error);
    if (row.log_after) {
      EXPECT_EQ(texts(store, "s"), *row.log_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(store.file_path("s")));
    }
    if (row.change == Change::kRootRemoved) {
      EXPECT_FALSE(std::filesystem::exists(sessions()));
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// The summary of a run is saved over the messages it was made from as the
// log holds them then: an edit, a message deleted or a truncation during
// the run leaves no summary of text that is gone, and a loader passes over
// a count larger than the log.
TEST_F(LogBindingTest, ASummaryIsSavedOnlyOverTheMessagesItCovers) {
  struct Row {
    const char* name;
    std::optional<MessageChange> change;  // made during the run
    bool saved;
  };
  const Row rows[] = {
      {"nothing changed", std::nullopt, true},
      {"a covered message edited", {{3, "m3"}}, false},
      {"a message after the coverage edited", {{6, "M6"}}, true},
      {"a covered message deleted", {{2, std::nullopt}}, false},
      {"truncated right after the coverage", {{6, std::nullopt}}, true},
  };
  const std::vector<std::string> made_from = {"m0", "SECRET-1", "m2", "SECRET-2", "m4", "m5"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(sessions());
    const SessionStore store = this->store();
    std::vector<ai::Message> messages;
    for (const std::string& text : made_from) messages.push_back(user(text));
    messages.push_back(user("m6"));
    messages.push_back(user("m7"));
    ASSERT_TRUE(store.append_all("s", messages));
    LoadedHistory history;
    auto binding = store.bind_log("s", {}, &history);
    ASSERT_TRUE(binding);
    ASSERT_EQ(history.fingerprints.size(), 8u);
    history.fingerprints.resize(made_from.size());
    if (row.change) {
      ASSERT_TRUE(change_message(store, *row.change));
    }
    const CompactionData summary{"m0, SECRET-1 and SECRET-2", 6, {}};
    auto saved = store.save_compaction_bound("s", *binding, summary, history.fingerprints);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, row.saved);
    auto stored = store.load_compaction("s");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->has_value(), row.saved);
    // What a chat's set-up does with what it finds.
    const std::size_t log = store.load("s")->size();
    const auto usable =
        compaction_within_log(CompactionData{"m0, SECRET-1 and SECRET-2", 6, {}}, log, "s");
    EXPECT_EQ(usable.has_value(), log >= 6);
  }
}

}  // namespace log_binding_test
}  // namespace tessaron::session
