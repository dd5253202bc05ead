// Every file tool reaches a file however long its path, and says what part
// of a tree it could not reach.

#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/deep_tree.h"
#include "support/privileges.h"
#include "support/temp_dir.h"
#include "tools/files/glob_tool.h"
#include "tools/files/grep_tool.h"
#include "tools/files/ls_tool.h"
#include "tools/files/read_tool.h"
#include "tools/files/write_edit_tools.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_deep_paths_test {

namespace fs = std::filesystem;
using nlohmann::json;

// `raw` as the search tools show a program's output (long lines clipped).
std::string shown(const std::string& raw) {
  SearchOutputFormatter out;
  out.feed(raw + "\n");
  return out.finish();
}

std::multiset<std::string> lines_of(const std::string& text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// A workspace holding 17 folders of 250-byte names; the paths below the
// 16th one pass PATH_MAX from the workspace itself. Removed through
// descriptors (a path-based removal cannot reach the bottom).
class DeepPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = fs::canonical(dir_.path());
    deep_ = test::make_deep_folders(ws_, 17, 250).string();
    deep_rel_ = deep_.substr(ws_.string().size() + 1);
    ASSERT_GT(deep_.size(), static_cast<std::size_t>(PATH_MAX));
  }
  void TearDown() override { test::remove_tree(ws_); }

  test::TempDir dir_{"deep-paths"};
  fs::path ws_;
  std::string deep_;      // the deepest folder
  std::string deep_rel_;  // its path from the workspace
};

TEST_F(DeepPathsTest, AFileAWriteMakesEveryFileToolReaches) {
  const bool rg = command_exists("rg");
  const WriteTool write(ws_);
  const EditTool edit(ws_);
  const ReadTool read(ws_);
  const LsTool ls(ws_);
  const GlobTool glob(ws_);
  const GrepTool grep_rg(ws_, std::nullopt, base::real_clock(),
                         [](const std::string&) { return true; });
  const GrepTool grep_grep(ws_, std::nullopt, base::real_clock(),
                           [](const std::string&) { return false; });
  const std::string made = deep_ + "/made.txt";
  // A file whose folder's path fits but whose own path does not, from the
  // workspace: a search reaches it as a file of its folder.
  const std::string long_name = std::string(120, 'n') + ".txt";
  const fs::path above = fs::path(deep_).parent_path();
  const std::string beside_rel = above.string().substr(ws_.string().size() + 1) + "/" + long_name;
  ASSERT_GT(beside_rel.size() + 2, static_cast<std::size_t>(PATH_MAX));
  test::write_file_in(above, long_name, "hello beside\n");

  struct Case {
    const char* name;
    const Tool* tool;
    json args;
    std::string expected;  // one line each; compared as a set of lines
    bool is_error = false;
  };
  const Case cases[] = {
      {"write, absolute",
       &write,
       {{"file_path", made}, {"content", "hello deep\n"}},
       "Successfully wrote 11 characters to " + made},
      {"edit, relative",
       &edit,
       {{"file_path", deep_rel_ + "/made.txt"}, {"old_string", "deep"}, {"new_string", "made"}},
       "Replaced 1 occurrence(s) in " + made},
      {"read", &read, {{"file_path", made}}, "     1\thello made"},
      {"read, relative", &read, {{"file_path", deep_rel_ + "/made.txt"}}, "     1\thello made"},
      {"read, missing",
       &read,
       {{"file_path", deep_ + "/none.txt"}},
       "Error reading file: No such file or directory",
       true},
      {"read, its folder",
       &read,
       {{"file_path", deep_}},
       "Error: " + deep_ + " is a directory, not a file.",
       true},
      {"ls", &ls, {{"path", deep_}}, "made.txt"},
      {"ls, relative", &ls, {{"path", deep_rel_}}, "made.txt"},
      {"ls, the file", &ls, {{"path", made}}, "Not a directory: " + made, true},
      {"ls, missing", &ls, {{"path", deep_ + "/none"}}, "Path not found: " + deep_ + "/none", true},
      {"glob from the workspace", &glob, {{"pattern", "**/made.txt"}}, made},
      {"glob in the folder", &glob, {{"pattern", "*.txt"}, {"path", deep_}}, made},
      {"glob, literal path", &glob, {{"pattern", deep_rel_ + "/made.txt"}}, made},
      {"grep with grep",
       &grep_grep,
       {{"pattern", "hello"}},
       "./" + deep_rel_ + "/made.txt:1:hello made\n./" + beside_rel + ":1:hello beside"},
      {"grep with grep, in the folder",
       &grep_grep,
       {{"pattern", "hello"}, {"path", deep_}},
       "./made.txt:1:hello made"},
      {"grep with grep, the file",
       &grep_grep,
       {{"pattern", "hello"}, {"path", made}},
       "1:hello made"},
      {"grep with rg",
       &grep_rg,
       {{"pattern", "hello"}},
       "./" + deep_rel_ + "/made.txt:1:hello made\n./" + beside_rel + ":1:hello beside"},
      {"grep with rg, in the folder",
       &grep_rg,
       {{"pattern", "hello"}, {"path", deep_}},
       "./made.txt:1:hello made"},
      {"grep with rg, the file", &grep_rg, {{"pattern", "hello"}, {"path", made}}, "1:hello made"},
      {"grep with rg, nothing there", &grep_rg, {{"pattern", "absent"}}, "No matches found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tool == &grep_rg && !rg) {
      ADD_FAILURE() << "rg is not installed";  // the project's machines carry it
      continue;
    }
    const ToolResult r = c.tool->execute(c.args, {});
    EXPECT_EQ(r.is_error, c.is_error) << text_of(r);
    const bool search = c.tool == &grep_rg || c.tool == &grep_grep;
    EXPECT_EQ(lines_of(text_of(r)), lines_of(search ? shown(c.expected) : c.expected));
  }
}

