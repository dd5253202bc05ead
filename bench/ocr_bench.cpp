// One OCR run through run_runner (runtime preparation on its quick path:
// the runner file replaced, the environment found up to date) against
// starting the same shim bare and collecting its output. The shim answers
// at once. wall_ratio is the figure (wanted: at most 2).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/spawn.h"
#include "compare.h"
#include "tools/ocr/ocr_runtime.h"

namespace {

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

}  // namespace

BENCHMARK_MAIN();
