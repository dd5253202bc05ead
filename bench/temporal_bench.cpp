// temporal.resolve on the calendar path, request line in -> response line
// out, against nlohmann::json::parse plus dump of the same request and
// response texts (ratio = resolve / json; the target is <= 3).
//
// BM_FirstRequestDatabaseLoad reports the one-time load of the time-zone
// database by the process's first request (measured once, before any other
// benchmark runs) and the load count before and after it.
//
// The natural-language parser:
// - BM_ParserResolveVsJson: resolve_temporal with the real parser over short
//   the corpus's queries (tests/temporal/corpus), against
//   nlohmann::json::parse of a 200-byte request carrying each text (ratio =
//   resolve / json; the target is <= 5).
// - BM_ParserLinear/{0,1}: parsing 1 MB against 100 KB of repeated phrases
//   (0) and of random CJK text (1) (ratio = 1 MB / 100 KB; the target is
//   <= 12).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/protocol.h"
#include "compare.h"
#include "core/temporal_handler.h"
#include "temporal/natural_time_parser.h"
#include "temporal/resolution.h"
#include "temporal/time_parser.h"
#include "temporal/time_zone.h"

namespace temporal_bench {

using tessaron::temporal::Entity;
using tessaron::temporal::OffsetDateTime;
using tessaron::temporal::ParserLocale;

// A stand-in for the parser: the entity a parser would find in the calendar
// text ("星期一", a day), so that the frame does its usual work.
class FixedParser : public tessaron::temporal::TimeParser {
 public:
  std::vector<Entity> parse(std::string_view text, ParserLocale,
                            const OffsetDateTime& reference) const override {
    const std::string_view body = "星期一";
    const auto at = text.find(body);
    if (at == std::string_view::npos) return {};
    return {Entity{std::string(body), at, at + body.size(), tessaron::temporal::Dimension::kTime,
                   tessaron::temporal::TimeInstant{tessaron::temporal::Grain::kDay, reference}}};
  }
};

const std::string kRequest =
    R"({"id":"42","method":"temporal.resolve","params":{"text":"下个月的第二个星期一",)"
    R"("reference_time":"2025-03-15T09:30:00","timezone":"Asia/Shanghai","locale_hint":"zh-Hans"}})";

std::string resolve_line(const std::string& line, const FixedParser& parser) {
  auto request = tessaron::base::read_request(line);
  return tessaron::core::handle_temporal_resolve(*request, parser).to_line();
}

struct FirstLoad {
  double milliseconds = 0;
  std::size_t loads_before = 0;
  std::size_t loads_after = 0;
};

FirstLoad& first_load() {
  static FirstLoad load;
  return load;
}

void BM_FirstRequestDatabaseLoad(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.counters["load_ms"] = first_load().milliseconds;
  state.counters["loads_before"] = static_cast<double>(first_load().loads_before);
  state.counters["loads_after"] = static_cast<double>(first_load().loads_after);
}
BENCHMARK(BM_FirstRequestDatabaseLoad)->Iterations(1);

void BM_ResolveCalendarVsJson(benchmark::State& state) {
  const FixedParser parser;
  const std::string response = resolve_line(kRequest, parser);
  tessaron::bench::compare(
      state, [&] { benchmark::DoNotOptimize(resolve_line(kRequest, parser)); },
      [&] {
        benchmark::DoNotOptimize(nlohmann::json::parse(kRequest).dump());
        benchmark::DoNotOptimize(nlohmann::json::parse(response).dump());
      });
}
BENCHMARK(BM_ResolveCalendarVsJson);

struct Query {
  std::string text;
  tessaron::temporal::TemporalLanguage hint;
  OffsetDateTime reference;
};

// The texts of the parser's corpus (tests/temporal/corpus), with their
// hints and references.
const std::vector<Query>& queries() {
  using tessaron::temporal::TemporalLanguage;
  static const std::vector<Query> list = [] {
    std::vector<Query> out;
    for (const char* name : {"en.tsv", "zh-hans.tsv", "zh-hant.tsv"}) {
      std::ifstream in(std::string(TESSARON_TEMPORAL_CORPUS) + "/" + name);
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos;
             start = tab + 1) {
          cells.push_back(line.substr(start, tab - start));
        }
        if (cells.size() < 3) continue;
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
        std::sscanf(cells[1].c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec);
        const std::chrono::local_days day{std::chrono::year{y} /
                                          std::chrono::month{static_cast<unsigned>(mo)} /
                                          static_cast<unsigned>(d)};
        const TemporalLanguage hint = cells[0] == "en"        ? TemporalLanguage::kEn
                                      : cells[0] == "zh-Hans" ? TemporalLanguage::kZhHans
                                      : cells[0] == "zh-Hant" ? TemporalLanguage::kZhHant
                                                              : TemporalLanguage::kUnknown;
        out.push_back({cells[2], hint,
                       OffsetDateTime{tessaron::temporal::LocalDateTime{
                                          day.time_since_epoch() + std::chrono::hours{h} +
                                          std::chrono::minutes{mi} + std::chrono::seconds{sec}},
                                      std::chrono::hours{8}}});
      }
    }
    return out;
  }();
  return list;
}

