#include "session/record_line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/record.h"

namespace tessaron::session {
namespace record_line_reader_test {

// How the thorough reading takes a line: the record, or why not.
base::Result<StoredSessionRecord> thorough(std::string_view line) {
  auto record = stored_record_from_line(line);
  if (!record) return record;
  if (auto shape = check_stored_message(record->message); !shape) {
    return base::Err(std::move(shape).error());
  }
  return record;
}

// A line whose message is `message` (JSON text).
std::string line_of(const std::string& message) {
  return R"({"record_id":"r","ts":"t","message":)" + message + "}";
}

struct Row {
  const char* name;
  std::string line;
  bool proven;  // whether the quick reading proves it
};

// Ordinary lines, which the quick reading must prove, and lines of every
// shape near them, which it must leave to the thorough reading, whatever
// that one decides.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // Proven.
      {"user text", line_of(R"({"content":"hi","role":"user"})"), true},
      {"members in any order, escapes in names and tags",
       line_of(R"({"r\u006fle":"us\u0065r","content":"a\"b"})"), true},
      {"no id", R"({"ts":"t","message":{"content":"x","role":"user"}})", true},
      {"a null id, other members of any value",
       R"({"x":[{"ts":1}],"record_id":null,"ts":"t","y":{"message":2},"message":)"
       R"({"content":"x","role":"user","extra":[1,{"type":"bogus"}]}})",
       true},
      {"user blocks: text, image, image by reference, tool results",
       line_of(
           R"({"role":"user","content":[{"type":"text","text":"a"},)"
           R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}},)"
           R"({"type":"image","source":{"type":"file_ref","media_type":"image/gif","ref":""}},)"
           R"({"type":"tool_result","tool_use_id":"c","content":"out","is_error":true},)"
           R"({"type":"tool_result","tool_use_id":"c","content":[{"type":"text","text":"x"},)"
           R"({"type":"image","source":{"type":"file_ref","media_type":"image/webp",)"
           R"("ref":"tessaron-image://c/x.png","data":7}}]}]})"),
       true},
      {"assistant blocks, a stop reason and usage",
       line_of(R"({"role":"assistant","content":[{"type":"text","text":"a"},)"
               R"({"type":"tool_use","id":"c","name":"read","input":null,"signature":5},)"
               R"({"type":"tool_use","id":"d","name":"w","input":{"a":[[[[[[[[{"b":1}]]]]]]]]}},)"
               R"({"type":"thinking","thinking":"hm","signature":"s"},)"
               R"({"type":"redacted_thinking","data":"zz"}],"stop_reason":"tool_use",)"
               R"("usage":{"input_tokens":4294967295,"output_tokens":0,)"
               R"("cache_creation_input_tokens":null,"cache_read_input_tokens":3}})"),
       true},
      {"assistant with no stop reason nor usage",
       line_of(R"({"content":[],"role":"assistant","stop_reason":null,"usage":null})"), true},
      {"a user message's own stop reason and usage are not read",
       line_of(R"({"content":"x","role":"user","stop_reason":"bogus","usage":7})"), true},
      // Left to the thorough reading, which takes them.
      {"the array form", R"(["r","t",{"content":"x","role":"user"}])", false},
      {"a repeated role", line_of(R"({"role":"user","content":"x","role":"user"})"), false},
      // Left to the thorough reading, which refuses them.
      {"a repeated role, the last unknown",
       line_of(R"({"role":"user","content":"x","role":"bogus"})"), false},
      {"content given twice, the last a number",
       line_of(R"({"content":"x","content":7,"role":"user"})"), false},
      {"an unknown role beside a type", line_of(R"({"content":"x","role":"bogus","type":"user"})"),
       false},
      {"an unknown role", line_of(R"({"content":"x","role":"bogus"})"), false},
      {"no role", line_of(R"({"content":"x"})"), false},
      {"a number for a message", line_of("42"), false},
      {"null for a message", line_of("null"), false},
      {"an array for a message", line_of(R"([{"content":"x","role":"user"}])"), false},
      {"no message", R"({"ts":"t"})", false},
      {"no ts", R"({"message":{"content":"x","role":"user"}})", false},
      {"a number for ts", R"({"ts":1,"message":{"content":"x","role":"user"}})", false},
      {"a number for the id", R"({"record_id":1,"ts":"t","message":{"content":"x","role":"user"}})",
       false},
      {"a repeated ts", R"({"ts":"t","ts":"t","message":{"content":"x","role":"user"}})", false},
      {"user content of the wrong type", line_of(R"({"content":7,"role":"user"})"), false},
      {"user content null", line_of(R"({"content":null,"role":"user"})"), false},
      {"user without content", line_of(R"({"role":"user"})"), false},
      {"a user block that is a string", line_of(R"({"content":["x"],"role":"user"})"), false},
      {"a user block that is an array", line_of(R"({"content":[[]],"role":"user"})"), false},
      {"a reply block in a user message",
       line_of(R"({"content":[{"type":"thinking","thinking":"x"}],"role":"user"})"), false},
      {"a text block without text", line_of(R"({"content":[{"type":"text"}],"role":"user"})"),
       false},
      {"a block of an unknown type",
       line_of(R"({"content":[{"type":"video","text":"x"}],"role":"user"})"), false},
      {"an image without data",
       line_of(R"({"role":"user","content":[{"type":"image","source":)"
               R"({"type":"base64","media_type":"image/png"}}]})"),
       false},
      {"an image by reference without a ref",
       line_of(R"({"role":"user","content":[{"type":"image","source":)"
               R"({"type":"file_ref","media_type":"image/png"}}]})"),
       false},
      {"an image by reference whose ref is no string",
       line_of(R"({"role":"user","content":[{"type":"image","source":)"
               R"({"type":"file_ref","media_type":"image/png","ref":7}}]})"),
       false},
      {"an image by reference of an unknown media type",
       line_of(R"({"role":"user","content":[{"type":"image","source":)"
               R"({"type":"file_ref","media_type":"image/tiff","ref":"x"}}]})"),
       false},
      {"an image whose source is a string",
       line_of(R"({"role":"user","content":[{"type":"image","source":"x"}]})"), false},
      {"a tool result without an id",
       line_of(R"({"role":"user","content":[{"type":"tool_result","content":"x"}]})"), false},
      {"a tool result whose error flag is null",
       line_of(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c",)"
               R"("content":"x","is_error":null}]})"),
       false},
      {"a tool result holding an object",
       line_of(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c",)"
               R"("content":{"type":"text","text":"x"}}]})"),
       false},
      {"a tool result holding a tool result",
       line_of(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c",)"
               R"("content":[{"type":"tool_result","tool_use_id":"d","content":"x"}]}]})"),
       false},
      {"assistant content of text", line_of(R"({"content":"x","role":"assistant"})"), false},
      {"assistant without content", line_of(R"({"role":"assistant"})"), false},
      {"a user block in a reply",
       line_of(R"({"content":[{"type":"tool_result","tool_use_id":"c","content":"x"}],)"
               R"("role":"assistant"})"),
       false},
      {"a tool call without input",
       line_of(R"({"content":[{"type":"tool_use","id":"c","name":"n"}],"role":"assistant"})"),
       false},
      {"a tool call whose name is no string",
       line_of(R"({"content":[{"type":"tool_use","id":"c","name":1,"input":{}}],)"
               R"("role":"assistant"})"),
       false},
      {"an unknown stop reason", line_of(R"({"content":[],"role":"assistant","stop_reason":"x"})"),
       false},
      {"usage without output tokens",
       line_of(R"({"content":[],"role":"assistant","usage":{"input_tokens":1}})"), false},
      {"a count past 32 bits",
       line_of(R"({"content":[],"role":"assistant","usage":{"input_tokens":4294967296,)"
               R"("output_tokens":1}})"),
       false},
      {"a negative count",
       line_of(R"({"content":[],"role":"assistant","usage":{"input_tokens":-1,)"
               R"("output_tokens":1}})"),
       false},
      {"a count written as a fraction",
       line_of(R"({"content":[],"role":"assistant","usage":{"input_tokens":1.0,)"
               R"("output_tokens":1}})"),
       false},
      {"trailing text", line_of(R"({"content":"x","role":"user"})") + " x", false},
      {"a torn line", R"({"ts":"t","message":{"content":"x","role":"us)", false},
      {"a control character in the text", line_of("{\"content\":\"a\x01\",\"role\":\"user\"}"),
       false},
  };
  return table;
}

