#include "tools/files/glob_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/python_oracle.h"
#include "support/temp_dir.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_glob_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::write_file;

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

class GlobToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a.ts", "b.tsx", "src/x.ts", "src/ui/y.tsx", "src/ui/deep/z.tsx",
                          ".hidden/h.ts", "src/.env", "alpha/.dot", "beta/readme", "node/m.ts"}) {
      write_file(dir_ / f, "");
    }
  }
  ToolResult run(const json& args) const { return GlobTool(dir_.path()).execute(args, {}); }
  TempDir dir_{"glob"};
};

TEST_F(GlobToolTest, MatchesLikePythonRecursiveGlob) {
  const std::string code =
      "import glob, sys\n"
      "for p in sorted(glob.glob(sys.argv[1], recursive=True, include_hidden=True)): print(p)";
  for (const char* pattern : {"**/*.ts", "src/**/*.tsx", "*", "*/.*", "[ab]*", "[!a]*"}) {
    SCOPED_TRACE(pattern);
    auto expected = test::python_output(code, {(dir_ / pattern).string()});
    if (!expected) GTEST_SKIP() << "python3 not available";
    auto r = run({{"pattern", pattern}});
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(lines_of(text_of(r)), lines_of(*expected));
  }
}

TEST_F(GlobToolTest, ResultsAndErrors) {
  const std::string d = dir_.path().string();
  struct Case {
    const char* name;
    json args;
    std::string expected;
    bool is_error = false;
  } cases[] = {
      {"sorted_full_paths",
       {{"pattern", "src/**/*.tsx"}},
       d + "/src/ui/deep/z.tsx\n" + d + "/src/ui/y.tsx"},
      {"base_from_path", {{"pattern", "*.tsx"}, {"path", "src/ui"}}, d + "/src/ui/y.tsx"},
      {"absolute_pattern_ignores_path",
       {{"pattern", d + "/src/*.ts"}, {"path", "nowhere"}},
       d + "/src/x.ts"},
      {"no_match", {{"pattern", "*.rs"}}, "No files matched the pattern."},
      {"missing_base", {{"pattern", "*"}, {"path", "missing"}}, "No files matched the pattern."},
      {"missing_literal_component", {{"pattern", "nope/*.ts"}}, "No files matched the pattern."},
      {"no_pattern", {{"path", "src"}}, "Missing required parameter: pattern", true},
      {"recursive_syntax",
       {{"pattern", "a**"}},
       "Error: Pattern syntax error near position " + std::to_string(d.size() + 2) +
           ": recursive wildcards must form a single path component",
       true},
      {"wildcards_syntax",
       {{"pattern", "***"}},
       "Error: Pattern syntax error near position " + std::to_string(d.size() + 1) +
           ": wildcards are either regular `*` or recursive `**`",
       true},
      {"range_syntax",
       {{"pattern", "[a"}},
       "Error: Pattern syntax error near position " + std::to_string(d.size() + 1) +
           ": invalid range pattern",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(text_of(r), c.expected);
    EXPECT_EQ(r.is_error, c.is_error);
  }
}

TEST_F(GlobToolTest, BaseDirectoryIsLiteral) {
  write_file(dir_ / "x[1]" / "f.txt", "");
  write_file(dir_ / "x1" / "g.txt", "");
  auto r = GlobTool(dir_ / "x[1]").execute({{"pattern", "*.txt"}}, {});
  EXPECT_EQ(text_of(r), (dir_ / "x[1]" / "f.txt").string());
}

TEST_F(GlobToolTest, CapsAt200AndNotesIt) {
  for (int i = 0; i < 250; ++i) write_file(dir_ / "many" / ("f" + std::to_string(i)), "");
  auto many = text_of(run({{"pattern", "many/*"}}));
  EXPECT_TRUE(many.ends_with("\n\n[Results truncated at 200 files]"));
  EXPECT_EQ(lines_of(many).size(), 200u + 2u);  // the blank line and the note
  for (int i = 200; i < 250; ++i) fs::remove(dir_ / "many" / ("f" + std::to_string(i)));
  EXPECT_TRUE(text_of(run({{"pattern", "many/*"}})).ends_with("[Results truncated at 200 files]"));
}

TEST_F(GlobToolTest, UnreadableDirectoryDropsEveryPath) {
  const std::string blocked = (dir_ / "src" / "ui").string();
  GlobTool tool(
      dir_.path(),
      [blocked](int,
                const std::string& dir) -> base::Result<std::vector<GlobDirEntry>, std::string> {
        if (dir == blocked) return base::Err(std::string("Permission denied"));
        std::vector<GlobDirEntry> out;
        for (const auto& e : fs::directory_iterator(dir)) {
          out.push_back({e.path().filename().string(), e.is_directory() && !e.is_symlink()});
        }
        return out;
      });
  auto r = tool.execute({{"pattern", "**/*.ts"}}, {});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r),
            "Error: attempting to read `" + blocked + "` resulted in an error: Permission denied");
}

}  // namespace files_glob_tool_test
}  // namespace tessaron::tools::files
