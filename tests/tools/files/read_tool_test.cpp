#include "tools/files/read_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_read_tool_test {

using nlohmann::json;
using test::TempDir;
using test::write_file;

std::string numbered_lines(int from, int to, const std::string& prefix = "l") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += '\n';
    std::string n = std::to_string(i);
    out += std::string(6 - n.size(), ' ') + n + "\t" + prefix + std::to_string(i);
  }
  return out;
}

std::string file_of_lines(int count, const std::string& prefix = "l") {
  std::string out;
  for (int i = 1; i <= count; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

class ReadToolTest : public ::testing::Test {
 protected:
  ToolResult run(const json& args) const { return ReadTool(dir_.path()).execute(args, {}); }
  TempDir dir_{"read"};
};

TEST_F(ReadToolTest, SlicesAndHints) {
  write_file(dir_ / "three.txt", "a\nb\nc\n");
  write_file(dir_ / "crlf.txt", "a\r\nb\r\n");
  write_file(dir_ / "ten.txt", file_of_lines(10));
  write_file(dir_ / "500.txt", file_of_lines(500));
  write_file(dir_ / "1000.txt", file_of_lines(1000));
  write_file(dir_ / "empty.txt", "");
  write_file(dir_ / "Skill.MD", file_of_lines(1000));
  write_file(dir_ / "~" / "home.txt", "tilde");
  struct Case {
    const char* name;
    json args;
    std::string expected;
    bool is_error = false;
  } cases[] = {
      {"final_line_feed_adds_no_line",
       {{"file_path", "three.txt"}},
       "     1\ta\n     2\tb\n     3\tc"},
      {"carriage_return_kept", {{"file_path", "crlf.txt"}}, "     1\ta\r\n     2\tb\r"},
      {"offset_zero_is_one",
       {{"file_path", "three.txt"}, {"offset", 0}, {"limit", 1}},
       "     1\ta\n\n[showing lines 1-1 of 3. Use offset=2 limit=1 to continue]"},
      {"limit_zero_is_one_unsigned",
       {{"file_path", "three.txt"}, {"offset", 2u}, {"limit", 0u}},
       "     2\tb\n\n[showing lines 2-2 of 3. Use offset=3 limit=1 to continue]"},
      {"string_float_negative_offsets_absent",
       {{"file_path", "ten.txt"}, {"offset", "10"}, {"limit", 2}},
       numbered_lines(1, 2) + "\n\n[showing lines 1-2 of 10. Use offset=3 limit=2 to continue]"},
      {"float_offset_absent",
       {{"file_path", "ten.txt"}, {"offset", 10.0}, {"limit", 1}},
       numbered_lines(1, 1) + "\n\n[showing lines 1-1 of 10. Use offset=2 limit=1 to continue]"},
      {"negative_offset_absent",
       {{"file_path", "ten.txt"}, {"offset", -3}, {"limit", 1}},
       numbered_lines(1, 1) + "\n\n[showing lines 1-1 of 10. Use offset=2 limit=1 to continue]"},
      {"last_line_no_hint", {{"file_path", "ten.txt"}, {"offset", 10}}, numbered_lines(10, 10)},
      {"offset_past_end",
       {{"file_path", "ten.txt"}, {"offset", 11}},
       "Error: offset 11 exceeds file length 10.",
       true},
      {"example_slice",
       {{"file_path", "500.txt"}, {"offset", 101}, {"limit", 100}},
       numbered_lines(101, 200) +
           "\n\n[showing lines 101-200 of 500. Use offset=201 limit=100 to continue]"},
      {"fractional_limit_default",
       {{"file_path", "500.txt"}, {"limit", 50.5}},
       numbered_lines(1, 200) +
           "\n\n[showing lines 1-200 of 500. Use offset=201 limit=200 to continue]"},
      {"empty_offset_one", {{"file_path", "empty.txt"}}, ""},
      {"empty_offset_two",
       {{"file_path", "empty.txt"}, {"offset", 2}},
       "Error: offset 2 exceeds file length 0.",
       true},
      {"guidance_doc_no_hint", {{"file_path", "Skill.MD"}}, numbered_lines(1, 200)},
      {"tilde_is_literal", {{"file_path", "~/home.txt"}}, "     1\ttilde"},
      {"missing_path", json::object(), "Missing required parameter: file_path", true},
      {"path_not_string", {{"file_path", 3}}, "Missing required parameter: file_path", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    EXPECT_EQ(text_of(r), c.expected);
    EXPECT_EQ(r.is_error, c.is_error);
  }
}

TEST_F(ReadToolTest, LargeLimitIsCappedAndHintSuggests200) {
  write_file(dir_ / "f.txt", file_of_lines(1000, ""));
  auto r = run({{"file_path", "f.txt"}, {"limit", 1000}});
  const std::string text = text_of(r);
  EXPECT_NE(text.find("\n   400\t400\n\n[showing lines 1-400 of 1000. Use offset=401 limit=200 "
                      "to continue]"),
            std::string::npos)
      << text.substr(text.size() - 200);
}

TEST_F(ReadToolTest, ByteCapStopsSliceAndNotesClippedLinesItDropped) {
  // 1000 lines of 101 bytes: each numbered line costs 109 bytes with its
  // line feed, so the 16384-byte cap keeps 151 of them.
  std::string body;
  for (int i = 0; i < 1000; ++i) body += std::string(100, 'x') + "\n";
  write_file(dir_ / "wide.txt", body);
  auto r = run({{"file_path", "wide.txt"}, {"limit", 400}});
  const std::string text = text_of(r);
  EXPECT_TRUE(
      text.ends_with("\n\n[showing lines 1-151 of 1000. Use offset=152 limit=200 to "
                     "continue. output capped at 16KB. Narrow the range or read the "
                     "next slice]"))
      << text.substr(text.size() - 200);

  // A clipped line that the byte cap drops is still counted.
  // Twenty clipped lines of about 1020 bytes each: the cap keeps 16.
  std::string clipped;
  for (int i = 0; i < 20; ++i) clipped += std::string(1001, 'z') + "\n";
  write_file(dir_ / "clip.txt", clipped);
  EXPECT_TRUE(text_of(run({{"file_path", "clip.txt"}}))
                  .ends_with("output capped at 16KB. Narrow the range or read the next slice. 20 "
                             "long line(s) clipped to 1000 chars each]"));
}

TEST_F(ReadToolTest, ClipsLongLinesByCharacters) {
  const std::string alpha = "\u03b1";  // two bytes
  std::string head, tail;
  for (int i = 0; i < 700; ++i) head += alpha;
  for (int i = 0; i < 300; ++i) tail += "t";
  write_file(dir_ / "long.txt", head + "m" + tail + "\n" + head + tail + "\n");
  auto r = run({{"file_path", "long.txt"}});
  EXPECT_EQ(text_of(r), "     1\t" + head + " \u2026[line clipped]\u2026 " + tail + "\n     2\t" +
                            head + tail + "\n\n[1 long line(s) clipped to 1000 chars each]");
}

TEST_F(ReadToolTest, SizeCapCountsTheBytesReadAndGuidanceDocumentsHaveALargerOne) {
  std::string big(8388609, 'a');
  write_file(dir_ / "big.txt", big);
  write_file(dir_ / "AGENTS.md", big);
  write_file(dir_ / "exact.txt", std::string(8388608, 'b'));
  // Links to a file that reports size 0 and reads on for hundreds of GiB.
  std::filesystem::create_symlink("/proc/self/pagemap", dir_ / "README.md");
  std::filesystem::create_symlink("/proc/self/pagemap", dir_ / "SKILL.md");
  struct Case {
    const char* path;
    std::string expected;  // empty: read without error
  } cases[] = {
      {"big.txt", "Error: File too large (8192KB). Max: 8192KB."},
      {"AGENTS.md", ""},
      {"exact.txt", ""},
      {"README.md", "Error: File too large (8192KB). Max: 8192KB."},
      {"SKILL.md", "Error: File too large (65536KB). Max: 65536KB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run({{"file_path", c.path}});
    EXPECT_EQ(r.is_error, !c.expected.empty());
    if (!c.expected.empty()) {
      EXPECT_EQ(text_of(r), c.expected);
    }
  }
}

TEST_F(ReadToolTest, RefusesWhatCannotBeRead) {
  write_file(dir_ / "bad.txt", "ok\xff\n");
  std::filesystem::create_directory(dir_ / "sub");
  std::filesystem::create_symlink("/dev/zero", dir_ / "x.txt");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"bad.txt", "Error reading file: stream did not contain valid UTF-8"},
      {"missing.txt", "Error reading file: No such file or directory"},
      {"sub", "Error: " + (dir_ / "sub").string() + " is a directory, not a file."},
      {"x.txt", "Error reading file: not a regular file"},
      {"fifo", "Error reading file: not a regular file"},
      {"/dev/stdin", "Error reading file: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run({{"file_path", c.path}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), c.expected);
  }
}

TEST_F(ReadToolTest, UnreadableFileGivesTheSystemText) {
  write_file(dir_ / "locked.txt", "secret");
  ReadTool tool(dir_.path(), [](int, std::size_t, std::size_t) {
    return base::Result<std::string, FileReadError>(
        base::Err(FileReadError{false, "Permission denied"}));
  });
  auto r = tool.execute({{"file_path", "locked.txt"}}, {});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), "Error reading file: Permission denied");
}

TEST(ReadToolSurface, SchemaAndGuidanceNames) {
  ReadTool tool("/tmp");
  EXPECT_EQ(
      tool.parameters().dump(),
      R"j({"properties":{"file_path":{"description":"Absolute or relative path to the file","type":"string"},"limit":{"description":"Max lines to read (default: 200, max: 400)","type":"number"},"offset":{"description":"Line number to start reading from (1-based)","type":"number"}},"required":["file_path"],"type":"object"})j");
  EXPECT_EQ(tool.prompt_guidelines()->size(), 4u);
  EXPECT_TRUE(is_unbounded_guidance_doc("/a/b/gemini.MD"));
  EXPECT_TRUE(is_unbounded_guidance_doc("Claude.md"));
  EXPECT_FALSE(is_unbounded_guidance_doc("/a/skill.md/.."));
  EXPECT_FALSE(is_unbounded_guidance_doc("/a/skill.markdown"));
}

}  // namespace files_read_tool_test
}  // namespace tessaron::tools::files
