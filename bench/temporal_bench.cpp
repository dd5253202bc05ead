// temporal.resolve on the calendar path, request line in -> response line
// out, against nlohmann::json::parse plus dump of the same request and
// response texts (ratio = resolve / json; the target is <= 3).
//
// BM_FirstRequestDatabaseLoad reports the one-time load of the time-zone
// database by the process's first request (measured once, before any other
// benchmark runs) and the load count before and after it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/protocol.h"
#include "compare.h"
#include "core/temporal_handler.h"
#include "temporal/time_parser.h"
#include "temporal/time_zone.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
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
