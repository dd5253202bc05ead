// The word segmenter against python3-jieba, the program whose dictionary it
// embeds: building it (decompression and tables) vs jieba's initialize() with
// a fresh cache directory, and cutting 10 KB of mixed text vs
// jieba.lcut(text, HMM=False). Python reports its own times (interpreter
// start and import excluded), so each ratio compares the work alone;
// `ratio` is the figure of each. FirstUseRss reports the resident memory
// that the process's first use adds.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "base/spawn.h"
#include "tools/tool_search/segmenter.h"

namespace segmenter_bench {

using namespace tessaron;
using tools::tool_search::Segmenter;

const char* const kPython = "/usr/bin/python3";

// Runs a Python snippet that prints one number: seconds of the measured
// work. Negative on failure.
double python_seconds(const std::string& code, const std::string& input = {}) {
  base::SpawnOptions options;
  options.program = kPython;
  options.args = {"-c", code};
  options.stdin_mode = base::StdinMode::kPipe;
  base::CollectOptions collect;
  collect.stdin_data = input;
  auto done = base::run_and_collect(options, base::ChildWait::within(std::chrono::seconds(600), {}),
                                    collect);
  if (!done || !done->status.success()) return -1;
  return std::atof(done->out.c_str());
}

// About 10 KB of Chinese, English and punctuation.
std::string mixed_text() {
  const char* const parts[] = {"我们在北京大学学习自然语言处理，", "send email to the team, ",
                               "请帮我识别图片中的文字。",         "OCR image 2024年1月5日 ",
                               "研究生命起源与结婚的和尚未结婚的", "create calendar event; "};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < 10 * 1024) text += parts[random() % 6];
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BuildVsJiebaInitialize(benchmark::State& state) {
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Segmenter segmenter(tools::tool_search::embedded_dictionary());
    benchmark::DoNotOptimize(segmenter.total());
    ours += seconds_since(start);
    state.PauseTiming();
    char dir[] = "/tmp/tessaron-jieba-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    theirs += python_seconds(std::string("import time, jieba\n"
                                         "jieba.setLogLevel(60)\n"
                                         "jieba.dt.tmp_dir = '") +
                             dir +
                             "'\n"
                             "t = time.perf_counter(); jieba.initialize()\n"
                             "print(time.perf_counter() - t)\n");
    std::system((std::string("rm -rf ") + dir).c_str());
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["jieba_ms"] = theirs / n * 1e3;
  state.counters["ratio"] = ours / theirs;
}

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_FirstUseRss(benchmark::State& state) {
  for (auto _ : state) {
    const long before = rss_kib();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tools::tool_search::default_segmenter().total());
    state.counters["first_use_ms"] = seconds_since(start) * 1e3;
    state.counters["rss_growth_mb"] = static_cast<double>(rss_kib() - before) / 1024.0;
  }
}
BENCHMARK(BM_FirstUseRss)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);
// After the first use, so that its memory is not already held by the
// allocator.
BENCHMARK(BM_BuildVsJiebaInitialize)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CutVsJiebaLcut(benchmark::State& state) {
  const std::string text = mixed_text();
  const auto& segmenter = tools::tool_search::default_segmenter();
  const double theirs = python_seconds(
      "import sys, time, jieba\n"
      "jieba.setLogLevel(60)\n"
      "jieba.initialize()\n"
      "text = sys.stdin.read()\n"
      "t = time.perf_counter()\n"
      "for _ in range(20): jieba.lcut(text, HMM=False)\n"
      "print((time.perf_counter() - t) / 20)\n",
      text);
  double ours = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(segmenter.cut(text));
    ours += seconds_since(start);
  }
  const double per_cut = ours / static_cast<double>(state.iterations());
  state.counters["ours_ms"] = per_cut * 1e3;
  state.counters["jieba_ms"] = theirs * 1e3;
  state.counters["ratio"] = per_cut / theirs;
}
BENCHMARK(BM_CutVsJiebaLcut)->Unit(benchmark::kMicrosecond);

}  // namespace segmenter_bench

BENCHMARK_MAIN();
