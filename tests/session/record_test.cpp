/*
 * Checks the text form of stored session records and the helpers around it: reading and writing
 * single lines, reading and rewriting a whole log, shrinking image blocks, filling in ids, and
 * making file stems and timestamps. Most tests walk a table of cases and compare exact bytes or
 * error texts, so a change in key order, escaping or error column shows up as a failure. The log
 * tests build their input with `user_line`, split it into readable records and passed-over lines,
 * and in one test join the two again with `log_text`. No state is shared between tests.
 */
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
    // An empty optional leaves the key out of the line; an engaged empty string does not, as the
    // last case shows.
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
    // Tests whether the optional is engaged, not whether the id is empty, so the id "" still gives
    // `"record_id":"",`.
    const std::string id_part = c.id ? "\"record_id\":" + json(*c.id).dump() + "," : "";
    EXPECT_EQ(line, "{" + id_part + "\"ts\":\"2025-03-01T10:20:30.123Z\",\"message\":" +
                        c.expected_message + "}");
    // This reader takes any JSON value as the message, even the null of the last case.
    // `read_log_line`, used further down, also demands the stored message shape.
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
  // Object keys may come in any order, and unknown ones are ignored even when repeated, but a
  // repeated `ts` is an error. The array form is positional and needs exactly three elements, with
  // null for no id. Columns count from 1 and mark where reading stopped: in `{"message":{}}` the
  // missing `ts` is noticed at the closing brace, column 14, while a duplicate `ts` is reported at
  // the end of its second key, also column 14 in that row.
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
      // Must stop the test on failure, because the lines below dereference the record.
      ASSERT_TRUE(record) << c.line << ": " << record.error();
      EXPECT_EQ(record->record_id, c.id) << c.line;
      EXPECT_EQ(record->ts, "t");
    } else {
      ASSERT_FALSE(record) << c.line;
      EXPECT_EQ(record.error(), c.error) << c.line;
    }
  }
}

// A stored user message's line, its text `text`.
std::string user_line(const std::string& ts, const std::string& text) {
  // The text is spliced in without escaping, so a case can put a raw invalid byte into the line;
  // text holding a quote or backslash would break the JSON. The keys stand in the order the writer
  // uses, content before role, which lets the rewrite test compare its output with these lines
  // byte for byte.
  return "{\"ts\":\"" + ts + "\",\"message\":{\"content\":\"" + text + "\",\"role\":\"user\"}}";
}

TEST(RecordLog, TextSkipsBlankLinesAndHandlesCrlf) {
  // Blank here covers an empty line, spaces before a carriage return, and a line holding only
  // U+3000. Whitespace around a record, such as the leading tab and trailing space of the second
  // one, is tolerated too.
  const LogRecords log = stored_records_from_text(
      "\n  \r\n" + user_line("1", "a") + "\r\n\xE3\x80\x80\n\t" + user_line("2", "b") + " \n");
  // Blank lines are dropped outright and not reported as unreadable, so a rewrite would not bring
  // them back.
  EXPECT_TRUE(log.unreadable.empty());
  ASSERT_EQ(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].ts, "1");
  EXPECT_EQ(log.records[1].message, (json{{"content", "b"}, {"role", "user"}}));
}

