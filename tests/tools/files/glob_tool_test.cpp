#include "tools/files/glob_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "support/privileges.h"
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

// A link below the base is never followed, whether a wildcard matched it
// or the pattern spells it out; as the last name it is listed as itself,
// wherever it leads, as a listing lists it.
TEST_F(GlobToolTest, LinksBelowTheBaseAreNotFollowed) {
  TempDir out("glob-out");
  write_file(out / "id_only_out", "");
  write_file(out / "deeper" / "id_only_out", "");
  fs::create_directories(dir_ / "sub");
  fs::create_directory_symlink(out.path(), dir_ / "sub" / "lnk");
  fs::create_directory_symlink(dir_ / "src", dir_ / "sub" / "inside");
  fs::create_symlink(dir_ / "a.ts", dir_ / "sub" / "flink");
  fs::create_symlink(dir_ / "nowhere", dir_ / "sub" / "dangling");
  const std::string sub = (dir_ / "sub").string();
  const std::string none = "No files matched the pattern.";
  const struct {
    const char* pattern;
    std::string expected;
  } cases[] = {
      {"*/lnk/*", none},
      {"*/lnk/id_only_out", none},
      {"*/lnk/**/*", none},
      {"*/lnk/deeper/id_only_out", none},
      {"**/id_only_out", none},
      {"*/inside/x.ts", none},
      {"*/lnk", sub + "/lnk"},
      {"*/dangling", sub + "/dangling"},
      {"*/flink", sub + "/flink"},
      {"sub/*", sub + "/dangling\n" + sub + "/flink\n" + sub + "/inside\n" + sub + "/lnk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const ToolResult r = run({{"pattern", c.pattern}});
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(text_of(r), c.expected);
  }
}

// A tree 100 folders deep, each folder holding a further folder "d" and a
// folder "e" with a z.txt (so that the walk comes back to every level for
// "e" after it went down "d"), the deepest a z.txt of its own.
class DeepGlobTest : public ::testing::Test {
 protected:
  static constexpr int kDepth = 100;
  void SetUp() override {
    fs::path at = dir_.path();
    for (int i = 0; i < kDepth; ++i) {
      write_file(at / "e" / "z.txt", "");
      expected_.insert((at / "e" / "z.txt").string());
      at /= "d";
    }
    write_file(at / "z.txt", "");
    expected_.insert((at / "z.txt").string());
  }
  TempDir dir_{"glob-deep"};
  std::set<std::string> expected_;
};

// What "**/z.txt" finds in a child whose soft descriptor limit is 64, or
// that has only `free` descriptors left below it (0: as many as the limit
// leaves); else what went wrong.
std::string glob_with_few_descriptors(const fs::path& dir, int free) {
  auto said = test::run_as({::getuid(), ::getgid()}, [&]() -> std::string {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
    std::vector<int> taken;
    for (int fd; free > 0 && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      taken.push_back(fd);
    }
    for (int i = 0; i < free && !taken.empty(); ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    const ToolResult r = GlobTool(dir).execute({{"pattern", "**/z.txt"}}, {});
    return (r.is_error ? "error: " : "") + text_of(r);
  });
  return said ? *said : "the child: " + said.error();
}

TEST_F(DeepGlobTest, FindsEverythingWithFewDescriptors) {
  for (int free : {0, 6}) {
    SCOPED_TRACE(free);
    EXPECT_EQ(lines_of(glob_with_few_descriptors(dir_.path(), free)), expected_);
  }
}

// A folder the walk let go and reaches again must be the one it listed:
// the first level is moved away while the walk lists the 60th, and a tree
// with a folder "e/new" at each level put in its place. None of it is
// walked; the walk goes on with the folders it still holds.
TEST_F(DeepGlobTest, AFolderSwappedMeanwhileIsNotWalked) {
  const fs::path first_level = dir_ / "d";
  const std::string base = dir_.path().string();
  const auto slashes = [](const std::string& path) {
    return std::count(path.begin(), path.end(), '/');
  };
  bool swapped = false;
  const GlobDirReader reader =
      [&](int dir_fd,
          const std::string& dir) -> base::Result<std::vector<GlobDirEntry>, std::string> {
    if (!swapped && slashes(dir) == slashes(base) + 60) {
      swapped = true;
      fs::rename(first_level, dir_ / "old");
      fs::path at = first_level;
      for (int i = 0; i < kDepth; ++i) {
        write_file(at / "e" / "new" / "z.txt", "");
        at /= "d";
      }
    }
    const int reading = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = reading < 0 ? nullptr : ::fdopendir(reading);
    if (d == nullptr) return base::Err(std::string(std::strerror(errno)));
    std::vector<GlobDirEntry> entries;
    while (const dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      struct stat st {};
      if (name == "." || name == "..") continue;
      const bool folder =
          ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      entries.push_back({name, folder});
    }
    ::closedir(d);
    return entries;
  };
  const ToolResult r = GlobTool(dir_.path(), reader).execute({{"pattern", "**/z.txt"}}, {});
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(r.is_error) << text_of(r);
  const std::set<std::string> found = lines_of(text_of(r));
  for (const std::string& path : found) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(expected_.contains(path));  // none below a folder "new"
  }
  // The base's own, and the deepest, reached through folders held all along.
  EXPECT_TRUE(found.contains((dir_ / "e" / "z.txt").string()));
  std::string deepest = dir_.path().string();
  for (int i = 0; i < kDepth; ++i) deepest += "/d";
  EXPECT_TRUE(found.contains(deepest + "/z.txt"));
}

}  // namespace files_glob_tool_test
}  // namespace tessaron::tools::files