// A search from a folder inside the deep tree gives its paths from there.
TEST_F(DeepPathsTest, ASearchFromInsideTheTreeGivesPathsFromThere) {
  test::write_file_in(deep_, "made.txt", "hello deep\n");
  test::write_file(ws_ / "top.txt", "hello top\n");
  const std::string first = deep_rel_.substr(0, deep_rel_.find('/'));
  const GrepTool grep(ws_, std::nullopt, base::real_clock(),
                      [](const std::string&) { return true; });
  const ToolResult r = grep.execute({{"pattern", "hello"}, {"path", first}}, {});
  EXPECT_FALSE(r.is_error) << text_of(r);
  EXPECT_EQ(text_of(r),
            shown("./" + deep_rel_.substr(first.size() + 1) + "/made.txt:1:hello deep"));
}

// An include glob means what it means from the folder searched also
// where ripgrep's further runs search below the reach of whole paths, and
// GNU grep (which matches an include against base names) gives the same
// at any depth. A glob whose meaning there cannot be told leaves what it
// could not search named in the note.
TEST_F(DeepPathsTest, AnIncludeGlobKeepsItsMeaningAtAnyDepth) {
  test::write_file(ws_ / "src" / "top.txt", "hello top\n");
  const std::string src_deep = test::make_deep_folders(ws_ / "src", 17, 250).string();
  const std::string src_deep_rel = src_deep.substr(ws_.string().size() + 1);
  test::write_file_in(src_deep, "made.txt", "hello src deep\n");
  test::write_file_in(src_deep, "made.md", "hello src deep md\n");
  test::write_file_in(deep_, "made.txt", "hello deep\n");
  // A file whose own path from the workspace is too long, in a folder
  // whose path is not: searched by a run of its folder's own files.
  const std::string long_name = std::string(120, 'n') + ".txt";
  const fs::path above = fs::path(src_deep).parent_path();
  test::write_file_in(above, long_name, "hello src beside\n");
  const std::string beside = "./" + above.string().substr(ws_.string().size() + 1) + "/" +
                             long_name + ":1:hello src beside";
  const std::string top = "./src/top.txt:1:hello top";
  const std::string in_src = "./" + src_deep_rel + "/made.txt:1:hello src deep";
  const std::string md_in_src = "./" + src_deep_rel + "/made.md:1:hello src deep md";
  const std::string outside = "./" + deep_rel_ + "/made.txt:1:hello deep";
  const GrepTool grep_rg(ws_, std::nullopt, base::real_clock(),
                         [](const std::string&) { return true; });
  const GrepTool grep_grep(ws_, std::nullopt, base::real_clock(),
                           [](const std::string&) { return false; });
  struct Case {
    const GrepTool* tool;
    std::string include;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {&grep_rg, "src/**/*.txt", {top, in_src, beside}},
      {&grep_rg, "/src/**/made.*", {in_src, md_in_src}},
      {&grep_rg, "src/**", {top, in_src, md_in_src, beside}},
      {&grep_rg, "**/made.txt", {in_src, outside}},
      {&grep_rg, "*.txt", {top, in_src, beside, outside}},
      {&grep_rg, "!*.txt", {md_in_src}},
      {&grep_rg, "src/*.txt", {top}},
      {&grep_rg, "src/*/*.txt", {}},
      {&grep_grep, "*.txt", {top, in_src, beside, outside}},
      {&grep_grep, "src/**/*.txt", {top, in_src, beside}},
      {&grep_grep, "!*.txt", {md_in_src}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include + (c.tool == &grep_rg ? " with rg" : " with grep"));
    const ToolResult r = c.tool->execute({{"pattern", "hello"}, {"include", c.include}}, {});
    EXPECT_FALSE(r.is_error) << text_of(r);
    std::string raw;
    for (const std::string& line : c.expected) raw += (raw.empty() ? "" : "\n") + line;
    EXPECT_EQ(lines_of(text_of(r)),
              lines_of(c.expected.empty() ? "No matches found." : shown(raw)));
  }
  // Alternatives in braces are not followed below: ripgrep's own words
  // for the folders it could not reach are the note.
  const ToolResult braces =
      grep_rg.execute({{"pattern", "hello"}, {"include", "{src,lib}/**/*.txt"}}, {});
  EXPECT_FALSE(braces.is_error) << text_of(braces);
  const std::string text = text_of(braces);
  EXPECT_TRUE(text.starts_with(top + "\n\n[not searched: ./")) << text.substr(0, 300);
  EXPECT_NE(text.find("; ./src/" + src_deep_rel.substr(4, 250) + "/"), std::string::npos);
  EXPECT_TRUE(text.ends_with(": File name too long (os error 36)]")) << text.substr(0, 300);
}

