/*
 * Checks how a query text and a reference time become a TemporalResolution. A ScriptedTimeParser
 * supplies the entities, so the choice between them and the reading of their grain are tested
 * apart from real parsing. Most tests go through the local resolve helper and compare single
 * members. Unmatched results are compared as a whole with empty_resolution, whose own content is
 * settled by a separate test. The formatting functions are tested first, since later expectations
 * are built with them.
 */
#include "temporal/resolution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "temporal/scripted_time_parser.h"

namespace tessaron::temporal {
namespace resolution_test {

using std::chrono::hours;
using std::chrono::microseconds;
using test::local_at;
using test::ScriptedTimeParser;
using test::time_entity;

// Saturday 2025-03-15 09:30:00 at +08:00.
const OffsetDateTime kReference{local_at(2025, 3, 15, 9, 30), hours{8}};

// The zone name stays Asia/Shanghai even when a test passes another reference. Without a hint, the
// language has to come from the text.
TemporalResolution resolve(const ScriptedTimeParser& parser, const std::string& text,
                           TemporalLanguage hint = TemporalLanguage::kUnknown,
                           const OffsetDateTime& reference = kReference) {
  return resolve_temporal(text, reference, "Asia/Shanghai", hint, parser);
}

// Formatting cuts off and does not round: one microsecond before midnight is still 23:59 on the
// same day.
TEST(TemporalFormat, DateTimeAndWeekday) {
  struct Case {
    LocalDateTime at;
    std::string date, time, weekday;
  };
  // Years are padded to four digits, as in 0001-01-01. The 1969 case is six hours before the
  // epoch, so its day count must round down to -1; rounding toward zero would give 1970-01-01.
  const std::vector<Case> cases = {
      {local_at(2025, 3, 15, 9, 30, 59), "2025-03-15", "09:30", "Saturday"},
      {local_at(2025, 3, 16, 23, 59, 59) + microseconds{999'999}, "2025-03-16", "23:59", "Sunday"},
      {local_at(2024, 2, 29), "2024-02-29", "00:00", "Thursday"},
      {local_at(1, 1, 1, 13, 5), "0001-01-01", "13:05", "Monday"},
      {local_at(9999, 12, 31, 12), "9999-12-31", "12:00", "Friday"},
      {local_at(1969, 12, 31, 18), "1969-12-31", "18:00", "Wednesday"},  // before the epoch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(format_date(c.at), c.date);
    EXPECT_EQ(format_time(c.at), c.time);
    EXPECT_EQ(format_weekday(c.at), c.weekday);
  }
}

// Each value must survive the way to text and back, which also means that no two values of an enum
// share a name.
TEST(TemporalEnums, VariantNamesRoundTrip) {
  for (auto kind : {TemporalKind::kDate, TemporalKind::kTime, TemporalKind::kDatetime}) {
    EXPECT_EQ(temporal_kind_from_text(temporal_kind_text(kind)), kind);
  }
  for (auto scope : {TemporalScope::kCurrent, TemporalScope::kRelative,
                     TemporalScope::kCalendarCompute, TemporalScope::kUnsupported}) {
    EXPECT_EQ(temporal_scope_from_text(temporal_scope_text(scope)), scope);
  }
  for (auto language : {TemporalLanguage::kEn, TemporalLanguage::kZhHans, TemporalLanguage::kZhHant,
                        TemporalLanguage::kUnknown}) {
    EXPECT_EQ(temporal_language_from_text(temporal_language_text(language)), language);
  }
  // The round trip would pass with any distinct names, so some exact spellings are fixed here.
  EXPECT_EQ(temporal_kind_text(TemporalKind::kDatetime), "Datetime");
  EXPECT_EQ(temporal_scope_text(TemporalScope::kCalendarCompute), "CalendarCompute");
  EXPECT_EQ(temporal_language_text(TemporalLanguage::kZhHans), "ZhHans");
  // A text that is not an exact variant name gives no value, not a default such as kUnknown.
  EXPECT_EQ(temporal_language_from_text("zh_hans"), std::nullopt);
}

// Later tests compare unmatched results with empty_resolution as a whole, so its members are
// spelled out one by one here. Language, query text, reference and zone are carried over;
// everything about a target stays empty.
TEST(TemporalResolve, EmptyResolutionCarriesTheReference) {
  const auto r = empty_resolution(TemporalLanguage::kEn, "tomorrow", kReference, "Asia/Shanghai");
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.kind, std::nullopt);
  EXPECT_EQ(r.scope, TemporalScope::kUnsupported);
  EXPECT_EQ(r.language, TemporalLanguage::kEn);
  EXPECT_EQ(r.normalized_query_text, "tomorrow");
  EXPECT_EQ(r.reference_date, "2025-03-15");
  EXPECT_EQ(r.reference_time, "09:30");
  EXPECT_EQ(r.reference_weekday, "Saturday");
  EXPECT_EQ(r.timezone, "Asia/Shanghai");
  EXPECT_EQ(r.target_date, std::nullopt);
  EXPECT_EQ(r.target_time, std::nullopt);
  EXPECT_EQ(r.target_weekday, std::nullopt);
  EXPECT_FALSE(r.target_time_is_authoritative);
  EXPECT_EQ(r.matched_expression, std::nullopt);
  EXPECT_EQ(r.calendar_compute_metadata, std::nullopt);
}

// Each grain on both sides of its bucket's edges.
TEST(TemporalResolve, GrainDecidesKindScopeAndClockTime) {
  // An empty target_time marks the grains that give no clock time, which are kNone and those from
  // a day upward.
  struct Case {
    const char* name;
    Grain grain;
    LocalDateTime reference;
    LocalDateTime target;
    TemporalKind kind;
    TemporalScope scope;
    std::optional<std::string> target_time;
  };
  const auto ref = kReference.local;  // 2025-03-15 09:30:00
  const auto cur = TemporalScope::kCurrent;
  const auto rel = TemporalScope::kRelative;
  const auto date = TemporalKind::kDate;
  const auto time = TemporalKind::kTime;
  // For kNone and kSecond the target counts as current only when it equals the reference exactly,
  // so one microsecond makes it relative. From a minute upward both must fall in the same calendar
  // bucket. Weeks run from Monday to Sunday and cross the new year: for Wednesday 2025-01-01 the
  // bucket is 2024-12-30 to 2025-01-05. Months and quarters compare the year as well, so May 2024
  // is not current for May 2025.
  const std::vector<Case> cases = {
      {"none identical", Grain::kNone, ref, ref, TemporalKind::kDatetime, cur, std::nullopt},
      {"none a microsecond later", Grain::kNone, ref, ref + microseconds{1},
       TemporalKind::kDatetime, rel, std::nullopt},
      {"second identical", Grain::kSecond, ref, ref, time, cur, "09:30"},
      {"second a microsecond later", Grain::kSecond, ref, ref + microseconds{1}, time, rel,
       "09:30"},
      {"minute last second", Grain::kMinute, ref, local_at(2025, 3, 15, 9, 30, 59), time, cur,
       "09:30"},
      {"minute next", Grain::kMinute, ref, local_at(2025, 3, 15, 9, 31), time, rel, "09:31"},
      {"minute before", Grain::kMinute, ref, local_at(2025, 3, 15, 9, 29, 59), time, rel, "09:29"},
      {"hour start", Grain::kHour, ref, local_at(2025, 3, 15, 9), time, cur, "09:00"},
      {"hour end", Grain::kHour, ref, local_at(2025, 3, 15, 9, 59, 59), time, cur, "09:59"},
      {"hour next", Grain::kHour, ref, local_at(2025, 3, 15, 10), time, rel, "10:00"},
      {"day start", Grain::kDay, ref, local_at(2025, 3, 15), date, cur, std::nullopt},
      {"day end", Grain::kDay, ref, local_at(2025, 3, 15, 23, 59, 59), date, cur, std::nullopt},
      {"day next", Grain::kDay, ref, local_at(2025, 3, 16), date, rel, std::nullopt},
      {"day before", Grain::kDay, ref, local_at(2025, 3, 14, 23, 59, 59), date, rel, std::nullopt},
      {"week across new year, Monday", Grain::kWeek, local_at(2025, 1, 1), local_at(2024, 12, 30),
       date, cur, std::nullopt},
      {"week across new year, Sunday", Grain::kWeek, local_at(2025, 1, 1),
       local_at(2025, 1, 5, 23, 59), date, cur, std::nullopt},
      {"week before", Grain::kWeek, local_at(2025, 1, 1), local_at(2024, 12, 29, 23), date, rel,
       std::nullopt},
      {"week after", Grain::kWeek, local_at(2025, 1, 1), local_at(2025, 1, 6), date, rel,
       std::nullopt},
      {"month first", Grain::kMonth, ref, local_at(2025, 3, 1), date, cur, std::nullopt},
      {"month last", Grain::kMonth, ref, local_at(2025, 3, 31, 23), date, cur, std::nullopt},
      {"month before", Grain::kMonth, ref, local_at(2025, 2, 28), date, rel, std::nullopt},
      {"month a year off", Grain::kMonth, ref, local_at(2024, 3, 15), date, rel, std::nullopt},
      {"quarter first", Grain::kQuarter, ref, local_at(2025, 1, 1), date, cur, std::nullopt},
      {"quarter last", Grain::kQuarter, ref, local_at(2025, 3, 31), date, cur, std::nullopt},
      {"quarter next", Grain::kQuarter, ref, local_at(2025, 4, 1), date, rel, std::nullopt},
      {"second quarter start", Grain::kQuarter, local_at(2025, 5, 10), local_at(2025, 4, 1), date,
       cur, std::nullopt},
      {"second quarter end", Grain::kQuarter, local_at(2025, 5, 10), local_at(2025, 6, 30), date,
       cur, std::nullopt},
      {"third quarter", Grain::kQuarter, local_at(2025, 5, 10), local_at(2025, 7, 1), date, rel,
       std::nullopt},
      {"quarter a year off", Grain::kQuarter, local_at(2025, 5, 10), local_at(2024, 5, 10), date,
       rel, std::nullopt},
      {"year first", Grain::kYear, ref, local_at(2025, 1, 1), date, cur, std::nullopt},
      {"year last", Grain::kYear, ref, local_at(2025, 12, 31, 23), date, cur, std::nullopt},
      {"year next", Grain::kYear, ref, local_at(2026, 1, 1), date, rel, std::nullopt},
      {"year before", Grain::kYear, ref, local_at(2024, 12, 31), date, rel, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset is the same in each case; the wall-clock times alone decide the bucket.
    const OffsetDateTime reference{c.reference, hours{8}};
    // The table key equals the query text, so the resolver gets exactly this one entity.
    ScriptedTimeParser parser({{"then", {time_entity("then", c.grain, c.target)}}});
    const auto r = resolve(parser, "then", TemporalLanguage::kEn, reference);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.scope, c.scope);
    // Expected date and weekday come from the formatting functions, whose output is checked
    // against literals in the first test.
    EXPECT_EQ(r.target_date, format_date(c.target));
    EXPECT_EQ(r.target_weekday, format_weekday(c.target));
    EXPECT_EQ(r.target_time, c.target_time);
    // The time counts as authoritative exactly when there is one. The second grain shows that this
    // does not depend on the scope: 09:30 is reported both for a current and for a relative
    // target.
    EXPECT_EQ(r.target_time_is_authoritative, c.target_time.has_value());
    EXPECT_EQ(r.matched_expression, "then");
    EXPECT_EQ(r.calendar_compute_metadata, std::nullopt);
    // The bucket function must agree with the scope that the resolver reported, so a current scope
    // means the same bucket and a relative one a different bucket.
    EXPECT_EQ(same_temporal_bucket(c.target, c.reference, c.grain), c.scope == cur);
  }
}

TEST(TemporalResolve, TargetIsTheInstantInItsOwnOffset) {
  // 2025-03-14 23:00 at -05:00 is 2025-03-15 12:00 at +08:00; the answer
  // keeps the instant's own wall clock.
  const OffsetDateTime in_new_york{local_at(2025, 3, 14, 23), hours{-5}};
  ScriptedTimeParser parser({{"then", {time_entity("then", Grain::kHour, in_new_york)}}});
  const auto r = resolve(parser, "then", TemporalLanguage::kEn);
  // Converted to the reference's offset, the target would read 2025-03-15, 12:00 and Saturday, so
  // each of these three members would reveal a conversion.
  EXPECT_EQ(r.target_date, "2025-03-14");
  EXPECT_EQ(r.target_time, "23:00");
  EXPECT_EQ(r.target_weekday, "Friday");
  EXPECT_EQ(r.scope, TemporalScope::kRelative);
}

// The entity with the longest body wins, and among equally long ones the last in the list. The
// bodies do not occur in the text "q", so the result rests on the entities as the parser reports
// them.
TEST(TemporalResolve, ChoosesTheLongestTimeEntityInBytes) {
  // Noon does not show up in the result, because the entities below have day grain.
  const auto at = [](unsigned day) { return local_at(2025, 3, day, 12); };
  const auto entity = [](std::string body, Dimension dimension, LocalDateTime when) {
    Entity e = time_entity(std::move(body), Grain::kDay, when);
    // Only the dimension changes here. An entity marked kOther still holds a usable instant, so
    // its dimension alone must rule it out.
    e.dimension = dimension;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Entity> entities;
    std::string expected_body;
    std::string expected_date;
  };
  // In the first case the winner has 11 bytes against 6 and 4 and stands in the middle, so taking
  // the first or the last entity would fail. In the second, two bodies of 4 bytes tie and the
  // later one is taken, although a shorter one follows it.
  const std::vector<Case> cases = {
      {"longest wins",
       {entity("monday", Dimension::kTime, at(17)), entity("friday noon", Dimension::kTime, at(21)),
        entity("noon", Dimension::kTime, at(15))},
       "friday noon",
       "2025-03-21"},
      {"equal lengths: the last",
       {entity("aaaa", Dimension::kTime, at(17)), entity("bbbb", Dimension::kTime, at(18)),
        entity("cc", Dimension::kTime, at(19))},
       "bbbb",
       "2025-03-18"},
      // 明天 is 6 bytes and 2 characters; "tomor" 5 bytes and 5 characters.
      {"bytes, not characters",
       {entity("明天", Dimension::kTime, at(16)), entity("tomor", Dimension::kTime, at(20))},
       "明天",
       "2025-03-16"},
      {"other dimensions ignored",
       {entity("three", Dimension::kTime, at(18)),
        entity("a much longer number", Dimension::kOther, at(25))},
       "three",
       "2025-03-18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTimeParser parser({{"q", c.entities}});
    const auto r = resolve(parser, "q", TemporalLanguage::kEn);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.matched_expression, c.expected_body);
    EXPECT_EQ(r.target_date, c.expected_date);
  }
}

// An interval is reduced to one instant, and the grain of that instant then decides about the
// clock time as for a plain instant.
TEST(TemporalResolve, IntervalsTakeTheirStartElseTheirEnd) {
  // The two ends differ in grain, so the result shows which one was used: the start has day grain
  // and gives no time, the end has hour grain and gives 18:00.
  const TimeInstant start{Grain::kDay, local_at(2025, 3, 17)};
  const TimeInstant end{Grain::kHour, local_at(2025, 3, 20, 18)};
  const auto interval = [](std::optional<TimeInstant> s, std::optional<TimeInstant> e) {
    // The span 0 to 9 covers the whole nine-byte text "from then".
    return Entity{"from then", 0, 9, Dimension::kTime, TimeInterval{s, e}};
  };
  struct Case {
    const char* name;
    Entity entity;
    bool matched;
    std::optional<std::string> date, time;
  };
  const std::vector<Case> cases = {
      {"both ends", interval(start, end), true, "2025-03-17", std::nullopt},
      {"only an end", interval(std::nullopt, end), true, "2025-03-20", "18:00"},
      {"neither end", interval(std::nullopt, std::nullopt), false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTimeParser parser({{"from then", {c.entity}}});
    const auto r = resolve(parser, "from then", TemporalLanguage::kEn);
    EXPECT_EQ(r.matched, c.matched);
    EXPECT_EQ(r.target_date, c.date);
    EXPECT_EQ(r.target_time, c.time);
    if (!c.matched) {
      // An entity was found, yet without either end there is no instant to report, so the result
      // must equal that of a text with no entities at all.
      EXPECT_EQ(r,
                empty_resolution(TemporalLanguage::kEn, "from then", kReference, "Asia/Shanghai"));
    }
  }
}

// The parser's table is empty, so it reports nothing. The language is still worked out from the
// Latin letters, which is why kEn is expected without a hint.
TEST(TemporalResolve, NothingFoundIsUnmatched) {
  ScriptedTimeParser parser;
  const auto r = resolve(parser, "gibberish");
  EXPECT_EQ(r, empty_resolution(TemporalLanguage::kEn, "gibberish", kReference, "Asia/Shanghai"));
}

// The parser's record of calls shows which text it was really asked about; it must be the same
// text that the resolution reports as normalized.
TEST(TemporalResolve, NormalisesWhiteSpaceBeforeAskingTheParser) {
  struct Case {
    std::string text;
    std::string normalized;
  };
  // White space is removed at both ends, while inside each ideographic space becomes one plain
  // space. Runs are not collapsed: two of them between the words leave two spaces.
  const std::vector<Case> cases = {
      {"  tomorrow\t\n", "tomorrow"},
      // U+3000 is White_Space: removed at the ends, a plain space inside.
      {"\u3000明天\u3000下午\u3000", "明天 下午"},
      {"\u3000\u3000", ""},
      {"next\u3000\u3000week", "next  week"},
      {"\u00a0noon\u2003", "noon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.normalized);
    ScriptedTimeParser parser;
    const auto r = resolve(parser, c.text);
    EXPECT_EQ(r.normalized_query_text, c.normalized);
    // Exactly one call is expected, even for a text that normalizes to nothing. The assertion also
    // guards the index below.
    ASSERT_EQ(parser.calls().size(), 1u);
    EXPECT_EQ(parser.calls()[0].text, c.normalized);
  }
}

// A hint beats the text, even one that contradicts it, such as kEn for 明天. Without a hint the
// characters of the text decide, and the language found selects the parser's locale.
TEST(TemporalResolve, LanguageFromHintOrTextDecidesTheLocale) {
  struct Case {
    const char* name;
    std::string text;
    TemporalLanguage hint;
    TemporalLanguage language;
    ParserLocale locale;
  };
  const auto unknown = TemporalLanguage::kUnknown;
  // A traditional marker wins even beside simplified characters, as in 三個小时后. Otherwise an
  // ideograph from U+4E00 to U+9FFF means simplified Chinese. U+4DFF lies just below that range,
  // so in that case the Latin x decides for English. Digits or kana alone leave the language
  // unknown, and the parser is then asked with the English locale.
  const std::vector<Case> cases = {
      {"hint en", "明天", TemporalLanguage::kEn, TemporalLanguage::kEn, ParserLocale::kEn},
      {"hint hans", "tomorrow", TemporalLanguage::kZhHans, TemporalLanguage::kZhHans,
       ParserLocale::kZhCn},
      {"hint hant", "明天", TemporalLanguage::kZhHant, TemporalLanguage::kZhHant,
       ParserLocale::kZhTw},
      {"traditional marker", "三個小时后", unknown, TemporalLanguage::kZhHant, ParserLocale::kZhTw},
      {"traditional marker beside latin", "meeting 禮拜五", unknown, TemporalLanguage::kZhHant,
       ParserLocale::kZhTw},
      {"simplified", "下周五", unknown, TemporalLanguage::kZhHans, ParserLocale::kZhCn},
      {"first ideograph", "一", unknown, TemporalLanguage::kZhHans, ParserLocale::kZhCn},
      {"last ideograph", "\u9fff", unknown, TemporalLanguage::kZhHans, ParserLocale::kZhCn},
      {"below the ideographs", "\u4dff x", unknown, TemporalLanguage::kEn, ParserLocale::kEn},
      {"latin", "next friday", unknown, TemporalLanguage::kEn, ParserLocale::kEn},
      {"digits only", "2025-03-15 10:00", unknown, unknown, ParserLocale::kEn},
      {"kana only", "\u3042\u3044", unknown, unknown, ParserLocale::kEn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTimeParser parser;
    const auto r = resolve(parser, c.text, c.hint);
    EXPECT_EQ(r.language, c.language);
    ASSERT_EQ(parser.calls().size(), 1u);
    EXPECT_EQ(parser.calls()[0].locale, c.locale);
    // The parser must get the caller's reference with its offset unchanged, since relative phrases
    // are counted from it.
    EXPECT_EQ(parser.calls()[0].reference, kReference);
  }
}

// When the text asks for a clock time, an entity too coarse to give one is no answer, and the
// result is unmatched. The same entity is accepted if the text asks no such question.
TEST(TemporalResolve, TimeQuestionsNeedAClockTime) {
  struct Case {
    const char* name;
    std::string text;
    TemporalLanguage hint;
    Grain grain;
    bool matched;
  };
  const auto en = TemporalLanguage::kEn;
  const auto hans = TemporalLanguage::kZhHans;
  const auto hant = TemporalLanguage::kZhHant;
  // Question phrases are looked up by language: 明天几点 under an English hint and "what time" under a
  // Chinese one are not taken as questions, so day grain is enough there. English phrases match in
  // any letter case. With hour or minute grain, the same questions do match.
  const std::vector<Case> cases = {
      {"what time, day grain", "what time is the meeting tomorrow", en, Grain::kDay, false},
      {"what time, hour grain", "what time is the meeting tomorrow", en, Grain::kHour, true},
      {"upper case", "WHAT TIME tomorrow", en, Grain::kDay, false},
      {"time is it", "Time is it tomorrow", en, Grain::kDay, false},
      {"which time", "which time on friday", en, Grain::kWeek, false},
      {"not a question", "tomorrow at noon", en, Grain::kDay, true},
      {"几点, day grain", "明天几点", hans, Grain::kDay, false},
      {"几点, minute grain", "明天几点", hans, Grain::kMinute, true},
      {"幾點", "明天幾點", hant, Grain::kDay, false},
      {"什么时候", "下周五什么时候", hans, Grain::kDay, false},
      {"什麼時候", "下週五什麼時候", hant, Grain::kDay, false},
      {"Chinese question read as English", "明天几点", en, Grain::kDay, true},
      {"English question read as Chinese", "what time tomorrow", hans, Grain::kDay, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is keyed by the text itself, which must already be in normalized form. On a
    // mismatch the parser would report nothing, and the unmatched cases would pass for the wrong
    // reason. The entity stands at 15:00 throughout, so the grain alone decides whether there is a
    // clock time.
    ScriptedTimeParser parser(
        {{c.text, {time_entity("tomorrow", c.grain, local_at(2025, 3, 16, 15))}}});
    const auto r = resolve(parser, c.text, c.hint);
    EXPECT_EQ(r.matched, c.matched);
    // Here an entity was found and then rejected, so the whole result is compared to catch a
    // target date or expression left over from it.
    if (!c.matched) {
      // A fresh unmatched resolution, not a half-filled one.
      EXPECT_EQ(r, empty_resolution(c.hint, c.text, kReference, "Asia/Shanghai"));
    }
  }
}

// An empty member is written as null and not left out, as calendar_compute_metadata shows. Enum
// members appear under their variant names.
TEST(TemporalResolve, ToJsonWritesEveryMemberSorted) {
  ScriptedTimeParser parser(
      {{"tomorrow at 3pm",
        {time_entity("tomorrow at 3pm", Grain::kHour, local_at(2025, 3, 16, 15))}}});
  // No hint is given, so "En" comes from the Latin text. The target is 15:00 on the next day with
  // hour grain, which makes it a relative time.
  const auto json = to_json(resolve(parser, "tomorrow at 3pm"));
  const auto expected = nlohmann::json::parse(R"({
    "calendar_compute_metadata": null,
    "kind": "Time",
    "language": "En",
    "matched": true,
    "matched_expression": "tomorrow at 3pm",
    "normalized_query_text": "tomorrow at 3pm",
    "reference_date": "2025-03-15",
    "reference_time": "09:30",
    "reference_weekday": "Saturday",
    "scope": "Relative",
    "target_date": "2025-03-16",
    "target_time": "15:00",
    "target_time_is_authoritative": true,
    "target_weekday": "Sunday",
    "timezone": "Asia/Shanghai"
  })");
  // Comparing JSON objects ignores the order in which the members were written, so the order needs
  // the separate check below.
  EXPECT_EQ(json, expected);
  // The smallest key in alphabetical order must come first.
  EXPECT_EQ(json.begin().key(), "calendar_compute_metadata");
}

}  // namespace resolution_test
}  // namespace tessaron::temporal
