/*
 * Holds the JSON writers to nlohmann::json's own compact text, byte for byte, and the length
 * calculation to the size of that text. The comparisons take the expected text from reference_dump
 * and set it against dump_lossy, append_compact_json and OrderedJsonWriter, with awkward_values as
 * the shared set of edge cases. Invalid UTF-8 must come out with U+FFFD in place of the bad bytes
 * rather than raise an error. The replacement rule and the order of members are checked against
 * literals written out by hand.
 */
#include "base/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tessaron::base {
namespace json_write_test {

using nlohmann::json;

const std::string kFffd = "\xEF\xBF\xBD";

// A broken sequence gives one U+FFFD for the longest prefix that could still begin a valid
// character, and reading resumes at the byte that broke it. F0 90 80 before 'A' is such a prefix
// and gives one. After E0 the second byte must be A0 to BF, so E0 80 gives two; after ED it must
// be 80 to 9F, so ED A0 80 gives three.
TEST(DumpLossy, ReplacesEachMaximalInvalidSubpart) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;  // the dumped string literal
  };
  // Some inputs are split into adjacent literals because a \x escape takes every hex digit that
  // follows: "\xFFb" would be read as one escape, not as a byte and a letter.
  const Row rows[] = {
      {"valid text unchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"stray byte",
       "a\xFF"
       "b",
       "\"a" + kFffd + "b\""},
      {"truncated four-byte sequence then letter",
       "\xF0\x90\x80"
       "A",
       "\"" + kFffd + "A\""},
      {"bad second byte is read again", "\xE0\x80", "\"" + kFffd + kFffd + "\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"" + kFffd + kFffd + kFffd + "\""},
      {"truncated at the end", "ok\xE2\x82", "\"ok" + kFffd + "\""},
      {"escapes and control characters", "\"\\\b\f\n\r\t\x01\x1F\x7F/",
       "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7F/\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(dump_lossy(json(row.input)), row.expected) << row.name;
    std::string appended = "x";
    append_json_string(appended, row.input);
    EXPECT_EQ(appended, "x" + row.expected) << row.name;
  }
  // Keys too, and pretty output.
  json v = {{"k\xFF", {1, 2}}};
  EXPECT_EQ(dump_lossy(v), "{\"k" + kFffd + "\":[1,2]}");
  EXPECT_EQ(dump_lossy(v, 2), "{\n  \"k" + kFffd + "\": [\n    1,\n    2\n  ]\n}");
}

// The list gathers edges of the format: integer limits, 9, 10, 99 and 100 where the digit count
// changes, doubles JSON cannot express, which nlohmann writes as null, and broken UTF-8. The
// string of four control bytes needs its explicit length, since it starts with a NUL.
std::vector<json> awkward_values() {
  std::vector<json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      9,
      10,
      99,
      100,
      0.0,
      -0.0,
      1.0,
      0.1,
      -2.5,
      1e21,
      1e22,
      1e-7,
      123456789.0,
      1.7976931348623157e308,
      5e-324,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      "",
      "plain",
      std::string("\0\x01\x1f\x7f", 4),
      "\"\\/\b\f\n\r\t",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xFF\xFE\xC0\x80\xE0\x80\xED\xA0\x80\xF4\x90\x80\x80\xF0\x9F\x98",
      json::array(),
      json::object(),
      json::array({json::array(), json::object(), json::array({1, "a"})}),
      json{{"b", 1}, {"a\n", {{"", nullptr}}}, {"\xFF", "\xFE"}},
      json::binary({1, 2, 255}),
      json::binary({}, 7),
      json::binary({0}, 200),
  };
  return values;
}

// nlohmann::json's own writer is the reference for the compact text.
std::string reference_dump(const json& v) {
  // An indent of -1 asks for one line without spaces, false leaves non-ASCII characters as they
  // are, and the replace handler is needed because the default one throws on invalid UTF-8.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(DumpLossy, CompactTextIsTheReferenceWritersByteForByte) {
  for (const json& v : awkward_values()) EXPECT_EQ(dump_lossy(v), reference_dump(v));
  const json all = awkward_values();
  EXPECT_EQ(dump_lossy(all), reference_dump(all));
  const json nested = {{"z", {{"y", json::array({all, {{"x", all}}})}}}, {"", all}};
  EXPECT_EQ(dump_lossy(nested), reference_dump(nested));
}

