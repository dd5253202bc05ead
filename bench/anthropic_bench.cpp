// The Anthropic client's hot paths: a response body turned into events and the
// final message (framing, decoding, state), and the request body written from
// a long history.
//
// Each BM_Compare_* benchmark runs its two sides alternately and times each on
// this thread's CPU clock, so that a busy machine slows both alike; `ratio` is
// a's time over b's (a_ms and b_ms per iteration). Targets:
//   BytesToDone_vs_StrictReader   (20 MB of small deltas)        <= 1.5
//   Decode_vs_StrictReader        (the event decoder alone)       <= 1.5
//   20MB_vs_2MB                   (Bytes -> Done)                 <= 11
//   Pieces64_vs_Pieces16K         (2 MB)                          <= 3
//   LargeEvent1K_vs_Whole         (one 8 MB event)                <= 2
//   Fragments100k_vs_10k          (input_json_delta fragments)    about 10 (linear)
//   WireBody*_vs_Dump             (build + write vs dump())       <= 2
//   CountingWriter_vs_Dump                                        <= 1, allocations flat
// BM_Memory_*: peak_growth (live heap bytes over the start) against
// limit = final_message (heap bytes the message holds) + 2 * largest_event.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "ai/anthropic_events.h"
#include "ai/anthropic_provider.h"
#include "ai/anthropic_request.h"
#include "ai/retry.h"
#include "base/json_write.h"
#include "base/strict_json.h"
#include "compare.h"

// Allocation accounting for the memory counters: live bytes, their peak and
// the number of allocations. The benchmarks run on one thread.
namespace {
std::size_t g_live = 0;
std::size_t g_peak = 0;
std::size_t g_allocations = 0;

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live += malloc_usable_size(p);
  g_peak = std::max(g_peak, g_live);
  ++g_allocations;
  return p;
}
void counted_free(void* p) {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace tessaron::ai {
namespace {

using nlohmann::json;

std::string sse(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

struct Body {
  std::string bytes;
  std::vector<std::string> payloads;  // the data of each event
  std::size_t largest_event = 0;
};

void add(Body& body, std::string_view event, std::string data) {
  body.bytes += sse(event, data);
  body.largest_event = std::max(body.largest_event, data.size());
  body.payloads.push_back(std::move(data));
}

void open_text(Body& body) {
  add(body, "message_start",
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
      R"("content":[],"model":"model-x","stop_reason":null,"usage":{"input_tokens":25,"output_tokens":1}}})");
  add(body, "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
}

void close_message(Body& body, int blocks) {
  for (int i = 0; i < blocks; ++i) {
    add(body, "content_block_stop",
        R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}");
  }
  add(body, "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15}})");
  add(body, "message_stop", R"({"type":"message_stop"})");
}

// A text answer of small deltas ("word " pieces with a few escapes).
Body small_deltas(std::size_t bytes) {
  static const char* const kWords[] = {"the ",     "file ",   "has ", "\\\"quoted\\\" ",
                                       "lines\\n", "résumé ", "and ", "tabs\\t "};
  Body body;
  open_text(body);
  for (std::size_t i = 0; body.bytes.size() < bytes; ++i) {
    add(body, "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
            std::string(kWords[i % 8]) + R"("}})");
  }
  close_message(body, 1);
  return body;
}

// One text delta of `size` bytes.
Body one_large_event(std::size_t size) {
  Body body;
  open_text(body);
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += "lorem ipsum dolor sit amet ";
  add(body, "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text +
          R"("}})");
  close_message(body, 1);
  return body;
}

// One tool call whose arguments arrive in `fragments` pieces.
Body tool_fragments(std::size_t fragments) {
  Body body;
  add(body, "message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})");
  add(body, "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"write","input":{}}})");
  add(body, "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"content\": [\"a"}})");
  for (std::size_t i = 0; i < fragments; ++i) {
    add(body, "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"bc\", \"d"}})");
  }
  add(body, "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"]}"}})");
  close_message(body, 1);
  return body;
}

std::vector<std::string_view> pieces(const std::string& bytes, std::size_t size) {
  std::vector<std::string_view> out;
  if (size == 0) size = bytes.size();
  for (std::size_t i = 0; i < bytes.size(); i += size) {
    out.push_back(std::string_view(bytes).substr(i, size));
  }
  return out;
}

// Runs the body through the client's reading half; returns the final message.
AssistantMessage to_done(const std::vector<std::string_view>& chunks) {
  std::size_t next = 0;
  auto events = payload_decoding_events(
      [&](std::stop_token) -> base::Result<std::optional<std::string_view>> {
        if (next == chunks.size()) return std::optional<std::string_view>();
        return std::optional<std::string_view>(chunks[next++]);
      },
      {}, anthropic_payload_decoder());
  AssistantMessage done;
  while (auto event = events->next()) {
    if (auto* d = std::get_if<Done>(&*event)) done = std::move(d->message);
  }
  return done;
}

