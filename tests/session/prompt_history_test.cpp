#include "session/prompt_history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"
#include "store_fixture.h"
#include "support/python_oracle.h"

namespace tessaron::session {
namespace prompt_history_test {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string user_line(const std::string& id, const json& content) {
  return json{{"record_id", id}, {"ts", "t"}, {"message", {{"role", "user"}, {"content", content}}}}
             .dump() +
         "\n";
}

std::string assistant_line(const std::string& id) {
  return json{{"record_id", id},
              {"ts", "t"},
              {"message", {{"role", "assistant"}, {"content", json::array()}}}}
             .dump() +
         "\n";
}

TEST(PromptHistoryValue, WhatCountsAsAPromptAndItsText) {
  const PromptHistorySupplements supplements = {
      {"shown", "  shown text "}, {"blank", " "}, {" spaced", "never"}, {"none", std::nullopt}};
  auto line = [](const char* id, const char* role, json content) {
    return json{{"record_id", id}, {"ts", "t"}, {"message", {{"role", role}, {"content", content}}}}
        .dump();
  };
  struct Case {
    const char* label;
    std::string line;
    std::optional<std::string> prompt;
  };
  const Case cases[] = {
      {"string content trimmed", line("r", "user", "  hi \n"), "hi"},
      {"text items joined",
       line("r", "user",
            json::array(
                {{{"type", "text"}, {"text", " a "}},
                 {{"type", "image"},
                  {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "QQ=="}}}},
                 {{"type", "text"}, {"text", "b"}},
                 {{"type", "text"}, {"text", "  "}}})),
       "a\nb"},
      {"only a tool result",
       line("r", "user",
            json::array({{{"type", "tool_result"}, {"tool_use_id", "x"}, {"content", "r"}}})),
       std::nullopt},
      {"blank content", line("r", "user", "   "), std::nullopt},
      {"display text trimmed", line(" shown ", "user", "   "), "shown text"},
      {"blank display text falls back", line("blank", "user", "content"), "content"},
      {"display text without a value", line("none", "user", "content"), "content"},
      {"supplement key with spaces does not match", line("spaced", "user", "c"), "c"},
      {"assistant with a display text",
       line("shown", "assistant", json::array({{{"type", "text"}, {"text", "x"}}})), std::nullopt},
      {"blank line", " \t\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto prompt = parse_prompt_history_value(c.line, supplements);
    ASSERT_TRUE(prompt.ok()) << c.label << ": " << prompt.error().text();
    EXPECT_EQ(*prompt, c.prompt) << c.label;
  }
  // What no other reader of logs takes for a record is no prompt either.
  for (const char* broken : {"{", R"({"ts":"t","message":{"role":1,"content":"x"}})",
                             R"({"ts":"t","message":{"role":"bogus","content":"x"}})",
                             R"({"ts":"t","message":42})", "{\"ts\":\"t\",\"message\":\"\xE9\"}"}) {
    auto prompt = parse_prompt_history_value(broken, {});
    ASSERT_FALSE(prompt.ok()) << broken;
    EXPECT_TRUE(prompt.error().text().starts_with("Deserialize error: ")) << prompt.error().text();
  }
}

TEST(PromptHistoryMeta, SupplementsReadOrNothing) {
  struct Case {
    const char* label;
    const char* text;
    PromptHistorySupplements expected;
  };
  const Case cases[] = {
      {"object form",
       R"({"other":1,"messages":{"r":{"displayText":"d","x":2},"n":{}}})",
       {{"r", "d"}, {"n", std::nullopt}}},
      {"one-element arrays", R"([{"r":["d"]}])", {{"r", "d"}}},
      {"null display text", R"({"messages":{"r":{"displayText":null}}})", {{"r", std::nullopt}}},
      {"messages as an array", R"({"messages":[{"displayText":"d"}]})", {}},
      {"messages missing", R"({"x":1})", {}},
      {"display text not a string", R"({"messages":{"r":{"displayText":1}}})", {}},
      {"repeated member", R"({"messages":{},"messages":{}})", {}},
      {"not JSON", "{", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prompt_history_supplements_from_text(c.text), c.expected) << c.label;
  }
}

// Reads a whole file backwards from its end.
std::vector<std::string> backwards(const fs::path& path, std::uint64_t end) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ::fstat(fd.get(), &st);
  std::vector<std::string> lines;
  auto read = read_lines_backwards(fd.get(), end, static_cast<std::uint64_t>(st.st_size),
                                   [&](ReverseLine& line) {
                                     lines.push_back(line.text + "@" + std::to_string(line.offset));
                                     return true;
                                   });
  EXPECT_TRUE(read.ok());
  return lines;
}