// Plain text is passed over eight bytes at a time: a byte that needs
// escaping, or that starts a UTF-8 sequence, is still found at every offset
// of a word, between long plain runs and at the very end.
TEST(DumpLossy, FindsEveryByteThatIsNotPlainInsideLongPlainRuns) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"quote", "\""},
      {"backslash", "\\"},
      {"line feed", "\n"},
      {"nul", std::string(1, '\0')},
      {"unit separator", "\x1f"},
      {"space", " "},
      {"delete", "\x7f"},
      {"two-byte letter", "\xC3\xA9"},
      {"emoji", "\xF0\x9F\x98\x80"},
      {"lone lead byte", "\xC3"},
      {"stray continuation", "\x80"},
      {"byte never in UTF-8", "\xFF"},
  };
  for (const Case& c : cases) {
    // The run is three eight-byte words long, so the inserted bytes start at each of the eight
    // places in a word, and at 24 they follow the last plain byte.
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string text(24, 'a');
      text.insert(at, c.bytes);
      // The tail keeps one byte of the insertion. For the emoji at offset 5 it is five letters and
      // a lone F0, so a sequence cut off by the end of the string is tried at every offset too.
      const json value = {{"text", text}, {"tail", text.substr(0, at + 1)}};
      const std::string expected = reference_dump(value);
      ASSERT_EQ(dump_lossy(value), expected) << c.name << " at " << at;
      ASSERT_EQ(compact_json_length(value), expected.size()) << c.name << " at " << at;
      std::string appended = "[1,";
      append_compact_json(appended, value);
      ASSERT_EQ(appended, "[1," + expected) << c.name << " at " << at;
    }
  }
}

// A text is reserved from its strings' raw length and a margin, or for
// strings of a MiB and more measured first: where escapes lengthen it
// beyond the margin, in a few places or everywhere, it grows as it is
// written, and either way stays byte for byte the reference's.
TEST(DumpLossy, TextWhoseEscapesOutgrowWhatWasReservedStaysExact) {
  struct Case {
    const char* name;
    std::string every;  // put at every `period` bytes of plain text
    std::size_t period;
  };
  const Case cases[] = {
      {"a line feed every 40 bytes", "\n", 40},
      {"a tab every third byte", "\t", 3},
      {"all line feeds", "\n", 1},
      {"all control characters written as \\u00xx", "\x01", 1},
      {"all quotes", "\"", 1},
      {"all stray bytes written as U+FFFD", "\xFF", 1},
  };
  for (const Case& c : cases) {
    // One size lies below the MiB where measuring starts and one above it, so both ways of
    // reserving are used. Control characters grow the most: each \x01 becomes six bytes, so
    // 100,000 of them need 600,000.
    for (const std::size_t size : {std::size_t{100'000}, std::size_t{3} << 20}) {
      std::string text;
      for (std::size_t i = 0; text.size() < size; ++i) {
        if (i % c.period == 0) {
          text += c.every;
        } else {
          text += 'x';
        }
      }
      const json value = {{"a", text}, {"b", json::array({text.substr(0, 1000), 7})}};
      const std::string expected = reference_dump(value);
      EXPECT_EQ(dump_lossy(value), expected) << c.name;
      OrderedJsonWriter writer;
      writer.member("r", value);
      EXPECT_EQ(writer.finish(), "{\"r\":" + expected + "}") << c.name;
      std::string appended = "x";
      // The extra 1 is for the x already there.
      appended.reserve(1 + compact_json_reserve(value));
      append_compact_json(appended, value);
      EXPECT_EQ(appended, "x" + expected) << c.name;
    }
  }
}

TEST(CompactJsonLength, MatchesTheDumpOfAwkwardValues) {
  for (const json& v : awkward_values()) {
    EXPECT_EQ(compact_json_length(v), dump_lossy(v).size()) << dump_lossy(v);
  }
  const json all = awkward_values();
  EXPECT_EQ(compact_json_length(all), dump_lossy(all).size());
}

TEST(CompactJsonLength, MatchesTheDumpOfRandomBytesAndNumbers) {
  std::mt19937_64 rng(7);
  // Bytes drawn mostly from the interesting ranges of UTF-8.
  const std::vector<unsigned char> palette = {0x00, 0x01, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x1F, 0x20,
                                              '"',  '\\', '/',  'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                              0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                              0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += static_cast<char>(palette[rng() % palette.size()]);
    const json v = s;
    ASSERT_EQ(compact_json_length(v), dump_lossy(v).size()) << testing::PrintToString(s);
    std::string appended;
    append_json_string(appended, s);
    ASSERT_EQ(appended, dump_lossy(v)) << testing::PrintToString(s);
    const json object = {{s, json::array({s, round})}};
    ASSERT_EQ(dump_lossy(object), reference_dump(object)) << testing::PrintToString(s);
  }
  for (int round = 0; round < 20000; ++round) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    const json v = d;
    ASSERT_EQ(compact_json_length(v), dump_lossy(v).size()) << dump_lossy(v);
    ASSERT_EQ(dump_lossy(v), reference_dump(v));
    // A random shift varies the number of digits; unshifted bits would nearly all give 18 or 19.
    // With a shift of 0 the top bit may stay set, which makes the number negative.
    const json i = static_cast<std::int64_t>(bits >> (rng() % 64));
    ASSERT_EQ(compact_json_length(i), dump_lossy(i).size()) << dump_lossy(i);
    // Shifting by at least 1 clears the sign bit, so the value is at most the int64 maximum and
    // negating it cannot overflow.
    const json negative = -static_cast<std::int64_t>(bits >> (1 + rng() % 63));
    ASSERT_EQ(dump_lossy(negative), reference_dump(negative));
  }
}

// Members keep the order of the calls, but a json value passed in keeps nlohmann's sorted keys:
// the one built with y before b is written with b first.
TEST(OrderedJsonWriter, KeepsTheOrderMembersWereAddedIn) {
  OrderedJsonWriter compact;
  compact.member("z", "last?")
      .member("a", json{{"y", 1}, {"b", {true, nullptr}}})
      .member("m\"", "caf\xC3\xA9\n");
  EXPECT_EQ(compact.finish(), R"({"z":"last?","a":{"b":[true,null],"y":1},"m\"":"café\n"})");

  OrderedJsonWriter pretty(OrderedJsonWriter::Layout::kPretty);
  pretty.member("summary", "text").member("covered_message_count", 3);
  EXPECT_EQ(pretty.finish(), "{\n  \"summary\": \"text\",\n  \"covered_message_count\": 3\n}");

  // A json value is indented from the depth at which it is added, and a member after end_object
  // returns to the outer depth. An object opened and closed at once is {} even in the pretty
  // layout.
  OrderedJsonWriter nested(OrderedJsonWriter::Layout::kPretty);
  nested.member("id", nullptr)
      .begin_object("error")
      .member("code", -2)
      .member("data", json{{"list", {1}}, {"empty", json::object()}})
      .end_object()
      .begin_object("empty")
      .end_object();
  EXPECT_EQ(nested.finish(),
            "{\n"
            "  \"id\": null,\n"
            "  \"error\": {\n"
            "    \"code\": -2,\n"
            "    \"data\": {\n"
            "      \"empty\": {},\n"
            "      \"list\": [\n"
            "        1\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");

  OrderedJsonWriter open;
  open.begin_object("error").member("code", -3);
  EXPECT_EQ(open.finish(), R"({"error":{"code":-3}})");
  EXPECT_EQ(open.finish(), "{}");  // finish() leaves the writer empty
  EXPECT_EQ(OrderedJsonWriter(OrderedJsonWriter::Layout::kPretty).finish(), "{}");

  OrderedJsonWriter lossy;
  lossy.member("k\xFF", "v\xFF");
  EXPECT_EQ(lossy.finish(), "{\"k" + kFffd + "\":\"v" + kFffd + "\"}");
}

