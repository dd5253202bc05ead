/*
 * Checks that the grep tool's include glob selects the same files whether ripgrep or GNU grep does
 * the search. Each test fills a temporary folder with one-line files, then goes through a table of
 * globs, once per program, and compares the names in the answer with one expected set. The tool is
 * told which program it has by a callback, so the grep pass runs even where rg is installed. Both
 * tests read the answer through the same parser, which relies on each file holding just "foo".
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/temp_dir.h"
#include "tools/files/grep_tool.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_grep_include_test {

namespace fs = std::filesystem;

// Turns an answer into a set of paths, so the order in which a program lists its matches does not
// matter.
std::set<std::string> found(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("./") && line.ends_with(":1:foo")) {
      // Drops the 2 characters of "./" and the 6 of ":1:foo": "./src/c.ts:1:foo" has 16, which
      // leaves the 8 of "src/c.ts". Prefix and suffix cannot overlap, so the length never goes
      // below zero.
      out.insert(line.substr(2, line.size() - 2 - 6));
    } else {
      // An unexpected line, even a blank one, is kept with a "?" so that the comparison fails and
      // shows it.
      out.insert("?" + line);
    }
  }
  return out;
}

// An include glob picks the same files with GNU grep as with ripgrep, in
// every form: a "/" in it, `**`, braces, "!", a trailing "/", an empty one,
// a set; one ripgrep refuses is refused by both.
TEST(GrepIncludeTest, GnuGrepPicksWhatRipgrepPicks) {
  test::TempDir dir("grep-include");
  // src/x.ts is a folder: "*.ts" must not pick the in.txt inside it, while "!*.ts" shuts out the
  // folder and in.txt with it.
  for (const char* f :
       {"a.txt", "src/c.ts", "src/d.py", "src/x.ts/in.txt", "sub/e.ts", "sub/a/f.ts",
        "sub/deep/g.txt", "sub/deep/inner/h.txt", "sub/long.txt", "long.txt", "deep/k.txt"}) {
    test::write_file(dir.path() / f, "foo\n");
  }
  const std::set<std::string> all = {
      "a.txt",        "src/c.ts",   "src/d.py",       "src/x.ts/in.txt",
      "sub/e.ts",     "sub/a/f.ts", "sub/deep/g.txt", "sub/deep/inner/h.txt",
      "sub/long.txt", "long.txt",   "deep/k.txt"};
  struct Case {
    std::string include;
    std::string path;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"**/*.ts", ".", {"src/c.ts", "sub/a/f.ts", "sub/e.ts"}},
      {"*.ts", ".", {"src/c.ts", "sub/a/f.ts", "sub/e.ts"}},
      {"*.{ts,py}", ".", {"src/c.ts", "src/d.py", "sub/a/f.ts", "sub/e.ts"}},
      {"!*.ts",
       ".",
       {"a.txt", "deep/k.txt", "long.txt", "src/d.py", "sub/deep/g.txt", "sub/deep/inner/h.txt",
        "sub/long.txt"}},
      {"", ".", all},
      {"sub/*.ts", ".", {"sub/e.ts"}},
      {"sub/**/*.ts", ".", {"sub/a/f.ts", "sub/e.ts"}},
      {"**/long.txt", ".", {"long.txt", "sub/long.txt"}},
      {"src", ".", {}},
      {"src/", ".", {}},
      {"!src/",
       ".",
       {"a.txt", "deep/k.txt", "long.txt", "sub/a/f.ts", "sub/deep/g.txt", "sub/deep/inner/h.txt",
        "sub/e.ts", "sub/long.txt"}},
      {"/a.txt", ".", {"a.txt"}},
      {"{a,b}/*.ts", ".", {}},
      {"!sub/deep/*",
       ".",
       {"a.txt", "deep/k.txt", "long.txt", "src/c.ts", "src/d.py", "src/x.ts/in.txt", "sub/e.ts",
        "sub/a/f.ts", "sub/long.txt"}},
      {"[ab].txt", ".", {"a.txt"}},
      {"\\*.txt", ".", {}},
      {"{a,long}.t?t", ".", {"a.txt", "long.txt", "sub/long.txt"}},
      {"sub/**",
       ".",
       {"sub/a/f.ts", "sub/deep/g.txt", "sub/deep/inner/h.txt", "sub/e.ts", "sub/long.txt"}},
      {"deep/*", "sub", {"deep/g.txt"}},
  };
  const bool have_rg = command_exists("rg");
  for (const bool rg : {true, false}) {
    // Skips this pass only, so the GNU grep pass still runs.
    if (rg && !have_rg) {
      std::cout << "rg is not installed: only GNU grep is checked\n";
      continue;
    }
    const GrepTool tool(dir.path(), std::nullopt, base::real_clock(),
                        [rg](const std::string&) { return rg; });
    for (const Case& c : cases) {
      SCOPED_TRACE("[" + c.include + "] in " + c.path + (rg ? " with rg" : " with grep"));
      const ToolResult r =
          tool.execute({{"pattern", "foo"}, {"include", c.include}, {"path", c.path}}, {});
      EXPECT_FALSE(r.is_error) << text_of(r);
      // No match is answered with a sentence, not an error; found() would turn it into a "?"
      // entry, so an empty set needs its own check.
      if (c.expected.empty()) {
        EXPECT_EQ(text_of(r), "No matches found.");
      } else {
        EXPECT_EQ(found(text_of(r)), c.expected);
      }
    }
    // Run in each pass, so both programs must give an error that begins with the same words.
    const ToolResult bad = tool.execute({{"pattern", "foo"}, {"include", "*.{ts"}}, {});
    EXPECT_TRUE(bad.is_error);
    EXPECT_TRUE(text_of(bad).starts_with(
        "Error: error parsing glob '*.{ts': unclosed alternate group; missing '}'"))
        << text_of(bad);
  }
}

