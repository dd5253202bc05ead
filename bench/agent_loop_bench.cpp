// The agent run against plain baselines that do the same visible work:
//  - 100,000 text deltas of 16 bytes through a whole run, against draining the
//    same stream and calling the same callback with the same converted events;
//  - one turn of 200 tool calls that each report 50 progress updates, against
//    200 plain threads sending the same events through one mutex;
//  - one turn whose 10 results hold 150,000 characters each (saved to files),
//    whole and its history shaping alone, against counting their characters
//    and writing the same bytes to 10 new files.
//
// Each BM_Compare_* runs its two sides alternately (bench/compare.h) and
// reports the process CPU time (all threads: the run's model-call and tool
// threads included) and the wall time of each. Figures:
//   Deltas_AgentLoop_vs_PlainLoop            cpu_ratio (the work per delta)
//   Updates_AgentLoop_vs_PlainThreads        wall_ratio (both sides run 200
//                                            threads at once; cpu_ratio beside)
//   BigResults_AgentLoop_vs_CountAndWrite    wall_ratio (file writes)
//   BigResults_Prepare_vs_CountAndWrite      wall_ratio (file writes)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_loop.h"
#include "agent/tool_results.h"
#include "compare.h"

namespace agent_loop_bench {

using namespace tessaron;  // NOLINT
using agent::AgentEvent;

// A stream of scripted events, built as they are read.
class ScriptStream final : public ai::EventStream {
 public:
  ScriptStream(std::size_t deltas, ai::AssistantMessage done)
      : deltas_(deltas), done_(std::move(done)) {}

  // Never inlined, so that both sides pay the same for the stream.
  [[gnu::noinline]] std::optional<ai::StreamEvent> next() override {
    if (sent_ < deltas_) {
      ++sent_;
      return ai::TextDelta{std::string(16, 'x')};
    }
    if (!finished_) {
      finished_ = true;
      return ai::Done{done_};
    }
    return std::nullopt;
  }

 private:
  std::size_t deltas_;
  ai::AssistantMessage done_;
  std::size_t sent_ = 0;
  bool finished_ = false;
};

// Serves one scripted reply per request, each after `deltas` text deltas.
class ScriptProvider final : public ai::Provider {
 public:
  ScriptProvider(std::vector<ai::AssistantMessage> replies, std::size_t deltas)
      : replies_(std::move(replies)), deltas_(deltas) {}
  ai::ProviderType provider_type() const override { return ai::ProviderType::kAnthropic; }
  std::unique_ptr<ai::EventStream> stream(ai::StreamOptions) const override {
    const std::size_t at = next_++ % replies_.size();
    return std::make_unique<ScriptStream>(deltas_, replies_[at]);
  }

 private:
  std::vector<ai::AssistantMessage> replies_;
  std::size_t deltas_;
  mutable std::size_t next_ = 0;
};

class FunctionTool final : public tools::Tool {
 public:
  using Body = std::function<tools::ToolResult(const tools::ToolContext&)>;
  FunctionTool(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return name_; }
  nlohmann::json parameters() const override { return {{"type", "object"}}; }
  tools::ToolResult execute(const nlohmann::json&, const tools::ToolContext& c) const override {
    return body_(c);
  }

