// The chat-completions and Gemini clients' hot paths: a response body turned
// into events and the final message (framing, chunk reading, state), and the
// request body written from a long history.
//
// Each BM_<Client>_* benchmark (Client: OpenAI or Gemini) runs its two sides
// alternately (bench/compare.h) and reports process CPU and wall time of
// each. All of this work runs on the calling thread, so the figure is
// cpu_ratio (a's process CPU time over b's). Targets:
//   BytesToDone_vs_StrictReader   (20 MB of small deltas)        <= 1.5
//   ChunkReader_vs_StrictReader   (the chunk reader alone)        for reference
//   Framing_vs_StrictReader       (the event framing alone)       for reference
//   TreeWalk_vs_StrictReader      (reading + visiting every node) for reference: the
//                                 least any reader over the strict tree can cost
//   20MB_vs_2MB                   (Bytes -> Done)                 <= 11 (linear)
//   Pieces64_vs_Pieces16K         (2 MB)                          <= 3
//   WireBody_vs_Dump              (2,000 messages: build + write vs dump())   <= 2

#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <vector>

#include "ai/google_provider.h"
#include "ai/google_request.h"
#include "ai/google_stream.h"
#include "ai/openai_provider.h"
#include "ai/openai_request.h"
#include "ai/openai_stream.h"
#include "base/json_write.h"
#include "base/strict_json.h"
#include "compare.h"

namespace tessaron::ai {
namespace openai_bench {

using nlohmann::json;

// Serves both as a run-time selector in the helpers and as a template argument, so one benchmark
// template can be instantiated for each client.
enum class Client { kOpenAI, kGemini };

// One answer in two forms that must stay in step: `bytes` is what a client receives, `payloads` is
// the same JSON with the framing already removed. The strict reader is given `payloads`, so both
// sides of a comparison read the same documents.
struct Body {
  std::string bytes;
  std::vector<std::string> payloads;  // the data of each event
};

// `data` must hold no raw line break, because it is framed as a single data line and the blank
// line after it ends the event. It is copied into `bytes` before being moved into `payloads`; the
// other order would frame an emptied string.
void add(Body& body, std::string data) {
  body.bytes.append("data: ").append(data).append("\n\n");
  body.payloads.push_back(std::move(data));
}

// These are spliced into JSON string literals as they stand, so quotes, line breaks and tabs are
// already in escaped form: the C++ text `lines\\n` puts a backslash and an n in the payload. The
// mix makes a reader handle escapes and non-ASCII bytes as well as plain text. The `i % 8` in both
// builders relies on there being eight entries.
const char* const kWords[] = {"the ",     "file ",   "has ", "\\\"quoted\\\" ",
                              "lines\\n", "résumé ", "and ", "tabs\\t "};

// A chat-completions answer of small text deltas, as the API sends them,
// then the usage chunk and [DONE].
Body openai_stream(std::size_t bytes) {
  Body body;
  // The first chunk carries the role and an empty content string; the chunks after it carry only
  // content.
  add(body,
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1694268190,"model":"gpt-x",)"
      R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":""},)"
      R"("logprobs":null,"finish_reason":null}]})");
  // The size is tested before each event is added, so the body passes `bytes` by less than one
  // event here, and then by the closing events as well.
  for (std::size_t i = 0; body.bytes.size() < bytes; ++i) {
    add(body,
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1694268190,"model":"gpt-x",)"
        R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"content":")" +
            std::string(kWords[i % 8]) + R"("},"logprobs":null,"finish_reason":null}]})");
  }
  add(body, R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[],"usage":)"
            R"({"prompt_tokens":9,"completion_tokens":12,"total_tokens":21}})");
  // The end marker is not JSON, so it bypasses `add`: in `payloads` it would be handed to the
  // strict reader and the chunk reader as a document.
  body.bytes += "data: [DONE]\n\n";
  return body;
}

