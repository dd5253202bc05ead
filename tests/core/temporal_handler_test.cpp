/*
 * Checks how a temporal.resolve request line becomes a response: which params are refused and with
 * what message, how the locale hint and the reference time reach the parser, and the exact text of
 * the finished line. Except for the locale hint table, which calls parse_locale_hint directly, the
 * tests send a line through answer, which reads it and runs the handler with a ScriptedTimeParser.
 * That parser records its calls and reports the entities added for a text beforehand. Each test
 * that needs one makes its own, so nothing carries over between tests.
 */
#include "core/temporal_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/protocol.h"
#include "temporal/scripted_time_parser.h"

namespace tessaron::core {
namespace temporal_handler_test {

using temporal::TemporalLanguage;
using test::local_at;
using test::ScriptedTimeParser;
using test::time_entity;

// The line must read as a request, because the result is dereferenced right after. Params of the
// wrong shape still read here; it is the handler that refuses them, so their error arrives in the
// response.
base::Response answer(const std::string& line, const temporal::TimeParser& parser) {
  auto request = base::read_request(line);
  EXPECT_TRUE(request.ok()) << line;
  return handle_temporal_resolve(*request, parser);
}

// `params` is spliced in as raw JSON, so a string value has to bring its own quotes, as
// "\"tomorrow\"" does. The id is the one the golden lines and the id check expect.
std::string resolve_line(const std::string& params) {
  return R"({"id":"7","method":"temporal.resolve","params":)" + params + "}";
}

TEST(TemporalHandler, ReadsParamsOrRefusesThem) {
  struct Case {
    const char* name;
    std::string params;  // "" for a request without params
    // Nullopt means a result is expected; otherwise this is the whole message, compared exactly.
    std::optional<std::string> error;
  };
  // Absent params and a null both count as missing; other wrong shapes, even an empty object, get
  // the invalid message.
  const std::string missing = "missing params";
  const std::string invalid = "invalid temporal.resolve params";
  // An array needs three or four strings, with null allowed only for the fourth, while an object
  // may carry unknown members. The zone is checked before the time, so a request with both wrong
  // reports the zone. New York's clocks jump from 02:00 to 03:00 on 2025-03-09, so 02:30 does not
  // occur, and fall back from 02:00 to 01:00 on 2025-11-02, so 01:30 occurs twice; both get the
  // same "ambiguous" message.
  const std::vector<Case> cases = {
      {"object",
       R"({"text":"明天","reference_time":"2025-03-15T09:30:00","timezone":"Asia/Shanghai"})",
       std::nullopt},
      {"object with hint and extra members",
       R"({"text":"x","reference_time":"2025-03-15T09:30:00","timezone":"UTC",
           "locale_hint":"en","extra":[1,{"a":null}],"text2":7})",
       std::nullopt},
      {"hint null", R"({"text":"x","reference_time":"2025-03-15T09:30:00","timezone":"UTC",
                        "locale_hint":null})",
       std::nullopt},
      {"array of three", R"(["x","2025-03-15T09:30:00","UTC"])", std::nullopt},
      {"array of four", R"(["x","2025-03-15T09:30:00","UTC","zh-Hans"])", std::nullopt},
      {"array with hint null", R"(["x","2025-03-15T09:30:00","UTC",null])", std::nullopt},
      {"no params", "", missing},
      {"params null", "null", missing},
      {"array of two", R"(["x","2025-03-15T09:30:00"])", invalid},
      {"array of five", R"(["x","2025-03-15T09:30:00","UTC","en","more"])", invalid},
      {"array with a number", R"(["x",20250315,"UTC"])", invalid},
      {"hint a number", R"({"text":"x","reference_time":"2025-03-15T09:30:00","timezone":"UTC",
                            "locale_hint":7})",
       invalid},
      {"array hint a number", R"(["x","2025-03-15T09:30:00","UTC",7])", invalid},
      {"timezone missing", R"({"text":"x","reference_time":"2025-03-15T09:30:00"})", invalid},
      {"text null", R"({"text":null,"reference_time":"2025-03-15T09:30:00","timezone":"UTC"})",
       invalid},
      {"text a number", R"({"text":1,"reference_time":"2025-03-15T09:30:00","timezone":"UTC"})",
       invalid},
      {"a string", R"("tomorrow")", invalid},
      {"a number", "3", invalid},
      {"an empty object", "{}", invalid},
      {"unknown zone", R"({"text":"x","reference_time":"2025-03-15T09:30:00",
                           "timezone":"Mars/Base"})",
       "invalid timezone Mars/Base: Mars/Base not found in timezone database"},
      {"bad zone and bad time", R"({"text":"x","reference_time":"soon","timezone":"Mars/Base"})",
       "invalid timezone Mars/Base: Mars/Base not found in timezone database"},
      {"space for T", R"({"text":"x","reference_time":"2025-03-15 09:30:00","timezone":"UTC"})",
       "invalid datetime 2025-03-15 09:30:00: expected 'T'"},
      {"skipped time", R"({"text":"x","reference_time":"2025-03-09T02:30:00",
                           "timezone":"America/New_York"})",
       "ambiguous local datetime 2025-03-09T02:30:00 for timezone America/New_York"},
      {"repeated time", R"({"text":"x","reference_time":"2025-11-02T01:30:00",
                            "timezone":"America/New_York"})",
       "ambiguous local datetime 2025-11-02T01:30:00 for timezone America/New_York"},
  };
  // Nothing is scripted, so accepted requests show that a text without an entity still yields a
  // result rather than an error.
  ScriptedTimeParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing "" to resolve_line would leave "params": with no value, which is not JSON, so this
    // case leaves the member out entirely.
    const std::string line = c.params.empty()
                                 ? std::string(R"({"id":"7","method":"temporal.resolve"})")
                                 : resolve_line(c.params);
    const base::Response response = answer(line, parser);
    // The id must come back on refusals as well as on results.
    EXPECT_EQ(response.id, "7");
    if (c.error) {
      ASSERT_TRUE(response.error.has_value());
      EXPECT_EQ(response.error->code, base::kErrorInvalidRequest);
      EXPECT_EQ(response.error->message, *c.error);
    } else {
      ASSERT_TRUE(response.result.has_value()) << response.to_line();
      EXPECT_FALSE(response.error.has_value());
    }
  }
}

