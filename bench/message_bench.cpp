// Message model JSON paths against plain nlohmann parse + dump of the same
// text. A conversation of 10,000 messages: user texts, assistant replies with
// a tool call whose input is nested, tool results, and a 200 KB base64 image
// every 100 messages.
//
// Ratios to compare (median of 5 repetitions):
//   ValueRoundTrip*  / ParseDump   target <= 1.0
//   TextRoundTrip    / ParseDump   target <= 2.5

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ai/message.h"

namespace tessaron::ai {
namespace message_bench {

using nlohmann::json;

std::string prose(std::size_t index, std::size_t length) {
  static const char* const kWords[] = {"the",  "file",   "contains",  "a",     "function",
                                       "that", "reads",  "\"input\"", "lines", "and\n",
                                       "then", "writes", "résumé",    "tab\t", "output"};
  std::string out;
  out.reserve(length + 16);
  std::size_t i = index;
  while (out.size() < length) {
    out += kWords[i % 15];
    out += ' ';
    i = i * 7 + 3;
  }
  return out;
}

std::string base64_image(std::size_t bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(bytes, 'A');
  std::uint32_t state = 12345;
  for (auto& c : out) {
    state = state * 1103515245u + 12345u;
    c = kAlphabet[(state >> 16) % 64];
  }
  return out;
}

std::vector<Message> conversation() {
  const std::string image = base64_image(200 * 1024);
  std::vector<Message> messages;
  messages.reserve(10000);
  for (std::size_t i = 0; i < 10000; ++i) {
    const std::string id = "call_" + std::to_string(i);
    if (i % 100 == 99) {
      messages.push_back(Message::User{UserContent::Blocks{
          UserContentBlock::Text{"here is the screenshot"},
          UserContentBlock::Image{{"base64", ImageMediaType::kPng, image}},
      }});
    } else if (i % 3 == 0) {
      messages.push_back(Message::User{prose(i, 200)});
    } else if (i % 3 == 1) {
      json input = {{"path", "src/module/file_" + std::to_string(i) + ".cpp"},
                    {"options", {{"limit", 200}, {"offset", i}, {"follow", true}}},
                    {"patterns", {"*.cpp", "*.h", {{"exclude", {"build", ".git"}}}}}};
      messages.push_back(
          AssistantMessage{{ContentBlock::Text{prose(i, 120)},
                            ContentBlock::ToolUse{id, "read_file", std::move(input)}},
                           StopReason::kToolUse,
                           TokenUsage{1200, 85, std::nullopt, 900}});
    } else {
      messages.push_back(Message::User{UserContent::Blocks{
          UserContentBlock::ToolResult{"call_" + std::to_string(i - 1), prose(i, 600)}}});
    }
  }
  return messages;
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const std::string& conversation_text() {
  static const std::string text = dump(to_json(conversation()));
  return text;
}

const json& conversation_value() {
  static const json value = json::parse(conversation_text());
  return value;
}

void BM_ParseDump(benchmark::State& state) {
  const std::string& text = conversation_text();
  for (auto _ : state) {
    json value = json::parse(text);
    std::string out = dump(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDump)->Unit(benchmark::kMillisecond);

// Generic value -> records -> generic value, reading from a value that is
// kept (strings are copied out of it).
void BM_ValueRoundTripCopy(benchmark::State& state) {
  const json& value = conversation_value();
  for (auto _ : state) {
    auto messages = messages_from_json(value);
    if (!messages) state.SkipWithError(messages.error().c_str());
    json out = to_json(*messages);
    benchmark::DoNotOptimize(&out);
  }
}
BENCHMARK(BM_ValueRoundTripCopy)->Unit(benchmark::kMillisecond);

// The same from a value that is given up (strings are moved out of it). The
// fresh copy of the value is made outside the timed region.
void BM_ValueRoundTripMove(benchmark::State& state) {
  const json& value = conversation_value();
  for (auto _ : state) {
    state.PauseTiming();
    json input = value;
    state.ResumeTiming();
    auto messages = messages_from_json(std::move(input));
    if (!messages) state.SkipWithError(messages.error().c_str());
    json out = to_json(*messages);
    benchmark::DoNotOptimize(&out);
  }
}
BENCHMARK(BM_ValueRoundTripMove)->Unit(benchmark::kMillisecond);

// Text -> generic value -> records -> generic value -> text.
void BM_TextRoundTrip(benchmark::State& state) {
  const std::string& text = conversation_text();
  for (auto _ : state) {
    auto messages = messages_from_json(json::parse(text));
    if (!messages) state.SkipWithError(messages.error().c_str());
    std::string out = dump(to_json(*messages));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace message_bench
}  // namespace tessaron::ai

BENCHMARK_MAIN();