// A Gemini answer of small text chunks with running counts.
Body gemini_stream(std::size_t bytes) {
  Body body;
  // The counts change with every chunk, so no two usage blocks are alike: i = 3 writes 3 candidate
  // tokens and a total of 13, the fixed prompt count of 10 included.
  for (std::size_t i = 0; body.bytes.size() < bytes; ++i) {
    add(body, R"({"candidates":[{"content":{"parts":[{"text":")" + std::string(kWords[i % 8]) +
                  R"("}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":10,)"
                  R"("candidatesTokenCount":)" +
                  std::to_string(i) + R"(,"totalTokenCount":)" + std::to_string(i + 10) +
                  R"(},"modelVersion":"gemini-2.5-flash","responseId":"mAitaLmkHPPlz7IPvtfUqQ4"})");
  }
  // The finish reason in this last chunk is what closes the answer; unlike the other builder, this
  // one writes no end marker.
  add(body,
      R"({"candidates":[{"content":{"parts":[{"text":"."}],"role":"model"},"finishReason":"STOP",)"
      R"("index":0}],"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":99}})");
  return body;
}

// The first call builds all four bodies, whichever one is asked for. The benchmarks call this
// while evaluating the arguments of `compare`, so that cost falls outside the measured runs. Being
// static, the bodies outlive the closures, which keep views and references into them. A size other
// than 2 selects the 20 MB body.
const Body& body_of(Client client, int megabytes) {
  static const Body openai_2 = openai_stream(2u << 20);
  static const Body openai_20 = openai_stream(20u << 20);
  static const Body gemini_2 = gemini_stream(2u << 20);
  static const Body gemini_20 = gemini_stream(20u << 20);
  if (client == Client::kOpenAI) return megabytes == 2 ? openai_2 : openai_20;
  return megabytes == 2 ? gemini_2 : gemini_20;
}

// The result is views into `bytes`, which must outlive them and stay unchanged. `size` must not be
// zero or the loop would not advance. The last piece may be shorter, as `substr` clamps: 10 bytes
// cut by 4 give 4, 4 and 2. Cuts ignore event and character boundaries, so a reader has to join
// what they split.
std::vector<std::string_view> pieces(const std::string& bytes, std::size_t size) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < bytes.size(); i += size) {
    out.push_back(std::string_view(bytes).substr(i, size));
  }
  return out;
}

// `chunks` is held by reference and must outlive the returned pull, while the position is the
// closure's own, so each call of `pull_from` starts again at the first chunk. An empty optional
// marks the end of the body.
SseChunkPull pull_from(const std::vector<std::string_view>& chunks) {
  return [&chunks, next = std::size_t{0}](
             std::stop_token) mutable -> base::Result<std::optional<std::string_view>> {
    if (next == chunks.size()) return std::optional<std::string_view>();
    return std::optional<std::string_view>(chunks[next++]);
  };
}

using bench::compare;

// Bytes -> Done over `body` cut into `piece`-byte chunks.
auto to_done_of(Client client, const Body& body, std::size_t piece) {
  // The chunk list is made once, when the closure is created, so cutting the body is not part of
  // the measured work; only pulling the pieces is.
  return [client, chunks = pieces(body.bytes, piece)] {
    // A stream is used up by reading it, so every run needs a fresh one over the same chunks.
    auto events = client == Client::kOpenAI ? openai_body_events(pull_from(chunks), {})
                                            : google_body_events(pull_from(chunks), {}, "");
    AssistantMessage done;
    // Every event has to be pulled to drive the client to its end, but only the final message is
    // kept.
    while (auto event = events->next()) {
      if (auto* d = std::get_if<Done>(&*event)) done = std::move(d->message);
    }
    benchmark::DoNotOptimize(done);
  };
}

// The common yardstick: each payload is parsed into a full tree, with no framing to undo and no
// message to assemble.
auto strict_reader_of(const Body& body) {
  return [&body] {
    for (const std::string& payload : body.payloads) {
      auto document = base::parse_strict_json(payload);
      benchmark::DoNotOptimize(document);
    }
  };
}

// Takes the ready-made payloads, so neither framing nor message state enters this figure, only the
// decoding of each chunk.
auto chunk_reader_of(Client client, const Body& body) {
  return [client, &body] {
    for (const std::string& payload : body.payloads) {
      if (client == Client::kOpenAI) {
        auto chunk = decode_openai_chunk(payload);
        benchmark::DoNotOptimize(chunk);
      } else {
        auto chunk = decode_gemini_chunk(payload);
        benchmark::DoNotOptimize(chunk);
      }
    }
  };
}

