// The time-zone database is loaded by the first request that needs it, once,
// and never before. This program holds a single test so that nothing else in
// the process can have loaded it first.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/protocol.h"
#include "core/temporal_handler.h"
#include "temporal/scripted_time_parser.h"
#include "temporal/time_zone.h"

namespace tessaron::core {
namespace temporal_database_load_test {

base::Response answer(const std::string& params, const temporal::TimeParser& parser) {
  auto request =
      base::read_request(R"({"id":"1","method":"temporal.resolve","params":)" + params + "}");
  EXPECT_TRUE(request.ok());
  return handle_temporal_resolve(*request, parser);
}

TEST(TemporalDatabaseLoad, FirstRequestThatNeedsItLoadsItOnce) {
  test::ScriptedTimeParser parser;
  EXPECT_EQ(temporal::time_zone_database_loads(), 0u);

  // Requests refused before the zone is looked up do not load it.
  EXPECT_TRUE(answer("null", parser).error.has_value());
  EXPECT_TRUE(answer(R"({"text":"x"})", parser).error.has_value());
  EXPECT_TRUE(answer(R"(["x","2025-03-15T09:30:00"])", parser).error.has_value());
  EXPECT_EQ(temporal::time_zone_database_loads(), 0u);

  // Several first requests at once share one load.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const auto response = answer(R"(["明天","2025-03-15T09:30:00","Asia/Shanghai"])", parser);
      EXPECT_TRUE(response.result.has_value());
    });
  }
  threads.clear();
  EXPECT_EQ(temporal::time_zone_database_loads(), 1u);

  EXPECT_TRUE(answer(R"(["x","2025-03-15T09:30:00","Mars/Base"])", parser).error.has_value());
  EXPECT_TRUE(answer(R"(["x","2025-03-15T09:30:00","Europe/London"])", parser).result.has_value());
  EXPECT_EQ(temporal::time_zone_database_loads(), 1u);
}

}  // namespace temporal_database_load_test
}  // namespace tessaron::core
