/*
 * Holds the quick readings of a stored log line to the thorough one, which serves as the reference
 * throughout. A quick reading may decline a line, but whatever it proves the reference must accept
 * with the same values. The lines come from a hand-written table shared by two tests, from one
 * line cut at each length, and from three seeds changed by one byte. read_log_line and
 * check_log_line, which give a verdict for each line, are compared with the reference in both
 * outcome and error. RecordLineScanner carries state from one line to the next, so it is first fed
 * another line and then compared with scan_record_line.
 */
#include "session/record_line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "session/record.h"

namespace tessaron::session {
namespace record_line_reader_test {

// How the thorough reading takes a line: the record, or why not.
base::Result<StoredSessionRecord> thorough(std::string_view line) {
  auto record = stored_record_from_line(line);
  // A failed parse goes back unchanged, so the tests can compare its error with the one the log
  // readers give. It also keeps the next step from reading the message of a record that does not
  // exist.
  if (!record) return record;
  // Parsing alone does not settle the matter: the message is checked as a second step, and a
  // failure there refuses the line just as a parse failure does. The order is fixed, since the
  // check needs the parsed record.
  if (auto shape = check_stored_message(record->message); !shape) {
    return base::Err(std::move(shape).error());
  }
  return record;
}

// A line whose message is `message` (JSON text).
std::string line_of(const std::string& message) {
  // The message is pasted in as raw text and not built through a JSON library, so a test can pass
  // text that is broken JSON or repeats a member. For example, line_of("42") gives
  // {"record_id":"r","ts":"t","message":42}.
  return R"({"record_id":"r","ts":"t","message":)" + message + "}";
}

// A reply whose tool call takes `input` (JSON text).
std::string call_with(const std::string& input) {
  // The input is pasted unquoted as the last member of the block, so a closing brace follows it
  // directly. call_with("1.") therefore yields "input":1.} and the number has to be judged at that
  // brace. The input sits four levels deep (line, message, content array, block), so nested(100)
  // reaches a depth of 104.
  return line_of(R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n",)"
                 R"("input":)" +
                 input + "}]}");
}

// `n` arrays, one inside the other.
std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

// One line with the verdicts expected of the two quick readings. A row says nothing of what the
// thorough reading decides; the tests find that out by running it, so a false here may belong to a
// line that is a good record or to one that is refused.
struct Row {
  const char* name;
  std::string line;
  // The verdict expected of read_record_line_quickly when it is asked to keep the whole record.
  bool proven;            // whether the quick reading proves it
  bool scanned = proven;  // whether scan_record_line proves it
};

// Ordinary lines, which the quick reading must prove, and lines of every
// shape near them, which it must leave to the thorough reading, whatever
// that one decides.
const std::vector<Row>& rows() {
  // Built once, on the first call, and then shared, which matters because the scanner test calls
  // rows() inside nested loops. Several rows come in pairs around a limit: a count of 4294967295
  // is proven and 4294967296 is not, 100 nested arrays are proven and 130 are not. A new row needs
  // the right verdict for both readings, since leaving out the last value claims that they agree.
  static const std::vector<Row> table = {
      // Proven.
      {"user text", line_of(R"({"content":"hi","role":"user"})"), true},
      {"members in any order, escapes in names and tags",
       line_of(R"({"r\u006fle":"us\u0065r","content":"a\"b"})"), true, false},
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
      {"every escape in a text",
       line_of(R"({"content":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00","role":"user"})"), true},
      {"text beyond ASCII",
       line_of("{\"content\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",\"role\":\"user\"}"), true},
      {"white space between every token",
       " {\t\"ts\" : \"t\" ,\r\n\"message\":{ \"content\" :[ { \"type\":\"text\" , \"text\":\"x\" "
       "} ] ,"
       "\"role\":\"user\" } } ",
       true},
      {"an id with escapes",
       R"({"record_id":"r\n\u0041","ts":"t","message":{"content":"x","role":"user"}})", true},
      {"numbers of every plain form in a tool's input",
       call_with(R"({"a":[0,-0,7,-12,1.25,-0.5,9999999999999999999,true,false,null,{},[]]})"),
       true},
      {"an escape in a tag", line_of(R"({"content":"x","role":"us\u0065r"})"), true, false},
      {"an escape in the time", R"({"ts":"2025\u002d","message":{"content":"x","role":"user"}})",
       true, false},
      {"an exponent in a tool's input", call_with(R"({"a":1e5,"b":2.5E-3})"), true, false},
      {"an integer of 20 digits in a tool's input", call_with("12345678901234567890"), true, false},
      {"nesting of 100 in a tool's input", call_with(nested(100)), true, false},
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
      // An object of type "image" where no text block may stand: a load
      // whose file is gone could not put one in its place.
      {"a message of type image",
       line_of(R"({"content":"x","role":"user","type":"image","source":)"
               R"({"type":"file_ref","media_type":"image/png","ref":"r"}})"),
       false},
      {"a usage of type image",
       line_of(R"({"content":[],"role":"assistant","usage":{"input_tokens":1,)"
               R"("output_tokens":1,"type":"image","source":{"type":"file_ref","ref":"r"}}})"),
       false},
      {"an image source of type image",
       line_of(R"({"role":"user","content":[{"type":"image","source":{"type":"image",)"
               R"("media_type":"image/png","data":"","source":{"type":"file_ref","ref":"r"}}}]})"),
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
      {"a tab in the text", line_of("{\"content\":\"a\tb\",\"role\":\"user\"}"), false},
      {"a lone low surrogate", line_of(R"({"content":"\uDC00","role":"user"})"), false},
      {"a high surrogate alone", line_of(R"({"content":"\uD83D x","role":"user"})"), false},
      {"a high surrogate before another escape", line_of(R"({"content":"\uD83D\n","role":"user"})"),
       false},
      {"a high surrogate before a letter's escape",
       line_of(R"({"content":"\uD83D\u0041","role":"user"})"), false},
      {"an unknown escape", line_of(R"({"content":"\x41","role":"user"})"), false},
      {"a short hex escape", line_of(R"({"content":"\u12g4","role":"user"})"), false},
      {"a byte that is no UTF-8", line_of("{\"content\":\"a\xff\",\"role\":\"user\"}"), false},
      {"an overlong form", line_of("{\"content\":\"\xc0\xaf\",\"role\":\"user\"}"), false},
      {"a surrogate in UTF-8", line_of("{\"content\":\"\xed\xa0\x80\",\"role\":\"user\"}"), false},
      {"a cut sequence", line_of("{\"content\":\"\xe2\x82\",\"role\":\"user\"}"), false},
      {"text beyond ASCII outside a string",
       line_of("{\"content\":\"x\",\xc3\xa9\"role\":\"user\"}"), false},
      {"a leading zero", call_with("01"), false},
      {"a fraction without digits", call_with("1."), false},
      {"a minus alone", call_with("-"), false},
      {"a fraction without its integer", call_with(".5"), false},
      {"an exponent without digits", call_with("1e"), false},
      {"a plus sign", call_with("+1"), false},
      {"a cut literal", call_with("tru"), false},
      {"a literal run on", call_with("nulls"), false},
      {"a trailing comma in an object", line_of(R"({"content":"x","role":"user",})"), false},
      {"a trailing comma in an array", call_with("[1,]"), false},
      {"a comma first in an array", call_with("[,1]"), false},
      {"no colon", line_of(R"({"content" "x","role":"user"})"), false},
      {"a name that is no string", line_of(R"({content:"x","role":"user"})"), false},
      {"nesting past the limit", call_with(nested(130)), false},
      {"a second value", line_of(R"({"content":"x","role":"user"})") + " {}", false},
  };
  // The reference stays valid until the program ends, because the table is a static local; callers
  // may hold on to rows without copying them.
  return table;
}

// What the quick reading proves, the thorough reading takes as the same
// record; the ordinary lines are proven; every line reads through the one
// reader exactly as the thorough reading decides.
TEST(RecordLineReader, WhatItProvesTheThoroughReadingTakesAlike) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop so that each row starts from an empty record. A value left over
    // from an earlier row could otherwise hide a member that the quick reading failed to fill in.
    StoredSessionRecord quick;
    const bool proven = read_record_line_quickly(row.line, RecordKeep::kWhole, quick);
    // The verdict is compared in both directions: a line that should be proven and is declined
    // fails the test just as a wrongly proven one does. The check does not stop the test, so the
    // comparisons below still run on the actual verdict.
    EXPECT_EQ(proven, row.proven);
    const auto expected = thorough(row.line);
    if (proven) {
      // Must stop the test on failure, since the next line reads the record out of the result. The
      // same holds for the other assertions in this file that stand before a dereference.
      ASSERT_TRUE(expected) << expected.error();
      EXPECT_EQ(quick, *expected);
    }

    std::string scanned_ts;
    // The scan hands back no record, only a verdict and the time, so the time is all that can be
    // compared with the thorough reading below.
    EXPECT_EQ(scan_record_line(row.line, &scanned_ts), row.scanned);
    if (row.scanned) {
      ASSERT_TRUE(expected) << expected.error();
      EXPECT_EQ(scanned_ts, expected->ts);
    }

    auto read = read_log_line(row.line);
    auto checked = check_log_line(row.line);
    // The reader that builds the record and the one that only checks must agree on acceptance
    // before their results are looked at. This comes ahead of the UTF-8 branch because it holds
    // for those lines too.
    ASSERT_EQ(checked.ok(), read.ok());
    // For bytes that are not UTF-8, such as a lone 0xff or the cut sequence e2 82, the two log
    // readers are compared only with each other. Their error need not be the one the thorough
    // reading gives when called directly on the same bytes, so the comparisons below are skipped.
    if (!base::is_valid_utf8(row.line)) {
      // Refused as a whole before any reading.
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(checked.error(), read.error());
      continue;
    }
    ASSERT_EQ(read.ok(), expected.ok());
    if (expected) {
      // Two dereferences: the first takes the value out of the result, the second reaches the
      // record itself. The line reaches the same record whether or not a quick reading proved it,
      // which is what lets callers ignore which path was taken.
      EXPECT_EQ(**read, *expected);
      EXPECT_TRUE(*checked);
    } else {
      // Equal errors, not just two failures: a line that the quick reading declines has to be
      // reported just as if the thorough reading had been called directly.
      EXPECT_EQ(read.error(), expected.error());
      EXPECT_EQ(checked.error(), expected.error());
    }
  }
}

// A line cut anywhere (as a crash leaves it) reads as the thorough reading
// decides, and no cut is proven that it refuses.
TEST(RecordLineReader, EveryCutOfALineReadsAsTheThoroughReadingDecides) {
  // Chosen so that cuts fall in awkward places: inside an escape, between the two halves of a
  // surrogate pair, between the two bytes of the unescaped é, inside a number and inside a
  // literal.
  const std::string line =
      R"({"record_id":"r","ts":"t","message":{"role":"assistant","content":[)"
      R"({"type":"text","text":"a\n\u00e9\uD83D\uDE00 é"},)"
      R"({"type":"tool_use","id":"c","name":"n","input":{"a":[-1.5,20,true,null]}}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":3}}})";
  // The uncut line has to be a good record, or the loop would compare nothing but failures.
  ASSERT_TRUE(thorough(line));
  // Starts at 1 because blank text is a case of its own: check_log_line accepts a blank line
  // without an error and answers false, as the last test shows. The last round uses the full
  // length, so the uncut line goes through the same comparisons.
  for (std::size_t length = 1; length <= line.size(); ++length) {
    const std::string cut = line.substr(0, length);
    SCOPED_TRACE(cut);
    // Every reader of logs reads a line without the white space around it.
    const auto expected = thorough(base::trim_unicode(cut));
    // One-sided on purpose: the scan may decline a cut that the thorough reading takes, but it
    // must not prove one that it refuses. The null pointer says that the time is not wanted.
    if (scan_record_line(cut, nullptr)) {
      ASSERT_TRUE(expected) << expected.error();
    }
    auto checked = check_log_line(cut);
    // Met when the cut splits the unescaped é. Such a cut must be refused, but its error is not
    // compared, as in the table test.
    if (!base::is_valid_utf8(cut)) {
      EXPECT_FALSE(checked.ok());
      continue;
    }
    ASSERT_EQ(checked.ok(), expected.ok());
    if (!expected) {
      EXPECT_EQ(checked.error(), expected.error());
    }
  }
  // Keeps the check inside the loop from being empty. A scan that declined everything would
  // satisfy it for every cut, so the whole line has to be proven at least here.
  EXPECT_TRUE(scan_record_line(line, nullptr));
}

