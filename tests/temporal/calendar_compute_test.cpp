/*
 * Checks how Chinese expressions that name the nth weekday of a month become dates, from the small
 * parsers up to the whole resolution. The first tests feed tables to the number, month period and
 * weekday parsers and probe the date arithmetic. The next calls the computation directly and
 * compares date and metadata; the last goes through resolve_temporal with a scripted parser, to
 * show which stage answers. Each table loop names its row with SCOPED_TRACE, so a failure can be
 * traced to its input.
 */
#include "temporal/calendar_compute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "temporal/resolution.h"
#include "temporal/scripted_time_parser.h"

namespace tessaron::temporal {
namespace calendar_compute_test {

using std::chrono::hours;
using test::local_at;
using test::ScriptedTimeParser;
using test::time_entity;

// Zero and no value are different answers: "零" and "0" give 0, while text that cannot be read
// gives nullopt. ASCII digits must fit 32 unsigned bits, so 4294967296 is refused rather than
// wrapped to 0. Two 十 give 10 + 10 = 20, three give 10 * 10 + 10 = 110.
TEST(ParseChineseNumber, Forms) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"0", 0},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"十", 10},
      {"十五", 15},
      {"三十", 30},
      {"二十三", 23},
      {"十十", 20},
      {"十十十", 110},
      {"一百", 1},  // any other form: its first character alone
      {"零", 0},
      {"两", 2},
      {"兩", 2},
      {"九九九九", 9},
      {"二٢", 2},  // a Unicode digit the form does not read
      {"٢", std::nullopt},
      {"1二", std::nullopt},  // not all ASCII digits, and '1' is no numeral
      {"百", std::nullopt},
      {"十百", std::nullopt},
      {"百十", std::nullopt},
      {"二十百", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_chinese_number(c.text), c.value);
  }
}

// A count needs a direction: 前 makes it negative, 后 or 後 positive, and "三个月" alone is no offset.
// The value is 64 bits wide, so 4294967295 months stays positive here; the computation refuses it
// later.
TEST(ParseMonthOffset, Periods) {
  struct Case {
    std::string period;
    std::optional<std::int64_t> offset;
  };
  const std::vector<Case> cases = {
      {"本月", 0},
      {"这个月", 0},
      {"這個月", 0},
      {"上个月", -1},
      {"上個月", -1},
      {"下个月", 1},
      {"下個月", 1},
      {"三个月前", -3},
      {"两个月后", 2},
      {"两个月後", 2},
      {"兩個月後", 2},
      {"十二月前", -12},
      {"3个月前", -3},
      {"4294967295个月后", 4294967295},
      {"三个月", std::nullopt},
      {"个月前", std::nullopt},
      {"百个月前", std::nullopt},
      {"去年", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    EXPECT_EQ(parse_month_offset(c.period), c.offset);
  }
}

// Sunday is 0 and Saturday 6, as in std::chrono::weekday::c_encoding. "七" is refused although it
// is a numeral, and so is more than one character.
TEST(ParseWeekday, Characters) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"日", 0},
      {"天", 0},
      {"一", 1},
      {"二", 2},
      {"三", 3},
      {"四", 4},
      {"五", 5},
      {"六", 6},
      {"七", std::nullopt},
      {"", std::nullopt},
      {"一二", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_weekday(text), value);
  }
}

TEST(NthWeekdayOfMonth, RefusesWhatNamesNoDay) {
  using std::chrono::year_month_day;
  // The arguments are year, month, weekday and ordinal. Ordinals count from 1, and -1 asks for the
  // last such weekday; 0 and -2 name nothing.
  EXPECT_EQ(nth_weekday_of_month(2025, 2, 1, 0), std::nullopt);
  EXPECT_EQ(nth_weekday_of_month(2025, 2, 1, -2), std::nullopt);
  EXPECT_EQ(nth_weekday_of_month(2025, 2, 1, 5), std::nullopt);  // four Mondays
  // Cut to 32 signed bits this ordinal would be -1 and would give the last Monday, 2025-02-24.
  EXPECT_EQ(nth_weekday_of_month(2025, 2, 1, 4294967295LL), std::nullopt);
  EXPECT_EQ(nth_weekday_of_month(2025, 2, 7, 1), std::nullopt);
  EXPECT_EQ(nth_weekday_of_month(2025, 13, 1, 1), std::nullopt);
  EXPECT_EQ(nth_weekday_of_month(2025, 0, 1, 1), std::nullopt);
  // The calendar oracle covers the dates themselves; two anchors here.
  using namespace std::chrono;
  // March 2025 has Mondays on 3, 10, 17, 24 and 31, so a fifth exists; the last Thursday of
  // February 2024 is the leap day.
  EXPECT_EQ(nth_weekday_of_month(2025, 3, 1, 5), year_month_day{2025y / March / 31});
  EXPECT_EQ(nth_weekday_of_month(2024, 2, 4, -1), year_month_day{2024y / February / 29});
}

