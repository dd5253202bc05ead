#include "tools/files/presentation_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "tools/files/reach.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_presentation_tools_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::write_file;

TEST(PreviewMediaToolTest, ClassifiesAndRefuses) {
  TempDir dir("preview");
  const std::string d = dir.path().string();
  write_file(dir / "Clip.MKV", "12345");
  write_file(dir / "notes.TXT", "");
  write_file(dir / "noext", "");
  write_file(dir / "scan.tiff", "");
  write_file(dir / "empty.wav", "");
  write_file(dir / "song.mp3", "abc");
  fs::create_directories(dir / "pics.png");
  fs::create_symlink("song.mp3", dir / "link.mp3");
  struct Case {
    const char* name;
    json args;
    std::string expected;
    bool is_error = false;
  } cases[] = {
      {"upper_mkv",
       {{"path", "Clip.MKV"}},
       R"({"fileName":"Clip.MKV","mediaType":"video","mimeType":"video/x-matroska","path":")" + d +
           R"(/Clip.MKV","size":5})"},
      {"empty_wav",
       {{"path", d + "/empty.wav"}},
       R"({"fileName":"empty.wav","mediaType":"audio","mimeType":"audio/wav","path":")" + d +
           R"(/empty.wav","size":0})"},
      {"link_keeps_its_name",
       {{"path", "link.mp3"}},
       R"({"fileName":"link.mp3","mediaType":"audio","mimeType":"audio/mpeg","path":")" + d +
           R"(/link.mp3","size":3})"},
      {"txt_as_written", {{"path", "notes.TXT"}}, "Error: unsupported file type: .TXT", true},
      {"no_dot", {{"path", "noext"}}, "Error: unsupported file type: .", true},
      {"tiff", {{"path", "scan.tiff"}}, "Error: unsupported file type: .tiff", true},
      {"directory", {{"path", "pics.png"}}, "Error: not a file: " + d + "/pics.png", true},
      {"missing",
       {{"path", "gone.png"}},
       "Error: file not found: " + d + "/gone.png (No such file or directory)",
       true},
      {"number", {{"path", 3}}, "Error: path is required", true},
      {"nothing", json::object(), "Error: path is required", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PreviewMediaTool(dir.path()).execute(c.args, {});
    EXPECT_EQ(text_of(r), c.expected);
    EXPECT_EQ(r.is_error, c.is_error);
  }
}

// A judged call is answered from the place judged: a link on the way that
// leads elsewhere by the time the tool runs changes nothing.
TEST(PreviewMediaToolTest, AnswersForThePlaceJudged) {
  TempDir dir("preview");
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "inside" / "clip.mp3", "abc");
  write_file(base / "outside" / "clip.mp3", "outside");
  fs::create_symlink("inside", base / "l");
  const PreviewMediaTool tool(base);
  const json args = {{"path", "l/clip.mp3"}};
  auto target = resolve_call_target(tool, args, base);
  ASSERT_TRUE(target && *target);
  fs::remove(base / "l");
  fs::create_symlink(base / "outside", base / "l");
  ToolContext context;
  context.file_target = *target;
  const auto r = tool.execute(args, context);
  EXPECT_EQ(text_of(r),
            R"({"fileName":"clip.mp3","mediaType":"audio","mimeType":"audio/mpeg","path":")" +
                (base / "l" / "clip.mp3").string() + R"(","size":3})");
}

TEST(RenderUiToolTest, EchoesInOrderAndChecksInOrder) {
  RenderUiTool tool;
  struct Case {
    json args;
    std::string expected;
    bool is_error = false;
  } cases[] = {
      {{{"type", "chart"}, {"title", ""}, {"code", "x"}},
       R"({"code":"x","title":"","type":"chart"})"},
      {{{"type", "html"}, {"title", "t"}, {"code", "<p class=\"a\">\n</p>"}},
       R"({"code":"<p class=\"a\">\n</p>","title":"t","type":"html"})"},
      {{{"type", "svg"}}, "Missing required parameter: title", true},
      {{{"title", "t"}, {"code", "c"}}, "Missing required parameter: type", true},
      {{{"type", "svg"}, {"title", "t"}, {"code", 1}}, "Missing required parameter: code", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = tool.execute(c.args, {});
    EXPECT_EQ(text_of(r), c.expected);
    EXPECT_EQ(r.is_error, c.is_error);
  }
  EXPECT_EQ(tool.prompt_guidelines()->size(), 7u);
  EXPECT_EQ(tool.parameters()["required"], json({"type", "title", "code"}));
}

}  // namespace files_presentation_tools_test
}  // namespace tessaron::tools::files