// Every line one byte away from an ordinary one (a byte replaced by one
// that matters to JSON, taken out or doubled): what either quick reading
// proves, the thorough reading takes as the same record.
TEST(RecordLineReader, NoLineOneByteAwayIsProvenAgainstTheThoroughReading) {
  // Three seeds for three shapes: a user message of plain text; a reply with a tool call, a stop
  // reason, usage and an unrelated member; and a tool result that holds an image by reference. All
  // three are plain ASCII.
  const std::string seeds[] = {
      R"({"record_id":"r","ts":"2025-03-01T10:20:30Z","message":{"content":"hi","role":"user"}})",
      R"({"ts":"t","message":{"role":"assistant","content":[{"type":"text","text":"a\n"},)"
      R"({"type":"tool_use","id":"c","name":"n","input":{"a":[-1.5,20,{"b":null}]}}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":3}},"x":[true]})",
      R"({"ts":"t","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c",)"
      R"("content":[{"type":"image","source":{"type":"file_ref","media_type":"image/png",)"
      R"("ref":"r"}}],"is_error":false}]}})",
  };
  // There are 23 bytes here: JSON's punctuation, characters of numbers, escapes and literals, two
  // control characters, and the two bytes of é. Each is put in singly, so in an ASCII seed either
  // byte of é makes the line invalid UTF-8. With the removal and the doubling below, each position
  // of a seed gives 25 lines.
  const std::string bytes = std::string("\"\\{}[],: 0-1.eEtfnu") + "\x01\x7f\xc3\xa9";
  std::size_t proven = 0;
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(thorough(seed));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < seed.size(); ++i) {
      for (const char b : bytes) {
        // The seed is copied first and one byte of the copy overwritten, so changes do not pile
        // up. Where the byte already stands at that position the line equals the seed, which is
        // harmless.
        lines.push_back(seed);
        lines.back()[i] = b;
      }
      // At the last position the second substr starts at the string's size, which is allowed and
      // gives an empty string, so the final brace is simply dropped.
      lines.push_back(seed.substr(0, i) + seed.substr(i + 1));
      // Both pieces include byte i, which doubles it: "ab" with i = 0 becomes "a" + "ab", that is
      // "aab".
      lines.push_back(seed.substr(0, i + 1) + seed.substr(i));
    }
    for (const std::string& line : lines) {
      std::string ts;
      StoredSessionRecord quick;
      const bool scanned = scan_record_line(line, &ts);
      // A line of nearly the shape of one proven before.
      RecordLineScanner after_seed;
      // A new scanner for each line, fed the seed first, so that the line is judged against the
      // shape of its own seed and not of some earlier variant. The seed must be proven, or there
      // would be no such shape to go by.
      ASSERT_TRUE(after_seed.scan(seed));
      // What the scanner remembers may only change how it reaches a verdict, not the verdict
      // itself, so it has to match the scan made above without any earlier line.
      ASSERT_EQ(after_seed.scan(line), scanned) << line;
      const bool read = read_record_line_quickly(line, RecordKeep::kWhole, quick);
      // Lines that neither reading proves make no claim and are passed over. The two readings are
      // counted together, since a line proven by just one of them must still hold up against the
      // thorough reading.
      if (!scanned && !read) continue;
      ++proven;
      SCOPED_TRACE(line);
      const auto expected = thorough(line);
      ASSERT_TRUE(expected) << expected.error();
      if (scanned) {
        // The time is looked at only after a successful scan; nothing is expected of it for a line
        // that was declined.
        EXPECT_EQ(ts, expected->ts);
      }
      if (read) {
        EXPECT_EQ(quick, *expected);
      }
    }
  }
  // Many of them are still records (a changed letter in a text).
  EXPECT_GT(proven, 1000u);
}

