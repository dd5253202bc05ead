// The time-zone database is loaded by the first request that needs it, once,
// and never before. Another test of this program may have loaded it already,
// so the case runs in a fresh copy of the program.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/protocol.h"
#include "core/temporal_handler.h"
#include "temporal/scripted_time_parser.h"
#include "temporal/time_zone.h"

namespace tessaron::core {
namespace temporal_database_load_test {

// Whether `params` gets a result (else an error); false too for a request
// that cannot be read.
bool resolves(const std::string& params, const temporal::TimeParser& parser) {
  auto request =
      base::read_request(R"({"id":"1","method":"temporal.resolve","params":)" + params + "}");
  return request.ok() && handle_temporal_resolve(*request, parser).result.has_value();
}

// The case itself: what went wrong, one line each, empty when all holds.
std::string first_request_loads_once() {
  std::string faults;
  const auto expect = [&faults](bool holds, const char* what) {
    if (!holds) faults += std::string(what) + "\n";
  };
  const auto loads_are = [&expect](std::size_t count, const char* what) {
    expect(temporal::time_zone_database_loads() == count, what);
  };
  test::ScriptedTimeParser parser;
  loads_are(0, "loaded before any request");

  // Requests refused before the zone is looked up do not load it.
  expect(!resolves("null", parser), "null params resolved");
  expect(!resolves(R"({"text":"x"})", parser), "a request without a zone resolved");
  expect(!resolves(R"(["x","2025-03-15T09:30:00"])", parser), "a request without a zone resolved");
  loads_are(0, "loaded by a refused request");

  // Several first requests at once share one load.
  std::mutex mutex;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const bool resolved = resolves(R"(["明天","2025-03-15T09:30:00","Asia/Shanghai"])", parser);
      const std::lock_guard lock(mutex);
      expect(resolved, "Asia/Shanghai did not resolve");
    });
  }
  threads.clear();
  loads_are(1, "several first requests did not share one load");

  expect(!resolves(R"(["x","2025-03-15T09:30:00","Mars/Base"])", parser), "Mars/Base resolved");
  expect(resolves(R"(["x","2025-03-15T09:30:00","Europe/London"])", parser),
         "Europe/London did not resolve");
  loads_are(1, "a later request loaded the database again");
  return faults;
}

TEST(TemporalDatabaseLoad, FirstRequestThatNeedsItLoadsItOnce) {
  // "threadsafe" runs the child as a new start of the program that runs
  // only this test, not as a copy of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    const std::string faults = first_request_loads_once();
    std::fprintf(stderr, "%s", faults.empty() ? "all held\n" : faults.c_str());
    return faults.empty() ? 0 : 1;
  };
  EXPECT_EXIT(std::exit(run()), ::testing::ExitedWithCode(0), "all held");
}

}  // namespace temporal_database_load_test
}  // namespace tessaron::core
