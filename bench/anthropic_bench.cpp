// The Anthropic client's hot paths: a response body turned into events and the
// final message (framing, decoding, state), and the request body written from
// a long history.
//
// Each BM_Compare_* benchmark runs its two sides alternately (bench/compare.h)
// and reports process CPU and wall time of each. All of this work runs on the
// calling thread, so the figure is cpu_ratio (a's process CPU time over b's).
// Targets:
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
// BM_Memory_LongStreamLoopback: a whole process reading a 43 MB answer over
// loopback; its figure is peak_rss against limit = 2 * final_message (the
// message as compact JSON) + 16 MiB, and rss_growth (peak over the start)
// against growth_limit = 1.5 * final_message + 8 MiB, with the process's
// cpu_ms beside it. The same stream in memory:
//   LongStreamBytesToDone_vs_StrictReader                          <= 1.5
//   BM_Memory_LongStream: peak_growth and rss_growth <= limit
//                         = 1.5 * final_message_json + 8 MiB
// BM_Memory_GapStream*: block starts as far apart as a start may reach, the
// way a misbehaving server grows a huge message from a short stream (500
// such starts once made 2 million blocks, 1.1 GB and a 53 MB message). The
// 500-start stream now fails at its fourth start (blocks = 0); the stream at
// the bound keeps kMaxReplyBlocks blocks. Both: peak_growth and rss_growth
// <= 8 MiB (about 3 MiB measured).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "ai/anthropic_events.h"
#include "ai/anthropic_provider.h"
#include "ai/anthropic_request.h"
#include "ai/anthropic_stream_state.h"
#include "ai/retry.h"
#include "base/json_write.h"
#include "base/strict_json.h"
#include "compare.h"
#include "heap_counter.h"

