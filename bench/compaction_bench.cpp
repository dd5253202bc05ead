// The token estimate and a whole compaction over a history of 1,000 tool
// calls with ~1 KB inputs and 1,000 results of 20 KB, each against its plain
// baseline: summing the byte lengths of the same texts (plus one compact dump
// of the tool inputs), and one deep copy of the history.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "compaction/compact.h"
#include "compaction/threshold.h"
#include "compaction/token_estimate.h"

namespace compaction_bench {

using namespace tessaron;  // NOLINT

// The eight edits make up most of the input. Each is 113 bytes of compact JSON, 41 for the old
// text, 53 for the new (the four Chinese characters take three bytes each) and 19 of keys and
// punctuation, so a dump comes to about 1 KB.
nlohmann::json tool_input(int i) {
  nlohmann::json input = nlohmann::json::object();
  input["path"] = "src/module_" + std::to_string(i) + "/file.cpp";
  input["options"] = {{"recursive", true}, {"limit", 200}, {"encoding", "utf-8"}};
  nlohmann::json edits = nlohmann::json::array();
  for (int k = 0; k < 8; ++k) {
    edits.push_back({{"old", std::string(40, 'o') + std::to_string(k)},
                     {"new", "替换文本 " + std::string(40, 'n')}});
  }
  input["edits"] = std::move(edits);
  return input;
}

// Adds whole lines while they fit and fills the rest with spaces, so the text is exactly 20,480
// bytes. Cutting a line to size could split a multi-byte character and leave invalid UTF-8.
std::string result_text(int i) {
  std::string text = "result " + std::to_string(i) + "\n";
  const std::string line = "    int value = compute(alpha, beta); // 计算结果\n";
  while (text.size() + line.size() <= 20 * 1024) text += line;
  text.resize(20 * 1024, ' ');
  return text;
}

// Built on the first call and shared by the benchmarks, which fetch it before their timed loops,
// so building is not measured. It holds 2,001 messages: one request, then 1,000 pairs of call and
// result.
const std::vector<ai::Message>& history() {
  static const std::vector<ai::Message> messages = [] {
    std::vector<ai::Message> out;
    out.emplace_back(ai::Message::User{ai::UserContent("Refactor the whole project.")});
    for (int i = 0; i < 1000; ++i) {
      ai::AssistantMessage call;
      call.content.emplace_back(ai::ContentBlock::Text{"Editing the next file."});
      call.content.emplace_back(ai::ContentBlock::ToolUse{"call_" + std::to_string(i), "edit_file",
                                                          tool_input(i), std::nullopt});
      call.stop_reason = ai::StopReason::kToolUse;
      out.emplace_back(std::move(call));
      ai::UserContent::Blocks results;
      // The result carries the id of the call just before it, which keeps each pair matched.
      results.emplace_back(ai::UserContentBlock::ToolResult{
          "call_" + std::to_string(i), ai::ToolResultContent(result_text(i)), false});
      out.emplace_back(ai::Message::User{ai::UserContent(std::move(results))});
    }
    return out;
  }();
  return messages;
}

class InstantSummary : public compaction::SummaryGenerator {
 public:
  // Answers at once from the prompt's size alone, so the compaction benchmark times the work
  // around the summary and no model call.
  base::Result<std::string> generate(std::string_view prompt, std::stop_token) override {
    return "summary of " + std::to_string(prompt.size()) + " bytes";
  }
};

void BM_EstimateHistory(benchmark::State& state) {
  const auto& messages = history();
  for (auto _ : state) {
    benchmark::DoNotOptimize(compaction::estimate_history_tokens(messages));
  }
}

// The same texts' byte lengths, with each tool input dumped once.
void BM_EstimateBaseline(benchmark::State& state) {
  const auto& messages = history();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const ai::Message& message : messages) {
      if (const auto* user = std::get_if<ai::Message::User>(&message.value)) {
        if (const auto* text = std::get_if<ai::UserContent::Text>(&user->content.value)) {
          bytes += text->size();
          continue;
        }
        for (const auto& block : std::get<ai::UserContent::Blocks>(user->content.value)) {
          // std::get throws if the block is of another kind. It holds because history() puts only
          // text tool results into block content; adding other blocks there means extending this
          // loop too.
          const auto& result = std::get<ai::UserContentBlock::ToolResult>(block.value);
          bytes += std::get<ai::ToolResultContent::Text>(result.content.value).size();
        }
        continue;
      }
      for (const auto& block : std::get<ai::Message::Assistant>(message.value).content) {
        if (const auto* text = std::get_if<ai::ContentBlock::Text>(&block.value)) {
          bytes += text->text.size();
        } else if (const auto* call = std::get_if<ai::ContentBlock::ToolUse>(&block.value)) {
          bytes += base::dump_lossy(call->input).size() + call->name.size();
        }
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_CompactAndThreshold(benchmark::State& state) {
  const auto& messages = history();
  compaction::CompactionConfig config;
  config.summary_generator = std::make_shared<InstantSummary>();
  config.context_window = 200000;
  config.reserve_tokens = 16384;
  config.keep_recent_tokens = 20000;
  for (auto _ : state) {
    auto result = compaction::compact(messages, "You are a coding agent.", std::nullopt, config,
                                      compaction::CompactionReason::kThreshold);
    // A compaction that failed or compacted nothing would do less work and look fast, so it marks
    // the benchmark as failed. The count is read only when the result is ok.
    if (!result.ok() || result->compacted_message_count == 0) state.SkipWithError("no compaction");
    // Checks the original messages, not the compacted ones, so each iteration pays for the full
    // history here.
    const bool over = compaction::check_threshold(messages, config, std::nullopt);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(over);
  }
}

void BM_DeepCopyBaseline(benchmark::State& state) {
  const auto& messages = history();
  for (auto _ : state) {
    // The copy dies at the end of the iteration, so freeing it is part of the measured time.
    std::vector<ai::Message> copy = messages;
    benchmark::DoNotOptimize(copy);
  }
}

// Each measurement and its baseline are separate benchmarks, so the ratio has to be worked out
// from the two reported times: the first against the second, the third against the fourth.
BENCHMARK(BM_EstimateHistory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EstimateBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompactAndThreshold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeepCopyBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace compaction_bench

BENCHMARK_MAIN();
