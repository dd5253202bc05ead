// Missing folders on a write's way are made whatever they or their parents
// are named; only a session's scratch folder that its deletion recorded as
// removed is not made again, by the write tool or the Python runtime's
// state files, also when it is removed between the writer's look and its
// act.

#include "tools/util/scratch_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Who makes the folders, and how it answers.
enum class Writer { kWriteTool, kRuntimeState, kFolders };

class ScratchWriters : public ::testing::Test {
 protected:
  // Writes "<base>/<relative>" (relative: two folders and a file); "ok" or
  // the error's text. The write tool and the runtime's state files consult
  // the process's record, the folder maker the test's own.
  std::string write(Writer writer, const fs::path& base, const fs::path& relative,
                    const std::function<void()>& opened = {}) const {
    const fs::path target = base / relative;
    switch (writer) {
      case Writer::kWriteTool: {
        const ToolResult r = files::WriteTool(base).execute(
            {{"file_path", relative.string()}, {"content", "x"}}, {});
        return r.is_error ? text_of(r) : "ok";
      }
      case Writer::kRuntimeState: {
        auto written = python_runtime::write_if_changed_with_status(target, "{}");
        return written ? "ok" : written.error();
      }
      case Writer::kFolders: {
        auto made = util::make_folders_keeping_scratch(target.parent_path(), removed_, opened);
        return made ? "ok" : made.error();
      }
    }
    return "unknown writer";
  }

  // Records `folder` as its session's removed scratch folder, where the
  // writer looks.
  void record_removed(Writer writer, const fs::path& folder) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.parent_path().c_str(), &st), 0);
    base::RemovedScratchFolders& record =
        writer == Writer::kFolders ? removed_ : base::process_removed_scratch_folders();
    record.record(st.st_dev, st.st_ino, folder.filename().native());
  }

  static constexpr Writer kWriters[] = {Writer::kWriteTool, Writer::kRuntimeState,
                                        Writer::kFolders};
  static const char* name_of(Writer writer) {
    switch (writer) {
      case Writer::kWriteTool:
        return "the write tool";
      case Writer::kRuntimeState:
        return "the Python runtime's state";
      case Writer::kFolders:
        return "the folder maker";
    }
    return "?";
  }

  base::RemovedScratchFolders removed_;
  test::TempDir dir_{"scratch-writers"};
};

// A user's folder named "scratch", a workspace that is itself named so:
// nothing was removed there, so everything missing is made.
TEST_F(ScratchWriters, FoldersNamedScratchAreTheUsers) {
  struct Row {
    const char* name;
    fs::path base;      // made before the write
    fs::path relative;  // below it
  };
  const Row rows[] = {
      {"a folder below the user's scratch folder", dir_ / "project", "scratch/notes/todo.md"},
      {"a workspace named scratch", dir_ / "scratch", "newproj/src/main.py"},
      {"a workspace below a folder named scratch", dir_ / "scratch" / "ws", "a/b/c.txt"},
  };
  for (Writer writer : kWriters) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(name_of(writer)) + ": " + row.name);
      fs::remove_all(dir_.path());
      fs::create_directories(row.base);
      EXPECT_EQ(write(writer, row.base, row.relative), "ok");
      EXPECT_TRUE(fs::is_directory((row.base / row.relative).parent_path()));
    }
  }
}

// The deletion recorded the folder it removed, whatever its root is
// named: that folder is not made again, and nothing below it; once the
// host makes it again, writes below it go ahead.
TEST_F(ScratchWriters, AFolderTheDeletionRemovedIsNotMadeAgain) {
  int round = 0;
  for (Writer writer : kWriters) {
    SCOPED_TRACE(name_of(writer));
    // A root of its own per writer: the process's record outlives a round.
    const fs::path root = dir_ / ("host-sessions-" + std::to_string(++round));
    const fs::path folder = root / "s1";
    fs::create_directories(root);
    record_removed(writer, folder);
    const std::string gone =
        "the scratch folder " + folder.string() + " is gone: its session was deleted";
    const std::string prefix = writer == Writer::kWriteTool      ? "Error creating directories: "
                               : writer == Writer::kRuntimeState ? "failed to create parent dir: "
                                                                 : "";
    EXPECT_EQ(write(writer, folder, "sub/deeper/file.txt"), prefix + gone);
    EXPECT_FALSE(fs::exists(folder));
    // Another session's folder beside it is made as any folder.
    EXPECT_EQ(write(writer, root / "s2", "sub/deeper/file.txt"), "ok");
    fs::create_directories(folder);
    EXPECT_EQ(write(writer, folder, "sub/deeper/file.txt"), "ok");
    EXPECT_TRUE(fs::is_directory(folder / "sub" / "deeper"));
  }
}

// The folder is removed after the writer opened it and before it makes
// anything below: what it makes lands nowhere, and the folder stays gone.
TEST_F(ScratchWriters, AFolderRemovedBetweenTheLookAndTheActStaysRemoved) {
  const fs::path folder = dir_ / "root" / "s1";
  fs::create_directories(folder);
  const std::string said =
      write(Writer::kFolders, folder, "sub/deeper/file.txt", [&] { fs::remove_all(folder); });
  EXPECT_NE(said, "ok");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ScratchWriters, WhatStandsIsLeftAndWhatCannotBeMadeSaysWhy) {
  const fs::path deep = dir_ / "work" / "a" / "b";
  ASSERT_TRUE(util::make_folders_keeping_scratch(deep, removed_));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(util::make_folders_keeping_scratch(deep, removed_));
  test::write_file(dir_ / "file", "x");
  auto refused = util::make_folders_keeping_scratch(dir_ / "file" / "sub", removed_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
}

}  // namespace scratch_folders_test
}  // namespace tessaron::tools
