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

// One line of each form a log may hold, and whether it holds a message.
struct LineForm {
  const char* name;
  std::string bytes;
  // The text that names the message (its content, or its first text
  // block), or nullptr for a line that holds none.
  const char* message;
};

// An image stored by reference to conversation "conv": its file "there.png"
// is written by the test, "gone.png" is not.
std::string file_ref(const char* file) {
  return std::string(R"({"media_type":"image/png","ref":"tessaron-image://conv/)") + file +
         R"(","type":"file_ref"})";
}

std::string user_blocks_line(const std::string& blocks) {
  return R"({"record_id":"ri","ts":"t","message":{"content":[)" + blocks + R"(],"role":"user"}})";
}

std::string image_blocks_line(const char* text, const char* file) {
  return user_blocks_line(std::string(R"({"text":")") + text + R"(","type":"text"},)" +
                          R"({"source":)" + file_ref(file) + R"(,"type":"image"})");
}

// A user message that is itself of "type" "image" with a source by
// reference: no block of the message, so a load whose file is gone would
// have to put a text block in the message's own place.
std::string image_typed_message_line(const char* file) {
  return std::string(R"({"record_id":"rt","ts":"t","message":{"content":"typed","role":"user",)") +
         R"("source":)" + file_ref(file) + R"(,"type":"image"}})";
}

const std::vector<LineForm>& line_forms() {
  static const std::vector<LineForm> rows = {
      {"a message as the store writes it", record_line("r0", "plain"), "plain"},
      {"a blank line", "", nullptr},
      {"a line of white space", " \t ", nullptr},
      {"the array form", R"(["r1","t",{"content":"array","role":"user"}])", "array"},
      {"a torn line", R"({"record_id":"b","ts":"t","message":{"ro)", nullptr},
      {"a record without an id", record_line(std::nullopt, "no id"), "no id"},
      {"bytes that are not UTF-8", raw_user_line("caf\xE9"), nullptr},
      {"an escaped role",
       R"({"record_id":"r2","ts":"t","message":{"content":"esc","role":"us\u0065r"}})", "esc"},
      {"an unknown role", R"({"record_id":"b","ts":"t","message":{"role":"system","content":"x"}})",
       nullptr},
      {"no message", R"({"record_id":"b","ts":"t"})", nullptr},
      {"a number for a message", R"({"record_id":"b","ts":"t","message":42})", nullptr},
      {"an image whose file is there", image_blocks_line("with image", "there.png"), "with image"},
      {"an image whose file is gone", image_blocks_line("image gone", "gone.png"), "image gone"},
      {"a message of type image, its file gone", image_typed_message_line("gone.png"), nullptr},
      {"a message of type image, its file there", image_typed_message_line("there.png"), nullptr},
      {"a usage of type image",
       R"({"record_id":"ru","ts":"t","message":{"content":[{"text":"u","type":"text"}],)"
       R"("role":"assistant","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1,)"
       R"("source":)" +
           file_ref("gone.png") + R"(,"type":"image"}}})",
       nullptr},
      {"an image source of type image",
       user_blocks_line(R"({"source":{"data":"","media_type":"image/png","source":)" +
                        file_ref("gone.png") + R"(,"type":"image"},"type":"image"})"),
       nullptr},
      {"the last message", record_line("r9", "last"), "last"},
  };
  return rows;
}

// The text that names a loaded message (see LineForm::message).
std::string name_of(const ai::Message& message) {
  const json value = ai::to_json(message);
  const json& content = value["content"];
  if (content.is_string()) return content.get<std::string>();
  for (const json& block : content) {
    if (block.value("type", "") == "text") return block["text"].get<std::string>();
  }
  return "?";
}

std::vector<std::string> names_of(const std::vector<ai::Message>& messages) {
  std::vector<std::string> out;
  for (const ai::Message& message : messages) out.push_back(name_of(message));
  return out;
}

// Whether a line holds a message is decided once, by the line: the
// listing's count, the load, the stored records, a chat's history, and
// the index of fork, edit, delete and truncation all take the same lines
// as messages, whichever image files are there; an index the host took
// from a load names that message to every method.
TEST_F(UnreadableLinesTest, EveryLineFormIsAMessageToEveryReaderOrToNone) {
  write_file(images() / "conv" / "there.png", "PNG");
  std::string text;
  std::vector<std::string> messages;
  for (const LineForm& form : line_forms()) {
    text += form.bytes + "\n";
    if (form.message != nullptr) messages.push_back(form.message);
  }
  for (const LineForm& form : line_forms()) {
    SCOPED_TRACE(form.name);
    const auto verdict = read_log_line(form.bytes);
    const auto checked = check_log_line(form.bytes);
    const bool holds = verdict && verdict->has_value();
    EXPECT_EQ(holds, form.message != nullptr);
    EXPECT_EQ(checked && *checked, holds);
    EXPECT_EQ(verdict.ok(), checked.ok());
  }
  const auto restore = [&] { write_file(sessions() / "s.jsonl", text); };
  restore();
  const SessionStore store = this->store();
  const std::size_t n = messages.size();

  auto loaded = store.load("s");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(names_of(*loaded), messages);
  EXPECT_EQ(store.load_stored_records("s")->size(), n);
  EXPECT_EQ(store.load_ui_records("s")->size(), n);
  auto listed = store.list();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].message_count, n);
  LoadedHistory history;
  ASSERT_TRUE(store.bind_log("s", {}, &history));
  EXPECT_EQ(names_of(history.messages), messages);
  EXPECT_EQ(history.fingerprints.size(), n);

  for (std::size_t i = 0; i <= n; ++i) {
    SCOPED_TRACE("index " + std::to_string(i));
    const std::vector<std::string> before(messages.begin(),
                                          messages.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string fork_id = "f" + std::to_string(i);
    ASSERT_TRUE(store.fork("s", fork_id, i));
    EXPECT_EQ(names_of(*store.load(fork_id)), before);
    if (i == n) {
      const std::string out_of_bounds =
          "Index " + std::to_string(n) + " out of bounds (len=" + std::to_string(n) + ")";
      EXPECT_EQ(store.edit_message("s", i, user("E")).error().text(), out_of_bounds);
      EXPECT_EQ(store.delete_message("s", i).error().text(), out_of_bounds);
      continue;
    }
    restore();
    ASSERT_TRUE(store.edit_message("s", i, user("E")));
    std::vector<std::string> edited = before;
    edited.push_back("E");
    EXPECT_EQ(names_of(*store.load("s")), edited);
    restore();
    ASSERT_TRUE(store.delete_message("s", i));
    EXPECT_EQ(names_of(*store.load("s")), before);
    EXPECT_EQ((*store.list())[0].message_count, i);
    restore();
  }
}

}  // namespace unreadable_lines_test
}  // namespace tessaron::session
