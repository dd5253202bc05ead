// Recovery of tool calls written as text, over 200 kB and 2 MB of reply text
// in six shapes; the time should grow about linearly with the size. The
// plain-text shape is compared with one RE2 search of the wrapper pattern
// (which a text without a wrapper's opening tag no longer needs).

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "agent/text_tool_calls.h"

namespace text_tool_calls_bench {

using tessaron::agent::normalize_assistant_tool_calls;
using tessaron::ai::AssistantMessage;
using tessaron::ai::ContentBlock;

constexpr std::string_view kFiller =
    "The quick brown fox jumps over the lazy dog; 敏捷的棕色狐狸跳过了懒狗。 ";

std::string plain_text(std::size_t bytes) {
  std::string out;
  while (out.size() + kFiller.size() <= bytes) out += kFiller;
  out += std::string(bytes - out.size(), '.');
  return out;
}

// 1,000 tag wrappers of one invoke element each, with `gap_text` of the
// size that fills `bytes` before each.
std::string invoke_wrappers(std::size_t bytes, std::string (*gap_text)(std::size_t)) {
  constexpr int kWrappers = 1000;
  const std::string wrapper =
      "<minimax:tool_call>\n<invoke name=\"read_file\">\n"
      "<parameter name=\"path\">src/main.cpp</parameter>\n"
      "<parameter name=\"limit\">200</parameter>\n</invoke>\n</minimax:tool_call>";
  const std::size_t gap =
      bytes / kWrappers > wrapper.size() ? bytes / kWrappers - wrapper.size() : 0;
  std::string out;
  out.reserve(bytes + kWrappers);
  for (int i = 0; i < kWrappers; ++i) {
    out += gap_text(gap);
    out += wrapper;
  }
  return out;
}

std::string blank_lines(std::size_t bytes) { return std::string(bytes, '\n'); }

// Backquote strings that open no code span (lengths 2, 3, ... each once),
// then paired single backquotes to fill `bytes`, then one call: every
// opener is looked at against all later strings.
std::string backquotes_before_call(std::size_t bytes) {
  std::string out;
  for (std::size_t n = 2; out.size() + n + 1 < bytes / 2; ++n) out += std::string(n, '`') + " ";
  while (out.size() + 4 < bytes) out += "`a` ";
  return out + "[TOOL_CALL]{tool => function, args => {--tool read}}[/TOOL_CALL]";
}

// One "[TOOL_CALL]" that is never closed, then text.
std::string unclosed_wrapper(std::size_t bytes) { return "[TOOL_CALL]" + plain_text(bytes); }

// One hash-style call with 5,000 arguments.
std::string hash_call(std::size_t bytes) {
  constexpr int kArguments = 5000;
  const std::size_t value = bytes / kArguments > 12 ? bytes / kArguments - 12 : 1;
  std::string out = "[TOOL_CALL]{tool => function, args => {--tool write_file";
  out.reserve(bytes + 100);
  for (int i = 0; i < kArguments; ++i) {
    out += " --a" + std::to_string(i) + " ";
    out += std::string(value, 'v');
  }
  out += "}}[/TOOL_CALL]";
  return out;
}

AssistantMessage reply(std::string text) {
  AssistantMessage message;
  message.content.emplace_back(ContentBlock::Text{std::move(text)});
  return message;
}

std::size_t size_arg(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0)) * 1000;
}

// Shapes from which nothing is recovered come back unchanged, so the message
// can be moved through without copying it.
void run_unchanged(benchmark::State& state, std::string text) {
  AssistantMessage message = reply(std::move(text));
  for (auto _ : state) {
    message = normalize_assistant_tool_calls(std::move(message));
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_arg(state)));
}

// Shapes that yield calls: each run needs a fresh copy, made off the clock.
void run_recovering(benchmark::State& state, std::string text, std::size_t expected_calls) {
  const AssistantMessage original = reply(std::move(text));
  for (auto _ : state) {
    state.PauseTiming();
    AssistantMessage message = original;
    state.ResumeTiming();
    message = normalize_assistant_tool_calls(std::move(message));
    const auto calls = std::count_if(
        message.content.begin(), message.content.end(), [](const ContentBlock& block) {
          return std::holds_alternative<ContentBlock::ToolUse>(block.value);
        });
    if (static_cast<std::size_t>(calls) != expected_calls)
      state.SkipWithError("calls not recovered");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_arg(state)));
}

void BM_NoWrapper(benchmark::State& state) { run_unchanged(state, plain_text(size_arg(state))); }

void BM_NoWrapperPartialMatchBaseline(benchmark::State& state) {
  const RE2 wrapper(
      "(?is)\\[TOOL_CALL\\]([\\s\\S]*?)\\[/TOOL_CALL\\]"
      "|<minimax:tool_call>([\\s\\S]*?)</minimax:tool_call>");
  const std::string text = plain_text(size_arg(state));
  for (auto _ : state) {
    bool found = RE2::PartialMatch(text, wrapper);
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_arg(state)));
}

// The reply ends in 1,000 wrappers with blank lines between: all are calls.
void BM_InvokeWrappers(benchmark::State& state) {
  run_recovering(state, invoke_wrappers(size_arg(state), blank_lines), 1000);
}

// Prose between the wrappers: only the last, which ends the reply, is a call.
void BM_QuotedInvokeWrappers(benchmark::State& state) {
  run_recovering(state, invoke_wrappers(size_arg(state), plain_text), 1);
}

void BM_BackquotesBeforeCall(benchmark::State& state) {
  run_recovering(state, backquotes_before_call(size_arg(state)), 1);
}

void BM_UnclosedWrapper(benchmark::State& state) {
  run_unchanged(state, unclosed_wrapper(size_arg(state)));
}

void BM_HashCall5000Arguments(benchmark::State& state) {
  run_recovering(state, hash_call(size_arg(state)), 1);
}

BENCHMARK(BM_NoWrapper)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NoWrapperPartialMatchBaseline)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvokeWrappers)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuotedInvokeWrappers)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackquotesBeforeCall)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnclosedWrapper)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashCall5000Arguments)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The first reply of a process, as an agent turn meets it: "pong", or the
// same with one call written as text. bench/text_tool_calls_callgrind.sh
// counts the instructions of this one call.
constexpr std::string_view kFirstReply = "--first-reply";

bool run_first_reply(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != kFirstReply) return false;
  const bool marked = std::string_view(argv[2]) == "marked";
  AssistantMessage message = normalize_assistant_tool_calls(
      reply(marked ? "[TOOL_CALL]{tool => function, args => {--tool read --path a.txt}}[/TOOL_CALL]"
                   : "pong"));
  benchmark::DoNotOptimize(message);
  return true;
}

}  // namespace text_tool_calls_bench

int main(int argc, char** argv) {
  if (text_tool_calls_bench::run_first_reply(argc, argv)) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