// The scanner that keeps the shapes of lines it proved gives every line
// scan_record_line's verdict, whatever line it proved before: lines of
// the same shape that differ in a text, a number, an escape or a tag.
TEST(RecordLineScanner, GivesEachLineTheVerdictOfTheWalkWhateverCameBefore) {
  // Holds no expected verdict, because that is taken from scan_record_line when the case runs. The
  // earlier line must be one that scan_record_line proves; otherwise the case would not test a
  // remembered shape.
  struct Case {
    const char* name;
    std::string before;  // proven first
    std::string line;
  };
  const std::string user = line_of(R"({"content":"hi","role":"user"})");
  // Takes the count as JSON text, so it can stand for something other than a number.
  // usage("4294967295") and usage("4294967296") have the same length and differ in one digit, yet
  // lie on either side of the 32-bit limit: a matching shape does not replace reading the number.
  auto usage = [](const std::string& input) {
    return line_of(R"({"content":[],"role":"assistant","usage":{"input_tokens":)" + input +
                   R"(,"output_tokens":1}})");
  };
  // Here the quotes are part of the template, so the argument is the bare media type. Changing it
  // leaves the line's structure alone and varies just a tag whose value decides whether the line
  // is proven.
  auto image = [](const std::string& media_type) {
    return line_of(R"({"role":"user","content":[{"type":"image","source":{"type":"file_ref",)"
                   R"("media_type":")" +
                   media_type + R"(","ref":"x"}}]})");
  };
  const std::vector<Case> cases = {
      {"a longer text", user, line_of(R"({"content":"a longer text than before","role":"user"})")},
      {"an empty text", user, line_of(R"({"content":"","role":"user"})")},
      {"escapes in a text", user, line_of(R"({"content":"a\n\"\u00e9","role":"user"})")},
      {"a bad escape in a text", user, line_of(R"({"content":"a\x","role":"user"})")},
      {"a control character in a text", user, line_of("{\"content\":\"a\x01\",\"role\":\"user\"}")},
      {"a byte that is no UTF-8", user, line_of("{\"content\":\"\xff\",\"role\":\"user\"}")},
      {"text beyond ASCII", user, line_of("{\"content\":\"\xc3\xa9\",\"role\":\"user\"}")},
      {"a number for the text", user, line_of(R"({"content":7,"role":"user"})")},
      {"another role", user, line_of(R"({"content":"hi","role":"bogus"})")},
      {"an escaped role", user, line_of(R"({"content":"hi","role":"us\u0065r"})")},
      {"another time", user,
       R"({"record_id":"r","ts":"2026-01-01T00:00:00.000Z","message":{"content":"hi","role":"user"}})"},
      {"an escape in the time", user,
       R"({"record_id":"r","ts":"\u0074","message":{"content":"hi","role":"user"}})"},
      {"an escape in the id", user,
       R"({"record_id":"\u0072","ts":"t","message":{"content":"hi","role":"user"}})"},
      {"trailing text", user, user + " x"},
      {"a cut line", user, user.substr(0, user.size() - 1)},
      {"white space after", user, user + " "},
      {"another count", usage("5"), usage("4294967295")},
      {"a count past 32 bits", usage("5"), usage("4294967296")},
      {"a negative count", usage("5"), usage("-5")},
      {"a count as a fraction", usage("5"), usage("5.0")},
      {"a count with an exponent", usage("5"), usage("5e0")},
      {"a count of 20 digits", usage("5"), usage("12345678901234567890")},
      {"a count with a leading zero", usage("5"), usage("05")},
      {"a literal for a count", usage("5"), usage("true")},
      {"a count where a number of no kind stood",
       line_of(R"({"content":"x","role":"user","thinking":5.5})"),
       line_of(R"({"content":"x","role":"user","thinking":5})")},
      {"another number in a tool's input", call_with(R"({"a":1})"), call_with(R"({"a":-1.25})")},
      {"an exponent in a tool's input", call_with(R"({"a":1})"), call_with(R"({"a":1e5})")},
      {"a text for a number in a tool's input", call_with(R"({"a":1})"), call_with(R"({"a":"1"})")},
      {"another text in a tool's input", call_with(R"({"a":"x"})"), call_with(R"({"a":"\t"})")},
      {"an escaped name in a tool's input", call_with(R"({"a":"x"})"),
       call_with(R"({"\u0061":"x"})")},
      {"another media type", image("image/png"), image("image/gif")},
      {"an unknown media type", image("image/png"), image("image/tiff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the condition each case rests on: without a proven first line, the scanner would meet
    // the second as if nothing had come before.
    ASSERT_TRUE(scan_record_line(c.before, nullptr));
    RecordLineScanner scanner;
    EXPECT_TRUE(scanner.scan(c.before));
    // Either verdict is fine as long as both agree, so a case remains valid if the scan learns to
    // prove more lines. The table test is what pins down the verdicts themselves.
    EXPECT_EQ(scanner.scan(c.line), scan_record_line(c.line, nullptr));
  }

  // Every line of the table after every other, and all of them through
  // one scanner, which keeps only a few shapes, forwards and back.
  RecordLineScanner all;
  // Two passes so that the shared scanner meets the rows in both orders. Its memory then differs
  // at each row, while the expected verdict stays the same.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < rows().size(); ++i) {
      // The second pass counts down from the last row: with three rows the order is 0, 1, 2, 2, 1,
      // 0. The last row is thus scanned twice running, right after itself.
      const Row& row = rows()[pass == 0 ? i : rows().size() - 1 - i];
      SCOPED_TRACE(row.name);
      EXPECT_EQ(all.scan(row.line), row.scanned);
      for (const Row& before : rows()) {
        // A scanner of its own for each pair, so that the row named in the message is the only
        // line that came before. That earlier row may itself be one the scan declines; its verdict
        // is dropped, as a declined line must not disturb the next one either.
        RecordLineScanner scanner;
        (void)scanner.scan(before.line);
        ASSERT_EQ(scanner.scan(row.line), row.scanned) << "after " << before.name;
      }
    }
  }
}

// A reader that only counts gets the time and nothing more, whichever
// reading decided.
TEST(RecordLineReader, ACountingReaderKeepsOnlyTheTime) {
  // One line for each path: the object form is proven by the quick reading, while the array form
  // is left to the thorough one, as the table shows. Both must deliver the same time.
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
  // With kTime the reading still has to prove the whole line, but keeps only the time: the id "r"
  // is left out and the message stays null, as the expected record spells out.
  ASSERT_TRUE(read_record_line_quickly(lines[0], RecordKeep::kTime, quick));
  EXPECT_EQ(quick, (StoredSessionRecord{std::nullopt, "2025", nullptr}));
  std::string untouched = "kept";
  // A blank line is no error, yet no record either: the result holds false. The caller's string
  // must keep its old value, so the time of an earlier record is not wiped by a blank line after
  // it.
  EXPECT_FALSE(*check_log_line(" \t", &untouched));
  EXPECT_EQ(untouched, "kept");
}

}  // namespace record_line_reader_test
}  // namespace tessaron::session