std::size_t message_bytes(const AssistantMessage& message) {
  return base::compact_json_length(to_json(message));
}

const Body& small_body(std::size_t megabytes) {
  static const Body two = small_deltas(2u << 20);
  static const Body twenty = small_deltas(20u << 20);
  return megabytes == 2 ? two : twenty;
}
const Body& large_event() {
  static const Body body = one_large_event(8u << 20);
  return body;
}
const Body& fragments(std::size_t count) {
  static const Body ten_thousand = tool_fragments(10000);
  static const Body hundred_thousand = tool_fragments(100000);
  return count == 10000 ? ten_thousand : hundred_thousand;
}

using bench::compare;

// Bytes -> Done over `body` cut into `piece`-byte chunks.
auto to_done_of(const Body& body, std::size_t piece) {
  return [chunks = pieces(body.bytes, piece)] {
    AssistantMessage done = to_done(chunks);
    benchmark::DoNotOptimize(done);
  };
}

auto strict_reader_of(const Body& body) {
  return [&body] {
    for (const std::string& payload : body.payloads) {
      auto document = base::parse_strict_json(payload);
      benchmark::DoNotOptimize(document);
    }
  };
}

void BM_Compare_BytesToDone_vs_StrictReader(benchmark::State& state) {
  compare(state, to_done_of(small_body(20), 16 * 1024), strict_reader_of(small_body(20)));
}
BENCHMARK(BM_Compare_BytesToDone_vs_StrictReader)->Unit(benchmark::kMillisecond);

void BM_Compare_Decode_vs_StrictReader(benchmark::State& state) {
  const Body& body = small_body(20);
  compare(
      state,
      [&] {
        for (const std::string& payload : body.payloads) {
          auto event = decode_anthropic_event(payload);
          benchmark::DoNotOptimize(event);
        }
      },
      strict_reader_of(body));
}
BENCHMARK(BM_Compare_Decode_vs_StrictReader)->Unit(benchmark::kMillisecond);

// The framing alone, for reference (a_ms; b is the strict reader).
void BM_Compare_Framing_vs_StrictReader(benchmark::State& state) {
  const Body& body = small_body(20);
  const auto chunks = pieces(body.bytes, 16 * 1024);
  compare(
      state,
      [&] {
        std::size_t next = 0;
        SsePayloadStream payloads = payloads_from_events(
            SseEventSource([&](std::stop_token) -> base::Result<std::optional<std::string_view>> {
              if (next == chunks.size()) return std::optional<std::string_view>();
              return std::optional<std::string_view>(chunks[next++]);
            }));
        while (true) {
          auto payload = payloads.next({});
          if (!payload || !payload->has_value()) break;
          benchmark::DoNotOptimize(payload);
        }
      },
      strict_reader_of(body));
}
BENCHMARK(BM_Compare_Framing_vs_StrictReader)->Unit(benchmark::kMillisecond);

void BM_Compare_20MB_vs_2MB(benchmark::State& state) {
  compare(state, to_done_of(small_body(20), 16 * 1024), to_done_of(small_body(2), 16 * 1024));
}
BENCHMARK(BM_Compare_20MB_vs_2MB)->Unit(benchmark::kMillisecond);

void BM_Compare_Pieces64_vs_Pieces16K(benchmark::State& state) {
  compare(state, to_done_of(small_body(2), 64), to_done_of(small_body(2), 16 * 1024));
}
BENCHMARK(BM_Compare_Pieces64_vs_Pieces16K)->Unit(benchmark::kMillisecond);

void BM_Compare_LargeEvent1K_vs_Whole(benchmark::State& state) {
  compare(state, to_done_of(large_event(), 1024), to_done_of(large_event(), 0));
}
BENCHMARK(BM_Compare_LargeEvent1K_vs_Whole)->Unit(benchmark::kMillisecond);

void BM_Compare_Fragments100k_vs_10k(benchmark::State& state) {
  compare(state, to_done_of(fragments(100000), 16 * 1024), to_done_of(fragments(10000), 16 * 1024));
}
BENCHMARK(BM_Compare_Fragments100k_vs_10k)->Unit(benchmark::kMillisecond);

