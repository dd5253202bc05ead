#include "tools/files/write_edit_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "support/temp_dir.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup_fixture.h"
#include "tools/files/reach.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::files {
namespace files_write_edit_tools_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

class WriteEditTest : public ::testing::Test {
 protected:
  ToolResult write(const json& args) const { return WriteTool(dir_.path()).execute(args, {}); }
  ToolResult edit(const json& args) const { return EditTool(dir_.path()).execute(args, {}); }
  TempDir dir_{"write-edit"};
};

TEST_F(WriteEditTest, WriteCreatesParentsAndCountsCharacters) {
  auto r = write({{"file_path", "a/b/c.txt"}, {"content", "hello"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r), "Successfully wrote 5 characters to " + (dir_ / "a/b/c.txt").string());
  EXPECT_EQ(read_file(dir_ / "a/b/c.txt"), "hello");

  write_file(dir_ / "old.txt", "a much longer old content");
  EXPECT_EQ(text_of(write({{"file_path", "old.txt"}, {"content", "\u00e9\u00e9\u00e9"}})),
            "Successfully wrote 3 characters to " + (dir_ / "old.txt").string());
  EXPECT_EQ(read_file(dir_ / "old.txt"), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(text_of(write({{"file_path", "old.txt"}, {"content", ""}})),
            "Successfully wrote 0 characters to " + (dir_ / "old.txt").string());
  EXPECT_EQ(fs::file_size(dir_ / "old.txt"), 0u);

  // Links are followed: the target changes, the link stays.
  write_file(dir_ / "target.txt", "t");
  fs::create_symlink("target.txt", dir_ / "link.txt");
  EXPECT_FALSE(write({{"file_path", "link.txt"}, {"content", "via link"}}).is_error);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(read_file(dir_ / "target.txt"), "via link");
}

TEST_F(WriteEditTest, WriteErrors) {
  fs::create_directory(dir_ / "sub");
  write_file(dir_ / "plain", "x");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    json args;
    std::string prefix;
  } cases[] = {
      {"no_path", {{"content", "x"}}, "Missing required parameter: file_path"},
      {"path_first", {{"file_path", 1}}, "Missing required parameter: file_path"},
      {"no_content", {{"file_path", "f"}}, "Missing required parameter: content"},
      {"content_not_string",
       {{"file_path", "f"}, {"content", 5}},
       "Missing required parameter: content"},
      {"directory", {{"file_path", "sub"}, {"content", "x"}}, "Error writing file: "},
      {"parent_is_file",
       {{"file_path", "plain/f"}, {"content", "x"}},
       "Error creating directories: "},
      {"fifo", {{"file_path", "fifo"}, {"content", "x"}}, "Error writing file: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write(c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_TRUE(text_of(r).starts_with(c.prefix)) << text_of(r);
  }
}

TEST_F(WriteEditTest, EditReplacesExactMatches) {
  const fs::path f = dir_ / "f.txt";
  const std::string where = " in " + f.string();
  struct Case {
    const char* name;
    std::string before;
    json args;
    std::string result;
    std::string after;  // the file afterwards
    bool is_error = false;
  } cases[] = {
      {"single",
       "one two",
       {{"old_string", "two"}, {"new_string", "2"}},
       "Replaced 1 occurrence(s)" + where,
       "one 2"},
      {"single_replace_all_says_1",
       "one two",
       {{"old_string", "two"}, {"new_string", "2"}, {"replace_all", true}},
       "Replaced 1 occurrence(s)" + where,
       "one 2"},
      {"twice_refused",
       "x\nx\n",
       {{"old_string", "x\n"}, {"new_string", "y\n"}},
       "Error: old_string found 2 times. Use replace_all: true or provide more context to make "
       "the match unique.",
       "x\nx\n",
       true},
      {"twice_all",
       "x\nx\n",
       {{"old_string", "x\n"}, {"new_string", "y\n"}, {"replace_all", true}},
       "Replaced 2 occurrence(s)" + where,
       "y\ny\n"},
      {"replace_all_string_is_off",
       "x\nx\n",
       {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}},
       "Error: old_string found 2 times. Use replace_all: true or provide more context to make "
       "the match unique.",
       "x\nx\n",
       true},
      {"non_overlapping",
       "aaa",
       {{"old_string", "aa"}, {"new_string", "b"}},
       "Replaced 1 occurrence(s)" + where,
       "ba"},
      {"line_endings_not_normalised",
       "a\r\nb",
       {{"old_string", "a\nb"}, {"new_string", "c"}},
       "Error: old_string not found in " + f.string(),
       "a\r\nb",
       true},
      {"replacement_is_literal",
       "a.b",
       {{"old_string", "."}, {"new_string", "$0\\1&"}},
       "Replaced 1 occurrence(s)" + where,
       "a$0\\1&b"},
      {"empty_old_on_empty_file",
       "",
       {{"old_string", ""}, {"new_string", "N"}},
       "Replaced 1 occurrence(s)" + where,
       "N"},
      {"empty_old_counts_characters",
       "\u00e9a",
       {{"old_string", ""}, {"new_string", "-"}},
       "Error: old_string found 3 times. Use replace_all: true or provide more context to make "
       "the match unique.",
       "\u00e9a",
       true},
      {"empty_old_all",
       "\u00e9a",
       {{"old_string", ""}, {"new_string", "-"}, {"replace_all", true}},
       "Replaced 3 occurrence(s)" + where,
       "-\u00e9-a-"},
      {"identical",
       "abc",
       {{"old_string", "b"}, {"new_string", "b"}},
       "Error: old_string and new_string are identical",
       "abc",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(f, c.before);
    json args = c.args;
    args["file_path"] = "f.txt";
    auto r = edit(args);
    EXPECT_EQ(text_of(r), c.result);
    EXPECT_EQ(r.is_error, c.is_error);
    EXPECT_EQ(read_file(f), c.after);
  }
}

TEST_F(WriteEditTest, EditErrorsInArgumentOrderAndReadFirst) {
  write_file(dir_ / "bad.txt", "\xff");
  fs::create_symlink("/dev/zero", dir_ / "x.txt");
  fs::create_symlink("/proc/self/pagemap", dir_ / "notes.txt");
  struct Case {
    const char* name;
    json args;
    std::string expected;
  } cases[] = {
      {"no_path", {{"old_string", 1}}, "Missing required parameter: file_path"},
      {"old_before_new",
       {{"file_path", "f"}, {"new_string", 1}},
       "Missing required parameter: old_string"},
      {"no_new",
       {{"file_path", "f"}, {"old_string", "a"}},
       "Missing required parameter: new_string"},
      {"read_before_identical",
       {{"file_path", "missing"}, {"old_string", "a"}, {"new_string", "a"}},
       "Error editing file: No such file or directory"},
      {"not_utf8",
       {{"file_path", "bad.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error editing file: stream did not contain valid UTF-8"},
      {"device",
       {{"file_path", "x.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error editing file: not a regular file"},
      {"stdin",
       {{"file_path", "/dev/stdin"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error editing file: not a regular file"},
      // Reports size 0 and reads on for hundreds of GiB.
      {"pagemap",
       {{"file_path", "notes.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error editing file: file is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = edit(c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(text_of(r), c.expected);
  }
}

// Both tools act on the place their caller judged, held since: a link
// flipped out of the workspace after the judgement moves neither the write
// nor the edit, and an edit never follows a link put at the file's name.
TEST_F(WriteEditTest, BothToolsActOnThePlaceTheirCallerJudged) {
  const fs::path base = fs::canonical(dir_.path());
  fs::create_directories(base / "inside");
  fs::create_directories(base / "outside");
  write_file(base / "inside" / "e.txt", "inside old");
  write_file(base / "outside" / "e.txt", "outside old");
  fs::create_symlink("inside", base / "l");
  struct Case {
    const char* name;
    json args;
    std::string inside;
  } cases[] = {
      {"write", {{"file_path", "l/e.txt"}, {"content", "new"}}, "new"},
      {"edit",
       {{"file_path", "l/e.txt"}, {"old_string", "old"}, {"new_string", "new"}},
       "inside new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(base / "inside" / "e.txt", "inside old");
    fs::remove(base / "l");
    fs::create_symlink("inside", base / "l");
    const WriteTool write(base);
    const EditTool edit(base);
    const Tool& tool = std::string_view(c.name) == "write" ? static_cast<const Tool&>(write) : edit;
    auto target = resolve_call_target(tool, c.args, base);
    ASSERT_TRUE(target) << text_of(target.error());
    ASSERT_TRUE(*target);
    EXPECT_EQ((*target)->path(), (base / "inside" / "e.txt").string());
    fs::remove(base / "l");
    fs::create_symlink(base / "outside", base / "l");
    ToolContext context;
    context.file_target = *target;
    const ToolResult r = std::string_view(c.name) == "write"
                             ? WriteTool(base).execute(c.args, context)
                             : EditTool(base).execute(c.args, context);
    EXPECT_FALSE(r.is_error) << text_of(r);
    EXPECT_EQ(read_file(base / "inside" / "e.txt"), c.inside);
    EXPECT_EQ(read_file(base / "outside" / "e.txt"), "outside old");
  }

  // A link put at the name since the resolution is not followed.
  auto target = resolve_call_target(
      EditTool(base), {{"file_path", "inside/e.txt"}, {"old_string", "a"}, {"new_string", "b"}},
      base);
  ASSERT_TRUE(target && *target);
  fs::remove(base / "inside" / "e.txt");
  fs::create_symlink(base / "outside" / "e.txt", base / "inside" / "e.txt");
  ToolContext context;
  context.file_target = *target;
  const ToolResult r = EditTool(base).execute(
      {{"file_path", "inside/e.txt"}, {"old_string", "old"}, {"new_string", "new"}}, context);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), "Error editing file: Too many levels of symbolic links");
  EXPECT_EQ(read_file(base / "outside" / "e.txt"), "outside old");
}

class WriteEditBackupTest : public backup::backup_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ws_ = root_ / "ws";
    fs::create_directories(ws_);
    auto created = backup::BackupManager::create_session(ws_);
    ASSERT_TRUE(created) << created.error().text;
    manager_ = *created;
  }
  fs::path ws_;
  std::shared_ptr<backup::BackupManager> manager_;
};

TEST_F(WriteEditBackupTest, ChangesAreSavedToTheTurnAndRestored) {
  write_file(ws_ / "a.txt", "old a");
  write_file(ws_ / "b.txt", "old b");
  WriteTool write_tool(ws_, manager_);
  EditTool edit_tool(ws_, manager_);
  ASSERT_TRUE(manager_->begin_turn("t1"));
  ASSERT_FALSE(write_tool.execute({{"file_path", "c.txt"}, {"content", "c"}}, {}).is_error);
  ASSERT_TRUE(manager_->begin_turn("t2"));
  ASSERT_FALSE(write_tool.execute({{"file_path", "a.txt"}, {"content", "new a"}}, {}).is_error);
  ASSERT_FALSE(
      edit_tool.execute({{"file_path", "b.txt"}, {"old_string", "old"}, {"new_string", "new"}}, {})
          .is_error);
  EXPECT_EQ(read_file(ws_ / "b.txt"), "new b");
  auto restored = manager_->restore_to_turn("t1");
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(read_file(ws_ / "a.txt"), "old a");
  EXPECT_EQ(read_file(ws_ / "b.txt"), "old b");
  EXPECT_EQ(read_file(ws_ / "c.txt"), "c");
}

TEST_F(WriteEditBackupTest, FailedSaveIsLoggedAndTheChangeGoesAhead) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scope(sink);
  write_file(ws_ / "a.txt", "old");
  const fs::path a = ws_ / "a.txt";
  EXPECT_FALSE(
      WriteTool(ws_, manager_).execute({{"file_path", "a.txt"}, {"content", "new"}}, {}).is_error);
  EXPECT_EQ(read_file(a), "new");
  EXPECT_FALSE(
      EditTool(ws_, manager_)
          .execute({{"file_path", "a.txt"}, {"old_string", "new"}, {"new_string", "z"}}, {})
          .is_error);
  EXPECT_EQ(read_file(a), "z");
  const std::string expected =
      "backup failed for " + a.string() + ": no active turn \u2014 call begin_turn() first";
  auto writes = sink->lines_of("tessaron_tools::write");
  auto edits = sink->lines_of("tessaron_tools::edit");
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(writes[0].message, expected);
  EXPECT_EQ(writes[0].level, base::log::Level::Warn);
  EXPECT_EQ(edits[0].message, expected);
}

TEST_F(WriteEditTest, NoCheckpointSessionLogsNothing) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scope(sink);
  EXPECT_FALSE(write({{"file_path", "n.txt"}, {"content", "x"}}).is_error);
  EXPECT_TRUE(sink->lines().empty());
}

TEST(WriteEditSurface, Schemas) {
  EXPECT_EQ(
      WriteTool("/").parameters().dump(),
      R"j({"properties":{"content":{"description":"The content to write","type":"string"},"file_path":{"description":"Absolute or relative path to the file","type":"string"}},"required":["file_path","content"],"type":"object"})j");
  EXPECT_EQ(
      EditTool("/").parameters().dump(),
      R"j({"properties":{"file_path":{"description":"Absolute or relative path to the file","type":"string"},"new_string":{"description":"The replacement string","type":"string"},"old_string":{"description":"The exact string to find and replace","type":"string"},"replace_all":{"description":"Replace all occurrences (default: false)","type":"boolean"}},"required":["file_path","old_string","new_string"],"type":"object"})j");
  EXPECT_FALSE(EditTool("/").prompt_guidelines().has_value());
}

}  // namespace files_write_edit_tools_test
}  // namespace tessaron::tools::files