// A line a crash cut short, or one that holds no message of the stored
// shape, costs only itself, wherever it stands; its bytes are kept as they
// were, with the number of records before it.
TEST(RecordLog, ALineThatDoesNotReadIsPassedOverWithItsNumberAndBytes) {
  struct Case {
    const char* name;
    std::string bad;
    const char* reason;  // nullptr: any
  };
  // The NUL case passes an explicit length because building a string from a plain literal would
  // stop at the first NUL. `[1]` is taken as the array form, so its complaint is about the first
  // element, the id, at column 2. The later rows are valid JSON with a valid outer record and fail
  // only on the message inside.
  const std::vector<Case> cases = {
      {"torn line", "{\"ts\":\"3\",\"message\":\"ab",
       "EOF while parsing a string at line 1 column 23"},
      {"cut inside a character", "{\"ts\":\"\xC3", "stream did not contain valid UTF-8"},
      {"a lone \\xe9 byte in the text", user_line("3", "caf\xE9"),
       "stream did not contain valid UTF-8"},
      {"a NUL in the line", std::string("{\"ts\":\"3\",\"message\":\0", 22), nullptr},
      {"not a record", "[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"an unknown role", R"({"record_id":"b","ts":"t","message":{"role":"bogus","content":"x"}})",
       nullptr},
      {"a number for a message", R"({"record_id":"b","ts":"t","message":42})", nullptr},
      {"null for a message", R"({"ts":"t","message":null})", nullptr},
      {"content of the wrong type", R"({"ts":"t","message":{"role":"user","content":7}})", nullptr},
      {"no role", R"({"ts":"t","message":{"content":"x"}})", nullptr},
      {"an image by reference of an unknown media type",
       R"({"ts":"t","message":{"role":"user","content":[{"type":"image","source":)"
       R"({"type":"file_ref","media_type":"image/tiff","ref":"tessaron-image://c/x.png"}}]}})",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad line stands between two good ones, so the test shows that reading resumes after it
    // and that an invalid byte does not spoil its neighbours.
    const LogRecords log = stored_records_from_text(user_line("1", "a") + "\n" + c.bad + "\r\n" +
                                                    user_line("2", "b") + "\n");
    ASSERT_EQ(log.records.size(), 2u);
    EXPECT_EQ(log.records[1].ts, "2");
    ASSERT_EQ(log.unreadable.size(), 1u);
    EXPECT_EQ(log.unreadable[0].line, 2u);
    // Only the line feed is taken as the separator. The carriage return belongs to the kept bytes,
    // so writing them back with a line feed restores the original ending.
    EXPECT_EQ(log.unreadable[0].bytes, c.bad + "\r");
    EXPECT_EQ(log.unreadable[0].records_before, 1u);
    EXPECT_FALSE(log.unreadable[0].reason.empty());
    if (c.reason != nullptr) {
      EXPECT_EQ(log.unreadable[0].reason, c.reason);
    }
    EXPECT_FALSE(read_log_line(c.bad));
  }
  // Two bad lines in a row are reported separately, and the last is kept although no line feed
  // ends it.
  const LogRecords torn = stored_records_from_text("{\n{\"ts\"");
  EXPECT_TRUE(torn.records.empty());
  ASSERT_EQ(torn.unreadable.size(), 2u);
  EXPECT_EQ(torn.unreadable[1].line, 2u);
  EXPECT_EQ(torn.unreadable[1].bytes, "{\"ts\"");
}

// Every message the store writes reads back, images by reference included,
// whether or not their files are there.
TEST(RecordLog, EveryStoredMessageIsOfTheStoredShape) {
  const json messages[] = {
      {{"role", "user"}, {"content", "hi"}},
      json::parse(R"({"role":"user","content":[{"type":"image","source":{"type":"file_ref",
        "media_type":"image/png","ref":"tessaron-image://c/x.png"}},{"type":"tool_result",
        "tool_use_id":"t","content":[{"type":"image","source":{"type":"file_ref",
        "media_type":"image/png","ref":"/no/such/file.png"}}]}]})"),
      json::parse(R"({"role":"assistant","content":[{"type":"text","text":"x"}],
        "stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}})"),
  };
  for (const json& message : messages) {
    const StoredSessionRecord record{"r", "t", message};
    auto read = read_log_line(stored_record_line(record));
    ASSERT_TRUE(read) << message << ": " << read.error();
    // The result has three outcomes: an error, success without a record for a blank line, and
    // success with one. Both layers must be checked before the double dereference below.
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, record);
  }
  EXPECT_FALSE(*read_log_line(" \t\r"));
}

