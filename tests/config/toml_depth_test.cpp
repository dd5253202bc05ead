/*
 * Runs `check_toml_depth` over small TOML texts and compares its result with the exact message
 * expected, position included. The tests build tables of `Case` values, some with the text
 * generators at the top, and pass each table to `expect_cases` together with a nesting limit. The
 * root counts as level 1, and a text fails at the key or bracket that opens the level equal to the
 * limit, so limit 4 allows three levels. The low limits keep the texts short enough to count by
 * hand, and the last test repeats the count at `kTomlNestingLimit`.
 */
#include "config/toml_depth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/json_errors.h"

namespace tessaron::config {
namespace toml_depth_test {

// Joins n copies of `part`; n of 0 gives an empty string. The size is reserved first because the
// largest tests ask for 500,000 copies.
std::string repeat(std::string_view part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// `a.a.a` with n keys.
std::string dotted(std::size_t n) {
  std::string out = "a";
  out += repeat(".a", n - 1);
  return out;
}

// n arrays inside one another.
std::string arrays(std::size_t n) { return repeat("[", n) + repeat("]", n); }

// One text and what the check must say about it. The error is the whole message, so a wrong line
// or column fails a case just as a wrong verdict does.
struct Case {
  const char* name;
  std::string text;
  std::string error;  // "" when the text passes
};

// The range is half open, from `begin` up to but not including `end`. An ASSERT in here returns
// from this helper only: the remaining cases of the call are skipped, but the calling test goes
// on.
void expect_cases(const Case* begin, const Case* end, std::size_t limit) {
  for (const Case* c = begin; c != end; ++c) {
    auto checked = check_toml_depth(c->text, limit);
    if (c->error.empty()) {
      // The message after `<<` is evaluated only when the expectation fails, so `error()` is not
      // asked of a result that is ok.
      EXPECT_TRUE(checked.ok()) << c->name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c->name;
      EXPECT_EQ(checked.error(), c->error) << c->name;
    }
  }
}

// With limit 4 the root and two levels below it pass; the third fails.
TEST(TomlDepthTest, EachKindOfNestingCountsItsLevels) {
  // Dotted keys open a table for each key but the last: in `a.b.c.d = 1` the root, a, b and c make
  // four levels, so c at column 5 fails. In a header the last key opens a level too, and in an
  // array header it opens two, the array and its element: in `[[a.b]]` a is level 2, b's array 3
  // and its element 4. In the code point case the failing bracket is at column 27, though it is
  // the 29th byte, since each accented letter takes two bytes.
  const Case cases[] = {
      {"flat", "a = 1\nb = \"x\"\n", ""},
      {"dotted key, two tables", "a.b.c = 1\n", ""},
      {"dotted key, three tables", "a.b.c.d = 1\n", "recursion limit exceeded at line 1 column 5"},
      {"blanks around the dots", "a . b\t.  c . d = 1\n",
       "recursion limit exceeded at line 1 column 10"},
      {"dotted key, inline table value", "a.b = {}\n", ""},
      {"dotted key, table value too deep", "a.b.c = {}\n",
       "recursion limit exceeded at line 1 column 9"},
      {"dotted key, array value too deep", "a.b.c = []\n",
       "recursion limit exceeded at line 1 column 9"},
      {"header, two keys", "[a.b]\n", ""},
      {"header, three keys", "[a.b.c]\n", "recursion limit exceeded at line 1 column 6"},
      {"quoted keys in a header", "[ \"a\" . 'b' . \"c\" ]\n",
       "recursion limit exceeded at line 1 column 15"},
      {"array header, one key", "[[a]]\n", ""},
      {"array header, two keys", "[[a.b]]\n", "recursion limit exceeded at line 1 column 5"},
      {"key below a header", "[a]\nb = 1\nc.d = 2\n", ""},
      {"key below a header too deep", "[a]\nb = 1\nc.d.e = 2\n",
       "recursion limit exceeded at line 3 column 3"},
      {"value below a header", "[a]\nb = []\nc = [[]]\n",
       "recursion limit exceeded at line 3 column 6"},
      {"key below an array header", "[[a]]\nb.c = 1\n",
       "recursion limit exceeded at line 2 column 1"},
      {"a later header starts again from the root", "[a.b]\n[c]\nd = {}\n", ""},
      {"arrays", "a = [[1], [2]]\n", ""},
      {"arrays too deep", "a = [[[]]]\n", "recursion limit exceeded at line 1 column 7"},
      {"arrays over lines", "a = [\n  1,\n  [\n    [2],\n  ],\n]\n",
       "recursion limit exceeded at line 4 column 5"},
      {"closed arrays free their levels", "a = [[1], [2], [3]]\nb = [[4]]\n", ""},
      {"inline tables", "a = { b = { c = 1 } }\n", ""},
      {"inline tables too deep", "a = { b = { c = {} } }\n",
       "recursion limit exceeded at line 1 column 17"},
      {"dotted key inside an inline table", "a = { b.c = 1 }\n", ""},
      {"dotted key inside an inline table too deep", "a = { b.c.d = 1 }\n",
       "recursion limit exceeded at line 1 column 9"},
      {"tables in an array", "a = [{ b = 1 }, { c = 2 }]\n", ""},
      {"column counts code points", "a = { b = \"\u00e9\u00e9\", c = { d = [] } }\n",
       "recursion limit exceeded at line 1 column 27"},
  };
  expect_cases(std::begin(cases), std::end(cases), 4);
}

// A key that an earlier `[[...]]` made an array of tables stands for the
// array and its last element: two levels of the tree, not one.
TEST(TomlDepthTest, ArraysOfTablesOnAHeadersPathCountTheirElements) {
  // In `[[a]]` then `[a.b]`, a takes levels 2 and 3, so b is level 4 and fails. Keys are matched
  // by their decoded value, so the quoted, literal and escaped spellings of a all find the array.
  // The text with the byte-order mark is split into two literals because the a after it is a hex
  // digit and would otherwise be read as part of the last escape.
  const Case at_limit_4[] = {
      {"a new element of the same array", "[[a]]\n[[a]]\nb = 1\n", ""},
      {"a table in the last element", "[[a]]\n[a.b]\n",
       "recursion limit exceeded at line 2 column 4"},
      {"an array in the last element", "[[a]]\n[[a.b]]\n",
       "recursion limit exceeded at line 2 column 5"},
      {"the array's key quoted", "[[a]]\n[\"a\".b]\n",
       "recursion limit exceeded at line 2 column 6"},
      {"the array's key a literal string", "[[a]]\n['a'.b]\n",
       "recursion limit exceeded at line 2 column 6"},
      {"the array's key escaped", "[[a]]\n[\"\\u0061\".b]\n",
       "recursion limit exceeded at line 2 column 11"},
      {"another key", "[[a]]\n[c.b]\n", ""},
      {"a quoted key that holds a dot is one key", "[[\"a.b\"]]\n[a.b]\n", ""},
      {"a byte-order mark is no column",
       "\xEF\xBB\xBF"
       "a = [[[]]]\n",
       "recursion limit exceeded at line 1 column 7"},
  };
  expect_cases(std::begin(at_limit_4), std::end(at_limit_4), 4);
  // Six levels leave room for two nested arrays of tables: a takes levels 2 and 3, b 4 and 5, and
  // c fails at 6. After a second `[[a]]` the path `a.b` is a plain table again at level 4, so c is
  // level 5 and passes. A header for the unrelated array x must not clear what is known about a.
  const Case at_limit_6[] = {
      {"an array inside an array's element", "[[a]]\n[[a.b]]\n[a.b.c]\n",
       "recursion limit exceeded at line 3 column 6"},
      // The arrays of the element before are not in the new one.
      {"an array inside an earlier element", "[[a]]\n[[a.b]]\n[[a]]\n[a.b.c]\n", ""},
      {"an array inside another array's element", "[[a]]\n[[a.b]]\n[[x]]\n[a.b.c]\n",
       "recursion limit exceeded at line 4 column 6"},
  };
  expect_cases(std::begin(at_limit_6), std::end(at_limit_6), 6);
}

// What looks like nesting inside strings and comments is text. Each failing
// text is followed by `deep` on its last line: only a scanner that reads the
// string or comment before it whole sees that nesting, and fails at deep's
// second bracket.
TEST(TomlDepthTest, StringsAndCommentsAreText) {
  // The last two texts are not valid TOML, yet they pass: the check measures depth and leaves
  // syntax errors alone. The final one ends right after a backslash, where there is no escaped
  // character left to skip.
  const Case passing[] = {
      {"brackets in strings", "a = \"[[[[\"\nb = '{{{{'\nc = \"\"\"[[[[\"\"\"\nd = '''{{{{'''\n",
       ""},
      {"dots in quoted keys", "\"a.b.c.d\" = 1\n'e.f.g.h' = 2\n[\"a.b.c.d\"]\n", ""},
      {"brackets in comments", "a = 1 # [[[[\n# {{{{\nb = [ # [[[[\n1 ]\n", ""},
      {"a multi-line string left open", "a = \"\"\"\n[[[[[[\n", ""},
      {"an escape at the end of the text", "a = \"\\", ""},
  };
  expect_cases(std::begin(passing), std::end(passing), 4);

  // Four brackets open and five close, the fifth closing the `a = [` that each text starts with.
  // That array is level 2, so the first bracket here is level 3 and the second is level 4.
  const std::string deep = "[[[[]]]]]\n";
  // Misreading the end of a string hides `deep`. If the escaped quote in the second text ended the
  // string, the next quote would open another one and the brackets after it would be taken for
  // text.
  const std::pair<const char*, std::string> failing[] = {
      {"a closing bracket in a comment", "a = [ # ]]]]\n"},
      {"an escaped quote", "a = [\"x\\\"\", "},
      {"an escaped backslash", "a = [\"x\\\\\", "},
      {"a backslash in a literal string", "a = ['x\\', "},
      {"an escaped quote in a multi-line string", "a = [\"\"\"x\\\"\"\"y\"\"\", "},
      {"one quote before the closing three", "a = [\"\"\"x\"\"\"\", "},
      {"two quotes before the closing three", "a = ['''x''''', "},
      {"a quote inside a multi-line literal string", "a = ['''it's''', "},
      {"a multi-line string over lines", "a = [\"\"\"\n]]]] ''' \\\"\"\" \n\"\"\", "},
  };
  for (const auto& [name, before] : failing) {
    const std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
    // `npos` is the largest `size_t`, so adding 1 wraps to 0, the start of a text with a single
    // line.
    const std::size_t last_line = before.rfind('\n') + 1;  // 0 without a line feed
    const std::size_t column = before.size() - last_line + 2;
    auto checked = check_toml_depth(before + deep, 4);
    ASSERT_FALSE(checked.ok()) << name;
    EXPECT_EQ(checked.error(), "recursion limit exceeded" + base::at_position(line, column))
        << name;
  }
}

// The limit of the configuration reader: 127 levels pass and 128 fail, as
// in the JSON reader; any depth is measured in one pass.
TEST(TomlDepthTest, ConfigurationLimitAndDeepTexts) {
  // 128 dotted keys open 127 tables below the root, so key 127 fails at column 2 * 127 - 1 = 253.
  // Below `channels` and `weixin`, which are levels 2 and 3, the 125th further key is level 128,
  // at column 7 + 249 = 256. Inline tables start at column 5 and repeat every 3 columns, so the
  // 127th is at 5 + 3 * 126 = 383. The unclosed texts fail on depth before their missing ends
  // matter.
  const Case cases[] = {
      {"127 keys", dotted(127) + " = 1\n", ""},
      {"128 keys", dotted(128) + " = 1\n", "recursion limit exceeded at line 1 column 253"},
      {"126 keys in a header", "[" + dotted(126) + "]\n", ""},
      {"127 keys in a header", "[" + dotted(127) + "]\n",
       "recursion limit exceeded at line 1 column 254"},
      {"126 arrays", "a = " + arrays(126) + "\n", ""},
      {"127 arrays", "a = " + arrays(127) + "\n", "recursion limit exceeded at line 1 column 131"},
      {"500,000 keys", "[channels]\nweixin." + dotted(500'000) + " = 1\n",
       "recursion limit exceeded at line 2 column 256"},
      {"500,000 inline tables", "a = " + repeat("{b=", 500'000),
       "recursion limit exceeded at line 1 column 383"},
      {"500,000 arrays never closed", "a = " + repeat("[", 500'000),
       "recursion limit exceeded at line 1 column 131"},
  };
  expect_cases(std::begin(cases), std::end(cases), kTomlNestingLimit);
  // The sizes and columns above are written out for 128, so a change of the constant needs new
  // numbers there.
  EXPECT_EQ(kTomlNestingLimit, 128u);
}

}  // namespace toml_depth_test
}  // namespace tessaron::config
