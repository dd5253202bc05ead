/*
 * Checks the line-based reader that pulls Python tools and scripts out of a skill's body, along
 * with its two helpers for cleaning a value and splitting a key from it. The large table runs
 * small bodies through parse_python_runtime() and compares both result lists, so a row also shows
 * that nothing landed in the other section.
 */
#include "skills/python_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::skills {
namespace python_runtime_test {

using Tools = std::vector<SkillPythonTool>;
using Scripts = std::vector<SkillPythonScript>;

TEST(PythonRuntime, ReadsToolsAndScripts) {
  struct Case {
    const char* name;
    std::string body;
    Tools tools;
    Scripts scripts;
  };
  // A tool needs a package; its executable comes from executable or name, or else repeats the
  // package, so ruff gives {ruff, ruff}. What a dash line means depends on the lines before it:
  // inside a requirements list "- name: x" is a requirement, but once a key line such as "unknown:
  // k" has ended the list, "- name: b" starts a new script. Returning to a section adds to its
  // earlier items, as with a and then b.
  const Case cases[] = {
      {"tools: package only, executable only, both, name as executable",
       "python_tools:\n"
       "  - package: ruff\n"
       "  - executable: lonely\n"
       "  - package: httpie\n"
       "    executable: http\n"
       "  - package: black\n"
       "    name: blk\n",
       {{"ruff", "ruff"}, {"httpie", "http"}, {"black", "blk"}},
       {}},
      {"a tool with only a name is dropped", "python_tools:\n- name: x\n", {}, {}},
      {"key line without a dash opens a tool", "python_tools:\npackage: a\n", {{"a", "a"}}, {}},
      {"lines before the first header are ignored",
       "package: early\n- name: s\npath: p\npython_tools:\n- package: late\n",
       {{"late", "late"}},
       {}},
      {"headings, comments and blank lines are skipped",
       "# python_tools:\npython_tools:\n\n# - package: no\n- package: yes\n",
       {{"yes", "yes"}},
       {}},
      {"bracketed requirements with quotes and an empty piece",
       "python_scripts:\n- name: conv\n  path: conv.py\n  requirements: [pandas, 'openpyxl', ]\n",
       {},
       {{"conv", "conv.py", {"pandas", "openpyxl"}}}},
      {"single requirement value",
       "python_scripts:\n- name: a\n  path: a.py\n  requirements: \"x\"\n",
       {},
       {{"a", "a.py", {"x"}}}},
      {"requirements list; a dash-name line inside is a requirement",
       "python_scripts:\n"
       "- name: a\n"
       "  path: a.py\n"
       "  requirements:\n"
       "    - numpy\n"
       "    - name: x\n"
       "    - \"'quoted'\"\n",
       {},
       {{"a", "a.py", {"numpy", "name: x", "quoted"}}}},
      {"any key line ends the list; a line without a colon does not",
       "python_scripts:\n"
       "- name: a\n"
       "  path: a.py\n"
       "  requirements:\n"
       "  - one\n"
       "  just words\n"
       "  - two\n"
       "  unknown: k\n"
       "  - name: b\n"
       "  path: b.py\n",
       {},
       {{"a", "a.py", {"one", "two"}}, {"b", "b.py", {}}}},
      {"requirements key replaces earlier requirements",
       "python_scripts:\n- name: a\npath: a.py\nrequirements:\n- one\nrequirements: [two]\n",
       {},
       {{"a", "a.py", {"two"}}}},
      {"one-character lines do nothing in scripts",
       "python_scripts:\n- name: a\n  path: a.py\n  requirements:\n:\n  - x\n",
       {},
       {{"a", "a.py", {"x"}}}},
      {"script needs name and path",
       "python_scripts:\n- name: a\n- path: b.py\n- name: \"  \"\n  path: c.py\n- name: ok\n  "
       "path: ok.py\n",
       {},
       {{"ok", "ok.py", {}}}},
      {"a header closes the pending item and switches section",
       "python_tools:\n- package: a\npython_scripts:\n- name: s\n  path: s.py\npython_tools:\n"
       "executable: e\npackage: b\n",
       {{"a", "a"}, {"b", "e"}},
       {{"s", "s.py", {}}}},
      {"header with trailing text is not a header", "python_tools: x\n- package: a\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SkillPythonRuntime runtime = parse_python_runtime(c.body);
    EXPECT_EQ(runtime.tools, c.tools);
    EXPECT_EQ(runtime.scripts, c.scripts);
  }
}

TEST(PythonRuntime, CleanScalarStripsDoubleThenSingleQuotes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // White space goes first, then double quotes, then single ones, with no second round: "'x'"
  // becomes x, but '"x"' keeps its inner double quotes. Double quotes needn't match, so ""x" gives
  // x and a lone one gives empty text, unlike in front matter values. Spaces inside the quotes
  // stay.
  const Case cases[] = {
      {"  plain  ", "plain"}, {"\"'x'\"", "x"},   {"'\"x\"'", "\"x\""}, {"\"\"x\"", "x"},
      {"'a b'", "a b"},       {"\" x \"", " x "}, {"\"", ""},           {"it's", "it's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_scalar(c.in), c.out);
  }
}

TEST(PythonRuntime, ParseKeyValueSplitsAtFirstColon) {
  using Pair = std::pair<std::string, std::string>;
  // Split at the first colon, so the one in a:b stays in the value, and the quotes around it are
  // removed.
  EXPECT_EQ(parse_key_value(" path : 'a:b' "), Pair("path", "a:b"));
  // A lone colon is a pair of empty strings, which differs from nullopt for a line with no colon.
  // The section reader still passes over such a line, and a requirements list goes on after it.
  EXPECT_EQ(parse_key_value(":"), Pair("", ""));
  EXPECT_EQ(parse_key_value("no colon"), std::nullopt);
}

}  // namespace python_runtime_test
}  // namespace tessaron::skills
