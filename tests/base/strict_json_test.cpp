/*
 * Pins down which JSON texts the strict reader accepts, what value it yields and the exact message
 * and position of a refusal. Tables of texts go through outcome(), which turns either result into
 * one string, so a single comparison covers verdict, value and position. Other tests give one text
 * to the tree reader, the direct value reader and the handler reader and require them to agree,
 * with nlohmann::json as the independent judge for random input. Small handler and check classes
 * record the calls made during a read, which fixes their order and what they are given. Each test
 * builds its own documents and options, so the tests can run in any order.
 */
#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/mutate.h"

namespace tessaron::base {
namespace strict_json_test {

using nlohmann::json;

// The compact text of an accepted document, or the reader's error.
std::string outcome(std::string_view text) {
  // Goes through the tree and its conversion, so a wrong conversion fails a row just as a wrong
  // verdict does. dump() throws on text that is not UTF-8, so bad bytes that were let through
  // would not pass quietly either.
  auto doc = parse_strict_json(text);
  if (!doc) return "error: " + doc.error();
  return "ok: " + doc->root().to_json().dump();
}

// The text is a std::string and not a char pointer, because the raw NUL row needs an explicit
// length: a pointer would end the text at that byte.
struct Row {
  const char* name;
  std::string text;
  std::string expected;  // outcome()
};

// Accept/reject verdicts agree with a reference reader (Python's json with
// NaN/Infinity refused); the messages and positions are this reader's.
TEST(StrictJsonReader, AcceptsAndRejectsLikeAReferenceReader) {
  const std::vector<Row> rows = {
      {"empty object", "{}", "ok: {}"},
      {"empty array", "[]", "ok: []"},
      {"empty string", R"("")", R"(ok: "")"},
      {"zero", "0", "ok: 0"},
      {"minus zero is a float", "-0", "ok: -0.0"},
      {"negative", "-1", "ok: -1"},
      {"fraction", "1.5", "ok: 1.5"},
      {"exponent", "-1.5e-3", "ok: -0.0015"},
      {"upper exponent", "1E+2", "ok: 100.0"},
      {"literals", "[true,false,null]", "ok: [true,false,null]"},
      {"white space around", " \t\n\r{ \"a\" : [ 1 , 2 ] }\r\n ", R"(ok: {"a":[1,2]})"},
      {"nested", R"({"a":{"b":{"c":[[[]]]}}})", R"(ok: {"a":{"b":{"c":[[[]]]}}})"},
      {"escapes", R"("\u0041\n\t\"\\\/\b\f\r")", R"(ok: "A\n\t\"\\/\b\f\r")"},
      {"surrogate pair", R"("\ud83d\ude00")", "ok: \"\xF0\x9F\x98\x80\""},
      {"raw UTF-8", "\"\xC3\xA9\xE2\x82\xAC\"", "ok: \"\xC3\xA9\xE2\x82\xAC\""},
      {"DEL is not a control character", "\"\x7F\"", "ok: \"\x7F\""},
      {"u64 max", "18446744073709551615", "ok: 18446744073709551615"},
      {"beyond u64 is a float", "18446744073709551616", "ok: 1.8446744073709552e+19"},
      {"i64 min", "-9223372036854775808", "ok: -9223372036854775808"},
      {"below i64 is a float", "-9223372036854775809", "ok: -9.223372036854776e+18"},
      {"30 digits", "123456789012345678901234567890", "ok: 1.2345678901234568e+29"},
      {"underflow is zero", "1e-400", "ok: 0.0"},
      {"empty text", "", "error: EOF while parsing a value at line 1 column 0"},
      {"only space", " ", "error: EOF while parsing a value at line 1 column 1"},
      {"bare word", "x", "error: expected value at line 1 column 1"},
      {"open object", "{", "error: EOF while parsing an object at line 1 column 1"},
      {"open array", "[", "error: EOF while parsing a list at line 1 column 1"},
      {"close brace", "}", "error: expected value at line 1 column 1"},
      {"object truncated", R"({"abc":true)",
       "error: EOF while parsing an object at line 1 column 11"},
      {"array truncated after comma", "[1,", "error: EOF while parsing a value at line 1 column 3"},
      {"key without value", R"({"a"})", "error: expected `:` at line 1 column 5"},
      {"missing value", R"({"a":})", "error: expected value at line 1 column 6"},
      {"missing colon", R"({"a" 1})", "error: expected `:` at line 1 column 6"},
      {"trailing comma in object", R"({"a":1,})", "error: trailing comma at line 1 column 8"},
      {"trailing comma in array", "[1,]", "error: trailing comma at line 1 column 4"},
      {"leading comma", "[,1]", "error: expected value at line 1 column 2"},
      {"double comma", "[1,,2]", "error: expected value at line 1 column 4"},
      {"comma in empty object", "{,}", "error: key must be a string at line 1 column 2"},
      {"number key", "{1:2}", "error: key must be a string at line 1 column 2"},
      {"single quotes", "{'a':1}", "error: key must be a string at line 1 column 2"},
      {"missing comma in array", "[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", R"({"a":1 "b":2})",
       "error: expected `,` or `}` at line 1 column 8"},
      {"leading zero", "01", "error: invalid number at line 1 column 2"},
      {"negative leading zero", "-01", "error: invalid number at line 1 column 3"},
      {"point without digits", "1.", "error: EOF while parsing a value at line 1 column 2"},
      {"point first", ".5", "error: expected value at line 1 column 1"},
      {"point then exponent", "1.e3", "error: invalid number at line 1 column 3"},
      {"exponent without digits", "1e+", "error: EOF while parsing a value at line 1 column 3"},
      {"exponent with letter", "1ex", "error: invalid number at line 1 column 3"},
      {"lone minus", "-", "error: EOF while parsing a value at line 1 column 1"},
      {"plus sign", "+1", "error: expected value at line 1 column 1"},
      {"hex number", "0x10", "error: trailing characters at line 1 column 2"},
      {"NaN", "NaN", "error: expected value at line 1 column 1"},
      {"Infinity", "Infinity", "error: expected value at line 1 column 1"},
      {"minus Infinity", "-Infinity", "error: invalid number at line 1 column 2"},
      {"truncated literal", "tru", "error: EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "nan", "error: expected ident at line 1 column 2"},
      {"capital literal", "True", "error: expected value at line 1 column 1"},
      {"unterminated string", R"("abc)", "error: EOF while parsing a string at line 1 column 4"},
      {"unknown escape", R"("\x")", "error: invalid escape at line 1 column 3"},
      {"capital u escape", R"("\U0041")", "error: invalid escape at line 1 column 3"},
      {"short unicode escape", R"("\u12")", "error: EOF while parsing a string at line 1 column 6"},
      {"bad hex digit", R"("\u12G4")", "error: invalid escape at line 1 column 6"},
      {"raw tab", "\"\t\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "2"},
      {"raw line feed", "\"\n\"",
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column "
       "0"},
      {"raw NUL", std::string("\"\0\"", 3),
       "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column "
       "2"},
      {"two values", "1 2", "error: trailing characters at line 1 column 3"},
      {"two objects", "{} {}", "error: trailing characters at line 1 column 4"},
      {"extra bracket", "[1]]", "error: trailing characters at line 1 column 4"},
      {"line comment", "// c\n1", "error: expected value at line 1 column 1"},
      {"block comment", "/* c */1", "error: expected value at line 1 column 1"},
      {"no-break space",
       "\xC2\xA0"
       "1",
       "error: expected value at line 1 column 1"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "1",
       "error: expected value at line 1 column 1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(row.text), row.expected) << row.name;
  }
}

// Cases where the reference reader is lenient and this reader is not (lone
// surrogates, overflow to infinity), and invalid UTF-8, which the reference
// cannot see in decoded text.
TEST(StrictJsonReader, RejectsLoneSurrogatesOverflowAndInvalidUtf8) {
  // A surrogate fault lies at the byte that rules out a pair. In the first row the quote is byte
  // 1, the escape bytes 2 to 7, and the closing quote, found where a backslash was needed, byte 8.
  // A complete second escape that does not fit is blamed at its last digit, byte 13. Invalid UTF-8
  // is reported only at the closing quote, column 5 for a, FF, b, so a bad escape later in the
  // same string is reported first.
  const std::vector<Row> rows = {
      {"lone high surrogate", R"("\ud800")",
       "error: unexpected end of hex escape at line 1 column 8"},
      {"high surrogate then letter", R"("\ud800x")",
       "error: unexpected end of hex escape at line 1 column 8"},
      {"high surrogate then other escape", R"("\ud800\n")",
       "error: unexpected end of hex escape at line 1 column 9"},
      {"high surrogate then non-surrogate", R"("\ud800\u0041")",
       "error: lone leading surrogate in hex escape at line 1 column 13"},
      {"two high surrogates", R"("\ud800\ud800")",
       "error: lone leading surrogate in hex escape at line 1 column 13"},
      {"lone low surrogate", R"("\udc00")",
       "error: lone leading surrogate in hex escape at line 1 column 7"},
      {"overflow", "1e400", "error: number out of range at line 1 column 5"},
      {"negative overflow", "[-1e400]", "error: number out of range at line 1 column 7"},
      {"just beyond the largest double", "1.7976931348623159e308",
       "error: number out of range at line 1 column 22"},
      {"long mantissa overflow", std::string(400, '9'),
       "error: number out of range at line 1 column 400"},
      {"largest double", "1.7976931348623157e308", "ok: 1.7976931348623157e+308"},
      {"invalid byte in string",
       "\"a\xFF"
       "b\"",
       "error: invalid unicode code point at line 1 column 5"},
      {"overlong encoding", "\"\xC0\x80\"", "error: invalid unicode code point at line 1 column 4"},
      {"encoded surrogate", "\"\xED\xA0\x80\"",
       "error: invalid unicode code point at line 1 column 5"},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"",
       "error: invalid unicode code point at line 1 column 6"},
      {"truncated sequence", "\"\xE2\x82\"",
       "error: invalid unicode code point at line 1 column 4"},
      {"invalid byte in key", "{\"\xFF\":1}",
       "error: invalid unicode code point at line 1 column 4"},
      {"invalid byte outside strings", "[\xFF]", "error: expected value at line 1 column 2"},
      {"invalid UTF-8 then escape fault", "\"\xFF\\q\"",
       "error: invalid escape at line 1 column 4"},
      {"largest code point", "\"\xF4\x8F\xBF\xBF\"", "ok: \"\xF4\x8F\xBF\xBF\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(row.text), row.expected) << row.name;
  }
}

// With the option, a surrogate escape that is not half of a pair reads as
// U+FFFD and the text goes on; pairs and every other fault stay as they are.
// Without it the rows above hold (the tree, value and handler readers share
// the parser).
TEST(StrictJsonReader, LoneSurrogatesReadAsReplacementWhenAsked) {
  // The three UTF-8 bytes of U+FFFD, spliced into the expected texts below.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Row> rows = {
      {"lone high at the end", R"("cut \ud83d")", "ok: \"cut " + fffd + "\""},
      {"high then letter", R"("\ud800x")", "ok: \"" + fffd + "x\""},
      {"high then other escape", R"("\ud800\n")", "ok: \"" + fffd + "\\n\""},
      {"high then non-surrogate", R"("\ud800\u0041")", "ok: \"" + fffd + "A\""},
      {"high then a whole pair", R"("\ud83d\ud83d\ude00")", "ok: \"" + fffd + "\xF0\x9F\x98\x80\""},
      {"lone low", R"("\udc00z")", "ok: \"" + fffd + "z\""},
      {"low then high", R"("\ude00\ud83d")", "ok: \"" + fffd + fffd + "\""},
      {"in a key", R"({"\ud800":1})", "ok: {\"" + fffd + "\":1}"},
      {"pair unchanged", R"("\ud83d\ude00")", "ok: \"\xF0\x9F\x98\x80\""},
      {"high then bad escape", R"("\ud800\uzzzz")", "error: invalid escape at line 1 column 10"},
      {"high then cut text", R"("\ud800\u00)",
       "error: EOF while parsing a string at line 1 column 11"},
      {"invalid UTF-8 still refused", "\"\xFF\"",
       "error: invalid unicode code point at line 1 column 3"},
  };
  const StrictJsonOptions options{.replace_lone_surrogates = true};
  for (const Row& row : rows) {
    // Each row goes through the tree and through the direct value reader, so the option has to act
    // alike in both, down to the error text.
    auto tree = parse_strict_json(row.text, options);
    EXPECT_EQ(tree ? "ok: " + tree->root().to_json().dump() : "error: " + tree.error(),
              row.expected)
        << row.name;
    auto value = parse_strict_json_value(row.text, options);
    EXPECT_EQ(value ? "ok: " + value->dump() : "error: " + value.error(), row.expected) << row.name;
  }
  // The option belongs to one call: the first row's text, read again without it, is refused.
  // Quote, four characters and six escape bytes make 11, so the closing quote is column 12.
  EXPECT_EQ(outcome(R"("cut \ud83d")"), "error: unexpected end of hex escape at line 1 column 12");
}

// Every scalar, array and object counts; keys do not. The first value over
// the limit is where the read stops.
TEST(StrictJsonReader, ValueLimit) {
  struct LimitRow {
    const char* name;
    std::string text;
    std::size_t max_values;
    std::string expected;
  };
  // "[0,0,0]" holds four values, the array and its three elements. A limit of 4 admits it; a limit
  // of 3 stops at the last 0, which is byte 6. In the nested object the two objects and the 1 make
  // three, so a limit of 2 stops at the 1, byte 11. A limit of 0 means no limit, not that nothing
  // may be read.
  const LimitRow rows[] = {
      {"no limit", "[0,0,0]", 0, "ok: [0,0,0]"},
      {"exactly at the limit", "[0,0,0]", 4, "ok: [0,0,0]"},
      {"one over", "[0,0,0]", 3, "error: too many values at line 1 column 6"},
      {"keys not counted", R"({"a":{"b":1}})", 3, R"(ok: {"a":{"b":1}})"},
      {"a nested container counts", R"({"a":{"b":1}})", 2,
       "error: too many values at line 1 column 11"},
      {"a lone scalar", "7", 1, "ok: 7"},
  };
  for (const LimitRow& row : rows) {
    const StrictJsonOptions options{.max_values = row.max_values};
    auto value = parse_strict_json_value(row.text, options);
    EXPECT_EQ(value ? "ok: " + value->dump() : "error: " + value.error(), row.expected) << row.name;
    auto tree = parse_strict_json(row.text, options);
    EXPECT_EQ(tree ? "ok: " + tree->root().to_json().dump() : "error: " + tree.error(),
              row.expected)
        << row.name;
  }
}

TEST(StrictJsonReader, PositionsCountLinesAndBytes) {
  EXPECT_EQ(outcome("{\n  \"a\": 1,\n  \"b\": x\n}"), "error: expected value at line 3 column 8");
  EXPECT_EQ(outcome("[\n1,\n"), "error: EOF while parsing a value at line 3 column 0");
  // Columns count bytes: "é" is two.
  EXPECT_EQ(outcome("[\"\xC3\xA9\", x]"), "error: expected value at line 1 column 8");

  struct PositionRow {
    std::string_view text;
    std::size_t consumed;
    std::size_t line, column;
  };
  const PositionRow rows[] = {
      {"", 0, 1, 0},       {"abc", 2, 1, 2},      {"ab\ncd", 3, 2, 0},
      {"ab\ncd", 5, 2, 2}, {"a\n\n\nb", 5, 4, 1}, {"abc", 99, 1, 3},
  };
  for (const auto& row : rows) {
    const TextPosition p = text_position(row.text, row.consumed);
    EXPECT_EQ(p.line, row.line) << row.text << " @" << row.consumed;
    EXPECT_EQ(p.column, row.column) << row.text << " @" << row.consumed;
  }
}

// Wraps a single 1 in `depth` containers: nested(2, true) gives {"k":{"k":1}}. An object level
// opens with five bytes and an array level with one, which the expected columns in the next test
// rely on.
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(StrictJsonReader, NestingLimitAndDeepInput) {
  EXPECT_TRUE(parse_strict_json(nested(127, false)));
  EXPECT_TRUE(parse_strict_json(nested(127, true)));
  // The fault is at the bracket that goes too deep, not at the innermost value: the 128th bracket
  // is byte 128.
  EXPECT_EQ(outcome(nested(128, false)), "error: recursion limit exceeded at line 1 column 128");
  // The 127 levels that pass take five bytes each, so the 128th brace is byte 127 * 5 + 1 = 636.
  EXPECT_EQ(outcome(nested(128, true)),
            "error: recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
  EXPECT_TRUE(parse_strict_json_value(nested(127, true)));
  EXPECT_FALSE(parse_strict_json_value(nested(128, true)));

  StrictJsonOptions three;
  // The limit is the first depth refused, not the last one allowed: with 3, two levels pass and
  // three do not, just as 127 pass and 128 do not by default.
  three.recursion_limit = 3;
  EXPECT_TRUE(parse_strict_json("[[1]]", three));
  EXPECT_FALSE(parse_strict_json("[[[1]]]", three));

  // A million open brackets: an error, not a crash.
  const std::string deep(1'000'000, '[');
  EXPECT_EQ(outcome(deep), "error: recursion limit exceeded at line 1 column 128");

  // Deep input within a generous limit: read and converted without recursion.
  StrictJsonOptions generous;
  // Must be above the 200,000 levels built below, or the read would stop at the limit and never
  // exercise the deep path.
  generous.recursion_limit = 300'000;
  const std::string text = nested(200'000, false);
  auto doc = parse_strict_json(text, generous);
  ASSERT_TRUE(doc) << doc.error();
  json value = doc->root().to_json();
  // Walks down by pointer, one level at a time. Comparing or dumping the whole value with
  // nlohmann::json would recurse once per level and could exhaust the test's own stack.
  const json* inner = &value;
  std::size_t depth = 0;
  while (inner->is_array()) {
    inner = &(*inner)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 200'000u);
  EXPECT_EQ(*inner, 1);
  // The number passed in place of the options raises the nesting limit for the direct reader; by
  // default the same text would be refused at level 128.
  EXPECT_TRUE(parse_strict_json_value(text, 300'000));
}

TEST(StrictJsonTree, KeepsEveryMemberInOrderAndConvertsWithTheLast) {
  const std::string text = R"({"b":1, "a":[true,"x\ty"], "b":{"z":null}, "c":"plain"})";
  auto doc = parse_strict_json(text);
  ASSERT_TRUE(doc) << doc.error();
  const JsonValue root = doc->root();
  ASSERT_TRUE(root.is_object());
  // Repeated keys count separately: the text has three distinct keys but four members.
  EXPECT_EQ(root.size(), 4u);

  std::vector<std::string> keys;
  std::vector<JsonKind> kinds;
  for (const JsonMember& m : root.members()) {
    keys.emplace_back(m.key);
    kinds.push_back(m.value.kind());
  }
  // Iteration shows both "b" members in text order with their own kinds, so callers that care
  // about repeats can see them; only lookup and conversion settle on one.
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
  EXPECT_EQ(kinds, (std::vector<JsonKind>{JsonKind::kUnsigned, JsonKind::kArray, JsonKind::kObject,
                                          JsonKind::kString}));

  auto a = root.find("a");
  ASSERT_TRUE(a);
  std::vector<json> elements;
  for (JsonValue e : a->elements()) elements.push_back(e.to_json());
  EXPECT_EQ(elements, (std::vector<json>{true, "x\ty"}));
  // The offsets are half open and take in both brackets, so their difference is the length of the
  // value's source text, escapes still undecoded.
  EXPECT_EQ(text.substr(a->begin_offset(), a->end_offset() - a->begin_offset()),
            R"([true,"x\ty"])");

  // find() and the generic value both take the last occurrence.
  ASSERT_TRUE(root.find("b"));
  EXPECT_TRUE(root.find("b")->is_object());
  EXPECT_FALSE(root.find("missing"));
  // nlohmann::json keeps object keys sorted by default, so this comparison checks which "b"
  // survived but says nothing about order; the key list above does that.
  EXPECT_EQ(root.to_json(), json::parse(R"({"a":[true,"x\ty"],"b":{"z":null},"c":"plain"})"));
  EXPECT_EQ(*parse_strict_json_value(text), root.to_json());

  // Moving the document keeps handles valid.
  JsonDocument moved = std::move(doc).value();
  EXPECT_EQ(a->elements().begin().operator*().as_bool(), true);
  EXPECT_EQ(moved.root().find("c")->as_string(), "plain");
}

TEST(StrictJsonTree, NumberKinds) {
  struct NumberRow {
    const char* text;
    JsonKind kind;
    json value;
  };
  // A number without fraction or exponent is unsigned when it is not negative, signed when it is,
  // and a float once it leaves the 64-bit range: 18446744073709551616 is one more than the largest
  // unsigned value. "-0" is a float because no integer can keep its sign. The suffixes on the
  // expected values matter, since they choose the type nlohmann::json stores.
  const NumberRow rows[] = {
      {"0", JsonKind::kUnsigned, 0u},
      {"18446744073709551615", JsonKind::kUnsigned, 18446744073709551615u},
      {"-1", JsonKind::kSigned, -1},
      {"-9223372036854775808", JsonKind::kSigned, INT64_MIN},
      {"-0", JsonKind::kFloat, -0.0},
      {"3.0", JsonKind::kFloat, 3.0},
      {"1e2", JsonKind::kFloat, 100.0},
      {"18446744073709551616", JsonKind::kFloat, 18446744073709551616.0},
  };
  for (const auto& row : rows) {
    auto doc = parse_strict_json(row.text);
    ASSERT_TRUE(doc) << row.text;
    EXPECT_EQ(doc->root().kind(), row.kind) << row.text;
    const json converted = doc->root().to_json();
    // The type needs its own check because nlohmann::json compares numbers across types: an
    // integer 3 equals a float 3.0, so equality alone would miss a wrong kind.
    EXPECT_EQ(converted.type(), row.value.type()) << row.text;
    EXPECT_EQ(converted, row.value) << row.text;
  }
}

// Random documents written by nlohmann::json read back to the same value,
// through the tree and directly; their positions cover the text.
TEST(StrictJsonTree, RandomDocumentsRoundTrip) {
  // The fixed seed gives the same documents on each run of a build, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pick(0, 9);
  auto random_string = [&] {
    // Multi-byte characters are whole fragments, so any joining of them is still valid UTF-8,
    // which dump() requires. The quote, backslash, line feed and \x01 force escapes into the
    // written text.
    static const std::vector<std::string> fragments = {"a",
                                                       "key",
                                                       " ",
                                                       "\"",
                                                       "\\",
                                                       "\n",
                                                       std::string(1, '\x01'),
                                                       "\xC3\xA9",
                                                       "\xF0\x9F\x98\x80",
                                                       "/",
                                                       "\x7F",
                                                       "\xE2\x82\xAC",
                                                       "long text with spaces and more"};
    std::string s;
    const int n = pick(rng);
    for (int i = 0; i < n; ++i) s += fragments[static_cast<std::size_t>(rng() % fragments.size())];
    return s;
  };
  // A std::function because the lambda has to call itself by name for the elements of containers.
  std::function<json(int)> random_value = [&](int depth) -> json {
    // Below depth 4 only the scalar cases 0 to 5 can be drawn. Containers thus occur at depths 0
    // to 4 and values at depth 5 at the deepest, which ends the recursion.
    const int k = depth > 4 ? pick(rng) % 6 : pick(rng);
    switch (k) {
      case 0:
        return nullptr;
      case 1:
        return pick(rng) % 2 == 0;
      case 2:
        // Fills the whole unsigned range from two 32-bit draws. The largest result, (2^32 - 1) *
        // 2^32 + (2^32 - 1), is 2^64 - 1, so the sum cannot wrap.
        return static_cast<std::uint64_t>(rng()) * 4294967296u + rng();
      case 3:
        return -static_cast<std::int64_t>(rng());
      case 4:
        // The exponent runs from -100 to 80 in steps of 20, which keeps the result finite. An
        // infinity would be dumped as null and come back as a different value.
        return std::ldexp(static_cast<double>(rng()), pick(rng) * 20 - 100);
      case 5:
        return random_string();
      case 6:
      case 7: {
        json a = json::array();
        for (int i = pick(rng) % 5; i > 0; --i) a.push_back(random_value(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        // A key drawn twice overwrites the earlier member, so the object may have fewer members
        // than the loop has rounds, and the written text never holds a repeated key.
        for (int i = pick(rng) % 5; i > 0; --i) o[random_string()] = random_value(depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    const json value = random_value(0);
    // Every third round is written with indentation, which puts white space and line feeds between
    // the tokens; the others are compact.
    const std::string text = value.dump(round % 3 == 0 ? 2 : -1);
    auto doc = parse_strict_json(text);
    ASSERT_TRUE(doc) << text << "\n" << doc.error();
    EXPECT_EQ(doc->root().to_json(), value) << text;
    // dump() writes nothing before or after the value, so the root has to span the entire text,
    // even when it is a lone scalar.
    EXPECT_EQ(doc->root().begin_offset(), 0u);
    EXPECT_EQ(doc->root().end_offset(), text.size());
    auto direct = parse_strict_json_value(text);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, value) << text;
    JsonValueBuilder events;
    ASSERT_TRUE(read_strict_json(text, events));
    EXPECT_EQ(events.take(), value) << text;
  }
}

// Random edits of valid texts: the tree and the direct reader agree on the
// value or the exact error, and nlohmann::json (also strict about UTF-8,
// surrogates and overflow) agrees on what is valid.
// Builds a generic value from the reader's calls; a repeated key keeps its
// last value, as JsonValue::to_json does.
class ValueHandler final : public JsonHandler {
 public:
  // The finished result once the outermost value is complete. After a failed read it may hold a
  // part of the document, so it is compared only when the read succeeded.
  json value;

  void on_null() override { place(nullptr); }
  void on_bool(bool v) override { place(v); }
  void on_unsigned(std::uint64_t v) override { place(v); }
  void on_signed(std::int64_t v) override { place(v); }
  void on_float(double v) override { place(v); }
  void on_string(std::string_view text) override { place(std::string(text)); }
  void on_key(std::string_view key) override { key_ = std::string(key); }
  void on_begin(bool object) override {
    // An empty container is put in place first and then filled through its address. For {"a":[1]}
    // the object becomes `value`, the array is placed under "a" and pushed, the 1 is appended to
    // the array, and two on_end() calls empty the stack.
    stack_.push_back(place(object ? json::object() : json::array()));
  }
  void on_end() override { stack_.pop_back(); }

 private:
  // Stores a value where the calls so far say it belongs: as the result itself, at the end of the
  // innermost open array, or under the last key of the innermost open object. Returns the stored
  // value's address, which on_begin() needs to keep.
  json* place(json v) {
    if (stack_.empty()) {
      value = std::move(v);
      return &value;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // The key is used up before a nested container can report keys of its own, so one string is
    // enough for all levels. Assigning through the key replaces an earlier value, which is how the
    // last repeat wins.
    top[key_] = std::move(v);
    return &top[key_];
  }
  // The open containers, outermost first, pointing into `value`. The addresses hold because only
  // the innermost container is ever added to: a parent array can grow, and move its elements, only
  // after the child on top of it has been popped.
  std::vector<json*> stack_;
  std::string key_;
};

TEST(StrictJsonReader, MutatedTextsAgreeWithNlohmann) {
  std::mt19937 rng(99);
  // Between them the seeds hold nested containers, both kinds of escape, a surrogate pair, raw
  // UTF-8 and numbers on either side of the integer range, so small edits land next to each of
  // these.
  const std::string seeds[] = {
      R"({"a":[1,2.5e3,-0,"x\u00e9\ud83d\ude00",true,null,{"b":"c\n"}],"d":{}})",
      R"([{"type":"ping","index":3},[[[]]],"\"\\\/"])", "123", "\"caf\xC3\xA9\"",
      R"({"k":18446744073709551616, "f": 1e-5})"};
  // Beside JSON's own punctuation, digits and some letters of the literals, this has bytes that
  // are invalid alone or only begin a sequence, so that edits also break the UTF-8.
  const std::string alphabet =
      "{}[],:\"\\/u0123456789abcdefE.-+ \n\ttrnl\xC3\xA9\xFF\xED\xA0\x80\xF0\x9F";
  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::string s = test::mutate(seeds[rng() % std::size(seeds)], rng, alphabet, 4);
    auto tree = parse_strict_json(s);
    auto direct = parse_strict_json_value(s);
    // A fresh handler each round, since a refused text can leave containers open on its stack.
    ValueHandler handler;
    auto streamed = read_strict_json(s, handler);
    // Verdicts are compared first, because the value or the error of each result may be read only
    // once it is known which one it holds.
    ASSERT_EQ(bool(tree), bool(direct)) << s;
    ASSERT_EQ(bool(tree), bool(streamed)) << s;
    if (tree) {
      ASSERT_EQ(tree->root().to_json(), *direct) << s;
      ASSERT_EQ(handler.value, *direct) << s;
      ++accepted;
    } else {
      ASSERT_EQ(tree.error(), direct.error()) << s;
      ASSERT_EQ(tree.error(), streamed.error()) << s;
    }
    bool nlohmann_accepts = true;
    try {
      // json::parse() reports a syntax fault and a number too large for a double by different
      // exception types. Both derive from json::exception, so both count as a refusal.
      nlohmann_accepts = !json::parse(s).is_discarded();
    } catch (const json::exception&) {
      nlohmann_accepts = false;
    }
    ASSERT_EQ(bool(tree), nlohmann_accepts) << s << (tree ? "" : "\n" + tree.error());
  }
  EXPECT_GT(accepted, 1000);  // the edits leave enough valid texts to compare
}

TEST(StrictJsonHandler, DecodesStringsWhereTheHandlerAsks) {
  // A handler that wants the value of "t" decoded into its own string.
  class Into final : public JsonHandler {
   public:
    std::string target = "kept:";
    std::vector<std::string> seen;
    void on_null() override {}
    void on_bool(bool) override {}
    void on_unsigned(std::uint64_t) override {}
    void on_signed(std::int64_t) override {}
    void on_float(double) override {}
    void on_string(std::string_view text) override {
      // Tells where the text was decoded by its address. The target starts with the five
      // characters "kept:", so text decoded straight into it begins at offset 5; text from the
      // default buffer lies elsewhere.
      seen.push_back(text.data() == target.data() + 5 ? "in place: " + std::string(text)
                                                      : "copied: " + std::string(text));
      // Cleared after one string, so a later string without a key of its own does not land in the
      // target as well.
      next_ = false;
    }
    void on_key(std::string_view key) override { next_ = key == "t"; }
    void on_begin(bool) override {}
    void on_end() override {}
    // Asked for before the string is decoded. The reader appends to the returned string and does
    // not clear it, so the caller's earlier content survives.
    std::string& decode_buffer() override { return next_ ? target : JsonHandler::decode_buffer(); }

   private:
    bool next_ = false;
  } handler;
  StrictJsonOptions options;
  options.allow_trailing_text = true;
  auto end = read_strict_json(R"({"a\u0062":"x\ty","t":"\u00e9\n"} [)", handler, options);
  ASSERT_TRUE(end) << end.error();
  // The first key and its colon end at byte 11, its value and the comma at 18, "t" and its colon
  // at 22, its value at 32, and the closing brace is byte 33.
  EXPECT_EQ(*end, 33u) << "just after the value; the rest is the caller's";
  EXPECT_EQ(handler.target, "kept:\xC3\xA9\n") << "appended to what the target held";
  EXPECT_EQ(handler.seen, (std::vector<std::string>{"copied: x\ty", "in place: \xC3\xA9\n"}));
  // The options are left out here, so the same kind of trailing text makes the read fail.
  EXPECT_FALSE(read_strict_json(R"({"a":1} [)", handler));
}

TEST(StrictJsonDocument, TrailingTextLeftForTheCaller) {
  StrictJsonOptions options;
  options.allow_trailing_text = true;
  auto doc = parse_strict_json(R"({"a":1}  )", options);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->expect_end());
  // The value ends right after its brace, at 7; the two spaces behind it are not part of it,
  // though expect_end() accepts them.
  EXPECT_EQ(doc->value_end(), 7u);

  doc = parse_strict_json("{\"a\":1} \n x", options);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().to_json(), json::parse(R"({"a":1})"));
  auto end = doc->expect_end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "trailing characters at line 2 column 2");

  // A syntax fault inside the value is still an error.
  EXPECT_FALSE(parse_strict_json(R"({"a":1,})", options));
}

// Records the calls and fails on a chosen key or value.
class RecordingCheck final : public JsonMemberCheck {
 public:
  std::string fail_key;
  std::string fail_value_of;
  std::vector<std::string> calls;

  std::string check_key(std::string_view key) override {
    calls.push_back("key " + std::string(key));
    return key == fail_key ? "bad key" : "";
  }
  // For a container this is called at its opening bracket, before the contents are read, so only
  // the kind can be relied on here.
  std::string check_value(std::string_view key, JsonValue value) override {
    calls.push_back("value " + std::string(key) + " " + value.describe());
    return key == fail_value_of ? "bad value " + value.describe() : "";
  }
};

TEST(StrictJsonMemberCheck, RunsInMemberOrderBeforeLaterFaults) {
  struct CheckRow {
    const char* name;
    std::string text;
    std::string fail_key, fail_value_of;
    std::string expected;
  };
  // A check's fault must win over any syntax fault further on. In the first row the key ends at
  // byte 14 and the space after it is byte 15, where the check's fault is placed; the comma that
  // should be a colon is byte 16 and is never reported. In the third row the map is never closed,
  // yet it is refused at its bracket, with the two spaces before it counted. In the last row the
  // bad comma comes first, so the check on "type" never runs.
  const CheckRow rows[] = {
      {"key fault before a later syntax fault", R"({"a":1, "type" , x)", "type", "",
       "bad key at line 1 column 15"},
      {"scalar fault after the scalar", R"({"type":"bogus", "x": [})", "", "type",
       "bad value string \"bogus\" at line 1 column 15"},
      {"container fault at its bracket", "{\"type\":\n  {\"unfinished\":", "", "type",
       "bad value map at line 2 column 2"},
      {"syntax fault before the member is reached", R"({"a":[1,], "type":1})", "", "type",
       "trailing comma at line 1 column 9"},
  };
  for (const CheckRow& row : rows) {
    RecordingCheck check;
    check.fail_key = row.fail_key;
    check.fail_value_of = row.fail_value_of;
    StrictJsonOptions options;
    options.member_check = &check;
    auto doc = parse_strict_json(row.text, options);
    ASSERT_FALSE(doc) << row.name;
    EXPECT_EQ(doc.error(), row.expected) << row.name;
  }

  RecordingCheck check;
  StrictJsonOptions options;
  options.member_check = &check;
  ASSERT_TRUE(parse_strict_json(R"({"a":[{"b":2}],"c\n":"x\ty","a":-1})", options));
  // Key and value calls alternate in text order, and the repeated "a" is checked both times. Keys
  // arrive decoded, with a real line feed after the c, while describe() escapes the string it
  // quotes. The "b" inside the array leaves no trace.
  EXPECT_EQ(check.calls, (std::vector<std::string>{"key a", "value a sequence", "key c\n",
                                                   "value c\n string \"x\\ty\"", "key a",
                                                   "value a integer `-1`"}));

  // Members of nested objects are not checked.
  RecordingCheck nested_check;
  nested_check.fail_key = nested_check.fail_value_of = "type";
  options.member_check = &nested_check;
  ASSERT_TRUE(parse_strict_json(R"({"a":{"type":1}})", options));
  EXPECT_EQ(nested_check.calls, (std::vector<std::string>{"key a", "value a map"}));

  // Not called for a top-level value that is not an object.
  RecordingCheck unused;
  options.member_check = &unused;
  ASSERT_TRUE(parse_strict_json(R"([{"a":1}])", options));
  EXPECT_TRUE(unused.calls.empty());
}

TEST(StrictJsonRecordHelpers, DeclaredKeysRejectOnlyTheirOwnRepeats) {
  const std::string text = R"({"id":"1", "x":1, "x":2, "method":"m",  "id" :"2"})";
  auto doc = parse_strict_json(text);
  ASSERT_TRUE(doc);
  // claim() answers with the key's index in this list, so "id" is 0 and "method" is 1, and with -1
  // for a key that is not listed.
  DeclaredKeys keys{"id", "method"};
  std::vector<int> claimed;
  std::string error;
  for (const JsonMember& m : doc->root().members()) {
    auto field = keys.claim(m);
    if (!field) {
      error = field.error();
      break;
    }
    claimed.push_back(*field);
  }
  // The unlisted "x" may repeat freely, giving -1 twice. The loop ends at the second "id", which
  // therefore adds nothing.
  EXPECT_EQ(claimed, (std::vector<int>{0, -1, -1, 1}));
  // A key's fault is placed after the white space that follows the key: the second "id" ends at
  // byte 44 and the space before its colon is byte 45.
  EXPECT_EQ(error, "duplicate field `id` at line 1 column 45");

  auto id = find_declared(doc->root(), "id");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "duplicate field `id` at line 1 column 45");
  // With false as the last argument the message comes without its position.
  EXPECT_EQ(find_declared(doc->root(), "id", false).error(), "duplicate field `id`");
  auto method = find_declared(doc->root(), "method");
  ASSERT_TRUE(method);
  // The result has two layers: the outer one fails on a repeated key, the inner one is empty when
  // the key is absent. Both must be tested before the value is read.
  ASSERT_TRUE(*method);
  EXPECT_EQ((*method)->as_string(), "m");
  auto x = find_declared(doc->root(), "x");
  // The repeat that claim() let pass is a fault here, because asking for "x" by name is what
  // declares it.
  EXPECT_FALSE(x);
  auto missing = find_declared(doc->root(), "params");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(StrictJsonRecordHelpers, ScalarReadersAndLocatedMessages) {
  const std::string text =
      R"({"u":4294967295,"big":4294967296,"neg":-1,"f":3.0,"s":"3","n":null,"o":{"k":[]}})";
  auto doc = parse_strict_json(text);
  ASSERT_TRUE(doc);
  // Dereferences the lookup unchecked, so it may be used only with keys that are in the text
  // above.
  auto at = [&](std::string_view key) { return *doc->root().find(key); };
  auto u32 = [&](std::string_view key) {
    auto r = read_u32(at(key));
    return r ? std::to_string(*r) : r.error();
  };
  EXPECT_EQ(u32("u"), "4294967295");
  // An integer outside the range is an invalid value, while anything that is not an integer is an
  // invalid type. 4294967296 is 2^32, one too many for u32; 3.0 is refused by kind although it is
  // a whole number.
  EXPECT_EQ(u32("big"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(u32("neg"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(u32("f"), "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(u32("s"), "invalid type: string \"3\", expected u32");
  EXPECT_EQ(u32("n"), "invalid type: null, expected u32");
  EXPECT_EQ(read_i32(at("neg")).value(), -1);
  EXPECT_EQ(read_i64(at("big")).value(), 4294967296);
  EXPECT_EQ(read_u64(at("neg")).error(), "invalid value: integer `-1`, expected u64");
  // Integers are accepted where a double is wanted, though a double is not accepted as an integer.
  // 2^32 - 1 fits a double exactly, so the comparison can be exact.
  EXPECT_EQ(read_f64(at("u")).value(), 4294967295.0);
  EXPECT_EQ(read_string(at("s")).value(), "3");
  EXPECT_EQ(read_string(at("o")).error(), "invalid type: map, expected a string");
  EXPECT_EQ(read_bool(at("n")).error(), "invalid type: null, expected a boolean");

  // After a scalar; at the bracket of a container; after an object's brace.
  EXPECT_EQ(at("big").located("m"), "m at line 1 column 32");
  // The brace itself is byte 72: a container's position is that of the last byte before its
  // bracket, while the scalar above is placed at its own last byte, 32.
  EXPECT_EQ(at("o").located("m"), "m at line 1 column 71");
  EXPECT_EQ(doc->root().located_at_end("m"), "m at line 1 column 80");
  EXPECT_EQ(describe_value(at("o")), "map");
}

TEST(StrictJsonReader, RefusesTextsOfFourGiB) {
  // Only the size is looked at before the refusal; the bytes are never read.
  static const char byte = ' ';
  // The view claims 2^32 bytes but only one exists behind it. This avoids allocating 4 GiB, and
  // holds only as long as both readers compare the size before they touch any byte.
  const std::string_view huge(&byte, std::size_t{1} << 32);
  auto doc = parse_strict_json(huge);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().find("too large"), std::string::npos);
  EXPECT_FALSE(parse_strict_json_value(huge));
}

}  // namespace strict_json_test
}  // namespace tessaron::base