namespace tessaron::ai {
namespace anthropic_bench {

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

// The event decoder alone over each event's data.
auto decode_of(const Body& body) {
  return [&body] {
    for (const std::string& payload : body.payloads) {
      auto event = decode_anthropic_event(payload);
      benchmark::DoNotOptimize(event);
    }
  };
}

// The framing alone over `body` cut into `piece`-byte chunks.
auto framing_of(const Body& body, std::size_t piece) {
  return [chunks = pieces(body.bytes, piece)] {
    std::size_t next = 0;
    SsePayloadStream payloads = payloads_from_events(
        SseEventSource([&](std::stop_token) -> base::Result<std::optional<std::string_view>> {
          if (next == chunks.size()) return std::optional<std::string_view>();
          return std::optional<std::string_view>(chunks[next++]);
        }));
    while (true) {
      auto payload = payloads.next_view({});
      if (!payload || *payload == nullptr) break;
      benchmark::DoNotOptimize(payload);
    }
  };
}

void BM_Compare_Decode_vs_StrictReader(benchmark::State& state) {
  compare(state, decode_of(small_body(20)), strict_reader_of(small_body(20)));
}
BENCHMARK(BM_Compare_Decode_vs_StrictReader)->Unit(benchmark::kMillisecond);

// The framing alone, for reference (a_cpu_ms; b is the strict reader).
void BM_Compare_Framing_vs_StrictReader(benchmark::State& state) {
  compare(state, framing_of(small_body(20), 16 * 1024), strict_reader_of(small_body(20)));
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

// A "VmRSS" or "VmHWM" (peak resident) line of /proc/self/status, in bytes.
// The peak is that of this program image: unlike getrusage's maxrss, it does
// not carry the peak of the process this one was forked from.
std::size_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Heap growth while a body becomes its final message: the peak of live bytes
// over the start, and the bytes the final message itself holds (its block
// texts' capacity, its parsed tool inputs) once the stream is gone; beside
// them rss_growth, the resident peak over the start, which also counts the
// page blocks in which long texts gather (ai/text_parts.h) and the heap
// count does not see.
void memory(benchmark::State& state, const Body& body, std::size_t piece) {
  const auto chunks = pieces(body.bytes, piece);
  std::size_t growth = 0;
  std::size_t held = 0;
  std::size_t json_size = 0;
  std::size_t rss_growth = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the resident peak restarts from here
    const std::size_t rss_before = status_bytes("VmRSS");
    const std::size_t before = bench::heap::restart_peak();
    AssistantMessage done = to_done(chunks);
    growth = bench::heap::peak.load() - before;
    held = bench::heap::live.load() - before;
    rss_growth = status_bytes("VmHWM") - rss_before;
    json_size = message_bytes(done);
    benchmark::DoNotOptimize(done);
  }
  state.counters["peak_growth"] = static_cast<double>(growth);
  state.counters["rss_growth"] = static_cast<double>(rss_growth);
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

// Empty text blocks started `gap` past the block count each time (the
// farthest a start may reach), `starts` times: what a misbehaving server
// sends to make a short stream hold a huge message.
Body gap_stream(std::size_t starts, std::size_t gap) {
  Body body;
  add(body, "message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})");
  std::size_t count = 0;
  for (std::size_t i = 0; i < starts; ++i) {
    const std::size_t index = count + gap;
    add(body, "content_block_start",
        R"({"type":"content_block_start","index":)" + std::to_string(index) +
            R"(,"content_block":{"type":"text"}})");
    count = index + 1;
  }
  add(body, "message_stop", R"({"type":"message_stop"})");
  return body;
}

// Memory while a gap stream is read to its end: peak_growth (live heap
// bytes over the start) and rss_growth (resident peak over the start),
// with the blocks of the final message (0 when the stream failed), the
// message as compact JSON (what the agent keeps and sends back) and the
// stream's size beside them.
void gap_memory(benchmark::State& state, const Body& body) {
  const auto chunks = pieces(body.bytes, 16 * 1024);
  std::size_t growth = 0;
  std::size_t rss_growth = 0;
  std::size_t blocks = 0;
  std::size_t json_size = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t rss_before = status_bytes("VmRSS");
    const std::size_t before = bench::heap::restart_peak();
    AssistantMessage done = to_done(chunks);
    growth = bench::heap::peak.load() - before;
    rss_growth = status_bytes("VmHWM") - rss_before;
    blocks = done.content.size();
    json_size = blocks == 0 ? 0 : message_bytes(done);
    benchmark::DoNotOptimize(done);
  }
  state.counters["peak_growth"] = static_cast<double>(growth);
  state.counters["rss_growth"] = static_cast<double>(rss_growth);
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["final_message_json"] = static_cast<double>(json_size);
  state.counters["stream_bytes"] = static_cast<double>(body.bytes.size());
}

// 500 starts, each 4,096 past the count (56 KB with their event lines): the
// stream now fails at its fourth start, past kMaxReplyBlocks.
void BM_Memory_GapStream500(benchmark::State& state) {
  static const Body body = gap_stream(500, kMaxBlockIndexGap);
  gap_memory(state, body);
}
// The largest message a stream can still make: four starts, 4,095 apart,
// the last at index kMaxReplyBlocks - 1.
void BM_Memory_GapStreamAtTheBound(benchmark::State& state) {
  static const Body body = gap_stream(4, kMaxReplyBlocks / 4 - 1);
  gap_memory(state, body);
}
BENCHMARK(BM_Memory_GapStream500)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Memory_GapStreamAtTheBound)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------------------
// A long answer over a real connection, whole process.
//
// The stream: 200,000 text deltas of 58 bytes, then one tool call whose 200 KB
// input arrives in 10-byte fragments. A server process serves it over
// loopback; a client process reads it with AnthropicProvider into the final
// message. The client is this program started afresh (see main), so what the
// benchmark program holds stays out of its figures.

constexpr const char* kLongStreamClient = "--long-stream-client";
constexpr int kLongTextDeltas = 200000;
constexpr std::size_t kLongToolInput = 200 * 1024;
constexpr std::size_t kLongToolFragment = 10;

// Calls add(event, data) for each event of the stream, in order.
template <class Add>
void long_stream_events(Add add) {
  // Each 58 bytes once decoded; as JSON text with escapes of both kinds.
  static const char* const kTexts[] = {
      "The parser reads each line, checks the header, and moves o",
      R"(n to the next block.\nIt keeps a \"window\" of 4 KiB per file)",
      R"(\u6587\u5b57\u5217\u306e\u9577\u3055\u3092\u6570\u3048\u3066\u3001\u6b21)"
      R"(\u306e\u884c\u3078\u9032\u307f\u307exyzw)",
  };
  add("message_start", R"({"type":"message_start","message":{"id":"msg_01","type":"message",)"
                       R"("role":"assistant","content":[],"model":"model-x","stop_reason":null,)"
                       R"("usage":{"input_tokens":25,"output_tokens":1}}})");
  add("content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  for (int i = 0; i < kLongTextDeltas; ++i) {
    std::string data =
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
    data.append(kTexts[i % 4 == 3 ? 2 : i % 4]).append(R"("}})");
    add("content_block_delta", data);
    if (i % 5000 == 0) add("ping", R"({"type": "ping"})");
  }
  add("content_block_stop", R"({"type":"content_block_stop","index":0})");
  add("content_block_start",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use",)"
      R"("id":"toolu_01","name":"write","input":{}}})");
  std::string input = R"({"path":"notes.txt","content":")";
  while (input.size() < kLongToolInput) input.append("line of the file with words in it; ");
  input.append(R"("})");
  for (std::size_t at = 0; at < input.size(); at += kLongToolFragment) {
    std::string data =
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")";
    for (char c : input.substr(at, kLongToolFragment)) {
      if (c == '"' || c == '\\') data.push_back('\\');
      data.push_back(c);
    }
    data.append(R"("}})");
    add("content_block_delta", data);
  }
  add("content_block_stop", R"({"type":"content_block_stop","index":1})");
  add("message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
      R"("usage":{"output_tokens":61234}})");
  add("message_stop", R"({"type":"message_stop"})");
}