// Only the three exact tags name a language. A bare "zh", a region tag, another case or a leading
// space falls back to kUnknown, the same as no hint.
TEST(TemporalHandler, LocaleHintIsExactAndCaseSensitive) {
  struct Case {
    std::optional<std::string> hint;
    TemporalLanguage language;
  };
  const std::vector<Case> cases = {
      {"zh-Hans", TemporalLanguage::kZhHans}, {"zh-Hant", TemporalLanguage::kZhHant},
      {"en", TemporalLanguage::kEn},          {std::nullopt, TemporalLanguage::kUnknown},
      {"zh", TemporalLanguage::kUnknown},     {"zh-CN", TemporalLanguage::kUnknown},
      {"en-US", TemporalLanguage::kUnknown},  {"ZH-HANS", TemporalLanguage::kUnknown},
      {"EN", TemporalLanguage::kUnknown},     {" en", TemporalLanguage::kUnknown},
      {"", TemporalLanguage::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint.value_or("(none)"));
    EXPECT_EQ(parse_locale_hint(c.hint), c.language);
  }
}

// The local time is kept as written and paired with the zone's offset: 09:30 in Shanghai reaches
// the parser as 09:30 at +8 hours, not as 01:30 UTC.
TEST(TemporalHandler, ReferenceIsReadInTheZone) {
  ScriptedTimeParser parser;
  const auto response = answer(
      resolve_line(
          R"({"text":"tomorrow","reference_time":"2025-03-15T09:30:00","timezone":"Asia/Shanghai"})"),
      parser);
  ASSERT_TRUE(response.result.has_value());
  EXPECT_EQ((*response.result)["reference_date"], "2025-03-15");
  EXPECT_EQ((*response.result)["reference_time"], "09:30");
  EXPECT_EQ((*response.result)["reference_weekday"], "Saturday");
  EXPECT_EQ((*response.result)["timezone"], "Asia/Shanghai");
  // Stops the test unless there was exactly one call, since calls()[0] is read next.
  ASSERT_EQ(parser.calls().size(), 1u);
  EXPECT_EQ(parser.calls()[0].reference.local, local_at(2025, 3, 15, 9, 30));
  EXPECT_EQ(parser.calls()[0].reference.offset, std::chrono::hours{8});
  // The request has no hint, so English was taken from the text itself.
  EXPECT_EQ(parser.calls()[0].locale, temporal::ParserLocale::kEn);
}