// Heap growth while a body becomes its final message: the peak of live bytes
// over the start, and the bytes the final message itself holds (its block
// texts' capacity, its parsed tool inputs) once the stream is gone.
void memory(benchmark::State& state, const Body& body, std::size_t piece) {
  const auto chunks = pieces(body.bytes, piece);
  std::size_t growth = 0;
  std::size_t held = 0;
  std::size_t json_size = 0;
  for (auto _ : state) {
    const std::size_t before = g_live;
    g_peak = before;
    AssistantMessage done = to_done(chunks);
    growth = g_peak - before;
    held = g_live - before;
    json_size = message_bytes(done);
    benchmark::DoNotOptimize(done);
  }
  state.counters["peak_growth"] = static_cast<double>(growth);
  state.counters["final_message"] = static_cast<double>(held);
  state.counters["final_message_json"] = static_cast<double>(json_size);
  state.counters["largest_event"] = static_cast<double>(body.largest_event);
  state.counters["limit"] = static_cast<double>(held + 2 * body.largest_event);
}

void BM_Memory_SmallDeltas20MB(benchmark::State& state) {
  memory(state, small_body(20), 16 * 1024);
}
void BM_Memory_LargeEventWhole(benchmark::State& state) { memory(state, large_event(), 0); }
void BM_Memory_LargeEvent1K(benchmark::State& state) { memory(state, large_event(), 1024); }
void BM_Memory_Fragments100k(benchmark::State& state) {
  memory(state, fragments(100000), 16 * 1024);
}
BENCHMARK(BM_Memory_SmallDeltas20MB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Memory_LargeEventWhole)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Memory_LargeEvent1K)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Memory_Fragments100k)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------------------
// Request bodies.

std::string base64_text(std::size_t bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(bytes, 'A');
  std::uint32_t seed = 12345;
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = kAlphabet[(seed >> 16) % 64];
  }
  return out;
}

StreamOptions history_options() {
  StreamOptions options;
  options.model = "model-x";
  options.system_prompt = "You are a careful assistant.";
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    options.messages.emplace_back(AssistantMessage{
        {ContentBlock::Thinking{"I should read the file " + std::to_string(i), "sig" + id},
         ContentBlock::Text{"Reading the \"file\" now.\nOne moment."},
         ContentBlock::ToolUse{id, "read", {{"path", "src/file_" + std::to_string(i) + ".cpp"}}}},
        StopReason::kToolUse,
        TokenUsage{100, 20}});
    options.messages.emplace_back(Message::User{UserContent::Blocks{
        UserContentBlock::ToolResult{id, std::string(400, 'x') + "\n\tint main() {}\n"}}});
  }
  return options;
}

StreamOptions image_options() {
  StreamOptions options;
  options.model = "model-x";
  for (int i = 0; i < 20; ++i) {
    options.messages.emplace_back(Message::User{UserContent::Blocks{
        UserContentBlock::Text{"screenshot " + std::to_string(i)},
        UserContentBlock::Image{{"base64", ImageMediaType::kPng, base64_text(1u << 20)}}}});
    options.messages.emplace_back(AssistantMessage{{ContentBlock::Text{"I see it."}}});
  }
  return options;
}

const StreamOptions& history() {
  static const StreamOptions options = history_options();
  return options;
}
const StreamOptions& images() {
  static const StreamOptions options = image_options();
  return options;
}

void wire_vs_dump(benchmark::State& state, const StreamOptions& options) {
  const json prebuilt = build_request_body(options);
  compare(
      state,
      [&] {
        std::string text = base::dump_lossy(build_request_body(options));
        benchmark::DoNotOptimize(text);
      },
      [&] {
        std::string text = base::dump_lossy(prebuilt);
        benchmark::DoNotOptimize(text);
      });
}

void BM_Compare_WireBodyHistory_vs_Dump(benchmark::State& state) { wire_vs_dump(state, history()); }
void BM_Compare_WireBodyImages_vs_Dump(benchmark::State& state) { wire_vs_dump(state, images()); }
BENCHMARK(BM_Compare_WireBodyHistory_vs_Dump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compare_WireBodyImages_vs_Dump)->Unit(benchmark::kMillisecond);

// The request size the retry rules measure (the counting writer over the
// message model's form) against dump() of that form, prebuilt.
void BM_Compare_CountingWriter_vs_Dump(benchmark::State& state) {
  const StreamOptions& options = history();
  const std::vector<ToolSchema> tools;
  const json prebuilt = {{"messages", to_json(options.messages)},
                         {"system", *options.system_prompt},
                         {"tools", json::array()}};
  std::size_t allocations = 0;
  compare(
      state,
      [&] {
        const std::size_t before = g_allocations;
        std::size_t n = retry_request_size(options.system_prompt, options.messages, tools);
        allocations = g_allocations - before;
        benchmark::DoNotOptimize(n);
      },
      [&] {
        std::string text = base::dump_lossy(prebuilt);
        benchmark::DoNotOptimize(text);
      });
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_Compare_CountingWriter_vs_Dump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaron::ai

BENCHMARK_MAIN();