// Page faults of this process so far (minor: no disk involved).
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

std::string long_stream_body() {
  std::string out;
  out.reserve(48u << 20);
  long_stream_events([&](std::string_view event, std::string_view data) {
    out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  });
  return out;
}

const Body& long_stream() {
  static const Body body = [] {
    Body b;
    b.bytes.reserve(48u << 20);
    long_stream_events(
        [&](std::string_view event, std::string_view data) { add(b, event, std::string(data)); });
    return b;
  }();
  return body;
}

// The same stream in this process, read from memory in the 64 KiB pieces
// that the HTTP layer hands out, against the strict reader over each event's
// data. Figure: cpu_ratio, target <= 1.5.
void BM_Compare_LongStreamBytesToDone_vs_StrictReader(benchmark::State& state) {
  auto to_done = to_done_of(long_stream(), 64 * 1024);
  long faults = 0;
  compare(
      state,
      [&] {
        const long before = minor_faults();
        to_done();
        faults += minor_faults() - before;
      },
      strict_reader_of(long_stream()));
  state.counters["a_page_faults"] =
      static_cast<double>(faults) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Compare_LongStreamBytesToDone_vs_StrictReader)->Unit(benchmark::kMillisecond);

// Its parts, for reference: the framing and the event decoder alone.
void BM_Compare_LongStreamFraming_vs_StrictReader(benchmark::State& state) {
  compare(state, framing_of(long_stream(), 64 * 1024), strict_reader_of(long_stream()));
}
BENCHMARK(BM_Compare_LongStreamFraming_vs_StrictReader)->Unit(benchmark::kMillisecond);
void BM_Compare_LongStreamDecode_vs_StrictReader(benchmark::State& state) {
  compare(state, decode_of(long_stream()), strict_reader_of(long_stream()));
}
BENCHMARK(BM_Compare_LongStreamDecode_vs_StrictReader)->Unit(benchmark::kMillisecond);

// Memory while the stream becomes its final message: peak_growth and
// rss_growth against limit = 1.5 * final_message_json (the message as
// compact JSON) + 8 MiB.
void BM_Memory_LongStream(benchmark::State& state) {
  memory(state, long_stream(), 64 * 1024);
  state.counters["limit"] = 1.5 * state.counters["final_message_json"] + (8 << 20);
}
BENCHMARK(BM_Memory_LongStream)->Unit(benchmark::kMillisecond)->Iterations(1);

double cpu_seconds_of(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The server process: builds the body, says "go", answers one request.
[[noreturn]] void serve_long_stream(int listener, int go) {
  const std::string body = long_stream_body();
  const std::uint64_t size = body.size();
  (void)!::write(go, &size, sizeof size);
  const int connection = ::accept(listener, nullptr, nullptr);
  if (connection < 0) _exit(1);
  std::string request;
  char buffer[4096];
  std::size_t needed = std::string::npos;
  while (needed == std::string::npos || request.size() < needed) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) _exit(1);
    request.append(buffer, static_cast<std::size_t>(n));
    const std::size_t head_end = request.find("\r\n\r\n");
    if (needed == std::string::npos && head_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = request.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
      needed = head_end + 4 + length;
    }
  }
  write_all(connection,
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n"
            "content-length: " +
                std::to_string(body.size()) + "\r\n\r\n");
  write_all(connection, body);
  ::shutdown(connection, SHUT_WR);
  while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
  }
  _exit(0);
}

struct LongStreamFigures {
  double cpu_ms = 0;
  double wall_ms = 0;
  double start_rss = 0;      // bytes resident when the request starts
  double peak_rss = 0;       // the process's peak resident bytes
  double heap_growth = 0;    // peak live heap bytes over the start
  double held = 0;           // heap bytes the final message holds
  double final_message = 0;  // bytes of the final message as compact JSON
  double body_bytes = 0;
  bool ok = false;
};

