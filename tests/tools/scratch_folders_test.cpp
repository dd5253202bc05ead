// Missing folders on a write's way are made where the kernel resolves the
// path, whatever they or their parents are named; only a deleted session's
// scratch folder is refused, to that session's runs, and a folder removed
// between the writer's look and its act stays removed.

#include "tools/util/scratch_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/deep_tree.h"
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
        CommitGate gate;
        return files::write_regular_file_at(made->get(), target.filename(), "x",
                                            {gate, target.string()})
                   ? "ok"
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

// The place a write's path resolves to, before anything is made, in the
// path forms where a resolution could part from the kernel's: where the
// folder exists, `open` itself is asked too, and agrees.
TEST_F(ScratchWriters, ThePlaceResolvedIsWhereTheKernelPutsTheFile) {
  const fs::path r = fs::canonical(dir_.path()) / "R";
  fs::create_directories(r / "a" / "b");
  test::write_file(r / "file", "x");
  fs::create_symlink("loop", r / "loop");
  // l0 -> l1 -> ... -> l40 -> a: 41 links from l0, 40 from l1.
  for (int i = 0; i < 40; ++i) {
    fs::create_symlink("l" + std::to_string(i + 1), r / ("l" + std::to_string(i)));
  }
  fs::create_symlink("a", r / "l40");
  fs::create_symlink("gone.txt", r / "dangling");
  fs::create_symlink("missing/x.txt", r / "dangling-deep");
  fs::create_symlink(r / "a", r / "abs");
  struct Row {
    const char* name;
    std::string path;  // below r, or absolute
    std::string want;  // below r, or the error's text
    bool error;
  };
  const std::string loop = "Too many levels of symbolic links";
  const Row rows[] = {
      {"a//b", "a//b/f.txt", "a/b/f.txt", false},
      {"a folder with a trailing slash", "a/b/", "a/b", false},
      {"a missing folder with a trailing slash", "a/new/", "Is a directory", true},
      {"a file on the way", "file/x/f.txt", "Not a directory", true},
      {"\"..\" above \"/\"", "/../../.." + r.string() + "/a/f.txt", "a/f.txt", false},
      {"a loop", "loop/f.txt", loop, true},
      {"40 links", "l1/f.txt", "a/f.txt", false},
      {"41 links", "l0/f.txt", loop, true},
      {"40 links, then a missing folder", "l1/new/f.txt", "a/new/f.txt", false},
      {"41 links, then a missing folder", "l0/new/f.txt", loop, true},
      {"a dangling final link", "dangling", "gone.txt", false},
      {"a dangling link into a missing folder", "dangling-deep", "No such file or directory", true},
      {"\"..\" after an absolute link", "abs/../a/b/f.txt", "a/b/f.txt", false},
      {"\"..\" after a missing folder", "a/missing/../c/f.txt", "a/c/f.txt", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = row.path.front() == '/' ? fs::path(row.path) : r / row.path;
    auto target = base::resolve_file_target(path);
    if (row.error) {
      ASSERT_FALSE(target) << target->path();
      EXPECT_EQ(target.error(), row.want);
    } else {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(target->path(), (r / row.want).lexically_normal().string());
    }
    // Nothing is made by a resolution.
    EXPECT_FALSE(fs::exists(r / "a" / "new"));
    EXPECT_FALSE(fs::exists(r / "a" / "c"));
    if (row.error || (target && !target->missing.empty())) continue;
    const base::UniqueFd opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (target->name.empty()) {
      EXPECT_EQ(errno, EISDIR);
      continue;
    }
    ASSERT_TRUE(opened.valid()) << std::strerror(errno);
    struct stat made {
    }, want{};
    ASSERT_EQ(::fstat(opened.get(), &made), 0);
    ASSERT_EQ(::stat(target->path().c_str(), &want), 0);
    EXPECT_EQ(made.st_ino, want.st_ino);
    fs::remove(target->path());
  }
}

// A link that lies deeper than PATH_MAX below the workspace: the path is
// resolved however long it is, and the place it names is the link's
// target, where nothing is made by the resolution.
TEST_F(ScratchWriters, APathLongerThanPathMaxResolvesWhereItsLinksLead) {
  const fs::path base = fs::canonical(dir_.path());
  fs::create_directories(base / "ws");
  fs::create_directories(base / "home" / ".ssh");
  fs::create_directories(base / "outside");
  const fs::path deep = test::make_deep_folders(base / "ws", 17, 250);
  ASSERT_GT(deep.native().size(), std::size_t{PATH_MAX});
  test::make_link_in(deep, "esc-ssh", (base / "home" / ".ssh").string());
  test::make_link_in(deep, "esc-out", (base / "outside").string());
  struct Row {
    const char* name;
    fs::path path;
    fs::path want;
    std::size_t missing;
  };
  const Row rows[] = {
      {"a file behind a link", deep / "esc-ssh" / "authorized_keys",
       base / "home/.ssh/authorized_keys", 0},
      {"a folder to make behind a link", deep / "esc-ssh" / "newdir" / "authorized_keys",
       base / "home/.ssh/newdir/authorized_keys", 1},
      {"outside", deep / "esc-out" / "new" / "f.txt", base / "outside/new/f.txt", 1},
      {"the deep folder itself", deep / "f.txt", deep / "f.txt", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto target = base::resolve_file_target(row.path);
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->path(), row.want.string());
    EXPECT_EQ(target->missing.size(), row.missing);
  }
  EXPECT_FALSE(fs::exists(base / "home/.ssh/newdir"));
  EXPECT_FALSE(fs::exists(base / "outside/new"));
  // Where it is within, the write lands through what was resolved.
  EXPECT_EQ(write(Writer::kWriteTool, deep, "new/f.txt"), "ok");
  auto written = base::resolve_file_target(deep / "new" / "f.txt");
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->missing.empty());
  test::remove_tree(base / "ws");
}

// A link changed between the resolution and the write: the folders are
// made and the file is written below the folder that was resolved (and
// judged), not where the link leads now.
TEST_F(ScratchWriters, ALinkChangedAfterTheResolutionDoesNotMoveTheWrite) {
  const fs::path base = fs::canonical(dir_.path());
  fs::create_directories(base / "ws" / "inside");
  fs::create_directories(base / "outside");
  fs::create_symlink("inside", base / "ws" / "l");
  auto target = base::resolve_file_target(base / "ws" / "l" / "new" / "f.txt");
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->path(), (base / "ws/inside/new/f.txt").string());
  fs::remove(base / "ws" / "l");
  fs::create_symlink(base / "outside", base / "ws" / "l");
  ASSERT_TRUE(util::make_missing_folders(*target));
  CommitGate gate;
  ASSERT_TRUE(files::write_regular_file_at(target->folder.get(), target->name, "x",
                                           {gate, target->path()}, files::OpenFinal::kNoFollow));
  EXPECT_TRUE(fs::is_regular_file(base / "ws/inside/new/f.txt"));
  EXPECT_TRUE(fs::is_empty(base / "outside"));

  // A link put where a folder was to be made is not followed.
  auto planted = base::resolve_file_target(base / "ws" / "inside" / "new2" / "f.txt");
  ASSERT_TRUE(planted);
  fs::create_directory_symlink(base / "outside", base / "ws" / "inside" / "new2");
  auto made = util::make_missing_folders(*planted);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Not a directory");
  EXPECT_TRUE(fs::is_empty(base / "outside"));
}

}  // namespace scratch_folders_test
}  // namespace tessaron::tools
