/*
 * Checks how the text of a skill file is split into front matter keys and a body, and how each
 * value gets its type. The first table feeds whole texts to parse_frontmatter() and compares both
 * halves of the result. The second runs single values through type_frontmatter_value() and then
 * through the full parser, so the two must agree.
 */
#include "skills/frontmatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace tessaron::skills {
namespace frontmatter_test {

using Keys = std::map<std::string, FrontMatterValue>;

TEST(ParseFrontmatter, SplitsBlockAndBody) {
  struct Case {
    const char* name;
    std::string text;
    std::string body;
    Keys keys;
  };
  // The block closes at the first line break followed by three hyphens, searched for after the
  // opening line. In "---\n---\nname: x\n---\nrest" the second line is therefore block content,
  // dropped for having no colon, and the fourth line closes. Text right after the closing hyphens
  // belongs to the body, so "----x" leaves "-x". The body is trimmed only when front matter was
  // found.
  const Case cases[] = {
      {"plain",
       "---\nname: alpha\ndescription: First\n---\n\nBody text\n",
       "Body text",
       {{"name", "alpha"}, {"description", "First"}}},
      {"no front matter keeps the text untouched",
       "  # Title\n\nbody  \n",
       "  # Title\n\nbody  \n",
       {}},
      {"three hyphens alone", "---", "---", {}},
      {"opening line needs a line break right after",
       "--- \nname: x\n---\nb",
       "--- \nname: x\n---\nb",
       {}},
      {"no closing line", "---\nname: x\nbody", "---\nname: x\nbody", {}},
      {"closing right after opening is not seen there",
       "---\n---\nname: x\n",
       "---\n---\nname: x\n",
       {}},
      {"closing right after opening, later line closes",
       "---\n---\nname: x\n---\nrest",
       "rest",
       {{"name", "x"}}},
      {"CRLF lines",
       "---\r\nname: crlf\r\ndescription: d\r\n---\r\n\r\nBody\r\n",
       "Body",
       {{"name", "crlf"}, {"description", "d"}}},
      {"closing line with more hyphens", "---\nname: x\n----x\nbody", "-x\nbody", {{"name", "x"}}},
      {"closing line with text after the hyphens",
       "---\nname: x\n---yaml\nbody",
       "yaml\nbody",
       {{"name", "x"}}},
      {"empty block", "---\n\n---\nbody", "body", {}},
      {"empty key, no-colon lines, repeated key",
       "---\n: v\njunk line\nname: a\nname: b\n  spaced  :  value  \n---\n",
       "",
       {{"", "v"}, {"name", "b"}, {"spaced", "value"}}},
      {"value with colons splits at the first",
       "---\nurl: http://x:1/\n---\n",
       "",
       {{"url", "http://x:1/"}}},
      {"indented list line is a key", "---\n  - package: ruff\n---\n", "", {{"- package", "ruff"}}},
      {"body trimmed of Unicode white space",
       "---\nk: v\n---\n\u3000 body \u00a0\n",
       "body",
       {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedFrontMatter parsed = parse_frontmatter(c.text);
    EXPECT_EQ(parsed.body, c.body);
    EXPECT_EQ(parsed.keys, c.keys);
  }
}

TEST(ParseFrontmatter, TypesValues) {
  struct Case {
    const char* value;
    FrontMatterValue expected;
  };
  // The wrappers fix the type a row expects: a quoted 42 must stay text. One past the largest
  // 64-bit integer also stays text instead of wrapping or clamping. Quotes come off as one
  // matching pair, so a lone quote is kept. INT64_MIN is used because its digits without the sign
  // don't fit in 64 bits.
  const Case cases[] = {
      {"", std::string()},
      {"true", true},
      {"false", false},
      {"True", std::string("True")},
      {"\"true\"", std::string("true")},
      {"5", std::int64_t{5}},
      {"+5", std::int64_t{5}},
      {"-0", std::int64_t{0}},
      {"-12", std::int64_t{-12}},
      {"9223372036854775807", std::int64_t{9223372036854775807}},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::string("9223372036854775808")},
      {"+", std::string("+")},
      {"-", std::string("-")},
      {"1.5", std::string("1.5")},
      {"12a", std::string("12a")},
      {"\"", std::string("\"")},
      {"\"\"", std::string()},
      {"\"quoted\"", std::string("quoted")},
      {"\"\"x\"\"", std::string("\"x\"")},
      {"\"42\"", std::string("42")},
      {"'x'", std::string("'x'")},
      {"plain text", std::string("plain text")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(type_frontmatter_value(c.value), c.expected);
    const ParsedFrontMatter parsed =
        parse_frontmatter(std::string("---\nk: ") + c.value + "\n---\n");
    // at() throws on an absent key, so this check is fatal. An empty value must still leave its
    // key in the map.
    ASSERT_EQ(parsed.keys.count("k"), 1u);
    EXPECT_EQ(parsed.keys.at("k"), c.expected);
  }
}

}  // namespace frontmatter_test
}  // namespace tessaron::skills
