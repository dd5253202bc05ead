// The strict reader against nlohmann::json::parse on the same bytes:
//   - a 10 MB string-heavy and a 10 MB structure-heavy document, read and
//     converted to nlohmann::json (through the tree, and directly);
//   - 100,000 stream payloads of about 200 bytes, read one by one.
// Compare the medians of each pair (same document, nlohmann vs strict).

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/strict_json.h"

namespace strict_json_bench {

using nlohmann::json;
using tessaron::base::parse_strict_json;
using tessaron::base::parse_strict_json_value;

// A threshold rather than an exact length: both generators stop after the first element that
// brings their running size to 10,485,760 bytes.
constexpr std::size_t kDocumentBytes = 10 * 1024 * 1024;

// Prose with the usual escapes and some non-ASCII text.
std::string prose(std::mt19937& rng, std::size_t length) {
  // The quotes, newline, tab and backslashes come out of dump() as escapes, so a parser has to
  // decode them; the multi-byte UTF-8 words stay raw. The euro sign and its digit are separate
  // literals because a hex escape takes every hex digit after it and would swallow the 5.
  static const char* const kWords[] = {"the",
                                       "model",
                                       "returned",
                                       "a",
                                       "long",
                                       "answer",
                                       "with",
                                       "several",
                                       "tool",
                                       "calls",
                                       "\"quoted\"",
                                       "line\n",
                                       "tab\t",
                                       "caf\xC3\xA9",
                                       "\xE2\x82\xAC"
                                       "5",
                                       "path\\to\\file",
                                       "\xE6\x97\xA5\xE6\x9C\xAC"};
  std::string s;
  // The length is a minimum, counted before JSON escaping. Whole words are appended, so no UTF-8
  // sequence is cut; the longest word plus its space is 13 bytes, so a request for 100 gives 100
  // to 112.
  while (s.size() < length) {
    s += kWords[rng() % std::size(kWords)];
    s += ' ';
  }
  return s;
}

std::string string_heavy_document() {
  // The fixed seed makes every run parse the same bytes, which keeps figures from separate runs
  // comparable.
  std::mt19937 rng(1);
  json messages = json::array();
  std::size_t size = 0;
  while (size < kDocumentBytes) {
    json m = {
        {"role", rng() % 2 ? "user" : "assistant"},
        {"content", json::array({{{"type", "text"}, {"text", prose(rng, 2000 + rng() % 4000)}}})},
        {"id", "msg_" + std::to_string(rng())}};
    // Counts the messages alone; the commas and the enclosing object come on top, so the final
    // text is a little longer than the sum.
    size += m.dump().size();
    messages.push_back(std::move(m));
  }
  return json{{"messages", messages}}.dump();
}

std::string structure_heavy_document() {
  std::mt19937 rng(2);
  json rows = json::array();
  std::size_t size = 0;
  while (size < kDocumentBytes) {
    // A row dumps to roughly 100 bytes, which gives about 100,000 rows of short numbers, literals
    // and nested containers. The cast on x matters: rng() is unsigned, so a draw of 5 minus 1000
    // would wrap instead of giving -995.
    json row = {{"id", rng() % 100000},
                {"ok", rng() % 2 == 0},
                {"score", static_cast<double>(rng() % 10000) / 100.0},
                {"tags", json::array({rng() % 10, rng() % 100, nullptr, true})},
                {"pos", {{"x", static_cast<int>(rng() % 2000) - 1000}, {"y", rng() % 50}}},
                {"name", "n" + std::to_string(rng() % 1000)}};
    // The extra byte stands for the comma after each row. With n rows there are n - 1 commas and
    // two brackets, so the dumped array is exactly size + 1 bytes.
    size += row.dump().size() + 1;
    rows.push_back(std::move(row));
  }
  return rows.dump();
}

std::vector<std::string> payloads() {
  std::mt19937 rng(3);
  std::vector<std::string> out;
  out.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    json p;
    // Cycles through four shapes, 25,000 payloads of each, so neighbouring payloads differ in
    // structure.
    switch (i % 4) {
      case 0:
        p = {{"type", "content_block_delta"},
             {"index", i % 7},
             {"delta", {{"type", "text_delta"}, {"text", prose(rng, 100)}}}};
        break;
      case 1:
        // The partial_json value is a JSON fragment cut off inside a key, but it is carried as a
        // string: its quotes are escaped and the payload around it is complete JSON.
        p = {{"type", "content_block_delta"},
             {"index", 1},
             {"delta",
              {{"type", "input_json_delta"},
               {"partial_json", "{\"path\": \"src/main.cpp\", \"li"}}}};
        break;
      case 2:
        p = {{"type", "message_delta"},
             {"delta", {{"stop_reason", "tool_use"}, {"stop_sequence", nullptr}}},
             {"usage", {{"output_tokens", rng() % 5000}, {"input_tokens", 12}}}};
        break;
      default:
        p = {{"type", "content_block_start"},
             {"index", 2},
             {"content_block",
              {{"type", "tool_use"},
               {"id", "toolu_" + std::to_string(rng())},
               {"name", "read_file"},
               {"input", json::object()}}}};
        break;
    }
    out.push_back(p.dump());
  }
  return out;
}

