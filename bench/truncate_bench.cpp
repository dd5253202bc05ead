// truncate_head over 100 MB of tool output against the floor it cannot beat:
// counting the same bytes' line feeds with memchr (truncate_head always
// counts every line for total_lines, whatever the budgets).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "tools/util/truncate.h"

namespace truncate_bench {

using tessaron::tools::util::truncate_head;

constexpr std::size_t kInputBytes = 100 * 1024 * 1024;

// Lines of 0 to 160 printable bytes (about 80 on average), fixed seed.
const std::string& input() {
  static const std::string text = [] {
    std::mt19937_64 random(42);
    std::string s;
    s.reserve(kInputBytes + 256);
    while (s.size() < kInputBytes) {
      const std::size_t len = random() % 161;
      for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(' ' + random() % 95));
      s.push_back('\n');
    }
    s.resize(kInputBytes);
    return s;
  }();
  return text;
}

std::size_t memchr_line_count(const std::string& s) {
  std::size_t lines = 1;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

void BM_MemchrLineCount(benchmark::State& state) {
  const std::string& s = input();
  for (auto _ : state) benchmark::DoNotOptimize(memchr_line_count(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_MemchrLineCount)->Unit(benchmark::kMillisecond);

// The floor when nothing is cut: the count plus one copy of the bytes into a
// fresh string (the result's content).
void BM_MemchrLineCountAndCopy(benchmark::State& state) {
  const std::string& s = input();
  for (auto _ : state) {
    benchmark::DoNotOptimize(memchr_line_count(s));
    std::string copy(s.data(), s.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_MemchrLineCountAndCopy)->Unit(benchmark::kMillisecond);

// Arguments: line budget (0 = none), byte budget (0 = none).
void BM_TruncateHead(benchmark::State& state) {
  const std::string& s = input();
  const auto budget = [](std::int64_t v) {
    return v == 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(v);
  };
  const std::size_t max_lines = budget(state.range(0));
  const std::size_t max_bytes = budget(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(truncate_head(s, max_lines, max_bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_TruncateHead)
    ->ArgNames({"lines", "bytes"})
    ->Args({2000, 0})          // the 2,000-line budget
    ->Args({0, 50 * 1024})     // the 50 KB budget
    ->Args({2000, 50 * 1024})  // both, as the tools pass them
    ->Args({0, 0})             // keeps and copies everything: walks every line
    ->Unit(benchmark::kMillisecond);

}  // namespace truncate_bench

BENCHMARK_MAIN();
