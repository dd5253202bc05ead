// Workspace checkpoints around a process run, against the tools a user
// would compare them with. The workspace holds 5,000 tracked files (200 MB)
// under src/ beside a node_modules tree of 50,000 files.
//
// Ratios to compare (medians, warm page cache):
//   SnapshotCommitNoopRun / CpReflinkNever        target <= 2
//   (CpDefault, cp with copy_file_range, for information)
//   SecondSnapshotAfterTouchAll / FindPrintf      target <= 2
//   RollbackSmallFiles / CpArchiveSync                target <= 3
//     (20,000 files of 200 bytes in 2,000 folders: the rollback of a turn
//     that rewrote them all with the bytes they had, so that each version
//     replaced is compared with the copy put back and removed, against
//     `cp -a` of the tree and `sync`)
//   RollbackChangedSmallFiles / CpArchiveSync         target <= 3
//     (the same files rewritten with other bytes: each version replaced is
//     kept, moved aside into the session)
//   RollbackChangedSmallFilesOn/<profile> / CpArchiveSync   target <= 3
//     (the same on a file system that lacks calls: "nfs" has no exchange
//     and no no-replace rename, "exfat" no exchange and no hard links,
//     "fuse" none of the three, "refused-flush" no syncfs and no folder
//     flush; answered as those do, support/lacking_file_system.h. On
//     "fuse" each file is made at its name without bits and filled there
//     once, with no temporary: the row of that way)
//   RollbackCreatedFiles / RmTreeSync                 target <= 3
//     (the rollback of a turn that created those 20,000 files, which moves
//     them aside into the session, against `rm -rf` of them and `sync`)
// FindPrintfWholeWorkspace is for information (find also walks
// node_modules). WalkCounts reports, from a counting hook in the walker
// (not from timing), how many directories the walk enters and how many of
// them lie in node_modules (must be 0).
//
// TESSARON_BACKUP_BENCH_SCALE (default 1) divides both file counts.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "support/lacking_file_system.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/workspace_walk.h"

namespace backup_bench {

namespace fs = std::filesystem;
using tessaron::tools::backup::BackupManager;
using tessaron::tools::backup::WalkObserver;

struct Tree {
  fs::path root;
  fs::path ws;
  fs::path src;
  fs::path copy_dest;
  std::size_t tracked = 0;
  std::size_t modules = 0;