// A request of about 200 bytes carrying `text`.
std::string request_for(const std::string& text) {
  std::string line = R"({"id":"42","method":"temporal.resolve","params":{"text":")" + text +
                     R"(","reference_time":"2025-03-15T09:30:00","timezone":"Asia/Shanghai",)"
                     R"("locale_hint":"zh-Hans","client":")";
  line.append(line.size() < 190 ? 190 - line.size() : 0, 'x');
  return line + R"("}})";
}

void BM_ParserResolveVsJson(benchmark::State& state) {
  const auto& parser = tessaron::temporal::default_time_parser();
  if (queries().empty()) {
    state.SkipWithError("no corpus at " TESSARON_TEMPORAL_CORPUS);
    return;
  }
  state.counters["queries"] = static_cast<double>(queries().size());
  std::vector<std::string> requests;
  for (const auto& q : queries()) requests.push_back(request_for(q.text));
  tessaron::bench::compare(
      state,
      [&] {
        for (const auto& q : queries()) {
          benchmark::DoNotOptimize(tessaron::temporal::resolve_temporal(
              q.text, q.reference, "Asia/Shanghai", q.hint, parser));
        }
      },
      [&] {
        for (const auto& r : requests) benchmark::DoNotOptimize(nlohmann::json::parse(r));
      });
}
BENCHMARK(BM_ParserResolveVsJson);

std::string repeated_phrases(std::size_t size) {
  std::string text;
  while (text.size() < size) {
    text +=
        "Let's meet tomorrow at 3 pm near the station (明天下午三点), or in 3 days if it rains. ";
  }
  return text;
}

std::string random_cjk(std::size_t size) {
  std::mt19937 random(29);
  // Ideographs around the numerals and date words, plus the numerals and
  // time characters themselves.
  const std::vector<std::string> pool = {"明", "天", "下", "午", "三", "点", "周", "五", "的",
                                         "月", "日", "号", "十", "二", "年", "后", "前", "个",
                                         "我", "们", "见", "从", "到", "至", "半", "刻", "分"};
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::string text;
  while (text.size() < size) text += pool[pick(random)];
  return text;
}

void BM_ParserLinear(benchmark::State& state) {
  const auto& parser = tessaron::temporal::default_time_parser();
  const bool cjk = state.range(0) == 1;
  const std::string large = cjk ? random_cjk(1 << 20) : repeated_phrases(1 << 20);
  const std::string small = large.substr(0, large.size() / 10 - (large.size() / 10) % 3);
  const auto locale = cjk ? ParserLocale::kZhCn : ParserLocale::kEn;
  const OffsetDateTime reference{};
  tessaron::bench::compare(
      state, [&] { benchmark::DoNotOptimize(parser.parse(large, locale, reference)); },
      [&] { benchmark::DoNotOptimize(parser.parse(small, locale, reference)); });
}
BENCHMARK(BM_ParserLinear)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace temporal_bench

int main(int argc, char** argv) {
  using namespace temporal_bench;  // NOLINT
  FirstLoad& load = first_load();
  load.loads_before = tessaron::temporal::time_zone_database_loads();
  const FixedParser parser;
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(resolve_line(kRequest, parser));
  load.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  load.loads_after = tessaron::temporal::time_zone_database_loads();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
