// A line of a log that holds no readable record (torn, not UTF-8, of
// another shape) is passed over the same way by every reader, so an index
// names one message everywhere, and a rewrite keeps it where it stood.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "session/record.h"
#include "session/store.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace unreadable_lines_test {

using nlohmann::json;
using tessaron::test::read_file;
using tessaron::test::write_file;

// A user message's record line as the store writes it.
std::string record_line(std::optional<std::string> id, const std::string& text) {
  return stored_record_line(
      {std::move(id), "2025-03-01T10:20:30.123Z", json{{"content", text}, {"role", "user"}}});
}

// A user message's line with `text` as it is, not escaped.
std::string raw_user_line(const std::string& text) {
  return R"({"record_id":"rb","ts":"t","message":{"content":")" + text + R"(","role":"user"}})";
}

struct Damage {
  const char* name;
  std::string bytes;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> rows = {
      {"a \\xe9 byte in the text", raw_user_line("caf\xE9")},
      {"a NUL in the text", raw_user_line(std::string("a\0b", 3))},
      {"an unknown role", R"({"record_id":"b","ts":"t","message":{"role":"bogus","content":"x"}})"},
      {"content given twice, the last a number",
       R"({"record_id":"b","ts":"t","message":{"content":"x","content":7,"role":"user"}})"},
      {"a number for a message", R"({"record_id":"b","ts":"t","message":42})"},
      {"no ts", R"({"record_id":"b","message":{"content":"x","role":"user"}})"},
      {"a torn line", R"({"record_id":"b","ts":"t","message":{"ro)"},
  };
  return rows;
}

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

class UnreadableLinesTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  // m0, m1 (without an id), the damaged line, m2, m3.
  std::vector<std::string> original(const Damage& damage) const {
    return {record_line("r0", "m0"), record_line(std::nullopt, "m1"), damage.bytes,
            record_line("r2", "m2"), record_line("r3", "m3")};
  }

  void write_log(const std::string& id, const Damage& damage) {
    std::string text;
    for (const std::string& line : original(damage)) text += line + "\n";
    write_file(sessions() / (id + ".jsonl"), text);
  }

  // The text of every message a load gives.
  std::vector<std::string> texts(const std::string& id) {
    std::vector<std::string> out;
    auto messages = store().load(id);
    if (!messages) return {messages.error().text()};
    for (const ai::Message& message : *messages) {
      out.push_back(ai::to_json(message)["content"].get<std::string>());
    }
    return out;
  }

  // The prompts recall gives, newest first, from the end of the log.
  std::vector<std::string> recalled() {
    std::vector<std::string> out;
    std::optional<PromptHistoryCursor> cursor;
    for (int step = 0; step < 10; ++step) {
      auto entry = store().prompt_history_step(PromptHistoryDirection::kOlder, cursor, std::nullopt,
                                               std::nullopt, std::nullopt);
      if (!entry) return {entry.error().text()};
      if (!*entry) break;
      out.push_back((*entry)->value);
      cursor = (*entry)->cursor;
    }
    return out;
  }
};

TEST_F(UnreadableLinesTest, EveryReaderPassesOverTheSameLinesSoAnIndexNamesOneMessage) {
  const std::vector<std::string> all = {"m0", "m1", "m2", "m3"};
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    std::filesystem::remove_all(sessions());
    auto sink = std::make_shared<base::log::RecordingSink>();
    base::log::ScopedSink scoped(sink);
    write_log("s", damage);
    const SessionStore store = this->store();

    EXPECT_EQ(texts("s"), all);
    EXPECT_EQ(store.load_stored_records("s")->size(), 4u);
    auto listed = store.list();
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].message_count, 4u);
    EXPECT_EQ(recalled(), (std::vector<std::string>{"m3", "m2", "m1", "m0"}));
    const auto warnings = sink->lines_of("tessaron_session::store");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0].message, "passed over a record line that cannot be read");

    // Index 3 is m3 to every method that takes one.
    ASSERT_TRUE(store.fork("s", "f", 3));
    EXPECT_EQ(texts("f"), (std::vector<std::string>{"m0", "m1", "m2"}));
    ASSERT_TRUE(store.edit_message("s", 3, user("E")));
    EXPECT_EQ(texts("s"), (std::vector<std::string>{"m0", "m1", "m2", "E"}));
    EXPECT_EQ(store.delete_message("s", 4).error().text(), "Index 4 out of bounds (len=4)");
  }
}

// What a rewrite cannot read it writes back, byte for byte, before the
// record it stood before, or after the last record when those after it
// were dropped.
TEST_F(UnreadableLinesTest, ARewriteKeepsTheLineItPassedOverInItsPlace) {
  struct Operation {
    const char* name;
    std::function<bool(const SessionStore&)> run;
    std::vector<std::string> texts;
    // Lines of the rewritten log by their index in the original log (-1:
    // a rewritten record, compared by what it loads as).
    std::vector<int> from_original;
  };
  const std::vector<Operation> operations = {
      {"edit index 2",
       [](const SessionStore& s) { return s.edit_message("s", 2, user("E")).ok(); },
       {"m0", "m1", "E"},
       {0, -1, 2, -1}},
      {"delete index 2",
       [](const SessionStore& s) { return s.delete_message("s", 2).ok(); },
       {"m0", "m1"},
       {0, -1, 2}},
      {"delete index 1, which the damaged line followed",
       [](const SessionStore& s) { return s.delete_message("s", 1).ok(); },
       {"m0"},
       {0, 2}},
      {"delete index 0",
       [](const SessionStore& s) { return s.delete_message("s", 0).ok(); },
       {},
       {2}},
      {"backfill record ids",
       [](const SessionStore& s) {
         auto filled = s.backfill_record_ids("s");
         return filled && *filled == 1;
       },
       {"m0", "m1", "m2", "m3"},
       {0, -1, 2, 3, 4}},
  };
  for (const Damage& damage : damages()) {
    for (const Operation& operation : operations) {
      SCOPED_TRACE(std::string(damage.name) + ", " + operation.name);
      write_log("s", damage);
      ASSERT_TRUE(operation.run(store()));
      const std::vector<std::string> lines = test::lines_of(read_file(sessions() / "s.jsonl"));
      const std::vector<std::string> before = original(damage);
      ASSERT_EQ(lines.size(), operation.from_original.size());
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const int from = operation.from_original[i];
        if (from >= 0) {
          EXPECT_EQ(lines[i], before[static_cast<std::size_t>(from)]) << "line " << i;
        } else {
          EXPECT_TRUE(read_log_line(lines[i]).ok()) << "line " << i;
        }
      }
      EXPECT_EQ(texts("s"), operation.texts);
    }
  }
}

}  // namespace unreadable_lines_test
}  // namespace tessaron::session