// The first call builds both documents, whichever is asked for. The benchmarks call this before
// their timing loop, so generation is not measured.
const std::string& document(int which) {
  static const std::string strings = string_heavy_document();
  static const std::string structure = structure_heavy_document();
  return which == 0 ? strings : structure;
}

const std::vector<std::string>& payload_set() {
  static const std::vector<std::string> set = payloads();
  return set;
}

// Call after the loop, when state.iterations() is final, and only from benchmarks registered with
// an Arg, since it reads range(0). Three iterations over 10 MB count as 30 MB processed.
void label(benchmark::State& state, const std::string& text) {
  state.SetLabel(state.range(0) == 0 ? "string-heavy" : "structure-heavy");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Document_Nlohmann(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The value is destroyed within the iteration, so freeing it is part of the time, as in the
    // strict variants.
    json v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  label(state, text);
}

void BM_Document_StrictTreeToJson(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The result is dereferenced untested, which relies on the generated text being accepted by
    // the strict reader.
    auto doc = parse_strict_json(text);
    json v = doc->root().to_json();
    benchmark::DoNotOptimize(v);
  }
  label(state, text);
}

void BM_Document_StrictDirect(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = parse_strict_json_value(text);
    benchmark::DoNotOptimize(v);
  }
  label(state, text);
}

// Subtracting this time from that of BM_Document_StrictTreeToJson estimates the cost of converting
// the tree.
void BM_Document_StrictTreeOnly(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = parse_strict_json(text);
    benchmark::DoNotOptimize(doc);
  }
  label(state, text);
}

// Items are payloads, while one iteration is a pass over the whole set: 50 ms per iteration means
// 500 ns per payload.
void payload_counters(benchmark::State& state) {
  const auto& set = payload_set();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * set.size()));
}

void BM_Payloads_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& p : payload_set()) {
      json v = json::parse(p);
      benchmark::DoNotOptimize(v);
    }
  }
  payload_counters(state);
}

void BM_Payloads_StrictTreeToJson(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& p : payload_set()) {
      auto doc = parse_strict_json(p);
      json v = doc->root().to_json();
      benchmark::DoNotOptimize(v);
    }
  }
  payload_counters(state);
}

void BM_Payloads_StrictDirect(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& p : payload_set()) {
      auto v = parse_strict_json_value(p);
      benchmark::DoNotOptimize(v);
    }
  }
  payload_counters(state);
}

// What a record decoder does: the tree only, records read from it.
void BM_Payloads_StrictTreeOnly(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& p : payload_set()) {
      auto doc = parse_strict_json(p);
      benchmark::DoNotOptimize(doc);
    }
  }
  payload_counters(state);
}

// The Arg selects the text in document(): 0 for string-heavy, 1 for structure-heavy. Only
// aggregates of the five repetitions are printed, among them the median to compare.
#define DOCUMENT_BENCH(fn)            \
  BENCHMARK(fn)                       \
      ->Arg(0)                        \
      ->Arg(1)                        \
      ->Unit(benchmark::kMillisecond) \
      ->Repetitions(5)                \
      ->ReportAggregatesOnly(true)
// No Arg here, so functions registered this way must not read state.range(0) or call label().
#define PAYLOAD_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)

DOCUMENT_BENCH(BM_Document_Nlohmann);
DOCUMENT_BENCH(BM_Document_StrictTreeToJson);
DOCUMENT_BENCH(BM_Document_StrictDirect);
DOCUMENT_BENCH(BM_Document_StrictTreeOnly);
PAYLOAD_BENCH(BM_Payloads_Nlohmann);
PAYLOAD_BENCH(BM_Payloads_StrictTreeToJson);
PAYLOAD_BENCH(BM_Payloads_StrictDirect);
PAYLOAD_BENCH(BM_Payloads_StrictTreeOnly);

}  // namespace strict_json_bench

// Expands to the definition of main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
