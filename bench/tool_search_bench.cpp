// tool_search over a catalogue of 100 entries with a query of six tokens
// (English words, a Chinese run and punctuation); the time per call is the
// figure (wanted: at most 0.5 ms).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tools/tool_search/segmenter.h"
#include "tools/tool_search/tool_search.h"

namespace tool_search_bench {

using namespace tessaron::tools;

void BM_Search100Entries(benchmark::State& state) {
  std::vector<tool_search::DeferredToolEntry> catalogue;
  for (int i = 0; i < 100; ++i) {
    catalogue.push_back({"tool_" + std::to_string(i),
                         "Send email, read image text or schedule a meeting number " +
                             std::to_string(i) + " with 文字识别 support",
                         {"email", "calendar", "识别", "tag" + std::to_string(i)},
                         {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}});
  }
  const tool_search::ToolSearchTool tool(catalogue);
  const nlohmann::json arguments = {{"query", "send email, image 文字识别"}, {"limit", 100}};
  tool_search::default_segmenter();  // built once per process, not per call
  for (auto _ : state) {
    auto result = tool.execute(arguments, {});
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Search100Entries)->Unit(benchmark::kMicrosecond);

}  // namespace tool_search_bench

BENCHMARK_MAIN();
