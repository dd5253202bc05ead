// A chat's event forwarding and closing against their floors:
//  - 100,000 text deltas of 16 bytes through the run's callback, the
//    forwarding thread and the output channel to a draining sink, against
//    serialising, dumping and sending the same events on one thread (to
//    the same kind of sink); figure: the wall ratio, at most 1.5;
//  - the callback alone for those events, against serialising and dumping
//    them; figure: the wall ratio, at most 0.25;
//  - closing an "agent.start" whose final history holds 2,000 messages
//    (about 10 MB, 20 images of 200 KB), from the loop's return to the
//    queued response, over a store that discards what it writes, against
//    one conversion and dump of that history; figure: the CPU ratio, at
//    most 2.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_write.h"
#include "compare.h"
#include "core/chat/chat_close.h"
#include "core/chat/chat_log.h"
#include "core/chat/events.h"
#include "core/chat/forwarder.h"

namespace chat_run_bench {

namespace chat = tessaron::core::chat;
namespace agent = tessaron::agent;
namespace ai = tessaron::ai;
namespace session = tessaron::session;
using tessaron::base::dump_lossy;

constexpr int kDeltas = 100000;
const std::optional<std::string> kId = "req-1";

std::vector<agent::AgentEvent> deltas() {
  std::vector<agent::AgentEvent> out;
  out.reserve(kDeltas);
  for (int i = 0; i < kDeltas; ++i)
    out.emplace_back(agent::AgentEvent::TextDelta{"0123456789abcdef"});
  return out;
}

// An output channel with a thread that drains it until it closes.
class Sink {
 public:
  Sink() : sender_(channel_.sender()) {
    drain_ = std::jthread([this] {
      while (auto line = channel_.receive()) benchmark::DoNotOptimize(line->size());
    });
  }
  const chat::OutputSender& sender() const { return sender_; }
  // Closes the channel and waits until everything sent was drained.
  void finish() {
    channel_.close();
    drain_.join();
  }

 private:
  chat::OutputChannel channel_;
  chat::OutputSender sender_;
  std::jthread drain_;
};

void BM_ForwardDeltas(benchmark::State& state) {
  std::vector<agent::AgentEvent> a_events = deltas();
  std::vector<agent::AgentEvent> b_events = deltas();
  tessaron::bench::compare(
      state,
      [&] {
        Sink sink;
        chat::EventForwarder forwarder(kId, sink.sender());
        const agent::EventCallback callback = forwarder.callback();
        for (agent::AgentEvent& event : a_events) callback(std::move(event));
        forwarder.finish();
        sink.finish();
      },
      [&] {
        Sink sink;
        for (const agent::AgentEvent& event : b_events) {
          sink.sender().send(dump_lossy(chat::serialize_event(kId, event)));
        }
        sink.finish();
      },
      [&] { a_events = deltas(); });
}
BENCHMARK(BM_ForwardDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CallbackTime(benchmark::State& state) {
  std::vector<agent::AgentEvent> events = deltas();
  auto sink = std::make_unique<Sink>();
  auto forwarder = std::make_unique<chat::EventForwarder>(kId, sink->sender());
  agent::EventCallback callback = forwarder->callback();
  tessaron::bench::compare(
      state,
      [&] {
        for (agent::AgentEvent& event : events) callback(std::move(event));
      },
      [&] {
        for (const agent::AgentEvent& event : events) {
          benchmark::DoNotOptimize(dump_lossy(chat::serialize_event(kId, event)));
        }
      },
      [&] {
        forwarder->finish();
        sink->finish();
        events = deltas();
        sink = std::make_unique<Sink>();
        forwarder = std::make_unique<chat::EventForwarder>(kId, sink->sender());
        callback = forwarder->callback();
      });
  forwarder->finish();
  sink->finish();
}
BENCHMARK(BM_CallbackTime)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes nothing: every write reports the whole size as written.
class DiscardingFileOps final : public tessaron::base::FileOps {
 public:
  ssize_t write(int, const void*, std::size_t size) override { return static_cast<ssize_t>(size); }
};

class NoDeletion final : public session::DeletionSeam {
 public:
  tessaron::base::Result<std::set<std::string>, session::SessionError> hidden_session_ids()
      override {
    return std::set<std::string>{};
  }
  tessaron::base::Result<void, session::SessionError> ensure_session_not_deleted(
      const std::string&) override {
    return {};
  }
  void reconcile_all(std::stop_token) override {}
};

std::vector<ai::Message> large_history() {
  std::vector<ai::Message> out;
  const std::string image(200 * 1024, 'A');
  for (int i = 0; i < 2000; ++i) {
    if (i % 100 == 0) {
      ai::ImageSource source;
      source.data = image;
      out.emplace_back(ai::Message::User{ai::UserContent(ai::UserContent::Blocks{
          ai::UserContentBlock::Text{"look"}, ai::UserContentBlock::Image{source}})});
    } else if (i % 2 == 0) {
      out.emplace_back(ai::Message::User{ai::UserContent(std::string(3000, 'u'))});
    } else {
      ai::AssistantMessage reply;
      reply.content.push_back(ai::ContentBlock::Text{std::string(3000, 'a')});
      reply.stop_reason = ai::StopReason::kEndTurn;
      out.emplace_back(std::move(reply));
    }
  }
  return out;
}

void BM_CloseLargeStart(benchmark::State& state) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tessaron-chat-bench-" + std::to_string(getpid()));
  DiscardingFileOps ops;
  session::StoreServices services;
  auto deletion = std::make_shared<NoDeletion>();
  services.deletion = [deletion](const std::filesystem::path&, const std::filesystem::path&) {
    return deletion;
  };
  services.file_ops = &ops;
  const session::SessionStore store =
      session::SessionStore::open(root / "sessions", root / "images", services);

  const std::vector<ai::Message> history = large_history();
  chat::ChatClosing closing;
  closing.id = kId;
  closing.session_id = "s1";
  closing.is_start = true;
  auto make_output = [&] {
    agent::AgentRunOutput out;
    out.history = history;
    out.added_messages.assign(history.end() - 10, history.end());
    return out;
  };
  std::optional<agent::AgentRunOutput> output = make_output();
  tessaron::bench::compare(
      state,
      [&] {
        chat::OutputChannel channel;
        chat::ChatLog log(store, closing.session_id, true);
        (void)log.open(false, {});
        chat::close_chat(closing, std::move(*output), session::AgentEndReason::kCompleted, log,
                         channel.sender());
        benchmark::DoNotOptimize(channel.size());
      },
      [&] { benchmark::DoNotOptimize(dump_lossy(ai::to_json(history))); },
      [&] { output = make_output(); });
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_CloseLargeStart)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace chat_run_bench

BENCHMARK_MAIN();
