// "temporal.resolve" answered through the process's own parser, request
// line in, result out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/protocol.h"
#include "core/temporal_handler.h"
#include "temporal/natural_time_parser.h"

namespace tessaron::core {
namespace temporal_resolve_parser_test {

// Serialises the response and parses it again, so the tests look at what a host would receive. An
// error response has no "result", so at() throws and the test fails there.
nlohmann::json resolve(const std::string& params) {
  const auto request =
      base::read_request(R"({"id":"1","method":"temporal.resolve","params":)" + params + "}");
  EXPECT_TRUE(request.ok());
  const auto line = handle_temporal_resolve(*request, temporal::default_time_parser()).to_line();
  return nlohmann::json::parse(line).at("result");
}

TEST(TemporalResolveParser, AnswersThroughTheRealParser) {
  struct Case {
    std::string params;
    std::string expression, date, time, language;
  };
  // The reference 2025-03-15 is a Saturday, so "下周五" is Friday of the following week, the 21st.
  // "三點半" is read as 03:30, already past at 09:30, so it moves to the 16th; its full-width spaces
  // are not part of the matched expression, and with no hint the traditional characters give
  // ZhHant.
  const std::vector<Case> cases = {
      {R"({"text":"Meet me tomorrow at 3 pm","reference_time":"2025-03-15T09:30:00",
           "timezone":"Asia/Shanghai"})",
       "tomorrow at 3 pm", "2025-03-16", "15:00", "En"},
      {R"(["下周五上午十点","2025-03-15T09:30:00","Asia/Shanghai","zh-Hans"])", "下周五上午十点",
       "2025-03-21", "10:00", "ZhHans"},
      {R"({"text":"　三點半　","reference_time":"2025-03-15T09:30:00","timezone":"Asia/Taipei"})",
       "三點半", "2025-03-16", "03:30", "ZhHant"},
      // The reference's offset (-05:00) holds for the whole resolution: the
      // clock change at 02:00 that night is not consulted.
      {R"({"text":"in 3 hours","reference_time":"2025-03-08T23:30:00",
           "timezone":"America/New_York"})",
       "in 3 hours", "2025-03-09", "02:30", "En"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto result = resolve(c.params);
    EXPECT_EQ(result.at("matched"), true);
    EXPECT_EQ(result.at("matched_expression"), c.expression);
    EXPECT_EQ(result.at("target_date"), c.date);
    EXPECT_EQ(result.at("target_time"), c.time);
    EXPECT_EQ(result.at("language"), c.language);
    EXPECT_EQ(result.at("target_time_is_authoritative"), true);
  }
}

// A text the parser does not recognise, here a recurrence, is still answered with a result.
TEST(TemporalResolveParser, UnrecognisedTextIsUnmatched) {
  const auto result =
      resolve(R"({"text":"every Monday","reference_time":"2025-03-15T09:30:00","timezone":"UTC"})");
  EXPECT_EQ(result.at("matched"), false);
  EXPECT_EQ(result.at("scope"), "Unsupported");
  // The member must be present and null; at() would throw if it were left out.
  EXPECT_TRUE(result.at("target_date").is_null());
}

}  // namespace temporal_resolve_parser_test
}  // namespace tessaron::core