// Saturday 2025-03-15 09:30 at +08:00.
const OffsetDateTime kMarch{local_at(2025, 3, 15, 9, 30), hours{8}};

// The three numbers are compared only where a date is expected, so refused rows leave them at 0.
struct CalendarCase {
  const char* name;
  std::string text;
  OffsetDateTime reference;
  std::optional<std::string> date;  // none: no computation
  std::int32_t month_offset = 0;
  std::int32_t ordinal = 0;
  std::uint32_t weekday = 0;
};

TEST(CalendarCompute, ComputesTheNthWeekday) {
  const OffsetDateTime february{local_at(2025, 2, 10, 8), hours{8}};
  const OffsetDateTime january{local_at(2025, 1, 15, 8), hours{8}};
  const OffsetDateTime december{local_at(2025, 12, 5, 8), hours{8}};
  // Only the month of the reference counts, so a result may lie before it, as 2025-03-10 does. One
  // month after March 2025 is April, whose Mondays begin on the 7th, so the second is the 14th.
  // The upper edge is year 9999: 95697 months after March 2025 is December 9999, and one more
  // would be January 10000.
  const std::vector<CalendarCase> cases = {
      {"next month, second Monday", "下个月的第二个星期一", kMarch, "2025-04-14", 1, 2, 1},
      {"traditional", "下個月的第二個星期一", kMarch, "2025-04-14", 1, 2, 1},
      {"last Friday", "最后一个星期五", february, "2025-02-28", 0, -1, 5},
      {"last, traditional", "最後一個星期五", february, "2025-02-28", 0, -1, 5},
      {"three months on, first Sunday", "三个月后的第一个周日", kMarch, "2025-06-01", 3, 1, 0},
      {"weekday 天 and 週", "本月第3个週天", kMarch, "2025-03-16", 0, 3, 0},
      {"back across the year", "三个月前的第一个星期一", january, "2024-10-07", -3, 1, 1},
      {"last month from January", "上个月的最后一个周三", january, "2024-12-25", -1, -1, 3},
      {"next month from December", "下个月的第一个星期四", december, "2026-01-01", 1, 1, 4},
      {"twelve months on", "12个月后的第一个星期一", december, "2026-12-07", 12, 1, 1},
      {"trailing text", "下个月的第二个星期一几点", kMarch, "2025-04-14", 1, 2, 1},
      {"Unicode digit", "第二٢个星期一", kMarch, "2025-03-10", 0, 2, 1},
      {"ASCII digits", "第2个星期一", kMarch, "2025-03-10", 0, 2, 1},
      {"fifth where there are five", "第五个星期一", kMarch, "2025-03-31", 0, 5, 1},
      {"fifth where there are four", "第五个星期一", february, std::nullopt},
      {"a month name is no period", "十二月的第一个星期一", kMarch, std::nullopt},
      {"last year", "去年的第二个星期一", kMarch, std::nullopt},
      {"years ago", "十年前的第二个星期一", kMarch, std::nullopt},
      {"ordinal twenty", "第十十个星期一", kMarch, std::nullopt},
      {"ordinal zero", "第零个星期一", kMarch, std::nullopt},
      {"ordinal that would wrap to the last", "第4294967295个星期一", kMarch, std::nullopt},
      {"ordinal beyond 32 bits", "第4294967296个星期一", kMarch, std::nullopt},
      {"month offset beyond signed 32 bits", "4294967295个月后的第一个周一", kMarch, std::nullopt},
      {"year out of range", "2000000000个月前的第一个周一", kMarch, std::nullopt},
      {"year just in range", "95697个月后的第一个周一", kMarch, "9999-12-06", 95697, 1, 1},
      {"year just out of range", "95698个月后的第一个周一", kMarch, std::nullopt},
      {"text before", "请问下个月的第二个星期一", kMarch, std::nullopt},
      {"no weekday", "下个月的第二个星期", kMarch, std::nullopt},
      {"a line break", "第二个星期一\n之后", kMarch, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = try_resolve_calendar_compute(c.text, c.reference, "Asia/Shanghai",
                                                TemporalLanguage::kZhHans);
    // Fatal, because the checks below dereference `r`; a mismatch ends the test, and later rows do
    // not run.
    ASSERT_EQ(r.has_value(), c.date.has_value());
    if (!r) continue;
    EXPECT_TRUE(r->matched);
    EXPECT_EQ(r->kind, TemporalKind::kDate);
    EXPECT_EQ(r->scope, TemporalScope::kCalendarCompute);
    EXPECT_EQ(r->target_date, c.date);
    // The reference's clock time is not carried over, and a trailing "几点" adds none: the result is
    // a day only.
    EXPECT_EQ(r->target_time, std::nullopt);
    EXPECT_FALSE(r->target_time_is_authoritative);
    // The whole input, trailing text included, not just the part that was computed.
    EXPECT_EQ(r->matched_expression, c.text);
    const CalendarComputeMetadata expected{
        .month_offset = c.month_offset, .ordinal = c.ordinal, .weekday = c.weekday};
    EXPECT_EQ(r->calendar_compute_metadata, expected);
  }
}

// The engines together: the computation first, then the guard, then the
// parser, which here always has an answer ready.
TEST(CalendarCompute, GuardAndParserAfterTheComputation) {
  const OffsetDateTime february{local_at(2025, 2, 10, 8), hours{8}};
  struct Case {
    const char* name;
    std::string text;
    TemporalLanguage hint;
    OffsetDateTime reference;
    // Tells which stage answered: kCalendarCompute the computation, kUnsupported the guard,
    // kRelative the scripted parser.
    TemporalScope scope;  // kUnsupported: unmatched
    std::optional<std::string> date;
  };
  const auto hans = TemporalLanguage::kZhHans;
  const auto unknown = TemporalLanguage::kUnknown;
  // The two rows with huge offsets are written with 周, which is how they reach the parser after
  // the computation has refused them.
  const std::vector<Case> cases = {
      {"computed", "下个月的第二个星期一", unknown, kMarch, TemporalScope::kCalendarCompute,
       "2025-04-14"},
      {"computed before the time question", "下个月的第二个星期一几点", unknown, kMarch,
       TemporalScope::kCalendarCompute, "2025-04-14"},
      {"detected as traditional", "下個月的第二個星期一", unknown, kMarch,
       TemporalScope::kCalendarCompute, "2025-04-14"},
      {"English hint skips the computation", "下个月的第二个星期一", TemporalLanguage::kEn, kMarch,
       TemporalScope::kRelative, "2025-03-20"},
      {"guard: fifth Monday of February", "第五个星期一", hans, february,
       TemporalScope::kUnsupported, std::nullopt},
      {"guard: last year", "去年的第二个星期一", hans, kMarch, TemporalScope::kUnsupported,
       std::nullopt},
      {"guard: ordinal twenty", "第十十个星期一", hans, kMarch, TemporalScope::kUnsupported,
       std::nullopt},
      {"guard: a month name", "十二月的第一个星期一", hans, kMarch, TemporalScope::kUnsupported,
       std::nullopt},
      {"guard: years ago", "十年前的第二个星期一", hans, kMarch, TemporalScope::kUnsupported,
       std::nullopt},
      {"guard: wrapping ordinal", "第4294967295个星期一", hans, kMarch, TemporalScope::kUnsupported,
       std::nullopt},
      {"guard: 最後 with 星期", "去年最後一個星期五", unknown, kMarch, TemporalScope::kUnsupported,
       std::nullopt},
      // The guard looks for 星期 only; 周 falls through to the parser.
      {"周 passes the guard", "第五个周一", hans, february, TemporalScope::kRelative, "2025-03-20"},
      {"offset beyond 32 bits to the parser", "4294967295个月后的第一个周一", hans, kMarch,
       TemporalScope::kRelative, "2025-03-20"},
      {"year out of range to the parser", "2000000000个月前的第一个周一", hans, kMarch,
       TemporalScope::kRelative, "2025-03-20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script answers this row's own text with 2025-03-20. No row expects that day from the
    // computation, so seeing it shows that the parser's answer was used, and a guard row whose
    // text slipped through would fail.
    ScriptedTimeParser parser(
        {{c.text, {time_entity(c.text, Grain::kDay, local_at(2025, 3, 20))}}});
    const auto r = resolve_temporal(c.text, c.reference, "Asia/Shanghai", c.hint, parser);
    EXPECT_EQ(r.scope, c.scope);
    EXPECT_EQ(r.matched, c.scope != TemporalScope::kUnsupported);
    EXPECT_EQ(r.target_date, c.date);
    if (r.matched) {
      EXPECT_EQ(r.matched_expression, c.text);
    }
    EXPECT_EQ(parser.calls().size(), 1u);  // asked once, whatever answers
  }
}

}  // namespace calendar_compute_test
}  // namespace tessaron::temporal