// The client process: waits for "go", streams the answer into its final
// message and reports its figures.
[[noreturn]] void read_long_stream(int port, int go, int report) {
  LongStreamFigures figures;
  std::uint64_t size = 0;
  if (::read(go, &size, sizeof size) != sizeof size) _exit(1);
  figures.body_bytes = static_cast<double>(size);
  figures.start_rss = static_cast<double>(status_bytes("VmRSS"));
  rusage r0{};
  getrusage(RUSAGE_SELF, &r0);
  const double w0 = bench::wall_seconds();
  const std::size_t before = bench::heap::restart_peak();
  AssistantMessage done;
  {
    ProviderConfig config;
    config.api_key = "k";
    config.base_url = "http://127.0.0.1:" + std::to_string(port);
    AnthropicProvider provider(config);
    StreamOptions options;
    options.model = "model-x";
    options.messages = {Message::User{"Write the notes."}};
    auto stream = provider.stream(std::move(options));
    while (auto event = stream->next()) {
      if (auto* d = std::get_if<Done>(&*event)) {
        done = std::move(d->message);
        figures.ok = true;
      } else if (std::holds_alternative<Error>(*event)) {
        std::fprintf(stderr, "%s\n", std::get<Error>(*event).error.display().c_str());
      }
    }
  }
  const double w1 = bench::wall_seconds();
  rusage r1{};
  getrusage(RUSAGE_SELF, &r1);
  figures.cpu_ms = (cpu_seconds_of(r1) - cpu_seconds_of(r0)) * 1e3;
  figures.wall_ms = (w1 - w0) * 1e3;
  figures.peak_rss = static_cast<double>(status_bytes("VmHWM"));
  figures.heap_growth = static_cast<double>(bench::heap::peak.load() - before);
  figures.held = static_cast<double>(bench::heap::live.load() - before);
  figures.final_message = static_cast<double>(message_bytes(done));
  figures.ok = figures.ok && done.content.size() == 2;
  (void)!::write(report, &figures, sizeof figures);
  _exit(0);
}

LongStreamFigures run_long_stream() {
  LongStreamFigures figures;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int go[2];
  int report[2];
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe(go) != 0 || ::pipe(report) != 0) {
    return figures;
  }
  std::fflush(nullptr);
  const pid_t server = ::fork();
  if (server == 0) serve_long_stream(listener, go[1]);
  const pid_t client = ::fork();
  if (client == 0) {
    const std::string port = std::to_string(ntohs(address.sin_port));
    const std::string go_fd = std::to_string(go[0]);
    const std::string report_fd = std::to_string(report[1]);
    ::execl("/proc/self/exe", "anthropic_bench", kLongStreamClient, port.c_str(), go_fd.c_str(),
            report_fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int fd : {listener, go[0], go[1], report[1]}) ::close(fd);
  if (::read(report[0], &figures, sizeof figures) != sizeof figures) figures.ok = false;
  ::close(report[0]);
  ::waitpid(client, nullptr, 0);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return figures;
}

// Figure: peak_rss (the client process's peak resident bytes) against
// limit = 2 * final_message + 16 MiB; cpu_ms and wall_ms are the client's
// process CPU and wall time from the request to the final message.
void BM_Memory_LongStreamLoopback(benchmark::State& state) {
  LongStreamFigures figures;
  for (auto _ : state) {
    figures = run_long_stream();
    if (!figures.ok) state.SkipWithError("the stream did not end with its message");
  }
  state.counters["peak_rss"] = figures.peak_rss;
  state.counters["start_rss"] = figures.start_rss;
  state.counters["heap_growth"] = figures.heap_growth;
  state.counters["final_message"] = figures.final_message;
  state.counters["held"] = figures.held;
  state.counters["limit"] = 2 * figures.final_message + (16 << 20);
  // The growth of the process over its start, against 1.5 * final_message + 8 MiB.
  state.counters["rss_growth"] = figures.peak_rss - figures.start_rss;
  state.counters["growth_limit"] = 1.5 * figures.final_message + (8 << 20);
  state.counters["cpu_ms"] = figures.cpu_ms;
  state.counters["wall_ms"] = figures.wall_ms;
  state.counters["body_bytes"] = figures.body_bytes;
}
BENCHMARK(BM_Memory_LongStreamLoopback)->Unit(benchmark::kMillisecond)->Iterations(1);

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
        const std::size_t before = bench::heap::allocations.load();
        std::size_t n = retry_request_size(options.system_prompt, options.messages, tools);
        allocations = bench::heap::allocations.load() - before;
        benchmark::DoNotOptimize(n);
      },
      [&] {
        std::string text = base::dump_lossy(prebuilt);
        benchmark::DoNotOptimize(text);
      });
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_Compare_CountingWriter_vs_Dump)->Unit(benchmark::kMillisecond);

// Runs the client process of BM_Memory_LongStreamLoopback when asked to.
bool run_long_stream_client(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != kLongStreamClient) return false;
  read_long_stream(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
}

}  // namespace anthropic_bench

}  // namespace tessaron::ai

int main(int argc, char** argv) {
  if (tessaron::ai::anthropic_bench::run_long_stream_client(argc, argv)) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
