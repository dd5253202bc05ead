#include "session/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/layout.h"

namespace tessaron::session {
namespace record_test {

using nlohmann::json;

// Expected texts come from Python:
// json.dumps(m, sort_keys=True, separators=(',',':'), ensure_ascii=False).
TEST(RecordLine, MatchesPythonSortedCompactDumpInsideFixedOuterOrder) {
  struct Case {
    std::optional<std::string> id;
    json message;
    std::string expected_message;
  };
  const Case cases[] = {
      {"r1",
       {{"role", "user"}, {"content", "h\xC3\xA9llo \xE2\x80\xA8 \x1f \x7f \"q\" \\ /"}},
       "{\"content\":\"h\xC3\xA9llo \xE2\x80\xA8 \\u001f \x7f \\\"q\\\" \\\\ "
       "/\",\"role\":\"user\"}"},
      {std::nullopt,
       json::parse(
           R"({"role":"assistant","content":[{"type":"text","text":"日本"},{"type":"tool_use","id":"t1","name":"read","input":{"z":1,"a":[1.5,-2,1e100,true,null],"m":{"y":"x","b":{}}}}],"stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4}})"),
       R"({"content":[{"text":"日本","type":"text"},{"id":"t1","input":{"a":[1.5,-2,1e+100,true,null],"m":{"b":{},"y":"x"},"z":1},"name":"read","type":"tool_use"}],"role":"assistant","stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4}})"},
      {"", nullptr, "null"},
  };
  for (const Case& c : cases) {
    const std::string line = stored_record_line({c.id, "2025-03-01T10:20:30.123Z", c.message});
    const std::string id_part = c.id ? "\"record_id\":" + json(*c.id).dump() + "," : "";
    EXPECT_EQ(line, "{" + id_part + "\"ts\":\"2025-03-01T10:20:30.123Z\",\"message\":" +
                        c.expected_message + "}");
    auto back = stored_record_from_line(line);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->record_id, c.id);
    EXPECT_EQ(back->message, c.message);
    // The log's text gets the same line and its line feed after what it held.
    std::string log = "{\"ts\":\"t\",\"message\":1}\n";
    append_stored_record_line(log, {c.id, "2025-03-01T10:20:30.123Z", c.message});
    EXPECT_EQ(log, "{\"ts\":\"t\",\"message\":1}\n" + line + "\n");
  }
}

TEST(RecordLine, ReaderAcceptsTheDocumentedFormsAndRejectsTheRest) {
  struct Case {
    const char* line;
    std::optional<std::string> id;  // expected id when it reads
    const char* error;              // expected error, nullptr when it reads
  };
  const Case cases[] = {
      {R"({"record_id":"a","ts":"t","message":{}})", "a", nullptr},
      {R"({"message":1,"ts":"t","record_id":"a"})", "a", nullptr},
      {R"({"record_id":null,"ts":"t","message":null})", std::nullopt, nullptr},
      {R"({"ts":"t","message":[],"extra":{"x":1},"extra":2})", std::nullopt, nullptr},
      {R"(["a","t",{"role":"user"}])", "a", nullptr},
      {R"([null,"t",0])", std::nullopt, nullptr},
      {R"({"message":{}})", {}, "missing field `ts` at line 1 column 14"},
      {R"({"ts":"t"})", {}, "missing field `message` at line 1 column 10"},
      {R"({"ts":"t","ts":"u","message":1})", {}, "duplicate field `ts` at line 1 column 14"},
      {R"({"ts":1,"message":1})",
       {},
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"record_id":5,"ts":"t","message":1})",
       {},
       "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"(["a","t"])",
       {},
       "invalid length 2, expected struct StoredSessionRecord with 3 elements at line 1 column 9"},
      {R"(["a","t",1,2])",
       {},
       "invalid length 4, expected struct StoredSessionRecord with 3 elements at line 1 column 12"},
      {R"("x")",
       {},
       "invalid type: string \"x\", expected struct StoredSessionRecord at line 1 column 3"},
      {R"({"ts":"t","message":1} x)", {}, "trailing characters at line 1 column 24"},
      {"{}", {}, "missing field `ts` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto record = stored_record_from_line(c.line);
    if (c.error == nullptr) {
      ASSERT_TRUE(record) << c.line << ": " << record.error();
      EXPECT_EQ(record->record_id, c.id) << c.line;
      EXPECT_EQ(record->ts, "t");
    } else {
      ASSERT_FALSE(record) << c.line;
      EXPECT_EQ(record.error(), c.error) << c.line;
    }
  }
}

TEST(RecordLog, TextSkipsBlankLinesAndHandlesCrlf) {
  const LogRecords log = stored_records_from_text(
      "\n  \r\n{\"ts\":\"1\",\"message\":1}\r\n\xE3\x80\x80\n\t{\"ts\":\"2\",\"message\":2} \n");
  EXPECT_TRUE(log.unreadable.empty());
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].ts, "1");
  EXPECT_EQ(log.records[1].message, 2);
}

