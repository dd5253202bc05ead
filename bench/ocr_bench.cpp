// One OCR run through run_runner (runtime preparation on its quick path:
// the runner file replaced, the environment found up to date) against
// starting the same shim bare and collecting its output. The shim answers
// at once. wall_ratio is the figure (wanted: at most 2).
//
// BM_Memory_Floods: the heap's peak over its start while a runner floods
// each way it can (its output past the answer's cap, one line without end,
// an answer just under the cap, the same failing, the same not UTF-8, its
// errors without end): peak_growth against limit = kMaxRunnerAnswer +
// kKeepStep + 4 MiB (the pump's chunks); a run past it fails.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/spawn.h"
#include "compare.h"
#include "heap_counter.h"
#include "tools/ocr/ocr_runtime.h"

namespace ocr_bench {

namespace fs = std::filesystem;
using namespace tessaron;
using namespace tessaron::tools::ocr;

// An environment that is already materialised: preparation only checks
// that the manifest and the shim are there.
class ReadyRuntime final : public OwnerRuntime {
 public:
  explicit ReadyRuntime(fs::path root) : root_(std::move(root)) {}
  base::Result<OwnerEnvironment, std::string> environment(const std::string& id) const override {
    return OwnerEnvironment{id, root_, root_ / ".venv", root_ / "bin", root_ / "manifest.json"};
  }
  bool manifest_matches(const OwnerEnvironment& env, const OwnerRecord&) const override {
    struct stat st {};
    return ::stat(env.manifest.c_str(), &st) == 0;
  }
  base::Result<void, std::string> materialize(const OwnerRecord& owner,
                                              const base::WaitBounds&) const override {
    struct stat st {};
    if (!manifest_matches(*environment(owner.id), owner) ||
        ::stat((root_ / "bin" / "tessaron-ocr").c_str(), &st) != 0) {
      return base::Err(std::string("not materialised"));
    }
    return {};
  }

 private:
  fs::path root_;
};

void BM_RunRunnerVsBareShim(benchmark::State& state) {
  char pattern[] = "/tmp/tessaron-ocr-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const fs::path root = pattern;
  fs::create_directories(root / ".venv");
  fs::create_directories(root / "bin");
  std::ofstream(root / "manifest.json") << "{}";
  const fs::path shim = root / "bin" / "tessaron-ocr";
  std::ofstream(shim) << "#!/bin/sh\ncat >/dev/null\necho '{\"ok\": true}'\n";
  fs::permissions(shim, fs::perms::owner_all);

  const OcrServices services{std::make_shared<ReadyRuntime>(root), &base::real_clock()};
  const RunnerRequest request{"check", std::nullopt, false, 0, false};
  base::SpawnOptions bare;
  bare.program = shim.string();
  bare.cwd = root.string();
  bare.stdin_mode = base::StdinMode::kPipe;
  base::CollectOptions collect;
  collect.stdin_data = runner_request_json(request);

  tessaron::bench::compare(
      state,
      [&] {
        auto result = run_runner(request, 120, services, {});
        if (result.is_error) state.SkipWithError("run_runner failed");
      },
      [&] {
        benchmark::DoNotOptimize(base::run_and_collect(
            bare, base::ChildWait::within(std::chrono::seconds(120), {}), collect));
      });
  fs::remove_all(root);
}
BENCHMARK(BM_RunRunnerVsBareShim)->Unit(benchmark::kMillisecond);

void BM_Memory_Floods(benchmark::State& state) {
  struct Flood {
    const char* name;
    const char* body;
    std::uint64_t timeout_secs;
  };
  static const Flood kFloods[] = {
      {"output past the cap", "exec yes x", 120},
      {"one line without end", "exec tr '\\0' x </dev/zero", 120},
      {"an answer under the cap", "head -c 62914560 /dev/zero | tr '\\0' x; echo", 120},
      {"the same, failing", "head -c 62914560 /dev/zero | tr '\\0' x; exit 3", 120},
      {"the same, not UTF-8", "head -c 62914560 /dev/zero | tr '\\0' '\\377'", 120},
      {"errors without end", "exec yes x >&2", 2},
  };
  const Flood& flood = kFloods[state.range(0)];
  state.SetLabel(flood.name);
  char pattern[] = "/tmp/tessaron-ocr-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const fs::path root = pattern;
  fs::create_directories(root / ".venv");
  fs::create_directories(root / "bin");
  std::ofstream(root / "manifest.json") << "{}";
  const fs::path shim = root / "bin" / "tessaron-ocr";
  std::ofstream(shim) << "#!/bin/sh\ncat >/dev/null\n" << flood.body << "\n";
  fs::permissions(shim, fs::perms::owner_all);
  const OcrServices services{std::make_shared<ReadyRuntime>(root), &base::real_clock()};
  const RunnerRequest request{"check", std::nullopt, false, 0, false};
  const std::size_t limit = kMaxRunnerAnswer + kKeepStep + 4 * 1024 * 1024;
  std::size_t growth = 0;
  for (auto _ : state) {
    const std::size_t before = bench::heap::restart_peak();
    benchmark::DoNotOptimize(run_runner(request, flood.timeout_secs, services, {}));
    growth = std::max(growth, bench::heap::peak.load() - before);
  }
  state.counters["peak_growth_mib"] = static_cast<double>(growth) / (1024 * 1024);
  state.counters["limit_mib"] = static_cast<double>(limit) / (1024 * 1024);
  if (growth > limit) state.SkipWithError("the answer's memory passed its cap");
  fs::remove_all(root);
}
BENCHMARK(BM_Memory_Floods)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace ocr_bench

BENCHMARK_MAIN();
