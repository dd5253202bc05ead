// Client-executed tools and the tool-hook adapters against their floors:
//  - a round trip (request, "tool.execute", a host thread answering through
//    the respond handler, result) with 10,000 other calls pending, against
//    the same round trip with none;
//  - 100 concurrent calls taking 1,000 "tool.update"s each (params
//    prebuilt), against reading the same params and one channel send and
//    receive each;
//  - the PostToolUse adapter for a 5 MB result (a runner that dumps the
//    payload once), against one to_json of the result and its dump.
// Figures: the wall ratio for the first two, the CPU ratio for the third.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "compare.h"
#include "core/chat/client_tools.h"
#include "core/chat/tool_hooks.h"
#include "tools/tool_result.h"

namespace chat_bench {

using nlohmann::json;
using tessaron::base::Channel;
using tessaron::base::Request;
using tessaron::core::chat::OutputChannel;
using tessaron::core::chat::ToolRpcBroker;
namespace chat = tessaron::core::chat;
namespace tools = tessaron::tools;

json result_params(const std::string& id, const std::string& text) {
  return {{"request_id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
}

// A broker with a host thread that answers every "tool.execute" whose
// params are {"answer": true} at once, and `background` calls that wait
// until the end (on threads with small stacks).
class Host {
 public:
  explicit Host(int background) : broker_(channel_.sender()) {
    host_ = std::jthread([this](std::stop_token stop) {
      while (std::optional<std::string> line = channel_.receive(stop)) {
        const json event = json::parse(*line);
        if (event["event"] != "tool.execute" || !event["data"]["params"].contains("answer"))
          continue;
        Request respond{"h", "tool.respond", result_params(event["data"]["request_id"], "r")};
        benchmark::DoNotOptimize(chat::handle_tool_respond(respond, broker_));
      }
    });
    waiting_.resize(static_cast<std::size_t>(background));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    for (pthread_t& t : waiting_) {
      if (pthread_create(&t, &attr, &Host::wait_call, this) != 0) std::abort();
    }
    pthread_attr_destroy(&attr);
    while (broker_.pending_count() < waiting_.size()) std::this_thread::yield();
  }
  ~Host() {
    stop_.request_stop();
    for (pthread_t t : waiting_) pthread_join(t, nullptr);
    host_.request_stop();
  }
  void round_trip() const {
    benchmark::DoNotOptimize(broker_.request("7", "t", json{{"answer", true}}, {}));
  }

 private:
  static void* wait_call(void* self) {
    auto* host = static_cast<Host*>(self);
    host->broker_.request("7", "t", json::object(), {host->stop_.get_token(), {}});
    return nullptr;
  }

  OutputChannel channel_;
  ToolRpcBroker broker_;
  std::stop_source stop_;
  std::vector<pthread_t> waiting_;
  std::jthread host_;
};

void BM_RoundTripWithPendingCalls(benchmark::State& state) {
  static Host loaded(10000);
  static Host idle(0);
  tessaron::bench::compare(
      state, [] { loaded.round_trip(); }, [] { idle.round_trip(); });
}
BENCHMARK(BM_RoundTripWithPendingCalls)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

constexpr int kCalls = 100;
constexpr int kUpdates = 1000;

void BM_UpdatesToConcurrentCalls(benchmark::State& state) {
  std::vector<std::vector<Request>> updates(kCalls);
  std::vector<std::vector<json>> plain(kCalls);
  for (int c = 0; c < kCalls; ++c) {
    for (int u = 0; u < kUpdates; ++u) {
      json params =
          result_params("toolrpc-" + std::to_string(c + 1), "progress " + std::to_string(u));
      plain[c].push_back(params);
      updates[c].push_back(Request{"h", "tool.update", std::move(params)});
    }
  }
  auto through_broker = [&] {
    OutputChannel channel;
    ToolRpcBroker broker(channel.sender());
    std::atomic<long> taken{0};
    std::vector<std::jthread> calls;
    for (int c = 0; c < kCalls; ++c) {
      calls.emplace_back([&] {
        tools::ToolContext context{std::nullopt, [&taken](tools::ToolResult) { ++taken; }};
        benchmark::DoNotOptimize(broker.request("7", "t", json::object(), context));
      });
    }
    while (broker.pending_count() < kCalls) std::this_thread::yield();
    // Ids "toolrpc-1" to "toolrpc-100" belong to the calls, in whichever
    // order they registered.
    for (int u = 0; u < kUpdates; ++u) {
      for (int c = 0; c < kCalls; ++c)
        benchmark::DoNotOptimize(chat::handle_tool_update(updates[c][u], broker));
    }
    while (taken.load() < static_cast<long>(kCalls) * kUpdates) std::this_thread::yield();
    for (int c = 0; c < kCalls; ++c)
      broker.respond("toolrpc-" + std::to_string(c + 1), tools::ToolResult::text(""));
  };
  auto floor = [&] {
    std::vector<std::unique_ptr<Channel<tools::ToolResult>>> channels;
    for (int c = 0; c < kCalls; ++c)
      channels.push_back(std::make_unique<Channel<tools::ToolResult>>());
    std::vector<std::jthread> readers;
    for (int c = 0; c < kCalls; ++c) {
      readers.emplace_back([&channels, c] {
        for (int u = 0; u < kUpdates; ++u) benchmark::DoNotOptimize(channels[c]->receive());
      });
    }
    for (int u = 0; u < kUpdates; ++u) {
      for (int c = 0; c < kCalls; ++c) {
        const json& params = plain[c][u];
        benchmark::DoNotOptimize(params.at("request_id").get<std::string>());
        auto result = tools::tool_result_from_json(params.at("result"));
        channels[c]->send(std::move(*result));
      }
    }
  };
  tessaron::bench::compare(state, through_broker, floor);
}
BENCHMARK(BM_UpdatesToConcurrentCalls)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PostToolAdapterLargeResult(benchmark::State& state) {
  const tools::ToolResult result = tools::ToolResult::text(std::string(5 * 1024 * 1024, 'x'));
  chat::ToolHookContext context;
  context.entries =
      std::make_shared<const std::vector<tessaron::core::hooks::HookDiscoveryEntry>>(1);
  context.cwd = "/work";
  context.session_id = "s";
  context.model = "m";
  context.runner = [](auto, auto, const auto&, const auto&, const json& payload, const auto&,
                      std::stop_token) {
    benchmark::DoNotOptimize(tessaron::base::dump_lossy(payload));
    return tessaron::core::hooks::HookExecutionOutcome{};
  };
  tessaron::agent::PostToolHook hook = chat::build_runtime_post_tool_hook(context);
  tools::ToolResult next = result;
  tessaron::bench::compare(
      state,
      [&] {
        benchmark::DoNotOptimize(hook({"c", "read", json::object()}, std::move(next)));
      },
      [&] { benchmark::DoNotOptimize(tessaron::base::dump_lossy(tools::to_json(result))); },
      [&] { next = result; });
}
BENCHMARK(BM_PostToolAdapterLargeResult)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace chat_bench

BENCHMARK_MAIN();
