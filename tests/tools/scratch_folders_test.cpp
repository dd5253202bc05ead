// A session's scratch folder that its deletion removed is never made again
// by a tool that writes below it (the write tool's folders, the Python
// runtime's state files), also when the deletion removes it between the
// tool's look and its act; below a scratch folder that stands, and outside
// any, folders are made as before.

#include "tools/util/scratch_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "tools/files/write_edit_tools.h"
#include "tools/python_runtime/write_if_changed.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools {
namespace scratch_folders_test {

namespace fs = std::filesystem;

TEST(ScratchFolders, TheScratchFolderOfAPathIsTheChildOfAFolderNamedScratch) {
  EXPECT_EQ(util::scratch_folder_of("/h/.tessaron/scratch/s1/a/b"),
            fs::path("/h/.tessaron/scratch/s1"));
  EXPECT_EQ(util::scratch_folder_of("/h/.tessaron/scratch/s1"),
            fs::path("/h/.tessaron/scratch/s1"));
  EXPECT_EQ(util::scratch_folder_of("/h/.tessaron/scratch"), std::nullopt);
  EXPECT_EQ(util::scratch_folder_of("/h/work/a/b"), std::nullopt);
  EXPECT_EQ(util::scratch_folder_of("/h/x/../scratch/s2/c"), fs::path("/h/scratch/s2"));
}

// Who writes below a scratch folder, and how it answers.
enum class Writer { kWriteTool, kRuntimeState, kFolders };

class ScratchWriters : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_ / "scratch" / "s1"; }

  // Writes "<folder>/sub/deeper/file.txt"; "ok" or the error's text.
  std::string write(Writer writer, const std::function<void()>& opened = {}) const {
    const fs::path target = folder() / "sub" / "deeper" / "file.txt";
    switch (writer) {
      case Writer::kWriteTool: {
        const ToolResult r = files::WriteTool(folder()).execute(
            {{"file_path", "sub/deeper/file.txt"}, {"content", "x"}}, {});
        return r.is_error ? text_of(r) : "ok";
      }
      case Writer::kRuntimeState: {
        auto written = python_runtime::write_if_changed_with_status(target, "{}");
        return written ? "ok" : written.error();
      }
      case Writer::kFolders: {
        auto made = util::make_folders_keeping_scratch(target.parent_path(), opened);
        return made ? "ok" : made.error();
      }
    }
    return "unknown writer";
  }

  test::TempDir dir_{"scratch-writers"};
};

TEST_F(ScratchWriters, AFolderTheDeletionRemovedIsNotMadeAgain) {
  const std::string gone =
      "the scratch folder " + folder().string() + " is gone: its session was deleted";
  struct Row {
    const char* name;
    Writer writer;
    std::string refused;
  };
  const Row rows[] = {
      {"the write tool", Writer::kWriteTool, "Error creating directories: " + gone},
      {"the Python runtime's state", Writer::kRuntimeState, "failed to create parent dir: " + gone},
      {"the folders below a scratch folder", Writer::kFolders, gone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_.path() / "scratch");
    fs::create_directories(dir_.path() / "scratch");
    // The session's deletion removed its folder before the write.
    EXPECT_EQ(write(row.writer), row.refused);
    EXPECT_FALSE(fs::exists(folder()));
    // Where it stands, the write makes what it needs below it.
    fs::create_directories(folder());
    EXPECT_EQ(write(row.writer), "ok");
    EXPECT_TRUE(fs::is_directory(folder() / "sub" / "deeper"));
  }
}

// The deletion removes the folder after the writer opened it and before
// it makes anything below: what it makes lands nowhere, and the folder
// stays removed.
TEST_F(ScratchWriters, AFolderRemovedBetweenTheLookAndTheActStaysRemoved) {
  fs::create_directories(folder());
  const std::string said = write(Writer::kFolders, [&] { fs::remove_all(folder()); });
  EXPECT_NE(said, "ok");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ScratchWriters, OutsideAScratchFolderFoldersAreMadeAsBefore) {
  const fs::path deep = dir_ / "work" / "a" / "b";
  ASSERT_TRUE(util::make_folders_keeping_scratch(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // The scratch root itself is no session's folder.
  ASSERT_TRUE(util::make_folders_keeping_scratch(dir_ / "scratch"));
  EXPECT_TRUE(fs::is_directory(dir_ / "scratch"));
}

}  // namespace scratch_folders_test
}  // namespace tessaron::tools