TEST(PromptHistoryReading, BackwardLinesMatchPythonsReplacingDecode) {
  tessaron::test::TempDir dir("history");
  // A two-byte character across the 8192-byte chunk edge counted from the
  // end, a line longer than a chunk, CRLF, invalid bytes, no final newline.
  std::string data = "first\r\n\xff\xfe bad\n";
  data += std::string(9000, 'x') + "\n";
  // "é" ends 8191 bytes before the end, so its two bytes sit on either side
  // of the first chunk edge.
  std::string tail = "tail \xe2\x82\xac end";
  tail.resize(8190, 'z');
  data += "edge \xc3\xa9\n" + tail;
  const fs::path path = dir.path() / "log";
  tessaron::test::write_file(path, data);
  const auto expected = tessaron::test::python_output(
      "import sys, json\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "out, start = [], 0\n"
      "parts = data.split(b'\\n')\n"
      "offsets = []\n"
      "for p in parts:\n"
      "    offsets.append(start); start += len(p) + 1\n"
      "for p, o in reversed(list(zip(parts, offsets))):\n"
      "    if p.endswith(b'\\r'): p = p[:-1]\n"
      "    out.append(p.decode('utf-8', 'replace') + '@' + str(o))\n"
      "sys.stdout.write(json.dumps(out))\n",
      {path.native()});
  if (!expected) {
    GTEST_SKIP() << "python3 is not available";
  }
  EXPECT_EQ(json(backwards(path, data.size())), json::parse(*expected));
  // From the start of a line: the empty text there comes first.
  const std::uint64_t second = 7;
  EXPECT_EQ(backwards(path, second), (std::vector<std::string>{"@7", "first@0"}));
  // From inside a line: the partial line is dropped.
  EXPECT_EQ(backwards(path, second + 2), (std::vector<std::string>{"first@0"}));
}

class PromptHistoryTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  base::FakeClock clock;

  void SetUp() override { services.clock = &clock; }

  // Writes a log and gives it modification time `seconds`.
  void log(const std::string& stem, const std::string& text, int seconds) {
    const fs::path path = sessions() / (stem + ".jsonl");
    tessaron::test::write_file(path, text);
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::optional<PromptHistoryEntry> step(PromptHistoryDirection direction,
                                         std::optional<PromptHistoryCursor> cursor,
                                         std::optional<std::string> start = std::nullopt,
                                         std::optional<std::string> stop = std::nullopt,
                                         std::optional<std::string> skip = std::nullopt) {
    auto entry = store().prompt_history_step(direction, cursor, start, stop, skip);
    EXPECT_TRUE(entry.ok()) << entry.error().text();
    return entry.ok() ? *entry : std::nullopt;
  }

  // The values of every step in `direction` from `cursor` to the end.
  std::vector<std::string> walk(PromptHistoryDirection direction,
                                std::optional<PromptHistoryCursor> cursor,
                                std::optional<std::string> stop = std::nullopt) {
    std::vector<std::string> values;
    for (int i = 0; i < 20; ++i) {
      auto entry = step(direction, cursor, std::nullopt, stop);
      if (!entry) break;
      values.push_back(entry->value + "@" + entry->cursor.session_id);
      cursor = entry->cursor;
    }
    return values;
  }

  void three_sessions() {
    log("old", user_line("o1", "o1") + user_line("o2", "o2"), 100);
    log("mid", user_line("m1", "m1") + assistant_line("a") + user_line("m2", "m2"), 200);
    log("new", user_line("n1", "n1") + "\n" + user_line("n2", "n2"), 300);
  }
};

constexpr auto kOlder = PromptHistoryDirection::kOlder;
constexpr auto kNewer = PromptHistoryDirection::kNewer;

TEST_F(PromptHistoryTest, OlderWalksBackAcrossSessionsAndNewerComesForward) {
  three_sessions();
  auto first = step(kOlder, std::nullopt);
  ASSERT_TRUE(first.has_value());
  const std::string new_log = user_line("n1", "n1") + "\n";
  EXPECT_EQ(*first, (PromptHistoryEntry{"n2", {"new", new_log.size()}}));
  EXPECT_EQ(walk(kOlder, std::nullopt),
            (std::vector<std::string>{"n2@new", "n1@new", "m2@mid", "m1@mid", "o2@old", "o1@old"}));
  EXPECT_FALSE(step(kNewer, std::nullopt).has_value());
  EXPECT_EQ(walk(kNewer, PromptHistoryCursor{"old", 0}),
            (std::vector<std::string>{"o2@old", "m1@mid", "m2@mid", "n1@new", "n2@new"}));
  // Never past the stop session; a stop newer than the start ends at once.
  EXPECT_EQ(walk(kNewer, PromptHistoryCursor{"old", 0}, "mid"),
            (std::vector<std::string>{"o2@old", "m1@mid", "m2@mid"}));
  EXPECT_FALSE(step(kNewer, PromptHistoryCursor{"mid", 0}, std::nullopt, "old").has_value());
  // Starting in a named session.
  EXPECT_EQ(step(kOlder, std::nullopt, "mid")->value, "m2");
}

