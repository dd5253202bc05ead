// A path holding a NUL byte would be cut short by the system calls, so the
// file tools refuse it, in their own error form, before touching anything.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tools/files/glob_tool.h"
#include "tools/files/grep_tool.h"
#include "tools/files/ls_tool.h"
#include "tools/files/presentation_tools.h"
#include "tools/files/read_tool.h"
#include "tools/files/write_edit_tools.h"
#include "tools/ocr/ocr_tool.h"
#include "tools/tool_places.h"
#include "tools/tool_result_text.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"

namespace tessaron::tools::files {
namespace files_nul_path_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::string with_nul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

class NulPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = fs::canonical(dir_.path());
    test::write_file(ws_ / "a.txt", "a\n");
    fs::create_directories(ws_ / "home/.ssh");
  }

  // The tools with every seam that reaches the file system or a program
  // counting its calls.
  std::shared_ptr<Tool> make(const std::string& name, const fs::path& cwd) {
    if (name == "read") {
      return std::make_shared<ReadTool>(cwd, [this](int fd, std::size_t cap, std::size_t size) {
        ++seam_calls_;
        return read_capped_open_file(fd, cap, size);
      });
    }
    if (name == "write") return std::make_shared<WriteTool>(cwd);
    if (name == "edit") return std::make_shared<EditTool>(cwd);
    if (name == "ls") {
      return std::make_shared<LsTool>(cwd, base::real_clock(), [this] { ++seam_calls_; });
    }
    if (name == "glob") {
      return std::make_shared<GlobTool>(cwd, [this](int, const std::string&) {
        ++seam_calls_;
        return base::Result<std::vector<GlobDirEntry>, std::string>(std::vector<GlobDirEntry>{});
      });
    }
    if (name == "grep") {
      return std::make_shared<GrepTool>(cwd, std::nullopt, base::real_clock(),
                                        [this](const std::string&) {
                                          ++seam_calls_;
                                          return false;
                                        });
    }
    if (name == "preview_media") return std::make_shared<PreviewMediaTool>(cwd);
    return std::make_shared<ocr::OcrTool>(cwd, ocr::OcrServices{});
  }

  test::TempDir dir_{"nul-path"};
  fs::path ws_;
  int seam_calls_ = 0;
};

TEST_F(NulPathTest, EveryFileToolRefusesBeforeTouchingAnything) {
  // Lexically inside the workspace; cut at the NUL, home/.ssh/known_hosts,
  // which a write would have made a directory.
  const std::string escape = with_nul((ws_ / "home/.ssh/known_hosts").string(), "/../../../z.txt");
  struct Case {
    const char* tool;
    json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"write",
       {{"file_path", escape}, {"content", "x"}},
       "Error writing file: file_path contains a NUL byte"},
      {"write",
       {{"file_path", with_nul("a.txt", "")}, {"content", "x"}},
       "Error writing file: file_path contains a NUL byte"},
      {"edit",
       {{"file_path", with_nul("a.txt", "/../a.txt")}, {"old_string", "a"}, {"new_string", "b"}},
       "Error editing file: file_path contains a NUL byte"},
      {"read",
       {{"file_path", with_nul("a.txt", "")}},
       "Error reading file: file_path contains a NUL byte"},
      {"ls",
       {{"path", with_nul("home", "/..")}},
       "List directory failed: path contains a NUL byte"},
      {"glob",
       {{"pattern", "*"}, {"path", with_nul("home", "")}},
       "Error: path contains a NUL byte"},
      {"glob", {{"pattern", with_nul("home", "/../*")}}, "Error: pattern contains a NUL byte"},
      {"grep", {{"pattern", "a"}, {"path", with_nul(".", "")}}, "Error: path contains a NUL byte"},
      {"grep", {{"pattern", with_nul("a", "b")}}, "Error: pattern contains a NUL byte"},
      {"grep",
       {{"pattern", "a"}, {"include", with_nul("*.txt", "")}},
       "Error: include contains a NUL byte"},
      {"preview_media", {{"path", with_nul("a.txt", "")}}, "Error: path contains a NUL byte"},
      {"ocr", {{"path", with_nul("a.png", "")}}, "Error: path contains a NUL byte"},
  };
  const auto before = test::tree_snapshot(ws_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    const ToolResult result = make(c.tool, ws_)->execute(c.args, {});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(text_of(result), c.expected);
    EXPECT_EQ(util::nul_path_refusal(::tessaron::tools::places_of(c.tool), c.args, ws_),
              c.expected);
  }
  EXPECT_EQ(seam_calls_, 0);
  EXPECT_EQ(test::tree_snapshot(ws_), before);
  EXPECT_EQ(test::read_file(ws_ / "a.txt"), "a\n");
}

// The working directory is the base of every relative path, and of the
// search tools' default path.
TEST_F(NulPathTest, WorkingDirectoryWithANulByteIsRefused) {
  const fs::path cwd = with_nul((ws_ / "home").string(), "/..");
  const std::vector<std::pair<const char*, json>> calls = {
      {"write", {{"file_path", "new.txt"}, {"content", "x"}}},
      {"ls", json::object()},
      {"grep", {{"pattern", "a"}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    const ToolResult result = make(tool, cwd)->execute(args, {});
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(text_of(result).ends_with(": cwd contains a NUL byte")) << text_of(result);
  }
  EXPECT_EQ(seam_calls_, 0);
  EXPECT_FALSE(fs::exists(ws_ / "home/new.txt"));
  EXPECT_FALSE(fs::exists(ws_ / "new.txt"));
}

TEST(NulPathRefusal, OtherToolsAndCleanCallsPass) {
  EXPECT_EQ(
      util::nul_path_refusal(::tessaron::tools::places_of("read"), {{"file_path", "a.txt"}}, "/w"),
      std::nullopt);
  EXPECT_EQ(util::nul_path_refusal(::tessaron::tools::places_of("write"), {{"file_path", 5}}, "/w"),
            std::nullopt);
  EXPECT_EQ(util::nul_path_refusal(::tessaron::tools::places_of("web_fetch"),
                                   {{"url", with_nul("http://x", "")}}, "/w"),
            std::nullopt);
  // Only the tool's own path keys are looked at.
  EXPECT_EQ(util::nul_path_refusal(::tessaron::tools::places_of("read"),
                                   {{"path", with_nul("a", "")}}, "/w"),
            std::nullopt);
  EXPECT_EQ(util::nul_path_refusal(::tessaron::tools::places_of("ls"), json::array(), "/w"),
            std::nullopt);
}

}  // namespace files_nul_path_test
}  // namespace tessaron::tools::files
