#pragma once

// Test helpers for model clients: draining a stream into a comparable
// outcome, splitting a body into pieces, and stopping a token later.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/provider.h"
#include "ai/stream_event_text.h"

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

}  // namespace tessaron::ai