TEST(OrderedJsonWriter, ArraysOfOrderedObjects) {
  // Each layout against nlohmann's own text of the same value (whose keys
  // happen to be in sorted order here), and the member order kept where
  // they are not.
  auto write = [](OrderedJsonWriter::Layout layout) {
    OrderedJsonWriter w(layout);
    w.member("a", 1).begin_array("items");
    w.begin_element().member("id", "x").member("n", json{{"k", {1, 2}}}).end_object();
    w.begin_element().end_object();  // an element without members
    w.begin_element().begin_array("inner").end_array().end_object();
    w.end_array().begin_array("none").end_array().member("z", true);
    return w.finish();
  };
  // The keys are already sorted, so parsing and dumping them reorders nothing and both layouts can
  // be compared with dump().
  const json same = json::parse(R"({"a":1,"items":[{"id":"x","n":{"k":[1,2]}},{},{"inner":[]}],
                                    "none":[],"z":true})");
  EXPECT_EQ(write(OrderedJsonWriter::Layout::kCompact), same.dump());
  EXPECT_EQ(write(OrderedJsonWriter::Layout::kPretty), same.dump(2));

  OrderedJsonWriter ordered(OrderedJsonWriter::Layout::kPretty);
  ordered.begin_array("states")
      .begin_element()
      .member("tombstone_id", "t")
      .member("state", "purged");
  EXPECT_EQ(ordered.finish(),  // finish() closes the open element and array
            "{\n"
            "  \"states\": [\n"
            "    {\n"
            "      \"tombstone_id\": \"t\",\n"
            "      \"state\": \"purged\"\n"
            "    }\n"
            "  ]\n"
            "}");

  // Closing calls that do not match the innermost level change nothing.
  OrderedJsonWriter mismatched;
  // end_array at the top level and begin_element outside an array do nothing, end_object cannot
  // close the array l, and end_array cannot close the element inside it. The next line closes that
  // element, then l, so "after" lands in the top object.
  mismatched.end_array().begin_element().begin_array("l").end_object().begin_element().end_array();
  mismatched.end_object().end_array().member("after", 0);
  EXPECT_EQ(mismatched.finish(), R"({"l":[{}],"after":0})");
}

}  // namespace json_write_test
}  // namespace tessaron::base
