// A compaction summary covers only messages that still exist: removing or
// editing one it covers drops it, so the removed text never reaches the
// model again.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/session_handler.h"
#include "session/store.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace compaction_coverage_test {

using nlohmann::json;
using tessaron::test::write_file;

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

class CompactionCoverageTest : public ::testing::Test, protected test::StoreFixture {};

// Each row starts from a fresh log of five messages, "0" to "4", saves one summary, changes one
// message by index and checks whether the summary file is still there. The table pairs an edit or
// a delete at the edge of the coverage with one just past it, where an off-by-one error would
// show.
TEST_F(CompactionCoverageTest, ChangingACoveredMessageDropsTheSummary) {
  enum class Op { kEdit, kDelete };
  struct Row {
    const char* name;
    Op op;
    // Zero-based, while `covered` is a count, so a message is covered when its index is below the
    // count. With 4 covered, deleting index 3 drops the summary and deleting index 4 keeps it.
    std::uint64_t index;
    std::optional<std::uint64_t> covered;  // none: an unreadable summary file
    bool kept;
  };
  // The first row claims 10 covered messages in a log of five: a count larger than the log still
  // covers index 2.
  const std::vector<Row> rows = {
      {"delete inside the coverage", Op::kDelete, 2, 10, false},
      {"delete the last covered message", Op::kDelete, 3, 4, false},
      {"delete right after the coverage", Op::kDelete, 4, 4, true},
      {"delete from the start", Op::kDelete, 0, 1, false},
      {"edit inside the coverage", Op::kEdit, 1, 3, false},
      {"edit the last covered message", Op::kEdit, 2, 3, false},
      {"edit after the coverage", Op::kEdit, 3, 3, true},
      {"a summary covering nothing", Op::kDelete, 0, 0, true},
      {"an unreadable summary file", Op::kDelete, 4, std::nullopt, false},
  };
  // `this->` is required: inside the initializer the plain name `store` already means the new
  // variable, not the fixture's method.
  const SessionStore store = this->store();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // append_all adds to an existing log and a summary left by the last row would decide this one,
    // so both must go first.
    std::filesystem::remove_all(sessions());
    ASSERT_TRUE(store.append_all("s", {user("0"), user("1"), user("2"), user("3"), user("4")}));
    if (row.covered) {
      ASSERT_TRUE(store.save_compaction("s", {"SUMMARY", *row.covered, {}}));
    } else {
      // JSON cut off after the key, so no covered count can be read from it. The row expects the
      // file to go even though the change is at the last message.
      write_file(sessions() / "s.compaction.json", "{\"summary\":");
    }
    auto changed = row.op == Op::kEdit ? store.edit_message("s", row.index, user("new"))
                                       : store.delete_message("s", row.index);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(std::filesystem::exists(sessions() / "s.compaction.json"), row.kept);
    // Where the summary stays, its text and count must be untouched too: a change past the
    // coverage does not shift the count.
    if (row.kept && row.covered) {
      auto summary = store.load_compaction("s");
      ASSERT_TRUE(summary && *summary);
      EXPECT_EQ((*summary)->summary, "SUMMARY");
      EXPECT_EQ((*summary)->covered_message_count, *row.covered);
    }
  }
}

// Both changes are refused for their index, so the covered messages are as they were and the
// summary still describes them.
TEST_F(CompactionCoverageTest, AChangeThatFailsKeepsTheSummary) {
  const SessionStore store = this->store();
  ASSERT_TRUE(store.append_all("s", {user("0"), user("1")}));
  ASSERT_TRUE(store.save_compaction("s", {"SUMMARY", 2, {}}));
  // An index equal to the length is the first one refused: two messages have the valid indexes 0
  // and 1.
  EXPECT_EQ(store.delete_message("s", 2).error().text(), "Index 2 out of bounds (len=2)");
  EXPECT_EQ(store.edit_message("s", 5, user("x")).error().text(), "Index 5 out of bounds (len=2)");
  EXPECT_EQ((*store.load_compaction("s"))->summary, "SUMMARY");
}

// Through the request methods, as a host deletes a message.
TEST_F(CompactionCoverageTest, DeleteMessageThroughTheMethodDropsTheSummary) {
  const SessionStore store = this->store();
  std::vector<ai::Message> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(user(std::to_string(i)));
  ASSERT_TRUE(store.append_all("s", ten));
  // All ten messages are covered, so deleting index 2 below falls inside the coverage.
  ASSERT_TRUE(store.save_compaction("s", {"SUMMARY", 10, {}}));
  auto call = [&](const char* method, json params) {
    params["sessions_dir"] = sessions().string();
    params["images_dir"] = images().string();
    return handle_session_request(base::Request{"1", method, std::move(params)}, {}, services)
        .to_line();
  };
  EXPECT_EQ(call("session.delete-message", {{"session_id", "s"}, {"index", 2}}),
            R"({"id":"1","result":"ok"})");
  // A dropped summary is answered with a null result, not with an error.
  EXPECT_EQ(call("session.load-compaction", {{"session_id", "s"}}), R"({"id":"1","result":null})");
}

}  // namespace compaction_coverage_test
}  // namespace tessaron::session
