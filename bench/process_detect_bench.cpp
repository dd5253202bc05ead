// First runtime detection: seven probes that take 100 to 300 ms each run on
// seven threads, so detection should cost about as long as the slowest probe.
//
// Figure: wall_ratio of FirstDetectionVsSlowestProbe (detection of all seven /
// the slowest probe alone, the 300 ms Python probe), target <= 1.3. The
// probes sleep, so the CPU ratio says nothing here.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "compare.h"
#include "tools/process/runtime_detect.h"

namespace process_detect_bench {

namespace fs = std::filesystem;
using tessaron::tools::process::ProbeOptions;
using tessaron::tools::process::RuntimeDetector;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

struct Fakes {
  fs::path root;
  fs::path bin;
  fs::path app;

  Fakes() {
    std::string pattern = (fs::temp_directory_path() / "tessaron-detect-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = fs::canonical(pattern);
    bin = root / "bin";
    app = root / "app" / "bin";
    const std::string python = (bin / "python3").string();
    write_script(bin / "node", "/bin/sleep 0.1; echo v20.11.0");
    write_script(bin / "bun", "/bin/sleep 0.15; echo 1.1.38");
    write_script(bin / "uv", "/bin/sleep 0.2; echo 'uv 0.5.1'");
    write_script(bin / "python3", "/bin/sleep 0.3; printf '%s\\n' '{\"executable\": \"" + python +
                                      "\", \"version\": \"3.12.4\"}'");
    write_script(app / "bun", "/bin/sleep 0.12; echo 1.2.0");
    write_script(app / "uv", "/bin/sleep 0.25; echo 'uv 0.6.0'");
    write_script(root / "app" / "runtime" / "python" / "bin" / "python3",
                 "/bin/sleep 0.18; echo 'Python 3.12.1'");
  }
  ~Fakes() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void FirstDetectionVsSlowestProbe(benchmark::State& state) {
  Fakes fakes;
  const RuntimeDetector detector(ProbeOptions{{{"PATH", fakes.bin.string()}}});
  tessaron::bench::compare(
      state,
      [&] {
        auto all = detector.detect_all(fakes.app);
        if (!all.python || !all.own_uv || !all.node) state.SkipWithError("a probe failed");
        benchmark::DoNotOptimize(all);
      },
      [&] {
        auto python = detector.detect_python().found;
        if (!python) state.SkipWithError("the Python probe failed");
        benchmark::DoNotOptimize(python);
      });
}
BENCHMARK(FirstDetectionVsSlowestProbe)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace process_detect_bench

BENCHMARK_MAIN();