 private:
  std::string name_;
  Body body_;
};

ai::AssistantMessage text_reply() {
  ai::AssistantMessage m;
  m.content.emplace_back(ai::ContentBlock::Text{"done"});
  m.stop_reason = ai::StopReason::kEndTurn;
  return m;
}

ai::AssistantMessage calls_reply(const std::string& tool, int count) {
  ai::AssistantMessage m;
  for (int i = 0; i < count; ++i) {
    m.content.emplace_back(
        ai::ContentBlock::ToolUse{"call_" + std::to_string(i), tool, {{"i", i}}, std::nullopt});
  }
  m.stop_reason = ai::StopReason::kToolUse;
  return m;
}

// The callback both sides report to: it looks at every event.
struct Sink {
  std::size_t bytes = 0;
  std::size_t events = 0;
  agent::EventCallback callback() {
    return [this](AgentEvent event) {
      ++events;
      if (auto* delta = std::get_if<AgentEvent::TextDelta>(&event.value))
        bytes += delta->text.size();
    };
  }
};

// Hidden from the optimiser, so that both sides call the stream through its
// interface.
[[gnu::noinline]] std::unique_ptr<ai::Provider> opaque_provider(std::size_t deltas) {
  std::unique_ptr<ai::Provider> provider =
      std::make_unique<ScriptProvider>(std::vector{text_reply()}, deltas);
  benchmark::DoNotOptimize(provider.get());
  return provider;
}

agent::AgentLoopConfig config_for(std::unique_ptr<ai::Provider> provider, Sink& sink) {
  agent::AgentLoopConfig config;
  config.provider = std::move(provider);
  config.model = "m";
  config.system_prompt = "You are helpful.";
  config.messages.emplace_back(ai::Message::User{ai::UserContent("Go.")});
  config.on_event = sink.callback();
  return config;
}

// A private temporary directory, emptied between iterations.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void clear() {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      std::filesystem::remove_all(entry.path());
    }
  }
};

// ---------------------------------------------------------------- 1. deltas

constexpr std::size_t kDeltas = 100000;

void deltas_agent_loop(benchmark::State& state) {
  Sink sink;
  auto output = agent::agent_loop(config_for(opaque_provider(kDeltas), sink));
  benchmark::DoNotOptimize(output);
  if (sink.bytes != kDeltas * 16) state.SkipWithError("lost deltas");
}

void deltas_plain_loop(benchmark::State& state) {
  Sink sink;
  agent::EventCallback on_event = sink.callback();
  std::unique_ptr<ai::Provider> provider = opaque_provider(kDeltas);
  auto stream = provider->stream({});
  std::optional<ai::AssistantMessage> done;
  while (auto event = stream->next()) {
    if (auto* delta = std::get_if<ai::TextDelta>(&*event)) {
      on_event(AgentEvent::TextDelta{std::move(delta->text)});
    } else if (auto* d = std::get_if<ai::Done>(&*event)) {
      done = std::move(d->message);
    }
  }
  benchmark::DoNotOptimize(done);
  if (sink.bytes != kDeltas * 16) state.SkipWithError("lost deltas");
}

void BM_Compare_Deltas_AgentLoop_vs_PlainLoop(benchmark::State& state) {
  bench::compare(
      state, [&] { deltas_agent_loop(state); }, [&] { deltas_plain_loop(state); });
}

// ---------------------------------------------------------------- 2. updates

constexpr int kCalls = 200;
constexpr int kUpdates = 50;

void BM_Compare_Updates_AgentLoop_vs_PlainThreads(benchmark::State& state) {
  auto noop = std::make_shared<FunctionTool>("noop", [](const tools::ToolContext& context) {
    for (int u = 0; u < kUpdates; ++u) context.report(tools::ToolResult::text("u"));
    return tools::ToolResult::text("ok");
  });
  auto agent_loop = [&] {
    Sink sink;
    auto config = config_for(
        std::make_unique<ScriptProvider>(std::vector{calls_reply("noop", kCalls), text_reply()}, 0),
        sink);
    config.tools = {noop};
    auto output = agent::agent_loop(std::move(config));
    benchmark::DoNotOptimize(output);
  };
  auto plain_threads = [] {
    Sink sink;
    agent::EventCallback on_event = sink.callback();
    std::mutex mu;
    auto emit = [&](AgentEvent event) {
      std::lock_guard guard(mu);
      on_event(std::move(event));
    };
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&emit, i] {
          const std::string id = "call_" + std::to_string(i);
          const nlohmann::json input = {{"i", i}};
          emit(AgentEvent::ToolStart{id, "noop", input});
          for (int u = 0; u < kUpdates; ++u) {
            emit(AgentEvent::ToolUpdate{id, "noop", input, tools::ToolResult::text("u")});
          }
          emit(AgentEvent::ToolEnd{id, "noop", input, tools::ToolResult::text("ok")});
        });
      }
    }
    benchmark::DoNotOptimize(sink.events);
  };
  bench::compare(state, agent_loop, plain_threads);
}