// The folder search's two exclusions ("!node_modules/**", "!**/*.map")
// come before the include glob, which overrides them where it matches an
// entry: GNU grep picks the same files as ripgrep, node_modules at the top
// and below, map files and folders named like them included.
TEST(GrepIncludeTest, AnIncludeOverridesTheTwoExclusionsWithEitherProgram) {
  test::TempDir dir("grep-include-over");
  for (const char* f : {"x.js", "x.map", "node_modules/n.js", "node_modules/m/d.js",
                        "a/node_modules/y.js", "sub/s.js", "sub/s.map", "a/z.txt", "d.map/in.js"}) {
    test::write_file(dir.path() / f, "foo\n");
  }
  struct Case {
    std::string include;
    std::set<std::string> expected;
  };
  const std::set<std::string> every = {
      "x.js",     "x.map",     "node_modules/n.js", "node_modules/m/d.js", "a/node_modules/y.js",
      "sub/s.js", "sub/s.map", "a/z.txt",           "d.map/in.js"};
  // "*.js" picks node_modules/n.js, which it matches itself, but not node_modules/m/d.js: the
  // folder m is excluded and the glob does not match it, so it is not entered. "*" matches folders
  // too and so brings everything back.
  const Case cases[] = {
      {"*", every},
      {"**", every},
      {"*.js", {"x.js", "node_modules/n.js", "a/node_modules/y.js", "sub/s.js"}},
      {"**/*.js", {"x.js", "node_modules/n.js", "a/node_modules/y.js", "sub/s.js"}},
      {"*.map", {"x.map", "sub/s.map"}},
      {"node_modules/*", {"node_modules/n.js"}},
      {"sub/**", {"sub/s.js", "sub/s.map"}},
      {"sub/*", {"sub/s.js", "sub/s.map"}},
      {"**/sub/*", {"sub/s.js", "sub/s.map"}},
      {"!*.js", {"a/z.txt"}},
      {"*.txt", {"a/z.txt"}},
      // Empty: no glob, the exclusions as ripgrep reads them.
      {"", {"x.js", "a/node_modules/y.js", "sub/s.js", "a/z.txt"}},
  };
  const bool have_rg = command_exists("rg");
  for (const bool rg : {true, false}) {
    if (rg && !have_rg) {
      std::cout << "rg is not installed: only GNU grep is checked\n";
      continue;
    }
    const GrepTool tool(dir.path(), std::nullopt, base::real_clock(),
                        [rg](const std::string&) { return rg; });
    for (const Case& c : cases) {
      SCOPED_TRACE("[" + c.include + "]" + (rg ? " with rg" : " with grep"));
      const ToolResult r = tool.execute({{"pattern", "foo"}, {"include", c.include}}, {});
      // No row expects an empty set, so an error or a "No matches found." shows up here as a "?"
      // entry.
      EXPECT_EQ(found(text_of(r)), c.expected);
    }
  }
}

}  // namespace files_grep_include_test
}  // namespace tessaron::tools::files
