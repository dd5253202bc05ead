// Missing folders on a write's way are made where the kernel resolves the
// path, whatever they or their parents are named; only a deleted session's
// scratch folder is refused, to that session's runs, and a folder removed
// between the writer's look and its act stays removed.

#include "tools/util/scratch_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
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

// A session whose scratch folder is `scratch` and that was deleted: what a
// run of it asks to make there is refused, all else is made; every folder
// asked for is noted.
class DeletedSession final : public SessionStanding {
 public:
  explicit DeletedSession(fs::path scratch) : scratch_(std::move(scratch)) {}

  base::Result<void, std::string> make_folder(const fs::path& folder,
                                              const std::function<int()>& make) const override {
    asked.push_back(folder);
    const std::string text = folder.string();
    if (text == scratch_.string() || text.starts_with(scratch_.string() + "/")) {
      return base::Err("the scratch folder " + scratch_.string() +
                       " is gone: its session was deleted");
    }
    if (const int failed = make(); failed != 0) return base::Err(std::string("failed"));
    return {};
  }

  mutable std::vector<fs::path> asked;

 private:
  fs::path scratch_;
};

class ScratchWriters : public ::testing::Test {
 protected:
  // Writes "<base>/<relative>" (relative: two folders and a file); "ok" or
  // the error's text. The write tool and the folder maker act for
  // `session` when given; the runtime's state files for none.
  std::string write(Writer writer, const fs::path& base, const fs::path& relative,
                    const std::function<void()>& opened = {},
                    const std::shared_ptr<const SessionStanding>& session = nullptr) const {
    const fs::path target = base / relative;
    switch (writer) {
      case Writer::kWriteTool: {
        ToolContext context;
        context.session = session;
        const ToolResult r = files::WriteTool(base).execute(
            {{"file_path", relative.string()}, {"content", "x"}}, context);
        return r.is_error ? text_of(r) : "ok";
      }
      case Writer::kRuntimeState: {
        auto written = python_runtime::write_if_changed_with_status(target, "{}");
        return written ? "ok" : written.error();
      }
      case Writer::kFolders: {
        auto made = util::make_folders_as_resolved(target.parent_path(), session.get(), opened);
        if (!made) return made.error();
        // The file goes where the walk ended, as the writers put it.
        return files::write_regular_file_at(made->get(), target.filename(), "x") ? "ok"
                                                                                 : "not written";
      }
    }
    return "unknown writer";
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

// A run of the deleted session is refused its scratch folder and
// everything below it, reached however (a ".." after a folder made, a
// link); it is asked about each folder to be made, by the place the kernel
// resolves, and nothing is made past a refusal. Another session's folder
// beside it, and the same folder for a run of no session, are made.
TEST_F(ScratchWriters, ADeletedSessionsRunIsRefusedItsScratchFolderAlone) {
  const fs::path root = fs::canonical(dir_.path()) / "host-runs";
  const fs::path folder = root / "s1";
  struct Row {
    const char* name;
    fs::path base;
    fs::path relative;
  };
  const Row rows[] = {
      {"below it", folder, "sub/deeper/file.txt"},
      {"through a \"..\" after a folder made", root / "s2", "new/../../s1/a/f.txt"},
      {"through a link", dir_.path() / "ws", "runs-link/s1/f.txt"},
  };
  for (Writer writer : {Writer::kWriteTool, Writer::kFolders}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(name_of(writer)) + ": " + row.name);
      fs::remove_all(dir_.path());
      fs::create_directories(root);
      fs::create_directories(dir_ / "ws");
      fs::create_directory_symlink(root, dir_ / "ws" / "runs-link");
      const auto deleted = std::make_shared<DeletedSession>(folder);
      const std::string gone =
          "the scratch folder " + folder.string() + " is gone: its session was deleted";
      const std::string prefix = writer == Writer::kWriteTool ? "Error creating directories: " : "";
      EXPECT_EQ(write(writer, row.base, row.relative, {}, deleted), prefix + gone);
      EXPECT_FALSE(fs::exists(folder));
      ASSERT_FALSE(deleted->asked.empty());
      EXPECT_EQ(deleted->asked.back(), folder);
      // Another session's folder is made as any folder, through the same run.
      EXPECT_EQ(write(writer, root / "s2", "sub/deeper/file.txt", {}, deleted), "ok");
      // A call of no session makes it.
      EXPECT_EQ(write(writer, row.base, row.relative), "ok");
      EXPECT_TRUE(fs::is_directory(folder));
    }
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
    auto made = util::make_folders_as_resolved(dir_ / "ws" / "loop" / "sub");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), row.said);
    EXPECT_FALSE(fs::exists(dir_ / "ws" / "gone"));
  }
}

TEST_F(ScratchWriters, WhatStandsIsLeftAndWhatCannotBeMadeSaysWhy) {
  const fs::path deep = dir_ / "work" / "a" / "b";
  ASSERT_TRUE(util::make_folders_as_resolved(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(util::make_folders_as_resolved(deep));
  test::write_file(dir_ / "file", "x");
  auto refused = util::make_folders_as_resolved(dir_ / "file" / "sub");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
}

}  // namespace scratch_folders_test
}  // namespace tessaron::tools