// ---------------------------------------------------------------- 3. big results

constexpr int kBigResults = 10;
constexpr std::size_t kBigChars = 150000;

const std::string& big_text() {
  static const std::string text = [] {
    std::string t;
    const std::string line = "value = compute(alpha, beta); // 结果\n";
    while (t.size() < kBigChars) t += line;
    // Cut at a character boundary to exactly kBigChars characters.
    std::size_t chars = 0, at = 0;
    for (; at < t.size() && chars < kBigChars; ++at) {
      if ((static_cast<unsigned char>(t[at]) & 0xC0) != 0x80) ++chars;
      if (chars == kBigChars) {
        ++at;
        while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
        break;
      }
    }
    t.resize(at);
    return t;
  }();
  return text;
}

// Counts the characters of the 10 texts and writes each to a new file.
auto count_and_write(const TempDir& temp) {
  return [&temp, texts = std::vector<std::string>(kBigResults, big_text())] {
    std::size_t chars = 0;
    for (int i = 0; i < kBigResults; ++i) {
      for (char c : texts[i]) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      const std::string name = (temp.path / ("plain-" + std::to_string(i) + ".txt")).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const char* data = texts[i].data();
      std::size_t left = texts[i].size();
      while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(chars);
  };
}

void BM_Compare_BigResults_AgentLoop_vs_CountAndWrite(benchmark::State& state) {
  TempDir temp;
  auto big = std::make_shared<FunctionTool>(
      "big", [](const tools::ToolContext&) { return tools::ToolResult::text(big_text()); });
  bench::compare(
      state,
      [&] {
        Sink sink;
        auto config = config_for(std::make_unique<ScriptProvider>(
                                     std::vector{calls_reply("big", kBigResults), text_reply()}, 0),
                                 sink);
        config.tools = {big};
        config.env.temp_dir = temp.path;
        auto output = agent::agent_loop(std::move(config));
        benchmark::DoNotOptimize(output);
      },
      count_and_write(temp), [&] { temp.clear(); });
}

// The history shaping of that turn alone: the 10 result blocks as the tool
// calls left them, counted, saved and replaced by previews.
void BM_Compare_BigResults_Prepare_vs_CountAndWrite(benchmark::State& state) {
  TempDir temp;
  agent::RunEnvironment env;
  env.temp_dir = temp.path;
  std::vector<tools::ToolCall> calls;
  std::vector<ai::UserContentBlock> blocks;
  for (int i = 0; i < kBigResults; ++i) {
    calls.push_back({"call_" + std::to_string(i), "big", {{"i", i}}});
    blocks.push_back(ai::UserContentBlock::ToolResult{
        calls.back().id, ai::ToolResultContent::Blocks{ai::ToolResultBlock::Text{big_text()}},
        false});
  }
  std::vector<ai::UserContentBlock> turn = blocks;
  bench::compare(
      state,
      [&] {
        auto shaped = agent::prepare_tool_results_for_history(calls, std::move(turn), env);
        benchmark::DoNotOptimize(shaped);
      },
      count_and_write(temp),
      [&] {
        turn = blocks;
        temp.clear();
      });
}

BENCHMARK(BM_Compare_Deltas_AgentLoop_vs_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compare_Updates_AgentLoop_vs_PlainThreads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compare_BigResults_AgentLoop_vs_CountAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compare_BigResults_Prepare_vs_CountAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace agent_loop_bench

int main(int argc, char** argv) {
  // Every iteration frees megabytes of tool output and builds them again;
  // glibc would hand that memory back to the system on each free and fault
  // it in again on each copy, which measures the allocator, not the work.
  // Both sides of each comparison run with these settings.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