// A line a crash cut short costs only itself, wherever it stands.
TEST(RecordLog, ALineThatDoesNotReadIsPassedOverWithItsNumber) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ts;
    std::vector<UnreadableLine> unreadable;
  };
  const std::string one = "{\"ts\":\"1\",\"message\":1}\n";
  const std::string two = "{\"ts\":\"2\",\"message\":2}\n";
  const std::vector<Case> cases = {
      {"torn last line without a line feed",
       one + two + "{\"ts\":\"3\",\"mess",
       {"1", "2"},
       {{3, "EOF while parsing a string at line 1 column 15"}}},
      {"torn line before later records",
       one + "{\"ts\":\"2\",\"message\":\"ab\n" + two,
       {"1", "2"},
       {{2, "EOF while parsing a string at line 1 column 23"}}},
      {"cut inside a character",
       one + "{\"ts\":\"\xC3\n\n" + two,
       {"1", "2"},
       {{2, "stream did not contain valid UTF-8"}}},
      {"not a record",
       "[1]\n" + one,
       {"1"},
       {{1, "invalid type: integer `1`, expected a string at line 1 column 2"}}},
      {"every line torn", "{\n{\"ts\"", {}, {{1, ""}, {2, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogRecords log = stored_records_from_text(c.text);
    std::vector<std::string> ts;
    for (const StoredSessionRecord& record : log.records) ts.push_back(record.ts);
    EXPECT_EQ(ts, c.ts);
    ASSERT_EQ(log.unreadable.size(), c.unreadable.size());
    for (std::size_t i = 0; i < c.unreadable.size(); ++i) {
      EXPECT_EQ(log.unreadable[i].line, c.unreadable[i].line);
      if (!c.unreadable[i].reason.empty()) {
        EXPECT_EQ(log.unreadable[i].reason, c.unreadable[i].reason);
      }
    }
  }
}

TEST(RecordHeader, ReadsTsFromObjectsAndOneElementArraysOnly) {
  struct Case {
    const char* line;
    std::optional<std::string> ts;
  };
  const Case cases[] = {
      {R"({"ts":"a","other":[1]})", "a"},
      {R"({"message":{},"ts":"b"})", "b"},
      {R"(["c"])", "c"},
      {R"(["id","c",{}])", std::nullopt},
      {R"({"ts":"a","ts":"b"})", std::nullopt},
      {R"({"ts":1})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {"not json", std::nullopt},
      {R"({"ts":"a"} {})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(session_record_header_ts(c.line), c.ts) << c.line;
}

TEST(ImageRefs, DehydrationDropsDataOnlyForNonBlankRefsAtAnyDepthAndIsIdempotent) {
  json message = json::parse(R"({"role":"user","content":[
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ==","ref":"tessaron-image://c/x.png"}},
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ==","ref":" \u3000"}},
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}},
    {"type":"tool_result","tool_use_id":"t","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/gif","data":"QQ==","ref":"/abs/p.gif"}}]}]})");
  dehydrate_image_refs(message);
  const json expected = json::parse(R"({"role":"user","content":[
    {"type":"image","source":{"type":"file_ref","media_type":"image/png","ref":"tessaron-image://c/x.png"}},
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ==","ref":" \u3000"}},
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}},
    {"type":"tool_result","tool_use_id":"t","content":[
      {"type":"image","source":{"type":"file_ref","media_type":"image/gif","ref":"/abs/p.gif"}}]}]})");
  EXPECT_EQ(message, expected);
  dehydrate_image_refs(message);
  EXPECT_EQ(message, expected);
}

TEST(ImageRefs, PointersEscapeKeysAndListContainersBeforeTheirMembers) {
  const json value =
      json::parse(R"({"content":[{"type":"text"},{"type":"image","source":{"type":"image"}}],
    "a/b":{"type":"image"},"m~n":{"type":"image"},"~1":{"type":"image"},"x":{"type":"IMAGE"}})");
  std::vector<std::string> pointers;
  collect_image_block_pointers(value, "", pointers);
  const std::vector<std::string> expected = {"/a~1b", "/content/1", "/content/1/source", "/m~0n",
                                             "/~01"};
  EXPECT_EQ(pointers, expected);
  for (const std::string& pointer : pointers) {
    EXPECT_EQ(value.at(json::json_pointer(pointer))["type"], "image") << pointer;
  }
}

TEST(RecordIds, FillGivesIdsOnlyToAbsentOrBlankOnes) {
  std::vector<StoredSessionRecord> records = {
      {"keep", "t", 1}, {std::nullopt, "t", 2}, {" \t", "t", 3}, {" x ", "t", 4}};
  EXPECT_EQ(fill_missing_record_ids(records), 2u);
  EXPECT_EQ(records[0].record_id, "keep");
  EXPECT_EQ(records[1].record_id->size(), 36u);
  EXPECT_EQ(records[2].record_id->size(), 36u);
  EXPECT_NE(records[1].record_id, records[2].record_id);
  EXPECT_EQ(records[3].record_id, " x ");
}

TEST(Layout, StemsReplaceEachCharacterOnce) {
  struct Case {
    const char* id;
    const char* stem;
  };
  const Case cases[] = {{"../x", "___x"},
                        {"\xE4\xB8\xAD\xE6\x96\x87", "__"},
                        {"", ""},
                        {"a.b", "a_b"},
                        {"A-z_9", "A-z_9"},
                        {"\xFF"
                         "a",
                         "_a"}};
  for (const Case& c : cases) EXPECT_EQ(file_stem(c.id), c.stem) << c.id;
}

TEST(Layout, NowIsoHasThreeFractionDigitsAndZ) {
  base::FakeClock clock(base::SystemTime(std::chrono::milliseconds(1'772'352'930'120)));
  EXPECT_EQ(now_iso(clock), "2026-03-01T08:15:30.120Z");
}

}  // namespace record_test
}  // namespace tessaron::session
