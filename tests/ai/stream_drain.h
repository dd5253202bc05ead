#pragma once

// Test helpers for model clients: draining a stream into a comparable
// outcome, splitting a body into pieces, stopping a token later, and the
// cancellation check every client must pass.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/provider.h"
#include "ai/stream_event_text.h"
#include "support/loopback_server.h"

namespace tessaron::ai {

struct StreamOutcome {
  std::vector<std::string> events;  // described (stream_event_text.h)
  std::vector<LlmError> errors;
  std::optional<AssistantMessage> done;
};

// Every event up to the end; fails the test when the stream does not end or
// yields more after its end.
inline StreamOutcome drain(EventStream& stream) {
  StreamOutcome outcome;
  for (int i = 0; i < 100000; ++i) {
    auto event = stream.next();
    if (!event) {
      EXPECT_FALSE(stream.next().has_value()) << "an ended stream yields nothing more";
      return outcome;
    }
    outcome.events.push_back(describe(*event));
    if (auto* done = std::get_if<Done>(&*event)) outcome.done = done->message;
    if (auto* error = std::get_if<Error>(&*event)) outcome.errors.push_back(error->error);
  }
  ADD_FAILURE() << "stream did not end";
  return outcome;
}

// `body` in pieces of `n` bytes; 0 gives the body whole.
inline std::vector<std::string> split_every(std::string_view body, std::size_t n) {
  if (n == 0) return {std::string(body)};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += n) out.emplace_back(body.substr(i, n));
  return out;
}

// One server-sent event with only a data line.
inline std::string sse_data(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// Stops `source` from another thread after `delay`; joined on destruction.
struct StopLater {
  std::jthread thread;
  StopLater(std::stop_source& source, std::chrono::milliseconds delay)
      : thread([&source, delay] {
          std::this_thread::sleep_for(delay);
          source.request_stop();
        }) {}
};

// A reply that leaves the stream waiting, and the events read before the stop.
struct StalledReply {
  const char* name;
  test::Reply reply;
  std::vector<std::string> before;
};

// For each case: serves the reply, opens a stream with a stop token, reads the
// events of `before`, stops the token 30 ms later from another thread and
// expects the stream to end with exactly "Request aborted", woken at once: the
// stalled reply would hold the stream until the server goes, so the bound is
// one that no loaded machine reaches. `make_provider(server)` builds the client under test;
// `question(token)` the request.
template <class MakeProvider, class Question>
void expect_cancellation_ends_promptly(const std::vector<StalledReply>& cases,
                                       MakeProvider make_provider, Question question) {
  using namespace std::chrono_literals;
  for (const StalledReply& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackServer server;
    server.push(c.reply);
    std::stop_source source;
    auto provider = make_provider(server);
    auto stream = provider->stream(question(source.get_token()));
    for (const std::string& expected : c.before) {
      auto event = stream->next();
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(describe(*event), expected);
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> events;
    {
      StopLater stop(source, 30ms);
      events = drain(*stream).events;
    }
    EXPECT_EQ(events, std::vector<std::string>{"error Stream error: Request aborted"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

}  // namespace tessaron::ai