auto framing_of(const Body& body) {
  // The piece size equals the one used for the full Bytes to Done run, so this figure can be read
  // as a share of that one.
  return [chunks = pieces(body.bytes, 16 * 1024)] {
    SsePayloadStream payloads = payloads_from_events(SseEventSource(pull_from(chunks)));
    while (true) {
      auto payload = payloads.next({});
      // Ends on a failed result as well as on the empty optional that marks the end of the stream.
      if (!payload || !payload->has_value()) break;
      benchmark::DoNotOptimize(payload);
    }
  };
}

// Visits every member and element; returns the key and string bytes seen.
std::size_t walk(base::JsonValue value) {
  // Numbers, booleans and nulls add nothing. For {"a":"xyz","b":[1,"q"]} the sum is 2 key bytes, 3
  // for xyz and 1 for q, so 6. Returning the sum gives the caller a value that depends on every
  // visit, which keeps the walk from being optimised away.
  std::size_t n = 0;
  if (value.is_object()) {
    for (const base::JsonMember& m : value.members()) n += m.key.size() + walk(m.value);
  } else if (value.is_array()) {
    for (const base::JsonValue e : value.elements()) n += walk(e);
  } else if (value.is_string()) {
    n += value.as_string().size();
  }
  return n;
}

auto tree_walk_of(const Body& body) {
  return [&body] {
    for (const std::string& payload : body.payloads) {
      auto document = base::parse_strict_json(payload);
      // The dereference needs a successful parse; `payloads` holds only the complete JSON
      // documents passed to `add`.
      benchmark::DoNotOptimize(walk(document->root()));
    }
  };
}

template <Client C>
void BM_BytesToDone_vs_StrictReader(benchmark::State& state) {
  compare(state, to_done_of(C, body_of(C, 20), 16 * 1024), strict_reader_of(body_of(C, 20)));
}
template <Client C>
void BM_ChunkReader_vs_StrictReader(benchmark::State& state) {
  compare(state, chunk_reader_of(C, body_of(C, 20)), strict_reader_of(body_of(C, 20)));
}
template <Client C>
void BM_Framing_vs_StrictReader(benchmark::State& state) {
  compare(state, framing_of(body_of(C, 20)), strict_reader_of(body_of(C, 20)));
}
template <Client C>
void BM_TreeWalk_vs_StrictReader(benchmark::State& state) {
  compare(state, tree_walk_of(body_of(C, 20)), strict_reader_of(body_of(C, 20)));
}
template <Client C>
void BM_20MB_vs_2MB(benchmark::State& state) {
  // Both sides use the same piece size, so only the length differs. Ten times the bytes should
  // cost about ten times the time; work that grew with the text already received would push the
  // ratio well above that.
  compare(state, to_done_of(C, body_of(C, 20), 16 * 1024), to_done_of(C, body_of(C, 2), 16 * 1024));
}
template <Client C>
void BM_Pieces64_vs_Pieces16K(benchmark::State& state) {
  // The same 2 MB arrives in about 32,768 pieces on one side and about 128 on the other, so the
  // ratio shows what each extra pull and each event split across pieces costs.
  compare(state, to_done_of(C, body_of(C, 2), 64), to_done_of(C, body_of(C, 2), 16 * 1024));
}

// The explicit names put the client where a filter such as BM_OpenAI_ can find it, in place of the
// template spelling.
BENCHMARK(BM_BytesToDone_vs_StrictReader<Client::kOpenAI>)
    ->Name("BM_OpenAI_BytesToDone_vs_StrictReader")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkReader_vs_StrictReader<Client::kOpenAI>)
    ->Name("BM_OpenAI_ChunkReader_vs_StrictReader")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Framing_vs_StrictReader<Client::kOpenAI>)
    ->Name("BM_OpenAI_Framing_vs_StrictReader")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeWalk_vs_StrictReader<Client::kOpenAI>)
    ->Name("BM_OpenAI_TreeWalk_vs_StrictReader")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_20MB_vs_2MB<Client::kOpenAI>)
    ->Name("BM_OpenAI_20MB_vs_2MB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pieces64_vs_Pieces16K<Client::kOpenAI>)
    ->Name("BM_OpenAI_Pieces64_vs_Pieces16K")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesToDone_vs_StrictReader<Client::kGemini>)
    ->Name("BM_Gemini_BytesToDone_vs_StrictReader")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkReader_vs_StrictReader<Client::kGemini>)
    ->Name("BM_Gemini_ChunkReader_vs_StrictReader")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Framing_vs_StrictReader<Client::kGemini>)
    ->Name("BM_Gemini_Framing_vs_StrictReader")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeWalk_vs_StrictReader<Client::kGemini>)
    ->Name("BM_Gemini_TreeWalk_vs_StrictReader")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_20MB_vs_2MB<Client::kGemini>)
    ->Name("BM_Gemini_20MB_vs_2MB")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pieces64_vs_Pieces16K<Client::kGemini>)
    ->Name("BM_Gemini_Pieces64_vs_Pieces16K")
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Request bodies: 2,000 messages of reasoning, text, tool calls and results,
// with one call per turn left unanswered (pending list) and ids that recur
// every 50 turns (name lookup).