// A rewrite writes the lines passed over back where they stood: before the
// record that followed them, or after the last record when what followed
// them is gone.
TEST(RecordLog, LogTextKeepsPassedOverLinesInPlace) {
  const std::string m0 = user_line("0", "m0");
  const std::string m1 = user_line("1", "m1");
  const std::string m2 = user_line("2", "m2");
  const std::string bad_head = "\x01\xFF";
  const std::string bad_mid = user_line("x", "caf\xE9");
  const std::string bad_tail = "{\"ts\":";
  // The damaged lines get 0, 2 and 3 as their counts of records before them. The last one has no
  // line feed here; the rewrite adds one.
  const LogRecords log = stored_records_from_text(bad_head + "\n" + m0 + "\n" + m1 + "\n" +
                                                  bad_mid + "\n" + m2 + "\n" + bad_tail);
  // The largest `keep` below is 3, so fewer records would put the iterator range out of bounds.
  ASSERT_EQ(log.records.size(), 3u);
  struct Case {
    const char* name;
    std::size_t keep;
    std::string expected;
  };
  // With two records kept, `bad_mid` (count 2) follows m1 and `bad_tail` (count 3, more than
  // remain) goes to the end. With none kept, the three damaged lines still come out in their
  // original order.
  const std::vector<Case> cases = {
      {"all records", 3,
       bad_head + "\n" + m0 + "\n" + m1 + "\n" + bad_mid + "\n" + m2 + "\n" + bad_tail + "\n"},
      {"cut after the damaged line", 2,
       bad_head + "\n" + m0 + "\n" + m1 + "\n" + bad_mid + "\n" + bad_tail + "\n"},
      {"no records", 0, bad_head + "\n" + bad_mid + "\n" + bad_tail + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoredSessionRecord> kept(log.records.begin(),
                                          log.records.begin() + static_cast<long>(c.keep));
    EXPECT_EQ(log_text(kept, log.unreadable), c.expected);
  }
  // Without the second argument the passed-over lines are left out of the text.
  EXPECT_EQ(log_text(log.records), m0 + "\n" + m1 + "\n" + m2 + "\n");
}

TEST(ImageRefs, DehydrationDropsDataOnlyForNonBlankRefsAtAnyDepthAndIsIdempotent) {
  // The second image has a ref of only a space and U+3000, and the third has none, so both must
  // keep their data: nothing else says where the image is. The last image sits inside a tool
  // result to exercise the nested walk.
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
  // Object members are visited in sorted key order, hence `a/b` before `content`. In a pointer `~`
  // becomes `~0` and `/` becomes `~1`, so the key `~1` turns into `~01`. The type match is exact,
  // which leaves out `IMAGE`.
  const json value =
      json::parse(R"({"content":[{"type":"text"},{"type":"image","source":{"type":"image"}}],
    "a/b":{"type":"image"},"m~n":{"type":"image"},"~1":{"type":"image"},"x":{"type":"IMAGE"}})");
  std::vector<std::string> pointers;
  collect_image_block_pointers(value, "", pointers);
  const std::vector<std::string> expected = {"/a~1b", "/content/1", "/content/1/source", "/m~0n",
                                             "/~01"};
  EXPECT_EQ(pointers, expected);
  for (const std::string& pointer : pointers) {
    // Resolving each pointer with the JSON library proves the escaping reverses; `at` throws if a
    // pointer leads nowhere.
    EXPECT_EQ(value.at(json::json_pointer(pointer))["type"], "image") << pointer;
  }
}

TEST(RecordIds, FillGivesIdsOnlyToAbsentOrBlankOnes) {
  // An id of only whitespace counts as missing, but " x " has content and is kept untrimmed.
  std::vector<StoredSessionRecord> records = {
      {"keep", "t", 1}, {std::nullopt, "t", 2}, {" \t", "t", 3}, {" x ", "t", 4}};
  EXPECT_EQ(fill_missing_record_ids(records), 2u);
  EXPECT_EQ(records[0].record_id, "keep");
  // Generated ids are not predictable, so only their length and their being different are checked.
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
  // Replacement goes by character, not byte: the six bytes of two Chinese characters give two
  // underscores, and a byte that is not valid UTF-8 gives one. Distinct ids can therefore share a
  // stem, as "a.b" and "a_b" would. The \xFF literal is split because the following `a` would
  // otherwise be read as part of the hex escape.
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
  // The milliseconds end in 120, so a formatter that trimmed trailing zeros would print `.12` and
  // fail.
  base::FakeClock clock(base::SystemTime(std::chrono::milliseconds(1'772'352'930'120)));
  EXPECT_EQ(now_iso(clock), "2026-03-01T08:15:30.120Z");
}

}  // namespace record_test
}  // namespace tessaron::session
