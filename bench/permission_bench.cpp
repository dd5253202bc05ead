// A permission prompt's round trip (the event line sent, answered from
// another thread, the waiter woken) against the floor of any such round
// trip: a bare condition-variable hand-off to another thread and back. And
// the same round trip with 1,000 other prompts pending, against one alone
// in its table: the pending table must not make a prompt slower.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compare.h"
#include "core/permission/broker.h"

namespace permission_bench {

using tessaron::core::chat::OutputChannel;
using tessaron::core::permission::PermissionBroker;
using tessaron::core::permission::PermissionResponseData;

// The id of a "permission_request" line, which begins {"data":..., so the
// id is the last member.
std::string id_of(const std::string& line) {
  const auto at = line.rfind("\"id\":\"");
  const auto begin = at + 6;
  return line.substr(begin, line.find('"', begin) - begin);
}

// A broker whose host answers every prompt at once, except those whose tool
// is "hold", which stay pending until the broker is torn down.
struct AnsweredBroker {
  AnsweredBroker() : broker(channel.sender()) {
    host = std::jthread([this] {
      while (auto line = channel.receive()) {
        if (line->find("\"tool\":\"hold\"") != std::string::npos) {
          held.push_back(id_of(*line));
          continue;
        }
        const std::string id = id_of(*line);
        broker.resolve(id, PermissionResponseData{id, "allow", std::nullopt});
      }
      for (const auto& id : held) broker.resolve(id, PermissionResponseData{id, "deny", {}});
    });
  }
  ~AnsweredBroker() {
    channel.close();
    if (host.joinable()) host.join();
  }

  bool round_trip() {
    const auto answer =
        broker.request_permission("ocr", args, "why", std::string("s"), std::nullopt, false, true);
    return answer.decision == tessaron::core::permission::Decision::Allow;
  }

  OutputChannel channel;
  PermissionBroker broker;
  const nlohmann::json args{{"path", "a.png"}};
  std::vector<std::string> held;  // host thread only
  std::jthread host;
};

// A thread that answers each hand-off: the least any round trip costs.
struct HandOff {
  HandOff() {
    peer = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu);
      while (true) {
        if (!cv.wait(lock, stop, [&] { return state == 1; })) return;
        state = 2;
        cv.notify_all();
      }
    });
  }
  void round_trip() {
    std::unique_lock lock(mu);
    state = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return state == 2; });
    state = 0;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  int state = 0;
  std::jthread peer;  // last: stopped and joined first
};

void BM_PromptRoundTripVsHandOff(benchmark::State& state) {
  AnsweredBroker prompts;
  HandOff hand_off;
  tessaron::bench::compare(
      state, [&] { benchmark::DoNotOptimize(prompts.round_trip()); },
      [&] { hand_off.round_trip(); });
}
BENCHMARK(BM_PromptRoundTripVsHandOff)->UseRealTime();

void BM_ThousandPendingVsOne(benchmark::State& state) {
  AnsweredBroker busy;
  AnsweredBroker idle;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 1000; ++i) {
    waiters.emplace_back([&] {
      busy.broker.request_permission("hold", nlohmann::json::object(), "why", std::nullopt,
                                     std::nullopt, false, true);
    });
  }
  while (busy.broker.pending_count() < 1000) std::this_thread::yield();
  tessaron::bench::compare(
      state, [&] { benchmark::DoNotOptimize(busy.round_trip()); },
      [&] { benchmark::DoNotOptimize(idle.round_trip()); });
  busy.channel.close();
  busy.host.join();
  waiters.clear();
}
BENCHMARK(BM_ThousandPendingVsOne)->UseRealTime();

}  // namespace permission_bench

BENCHMARK_MAIN();
