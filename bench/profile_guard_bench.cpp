// The tool-execution guard against the floor it resolves on: one realpath(3)
// of the same file or directory. The cloud guard resolves the path and the
// workspace; their shared prefix must cost one walk, not two. The
// unrestricted guard must cost no more than the tool-list check it makes.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "compare.h"
#include "core/runtime_profile.h"
#include "core/tool_guard.h"
#include "tool_places.h"

namespace profile_guard_bench {

namespace fs = std::filesystem;
using tessaron::bench::places_of;
using tessaron::core::kCloudProfile;
using tessaron::core::kUnrestrictedProfile;
using tessaron::core::ToolExecutionGuard;

// A workspace holding l1/l2/l3/l4/l5/l6/ with a file f in l5 (six levels
// deep); removed at exit.
struct Workspace {
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "tessaron-guard-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = fs::canonical(pattern);
    fs::create_directories(root / "l1/l2/l3/l4/l5/l6");
    std::ofstream(root / "l1/l2/l3/l4/l5/f") << "x";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

const Workspace& workspace() {
  static const Workspace instance;
  return instance;
}

bool realpath_of(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved != nullptr;
}

// One cloud `validate` of `tool` on `file_path` (relative to the workspace)
// against one realpath(3) of `floor`.
void guard_vs_realpath(benchmark::State& state, const char* tool, const char* file_path,
                       const char* floor) {
  const fs::path& root = workspace().root;
  const ToolExecutionGuard guard{root, root, kCloudProfile};
  const nlohmann::json arguments = {{"file_path", file_path}};
  const fs::path floor_path = root / floor;
  const auto& places = places_of(tool);
  if (guard.validate(places, tool, arguments)) state.SkipWithError("refused");
  tessaron::bench::compare(
      state, [&] { benchmark::DoNotOptimize(guard.validate(places, tool, arguments)); },
      [&] { benchmark::DoNotOptimize(realpath_of(floor_path)); });
}

// An existing file six levels deep.
void BM_CloudReadExistingVsRealpath(benchmark::State& state) {
  guard_vs_realpath(state, "read", "l1/l2/l3/l4/l5/f", "l1/l2/l3/l4/l5/f");
}
BENCHMARK(BM_CloudReadExistingVsRealpath);

// A new file three levels below an existing directory six levels deep.
void BM_CloudWriteNewVsRealpathOfDirectory(benchmark::State& state) {
  guard_vs_realpath(state, "write", "l1/l2/l3/l4/l5/l6/n1/n2/new.txt", "l1/l2/l3/l4/l5/l6");
}
BENCHMARK(BM_CloudWriteNewVsRealpathOfDirectory);

void BM_UnrestrictedValidateVsAllowsTool(benchmark::State& state) {
  const ToolExecutionGuard guard{"/nowhere", std::nullopt, kUnrestrictedProfile};
  const nlohmann::json arguments = {{"file_path", "/etc/passwd"}};
  std::string name = "read";
  const auto& places = places_of(name);
  // Many calls per side, so the clock reads do not dominate.
  constexpr int kCalls = 1000;
  tessaron::bench::compare(
      state,
      [&] {
        for (int i = 0; i < kCalls; ++i) {
          benchmark::DoNotOptimize(name);
          benchmark::DoNotOptimize(guard.validate(places, name, arguments).has_value());
        }
      },
      [&] {
        for (int i = 0; i < kCalls; ++i) {
          benchmark::DoNotOptimize(name);
          benchmark::DoNotOptimize(guard.profile.allows_tool(name));
        }
      });
  state.counters["validate_ns"] = state.counters["a_cpu_ms"] * 1e6 / kCalls;
}
BENCHMARK(BM_UnrestrictedValidateVsAllowsTool);

}  // namespace profile_guard_bench

BENCHMARK_MAIN();