// A folder the user may not read, beside a file that matches: glob and
// grep name it rather than answer as if nothing were there. Run as an
// ordinary user, for whom permission bits apply.
TEST(UnreachablePartsTest, GlobAndGrepNameTheFolderTheyCouldNotRead) {
  auto user = test::ordinary_user();
  if (!user) GTEST_SKIP() << user.error();
  test::TempDir dir("unreachable", test::temp_root_for_other_users());
  const fs::path ws = fs::canonical(dir.path());
  test::write_file(ws / "open.txt", "hello\n");
  test::write_file(ws / "locked" / "a.txt", "hello\n");
  test::write_file(ws / "sub" / "locked" / "b.txt", "hello\n");
  fs::permissions(ws, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(ws / "sub",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(ws / "locked", fs::perms::none);
  fs::permissions(ws / "sub" / "locked", fs::perms::none);
  const bool rg = command_exists("rg");
  const std::string denied = "Permission denied";
  const auto locked = "`" + (ws / "locked").string() + "`";
  struct Case {
    const char* name;
    std::function<ToolResult()> run;
    std::string expected;
    bool is_error = true;
  };
  const GlobTool glob(ws);
  const GrepTool grep_rg(ws, std::nullopt, base::real_clock(),
                         [](const std::string&) { return true; });
  const GrepTool grep_grep(ws, std::nullopt, base::real_clock(),
                           [](const std::string&) { return false; });
  const std::vector<Case> cases = {
      {"glob **",
       [&] {
         return glob.execute({{"pattern", "**/*.txt"}}, {});
       },
       "Error: attempting to read " + locked + " resulted in an error: " + denied},
      {"glob into it",
       [&] {
         return glob.execute({{"pattern", "locked/*.txt"}}, {});
       },
       "Error: attempting to read " + locked + " resulted in an error: " + denied},
      {"glob a name in it",
       [&] {
         return glob.execute({{"pattern", "locked/a.txt"}}, {});
       },
       "Error: attempting to read `" + (ws / "locked" / "a.txt").string() +
           "` resulted in an error: " + denied},
      {"glob from inside it",
       [&] {
         return glob.execute({{"pattern", "*.txt"}, {"path", (ws / "locked").string()}}, {});
       },
       "Error: attempting to read " + locked + " resulted in an error: " + denied},
      {"glob past it",
       [&] {
         return glob.execute({{"pattern", "*.txt"}}, {});
       },
       (ws / "open.txt").string(), false},
      {"grep with grep",
       [&] {
         return grep_grep.execute({{"pattern", "hello"}}, {});
       },
       "./open.txt:1:hello\n\n[not searched: grep: ./locked: Permission denied; grep: "
       "./sub/locked: Permission denied]",
       false},
      {"grep with grep, nothing else found",
       [&] {
         return grep_grep.execute({{"pattern", "hello"}, {"path", "sub"}}, {});
       },
       "Error: grep: ./locked: Permission denied\n"},
      {"grep with rg",
       [&] {
         return grep_rg.execute({{"pattern", "hello"}}, {});
       },
       "./open.txt:1:hello\n\n[not searched: ./locked: Permission denied (os error 13); "
       "./sub/locked: Permission denied (os error 13)]",
       false},
      {"grep with rg, nothing else found",
       [&] {
         return grep_rg.execute({{"pattern", "hello"}, {"path", "sub"}}, {});
       },
       "Error: ./locked: Permission denied (os error 13)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).find("rg") != std::string::npos && !rg) {
      ADD_FAILURE() << "rg is not installed";
      continue;
    }
    auto said = test::run_as(*user, [&] {
      const ToolResult r = c.run();
      return std::string(r.is_error ? "error: " : "text: ") + text_of(r);
    });
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(*said, (c.is_error ? "error: " : "text: ") + c.expected);
  }
  fs::permissions(ws / "locked", fs::perms::owner_all);
  fs::permissions(ws / "sub" / "locked", fs::perms::owner_all);
}

}  // namespace files_deep_paths_test
}  // namespace tessaron::tools::files
