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
#include <vector>

#include "support/temp_dir.h"
#include "tools/files/file_io.h"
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
        auto made = util::make_folders_as_resolved(target.parent_path(), removed_, opened);
        if (!made) return made.error();
        // The file goes where the walk ended, as the writers put it.
        return files::write_regular_file_at(made->get(), target.filename(), "x") ? "ok"
                                                                                 : "not written";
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

// A ".." is the parent of the folder reached, as `open` takes it: after a
// folder the write made, after a link, after a link's own "..". The file
// lands there and only the folders on that way are made.
TEST_F(ScratchWriters, ADotDotResolvesAsTheKernelDoes) {
  struct Row {
    const char* name;
    fs::path base;                // the workspace, as the writer is given it
    fs::path relative;            // written below it
    fs::path lands;               // where the file is then
    std::vector<fs::path> stray;  // what must not be made
  };
  const fs::path p = dir_ / "P";
  const Row rows[] = {
      {"after a missing folder",
       p / "ws",
       "sub/missing/../c/f.txt",
       p / "ws/sub/c/f.txt",
       {p / "ws/c"}},
      {"after a workspace reached through a link",
       p / "proj-link",
       "../newdir/f.txt",
       p / "real/newdir/f.txt",
       {p / "newdir"}},
      {"after a link inside the workspace",
       p / "ws",
       "to-real/../beside/f.txt",
       p / "real/proj/beside/f.txt",
       {p / "ws/beside", p / "real/beside"}},
      {"after an absolute link",
       p / "ws",
       "abs/../abs-beside/f.txt",
       p / "real/abs-beside/f.txt",
       {p / "ws/abs-beside"}},
      {"after several",
       p / "proj-link",
       "new/../../proj/../x/y/f.txt",
       p / "real/x/y/f.txt",
       {p / "x", p / "real/proj/x"}},
  };
  for (Writer writer : kWriters) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(name_of(writer)) + ": " + row.name);
      fs::remove_all(dir_.path());
      fs::create_directories(p / "real" / "proj" / "inner");
      fs::create_directories(p / "ws");
      fs::create_symlink("real/proj", p / "proj-link");
      fs::create_symlink("../real/proj/inner", p / "ws" / "to-real");
      fs::create_symlink(p / "real" / "proj", p / "ws" / "abs");
      EXPECT_EQ(write(writer, row.base, row.relative), "ok");
      EXPECT_TRUE(fs::is_regular_file(row.lands));
      for (const fs::path& stray : row.stray) EXPECT_FALSE(fs::exists(stray)) << stray;
    }
  }
}

// A link that leads nowhere or to itself: nothing is made through it, and
// the error says why, as `open` would.
TEST_F(ScratchWriters, ALinkIsFollowedButWhatItNamesIsNeverMade) {
  struct Row {
    const char* name;
    const char* target;
    const char* said;
  };
  const Row rows[] = {
      {"dangling", "gone/deeper", "No such file or directory"},
      {"a loop", "loop", "Too many levels of symbolic links"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_ / "ws");
    fs::create_symlink(row.target, dir_ / "ws" / "loop");
    auto made = util::make_folders_as_resolved(dir_ / "ws" / "loop" / "sub", removed_);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), row.said);
    EXPECT_FALSE(fs::exists(dir_ / "ws" / "gone"));
  }
}

TEST_F(ScratchWriters, WhatStandsIsLeftAndWhatCannotBeMadeSaysWhy) {
  const fs::path deep = dir_ / "work" / "a" / "b";
  ASSERT_TRUE(util::make_folders_as_resolved(deep, removed_));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(util::make_folders_as_resolved(deep, removed_));
  test::write_file(dir_ / "file", "x");
  auto refused = util::make_folders_as_resolved(dir_ / "file" / "sub", removed_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
}

}  // namespace scratch_folders_test
}  // namespace tessaron::tools
