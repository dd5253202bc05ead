// A writer bound to a session's log (a chat, a compaction request) writes
// to that log alone: never into a new session that took the id, nor after a
// deletion; a log rewritten whole is still its own.

#include <gtest/gtest.h>

#include <filesystem>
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

std::vector<MessageFingerprint> prints(const std::vector<std::string>& texts) {
  std::vector<MessageFingerprint> out;
  for (const std::string& text : texts) out.push_back(message_fingerprint(user(text)));
  return out;
}

// Deletion as the runtime runs it, on a fake clock: processors run when the
// test says so.
class LogBindingTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  void SetUp() override {
    DeletionServices d;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.spawn = [this](std::function<void()> task) { processors.push_back(std::move(task)); };
    services.deletion = deletion_factory(d);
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

  std::vector<std::string> texts(const SessionStore& store, const std::string& id) {
    std::vector<std::string> out;
    auto loaded = store.load(id);
    EXPECT_TRUE(loaded) << loaded.error().text();
    if (!loaded) return out;
    for (const ai::Message& m : *loaded) {
      out.push_back(std::get<std::string>(std::get<ai::Message::User>(m.value).content.value));
    }
    return out;
  }

  base::FakeClock clock;
  base::FakeSleeper sleeper{&clock};
  std::vector<std::function<void()>> processors;
};

TEST_F(LogBindingTest, BoundWritesGoToTheirLogAlone) {
  enum class Change {
    kNone,
    kEdited,       // message 1 edited: the log is rewritten whole
    kTruncated,    // message 1 deleted
    kPending,      // a deletion intent, not yet carried out
    kDeleted,      // deleted; the intent is still there
    kCollected,    // deleted, and its tombstone collected 66 s later
    kTakenAgain,   // and then a new session started under the id
    kRootRemoved,  // the whole sessions root removed
  };
  const std::string deleted = "Session 's' was deleted";
  const std::string pending = "Session 's' is pending deletion";
  struct Row {
    const char* name;
    bool log_at_start;  // else the first write makes it
    Change change;
    std::optional<std::string> error;
    std::optional<std::vector<std::string>> log_after;  // none: no log
  };
  const Row rows[] = {
      {"unchanged", true, Change::kNone, std::nullopt, {{"a", "b", "c"}}},
      {"made by the first write", false, Change::kNone, std::nullopt, {{"a", "b", "c"}}},
      {"rewritten by an edit", true, Change::kEdited, std::nullopt, {{"a", "B", "c"}}},
      {"a message deleted", true, Change::kTruncated, std::nullopt, {{"a", "c"}}},
      {"pending deletion", true, Change::kPending, pending, std::nullopt},
      {"deleted", true, Change::kDeleted, pending, std::nullopt},
      {"deleted, tombstone collected", true, Change::kCollected, deleted, std::nullopt},
      {"id taken again past the tombstone", true, Change::kTakenAgain, deleted, {{"NEW"}}},
      {"made by the first write, id taken again", false, Change::kTakenAgain, deleted, {{"NEW"}}},
      {"sessions root removed", true, Change::kRootRemoved, deleted, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(sessions());
    const SessionStore store = this->store();
    if (row.log_at_start) {
      ASSERT_TRUE(store.append_all("s", {user("a"), user("b")}));
    }
    auto binding = store.bind_log("s");
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->bound(), row.log_at_start);
    if (!row.log_at_start) {
      ASSERT_TRUE(store.append_all_bound("s", *binding, {user("a"), user("b")}));
    }
    switch (row.change) {
      case Change::kNone:
        break;
      case Change::kEdited:
        ASSERT_TRUE(store.edit_message("s", 1, user("B")));
        break;
      case Change::kTruncated:
        ASSERT_TRUE(store.delete_message("s", 1));
        break;
      case Change::kPending:
        delete_session(store, "s", false);
        break;
      case Change::kDeleted:
        delete_session(store, "s", true);
        break;
      case Change::kCollected:
      case Change::kTakenAgain:
        delete_session(store, "s", true);
        clock.advance(std::chrono::seconds(66));
        if (row.change == Change::kTakenAgain) {
          ASSERT_TRUE(store.append_all("s", {user("NEW")}));
        }
        break;
      case Change::kRootRemoved:
        std::filesystem::remove_all(sessions());
        break;
    }
    auto appended = store.append_all_bound("s", *binding, {user("c")});
    auto saved = store.save_compaction_bound("s", *binding, {"SUMMARY", 1, {}}, prints({"a"}));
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
      continue;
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
  }
}

// The summary of a run is saved over the messages it was made from as the
// log holds them then: an edit, a message deleted or a truncation during
// the run leaves no summary of text that is gone, and a loader passes over
// a count larger than the log.
TEST_F(LogBindingTest, ASummaryIsSavedOnlyOverTheMessagesItCovers) {
  enum class Change { kNone, kEditInside, kEditAfter, kDeleteInside, kTruncateAfter };
  struct Row {
    const char* name;
    Change change;
    bool saved;
  };
  const Row rows[] = {
      {"nothing changed", Change::kNone, true},
      {"a covered message edited", Change::kEditInside, false},
      {"a message after the coverage edited", Change::kEditAfter, true},
      {"a covered message deleted", Change::kDeleteInside, false},
      {"truncated right after the coverage", Change::kTruncateAfter, true},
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
    auto binding = store.bind_log("s");
    ASSERT_TRUE(binding);
    switch (row.change) {
      case Change::kNone:
        break;
      case Change::kEditInside:
        ASSERT_TRUE(store.edit_message("s", 3, user("m3")));
        break;
      case Change::kEditAfter:
        ASSERT_TRUE(store.edit_message("s", 6, user("M6")));
        break;
      case Change::kDeleteInside:
        ASSERT_TRUE(store.delete_message("s", 2));
        break;
      case Change::kTruncateAfter:
        ASSERT_TRUE(store.delete_message("s", 6));
        break;
    }
    const CompactionData summary{"m0, SECRET-1 and SECRET-2", 6, {}};
    auto saved = store.save_compaction_bound("s", *binding, summary, prints(made_from));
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