// What the quick reading proves, the thorough reading takes as the same
// record; the ordinary lines are proven; every line reads through the one
// reader exactly as the thorough reading decides.
TEST(RecordLineReader, WhatItProvesTheThoroughReadingTakesAlike) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    StoredSessionRecord quick;
    const bool proven = read_record_line_quickly(row.line, RecordKeep::kWhole, quick);
    EXPECT_EQ(proven, row.proven);
    const auto expected = thorough(row.line);
    if (proven) {
      ASSERT_TRUE(expected) << expected.error();
      EXPECT_EQ(quick, *expected);
    }

    auto read = read_log_line(row.line);
    auto checked = check_log_line(row.line);
    ASSERT_EQ(read.ok(), expected.ok());
    ASSERT_EQ(checked.ok(), expected.ok());
    if (expected) {
      EXPECT_EQ(**read, *expected);
      EXPECT_TRUE(*checked);
    } else {
      EXPECT_EQ(read.error(), expected.error());
      EXPECT_EQ(checked.error(), expected.error());
    }
  }
}

// A reader that only counts gets the time and nothing more, whichever
// reading decided.
TEST(RecordLineReader, ACountingReaderKeepsOnlyTheTime) {
  const std::string lines[] = {
      R"({"record_id":"r","ts":"2025","message":{"content":"x","role":"user"}})",
      R"(["r","2025",{"content":"x","role":"user"}])",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::string ts;
    auto checked = check_log_line(line, &ts);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(*checked);
    EXPECT_EQ(ts, "2025");
  }
  StoredSessionRecord quick;
  ASSERT_TRUE(read_record_line_quickly(lines[0], RecordKeep::kTime, quick));
  EXPECT_EQ(quick, (StoredSessionRecord{std::nullopt, "2025", nullptr}));
  std::string untouched = "kept";
  EXPECT_FALSE(*check_log_line(" \t", &untouched));
  EXPECT_EQ(untouched, "kept");
}

}  // namespace record_line_reader_test
}  // namespace tessaron::session