TEST_F(PromptHistoryTest, SkipValuesHiddenSessionsAndStaleCursors) {
  log("s", user_line("y", "y") + user_line("x1", "x") + user_line("x2", "x"), 100);
  EXPECT_EQ(step(kOlder, std::nullopt, std::nullopt, std::nullopt, "x")->value, "y");
  log("t", user_line("t", "t"), 200);
  clock.advance(5s);
  EXPECT_EQ(step(kOlder, std::nullopt)->value, "t");
  // Hidden at once, though the cached scan still lists it.
  deletion->pending = {"t"};
  EXPECT_EQ(step(kOlder, std::nullopt)->value, "x");
  // A cursor beyond the end reads from the end.
  EXPECT_EQ(step(kOlder, PromptHistoryCursor{"s", 1'000'000})->value, "x");
  // A cursor of a session no longer listed starts at the newest session,
  // from its end.
  EXPECT_EQ(step(kOlder, PromptHistoryCursor{"t", 3})->value, "x");
  // The cached list lives 5 s: a new log shows after that.
  log("u", user_line("u", "u"), 300);
  EXPECT_EQ(step(kOlder, std::nullopt)->value, "x");
  clock.advance(5s);
  EXPECT_EQ(step(kOlder, std::nullopt)->value, "u");
}

TEST_F(PromptHistoryTest, DisplayTextsAndARepeatedSuffix) {
  log("s", user_line("r1", "typed") + user_line("r2", "other"), 100);
  tessaron::test::write_file(sessions() / "s.meta.json",
                             R"({"messages":{"r1":{"displayText":"shown"}}})");
  EXPECT_EQ(walk(kOlder, std::nullopt), (std::vector<std::string>{"other@s", "shown@s"}));
  // A repeated ".jsonl" is taken off as a whole.
  log("a.jsonl", user_line("r", "doubled"), 200);
  clock.advance(5s);
  EXPECT_EQ(step(kOlder, std::nullopt)->cursor.session_id, "a");
}

// A line that does not read (a crash cut it short, at the end of the newest
// log or before later records) costs only itself: both directions pass over
// it with a warning naming the log and the line, and walk on.
TEST_F(PromptHistoryTest, UnreadableLinesArePassedOverWithAWarning) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> older;
    std::vector<std::string> newer;
    std::size_t bad_line;
  };
  const std::string a = user_line("r1", "a");
  const std::string b = user_line("r2", "b");
  const std::vector<Case> cases = {
      {"torn last line", a + b + "{\"ts\":\"t\",\"mess", {"b@s", "a@s"}, {"b@s"}, 3},
      {"torn line before later records",
       a + "{\"ts\":\"t\",\"message\":{\"ro\n" + b,
       {"b@s", "a@s"},
       {"b@s"},
       2},
      {"cut inside a character", a + "{\"ts\":\"\xE2\x82\n" + b, {"b@s", "a@s"}, {"b@s"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::log::RecordingSink>();
    base::log::ScopedSink scoped(sink);
    log("s", c.text, 100);
    clock.advance(5s);
    EXPECT_EQ(walk(kOlder, std::nullopt), c.older);
    EXPECT_EQ(walk(kNewer, PromptHistoryCursor{"s", 0}), c.newer);
    const auto warnings = sink->lines_of("tessaron_session::prompt_history");
    ASSERT_FALSE(warnings.empty());
    for (const base::log::Line& line : warnings) {
      EXPECT_EQ(line.level, base::log::Level::Warn);
      EXPECT_EQ(line.fields.at(0), (base::log::Field{"path", (sessions() / "s.jsonl").string()}));
      EXPECT_EQ(line.fields.at(1), (base::log::Field{"line", std::to_string(c.bad_line)}));
    }
  }

  // A torn newest session does not stop the walk into older ones.
  log("old", user_line("o", "o"), 50);
  log("new", "{\"ts\":\"t\",\"message\":{\"role\":\"user\",\"content\":\"x", 300);
  clock.advance(5s);
  EXPECT_EQ(walk(kOlder, std::nullopt), (std::vector<std::string>{"b@s", "a@s", "o@old"}));
}

// Files put where the store reads are never read without end or waited on:
// a meta file that reads on for ever counts as none, a log that is a FIFO
// fails the step at once.
TEST_F(PromptHistoryTest, FilesThatAreNoRegularFilesAreNotWaitedOn) {
  log("s", user_line("r1", "typed"), 100);
  for (const char* endless : {"/dev/zero", "/proc/self/pagemap"}) {
    SCOPED_TRACE(endless);
    fs::remove(sessions() / "s.meta.json");
    fs::create_symlink(endless, sessions() / "s.meta.json");
    EXPECT_EQ(walk(kOlder, std::nullopt), (std::vector<std::string>{"typed@s"}));
  }
  ASSERT_EQ(::mkfifo((sessions() / "fifo.jsonl").c_str(), 0600), 0);
  clock.advance(5s);
  for (const auto direction : {kOlder, kNewer}) {
    auto step = store().prompt_history_step(direction, PromptHistoryCursor{"fifo", 0}, std::nullopt,
                                            std::nullopt, std::nullopt);
    ASSERT_FALSE(step.ok());
    EXPECT_EQ(step.error().text(), "IO error: not a regular file");
  }
}

}  // namespace prompt_history_test
}  // namespace tessaron::session
