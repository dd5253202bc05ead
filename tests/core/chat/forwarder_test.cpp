// The road of a run's events: many concurrent callers, each caller's order
// kept, the end reason kept apart, nothing sent after finishing.

#include "core/chat/forwarder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tessaron::core::chat {
namespace chat_forwarder_test {

using nlohmann::json;

TEST(EventForwarder, ConcurrentCallersKeepTheirOrder) {
  // 8 callers with 1250 events each make the 10000 lines counted at the end.
  constexpr int kCallers = 8;
  constexpr int kEach = 1250;
  OutputChannel channel;
  const OutputSender output = channel.sender();
  EventForwarder forwarder("7", output);
  const agent::EventCallback callback = forwarder.callback();
  {
    // The threads join when this block closes, so every callback has returned before finish() is
    // called.
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&callback, c] {
        for (int i = 0; i < kEach; ++i) {
          callback(agent::AgentEvent::TextDelta{std::to_string(c) + ":" + std::to_string(i)});
          // Caller 0 reports the end in mid-stream, after its event 625. The reading loop accepts
          // only text_delta lines, so this event must show up in end_reason() and not in the
          // output.
          if (i == kEach / 2 && c == 0) {
            callback(agent::AgentEvent::AgentEnd{session::AgentEndReason::kMaxTurns, "x"});
          }
        }
      });
    }
  }
  forwarder.finish();
  // Sent past the forwarder as an end mark: the late event that follows must not appear behind it.
  output.send("closing");
  callback(agent::AgentEvent::TextDelta{"late"});

  std::vector<int> next(kCallers, 0);
  int count = 0;
  std::string last;
  while (auto line = channel.try_receive()) {
    last = *line;
    if (*line == "closing") break;
    const json event = json::parse(*line);
    ASSERT_EQ(event["event"], "text_delta");
    ASSERT_EQ(event["id"], "7");
    const std::string text = event["data"];
    const int caller = std::stoi(text.substr(0, text.find(':')));
    // Callers may interleave freely, but each one's numbers must run 0, 1, 2 and so on without a
    // gap.
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[caller]++);
    ++count;
  }
  EXPECT_EQ(last, "closing");
  EXPECT_EQ(count, kCallers * kEach);
  EXPECT_EQ(channel.size(), 0u);  // nothing after finishing
  EXPECT_EQ(forwarder.end_reason(), session::AgentEndReason::kMaxTurns);
}

TEST(EventForwarder, ClosedOutputDropsLinesWithoutBlocking) {
  OutputChannel channel;
  channel.close();
  EventForwarder forwarder(std::nullopt, channel.sender());
  forwarder.callback()(agent::AgentEvent::TurnStart{1});
  forwarder.finish();
  // A second finish() must be harmless.
  forwarder.finish();
  EXPECT_EQ(forwarder.end_reason(), std::nullopt);
  EXPECT_EQ(channel.size(), 0u);
}

}  // namespace chat_forwarder_test
}  // namespace tessaron::core::chat