  Tree() {
    int scale = 1;
    if (const char* s = std::getenv("TESSARON_BACKUP_BENCH_SCALE"))
      scale = std::max(1, std::atoi(s));
    tracked = 5000 / static_cast<std::size_t>(scale);
    modules = 50000 / static_cast<std::size_t>(scale);

    std::string pattern = (fs::temp_directory_path() / "tessaron-backup-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = fs::canonical(pattern);
    ws = root / "ws";
    src = ws / "src";
    copy_dest = root / "cp-dest";
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);

    std::string content(40 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    }
    const char* extensions[] = {"rs", "ts", "py", "json", "md"};
    for (std::size_t i = 0; i < tracked; ++i) {
      const fs::path dir = src / ("pkg" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("file" + std::to_string(i) + "." + extensions[i % 5]), std::ios::binary)
          << content;
    }
    for (std::size_t i = 0; i < modules; ++i) {
      const fs::path dir = ws / "node_modules" / ("dep" + std::to_string(i / 100)) / "lib";
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("m" + std::to_string(i) + ".js")) << "module.exports = " << i << ";\n";
    }
  }

  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_CpReflinkNever(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    run("cp -r --reflink=never '" + t.src.string() + "' '" + t.copy_dest.string() + "'");
    state.PauseTiming();
    fs::remove_all(t.copy_dest);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CpReflinkNever)->Unit(benchmark::kMillisecond)->UseRealTime();

// For information: cp's default, which copies with copy_file_range.
void BM_CpDefault(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    run("cp -r '" + t.src.string() + "' '" + t.copy_dest.string() + "'");
    state.PauseTiming();
    fs::remove_all(t.copy_dest);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CpDefault)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotCommitNoopRun(benchmark::State& state) {
  Tree& t = tree();
  auto manager = BackupManager::create_session(t.ws);
  if (!manager || !(*manager)->begin_turn("noop")) std::abort();
  for (auto _ : state) {
    auto snapshot = (*manager)->snapshot_workspace();
    if (!snapshot || !*snapshot || (*snapshot)->files.size() != t.tracked) std::abort();
    if (!(*manager)->commit_snapshot(std::move(**snapshot))) std::abort();
  }
  if (!fs::is_empty((*manager)->turn_dir("noop") / "originals")) std::abort();
}
BENCHMARK(BM_SnapshotCommitNoopRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintf(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    run("find '" + t.src.string() + "' -type f -printf '%s %T@\\n' > /dev/null");
  }
}
BENCHMARK(BM_FindPrintf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintfWholeWorkspace(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    run("find '" + t.ws.string() + "' -type f -printf '%s %T@\\n' > /dev/null");
  }
}
BENCHMARK(BM_FindPrintfWholeWorkspace)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondSnapshotAfterTouchAll(benchmark::State& state) {
  Tree& t = tree();
  auto manager = BackupManager::create_session(t.ws);
  if (!manager || !(*manager)->begin_turn("touched")) std::abort();
  {
    // The first run of the turn touches every tracked file.
    auto first = (*manager)->snapshot_workspace();
    if (!first || !*first) std::abort();
    const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    for (const auto& entry : fs::recursive_directory_iterator(t.src)) {
      if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
    if (!(*manager)->commit_snapshot(std::move(**first))) std::abort();
    if ((*manager)->saved_paths("touched").size() != t.tracked) std::abort();
  }
  for (auto _ : state) {
    auto second = (*manager)->snapshot_workspace();
    if (!second || !*second || (*second)->files.size() != t.tracked) std::abort();
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_SecondSnapshotAfterTouchAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20,000 tracked files of 200 bytes in 2,000 folders, beside the main tree.
struct SmallTree {
  fs::path ws;
  fs::path copy_dest;
  std::size_t files = 0;

  SmallTree() {
    int scale = 1;
    if (const char* s = std::getenv("TESSARON_BACKUP_BENCH_SCALE"))
      scale = std::max(1, std::atoi(s));
    const std::size_t folders = 2000 / static_cast<std::size_t>(scale);
    ws = tree().root / "small";
    copy_dest = tree().root / "small-copy";
    for (std::size_t d = 0; d < folders; ++d) {
      const fs::path dir = ws / ("d" + std::to_string(d / 50)) / ("e" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 10; ++f) {
        std::ofstream(dir / ("f" + std::to_string(f) + ".md"), std::ios::binary)
            << std::string(200, static_cast<char>('a' + f));
        ++files;
      }
    }
  }

  // Writes `fill` into every file.
  void rewrite(char fill) const {
    for (const auto& entry : fs::recursive_directory_iterator(ws)) {
      if (entry.is_regular_file()) {
        std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << std::string(200, fill);
      }
    }
  }

  // Writes into every file the bytes it was made with ("f<n>.md" holds
  // 200 times the letter n after 'a').
  void rewrite_as_made() const {
    for (const auto& entry : fs::recursive_directory_iterator(ws)) {
      if (entry.is_regular_file()) {
        const char fill = static_cast<char>('a' + (entry.path().stem().string()[1] - '0'));
        std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << std::string(200, fill);
      }
    }
  }
};

SmallTree& small_tree() {
  static SmallTree t;
  return t;
}

void BM_CpArchiveSync(benchmark::State& state) {
  SmallTree& t = small_tree();
  for (auto _ : state) {
    run("cp -a '" + t.ws.string() + "' '" + t.copy_dest.string() + "' && sync");
    state.PauseTiming();
    fs::remove_all(t.copy_dest);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CpArchiveSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Each iteration: turn t2 rewrites every file in one run (`change`); the
// rollback to t1 (timed) puts all of them back, and keeps each version it
// replaces (`kept`) or removes it as equal to the copy put back.
void roll_back_small_files(benchmark::State& state, const std::function<void()>& change, bool kept,
                           tessaron::base::FileOps& ops = tessaron::base::posix_file_ops()) {
  SmallTree& t = small_tree();
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = BackupManager::create_session(t.ws, {}, tessaron::base::real_clock(), ops);
    if (!manager || !(*manager)->begin_turn("t1") || !(*manager)->begin_turn("t2")) std::abort();
    auto snapshot = (*manager)->snapshot_workspace();
    if (!snapshot || !*snapshot) std::abort();
    change();
    if (!(*manager)->commit_snapshot(std::move(**snapshot))) std::abort();
    ::sync();
    state.ResumeTiming();
    auto restored = (*manager)->restore_to_turn("t1");
    if (!restored || restored->restored.size() != t.files) std::abort();
    if ((kept ? restored->moved_aside.size() : restored->removed.size()) != t.files) std::abort();
    // The answer is what the host waits for; the undone turn's copies are
    // removed after it, on the manager's thread.
    state.PauseTiming();
    (*manager)->wait_for_undone_turns();
    fs::remove_all((*manager)->session_dir() / "moved-aside");
    state.ResumeTiming();
  }
}

void BM_RollbackSmallFiles(benchmark::State& state) {
  roll_back_small_files(
      state, [] { small_tree().rewrite_as_made(); }, false);
}
BENCHMARK(BM_RollbackSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RollbackChangedSmallFiles(benchmark::State& state) {
  roll_back_small_files(
      state, [] { small_tree().rewrite('z'); }, true);
}
BENCHMARK(BM_RollbackChangedSmallFiles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same where the file system lacks calls: the fallbacks' cost.
void BM_RollbackChangedSmallFilesOn(benchmark::State& state) {
  const tessaron::test::FileSystemProfile& profile =
      tessaron::test::kFileSystemProfiles[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(profile.name);
  tessaron::test::LackingFileSystem ops(profile);
  roll_back_small_files(
      state, [] { small_tree().rewrite('z'); }, true, ops);
}
// nfs, exfat, fuse and refused-flush (folded names cost nothing more).
BENCHMARK(BM_RollbackChangedSmallFilesOn)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same tree made anew below `dir`.
void make_small_files(const fs::path& dir, const SmallTree& like) {
  for (const auto& entry : fs::recursive_directory_iterator(like.ws)) {
    const fs::path to = dir / entry.path().lexically_relative(like.ws);
    if (entry.is_directory()) {
      fs::create_directories(to);
    } else {
      std::ofstream(to, std::ios::binary) << std::string(200, 'n');
    }
  }
}

void BM_RmTreeSync(benchmark::State& state) {
  SmallTree& t = small_tree();
  const fs::path made = tree().root / "small-made";
  for (auto _ : state) {
    state.PauseTiming();
    make_small_files(made, t);
    ::sync();
    state.ResumeTiming();
    run("rm -rf '" + made.string() + "' && sync");
  }
}
BENCHMARK(BM_RmTreeSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Each iteration: turn t2 creates 20,000 files in one run (beside the
// small tree, in a workspace of their own); the rollback to t1 (timed)
// takes every one out, moved aside into the session.
void BM_RollbackCreatedFiles(benchmark::State& state) {
  SmallTree& t = small_tree();
  const fs::path ws = tree().root / "created-ws";
  fs::create_directories(ws);
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = BackupManager::create_session(ws);
    if (!manager || !(*manager)->begin_turn("t1") || !(*manager)->begin_turn("t2")) std::abort();
    auto snapshot = (*manager)->snapshot_workspace();
    if (!snapshot || !*snapshot) std::abort();
    make_small_files(ws / "new", t);
    if (!(*manager)->commit_snapshot(std::move(**snapshot))) std::abort();
    ::sync();
    state.ResumeTiming();
    auto rolled = (*manager)->restore_to_turn("t1");
    if (!rolled || rolled->moved_aside.size() != t.files) std::abort();
    state.PauseTiming();
    (*manager)->wait_for_undone_turns();
    fs::remove_all(ws / "new");
    fs::remove_all((*manager)->session_dir() / "moved-aside");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RollbackCreatedFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class CountingObserver : public WalkObserver {
 public:
  void on_enter_directory(std::string_view relative) override {
    ++entered;
    if (relative.find("node_modules") != std::string_view::npos) ++node_modules;
  }
  std::size_t entered = 0;
  std::size_t node_modules = 0;
};

void BM_WalkCounts(benchmark::State& state) {
  Tree& t = tree();
  CountingObserver observer;
  std::size_t files = 0;
  const tessaron::base::UniqueFd root(::open(t.ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) std::abort();
  for (auto _ : state) {
    observer = CountingObserver();
    files = 0;
    tessaron::tools::backup::walk_tracked_files(
        root.get(), t.ws.filename().native(), {},
        [&](const tessaron::tools::backup::WalkEntry&) { ++files; }, &observer);
  }
  state.counters["dirs_entered"] = static_cast<double>(observer.entered);
  state.counters["node_modules_dirs_entered"] = static_cast<double>(observer.node_modules);
  state.counters["tracked_files"] = static_cast<double>(files);
  if (observer.node_modules != 0) state.SkipWithError("the walk entered node_modules");
}
BENCHMARK(BM_WalkCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace backup_bench

BENCHMARK_MAIN();
