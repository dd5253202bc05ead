// A way of held folders far deeper than the room of descriptors: each level
// entered, then each reached again from the deepest up (what a removal of
// a deep tree does), with a soft limit of 64 (a room of some 30). The
// time per level stays flat as the depth grows where letting go of a level
// costs the same at any depth; it grows with the depth where each let-go
// looks at every level.
//
// Ratio to compare (medians, Release):
//   DeepWayDown/32000 per level against DeepWayDown/1000 per level (a
//     let-go per level entered)                             cpu_ratio <= 1.5
//   DeepWay/8000 per level against DeepWay/1000 per level: the way up
//     reaches let-go levels again from those held, which the spacing of
//     the levels held decides (the figure to watch, not yet flat)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/descriptor_budget.h"
#include "base/held_folders.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"

namespace held_folders_bench {

namespace fs = std::filesystem;
using namespace tessaron;

// Makes "d/d/…/d", `depth` deep, below `dir`, a folder at a time.
bool make_deep(const fs::path& dir, int depth) {
  base::UniqueFd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < depth && at.valid(); ++level) {
    if (::mkdirat(at.get(), "d", 0755) != 0) return false;
    at.reset(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at.valid();
}

// The soft limit set for a run, and the one before it put back after.
struct SoftLimit {
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &before);
    struct rlimit lower = before;
    lower.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &before); }
  struct rlimit before {};
};

// `ascend`: each level reached again from the deepest up after the way
// down; else the way down only (a let-go per level entered).
void deep_way(benchmark::State& state, bool ascend) {
  const int depth = static_cast<int>(state.range(0));
  const fs::path dir =
      fs::temp_directory_path() / ("tessaron-bench-held-" + std::to_string(::getpid()));
  (void)base::remove_tree(dir);
  fs::create_directories(dir);
  if (!make_deep(dir, depth)) {
    state.SkipWithError("the deep tree could not be made");
    return;
  }
  {
    const SoftLimit limit(64);
    base::UniqueFd base_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (auto _ : state) {
      base::DescriptorBudget budget;
      base::HeldFolders way(base_fd.get(), O_PATH, budget);
      for (int level = 0; level < depth; ++level) {
        auto above = way.deepest();
        if (!above) return state.SkipWithError("a level could not be reached");
        base::UniqueFd fd(::openat(*above, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
          return state.SkipWithError("a level could not be opened");
        }
        way.push("d", std::move(fd), st);
      }
      for (int level = ascend ? depth : 0; level >= 1; --level) {
        if (!way.at(static_cast<std::size_t>(level))) {
          return state.SkipWithError("a level let go could not be reached again");
        }
        way.truncate(static_cast<std::size_t>(level));
      }
    }
  }
  state.counters["s_per_level"] = benchmark::Counter(
      static_cast<double>(depth) * (ascend ? 2 : 1),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  (void)base::remove_tree(dir);
}
void BM_DeepWayDown(benchmark::State& state) { deep_way(state, false); }
void BM_DeepWay(benchmark::State& state) { deep_way(state, true); }
BENCHMARK(BM_DeepWayDown)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(32000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepWay)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond);

}  // namespace held_folders_bench

BENCHMARK_MAIN();