StreamOptions history_options() {
  StreamOptions options;
  options.model = "model-x";
  options.system_prompt = "You are a careful assistant.";
  // In nlohmann's brace lists, a list made up only of pairs that start with a string becomes an
  // object. The doubled braces matter: a single pair in single braces would become a two-element
  // array.
  options.tools = std::vector<ToolSchema>{
      {"read",
       "Reads a file",
       {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
  // Each turn adds an assistant message and a user message, so 1,000 turns make the 2,000
  // messages.
  for (int i = 0; i < 1000; ++i) {
    // Turns 0, 50, 100 and so on all use call_0, so each id stands for 20 different calls and a
    // lookup by id meets duplicates.
    const std::string id = "call_" + std::to_string(i % 50);
    // The first call is answered by the user message below; the one whose id ends in b never is.
    // In turn 7, call_7 gets a result and call_7b does not. Only the first call is given the extra
    // "sig" string.
    options.messages.push_back(AssistantMessage{
        {ContentBlock::Thinking{"I should read the file " + std::to_string(i)},
         ContentBlock::Text{"Reading the \"file\" now.\nOne moment."},
         ContentBlock::ToolUse{
             id, "read", {{"path", "src/file_" + std::to_string(i) + ".cpp"}}, "sig" + id},
         ContentBlock::ToolUse{id + "b", "read", {{"path", "x"}}}},
        StopReason::kToolUse,
        TokenUsage{100, 20}});
    // The result's long plain run is followed by line breaks and a tab, so the writer meets both
    // text it can copy and characters it must escape.
    options.messages.push_back(Message::User{UserContent::Blocks{
        UserContentBlock::ToolResult{id, std::string(400, 'x') + "\n\tint main() {}\n"},
        UserContentBlock::Text{"go on"}}});
  }
  return options;
}

// Built once and shared by both clients' builders, so the cost of making the history stays out of
// the figures.
const StreamOptions& history() {
  static const StreamOptions options = history_options();
  return options;
}

// These wrappers give both builders the same signature without parameters, which the `Build`
// template argument below requires.
json openai_body() { return build_openai_request_body(history(), ProviderType::kOpenAICompatible); }
json gemini_body() { return build_gemini_request_body(history()); }

template <json (*Build)()>
void BM_WireBody_vs_Dump(benchmark::State& state) {
  // This call also forces `history()` to be built before anything is measured.
  const json prebuilt = Build();
  compare(
      state,
      [] {
        // The body is built, written and destroyed within the run, while the other side only
        // writes a finished one. A ratio of 2 therefore means that building and freeing the body
        // cost as much as writing it.
        std::string text = base::dump_lossy(Build());
        benchmark::DoNotOptimize(text);
      },
      [&prebuilt] {
        std::string text = base::dump_lossy(prebuilt);
        benchmark::DoNotOptimize(text);
      });
}
BENCHMARK(BM_WireBody_vs_Dump<openai_body>)
    ->Name("BM_OpenAI_WireBody_vs_Dump")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WireBody_vs_Dump<gemini_body>)
    ->Name("BM_Gemini_WireBody_vs_Dump")
    ->Unit(benchmark::kMillisecond);

}  // namespace openai_bench
}  // namespace tessaron::ai

BENCHMARK_MAIN();