// A recognised hint wins even against the script of the text: "明天" with "en" answers En, and
// "tomorrow" with "zh-Hant" answers ZhHant. The unrecognised "zh-CN" is not an error; the
// characters decide, giving ZhHans.
TEST(TemporalHandler, HintNullOrUnknownLeavesTheLanguageToTheText) {
  ScriptedTimeParser parser;
  struct Case {
    std::string params;
    std::string language;
  };
  const std::vector<Case> cases = {
      {R"({"text":"明天","reference_time":"2025-03-15T09:30:00","timezone":"UTC",
           "locale_hint":null})",
       "ZhHans"},
      {R"(["明天","2025-03-15T09:30:00","UTC","zh-CN"])", "ZhHans"},
      {R"(["明天","2025-03-15T09:30:00","UTC","en"])", "En"},
      {R"(["tomorrow","2025-03-15T09:30:00","UTC","zh-Hant"])", "ZhHant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto response = answer(resolve_line(c.params), parser);
    ASSERT_TRUE(response.result.has_value());
    EXPECT_EQ((*response.result)["language"], c.language);
  }
}

// Whole response lines: sorted keys at every depth, every absent member null.
TEST(TemporalHandler, GoldenAnswers) {
  // Only the "parser" case has a scripted entity; the calendar case must get its date without one.
  ScriptedTimeParser parser;
  // "tomorrow at 3pm" as a parser would report it, in the reference's offset.
  parser.add(
      "tomorrow at 3pm",
      {time_entity("tomorrow at 3pm", temporal::Grain::kHour,
                   temporal::OffsetDateTime{local_at(2025, 3, 16, 15), std::chrono::hours{8}})});
  struct Case {
    const char* name;
    std::string params;
    std::string line;
  };
  // The unmatched text loses its outer spaces in normalized_query_text. For the calendar case,
  // month_offset 1 from March is April 2025, whose Mondays start on the 7th, so ordinal 2 gives
  // 2025-04-14. That answer is a date alone, so its target_time is null and not authoritative,
  // while the parser case carries 15:00 and is.
  const std::vector<Case> cases = {
      {"unmatched",
       R"({"text":" 随便 ","reference_time":"2025-03-15T09:30:00","timezone":"Asia/Shanghai"})",
       R"({"id":"7","result":{"calendar_compute_metadata":null,"kind":null,"language":"ZhHans",)"
       R"("matched":false,"matched_expression":null,"normalized_query_text":"随便",)"
       R"("reference_date":"2025-03-15","reference_time":"09:30","reference_weekday":"Saturday",)"
       R"("scope":"Unsupported","target_date":null,"target_time":null,)"
       R"("target_time_is_authoritative":false,"target_weekday":null,"timezone":"Asia/Shanghai"}})"},
      {"calendar", R"(["下個月的第二個星期一","2025-03-15T09:30:00","Asia/Taipei","zh-Hant"])",
       R"({"id":"7","result":{"calendar_compute_metadata":{"kind":"nth_weekday_of_month",)"
       R"("month_offset":1,"ordinal":2,"weekday":1,"year_offset":0},"kind":"Date",)"
       R"("language":"ZhHant","matched":true,"matched_expression":"下個月的第二個星期一",)"
       R"("normalized_query_text":"下個月的第二個星期一","reference_date":"2025-03-15",)"
       R"("reference_time":"09:30","reference_weekday":"Saturday","scope":"CalendarCompute",)"
       R"("target_date":"2025-04-14","target_time":null,"target_time_is_authoritative":false,)"
       R"("target_weekday":"Monday","timezone":"Asia/Taipei"}})"},
      {"parser",
       R"({"text":"tomorrow at 3pm","reference_time":"2025-03-15T09:30:00",)"
       R"("timezone":"Asia/Shanghai","locale_hint":"en"})",
       R"({"id":"7","result":{"calendar_compute_metadata":null,"kind":"Time","language":"En",)"
       R"("matched":true,"matched_expression":"tomorrow at 3pm",)"
       R"("normalized_query_text":"tomorrow at 3pm","reference_date":"2025-03-15",)"
       R"("reference_time":"09:30","reference_weekday":"Saturday","scope":"Relative",)"
       R"("target_date":"2025-03-16","target_time":"15:00","target_time_is_authoritative":true,)"
       R"("target_weekday":"Sunday","timezone":"Asia/Shanghai"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, not as parsed JSON, so a change in key order or spacing fails too.
    EXPECT_EQ(answer(resolve_line(c.params), parser).to_line(), c.line);
  }
}

}  // namespace temporal_handler_test
}  // namespace tessaron::core
