// The parser's own answers: bodies and byte offsets, values with the
// reference's offset, intervals, grains, locales, whole words, and the forms
// that give no entity. What a host sees through the frame is the corpus's
// business (parser_corpus_test.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "temporal/natural_time_parser.h"
#include "temporal/parser_text.h"
#include "temporal/resolution.h"
#include "temporal/scripted_time_parser.h"

namespace tessaron::temporal {
namespace parser_entities_test {

using std::chrono::hours;
using test::local_at;

// Saturday 2025-03-15 09:30:00 at -05:00.
const OffsetDateTime kReference{local_at(2025, 3, 15, 9, 30), hours{-5}};

// The defaults are English and the Saturday reference, so cases that need another calendar
// position pass their own.
std::vector<Entity> parse(const std::string& text, ParserLocale locale = ParserLocale::kEn,
                          const OffsetDateTime& reference = kReference) {
  return default_time_parser().parse(text, locale, reference);
}

// Returns a reference into the entity, which must outlive it. An entity holding an interval makes
// std::get throw, which fails the test.
const TimeInstant& instant(const Entity& entity) { return std::get<TimeInstant>(entity.value); }

LocalDateTime local(const TimeInstant& instant) {
  return std::get<OffsetDateTime>(instant.value).local;
}

TEST(TimeParser, BodiesAreExactSubstringsWithByteOffsets) {
  struct Case {
    std::string text;
    ParserLocale locale;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {"Meet me tomorrow at 3 pm please", ParserLocale::kEn, {"tomorrow at 3 pm"}},
      {"today, then Friday 9:00 and next week",
       ParserLocale::kEn,
       {"today", "Friday 9:00", "next week"}},
      {"我们明天下午三点见，后天也行", ParserLocale::kZhCn, {"明天下午三点", "后天"}},
      {"從週一到週五都在", ParserLocale::kZhTw, {"從週一到週五"}},
      {"  3天后  ", ParserLocale::kZhCn, {"3天后"}},
      // a year word before a festival is no entity, and nothing after it is lost
      {"明年春节前我们明天见", ParserLocale::kZhCn, {"明天"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto entities = parse(c.text, c.locale);
    // The count must match before the loop, which indexes the expected bodies by entity position.
    ASSERT_EQ(entities.size(), c.bodies.size());
    std::size_t previous_end = 0;
    for (std::size_t i = 0; i < entities.size(); ++i) {
      const Entity& e = entities[i];
      EXPECT_EQ(e.body, c.bodies[i]);
      // Offsets count bytes and the end is exclusive. In "  3天后  " the body starts at 2 and ends
      // at 9: one byte for the digit and three for each Chinese character.
      EXPECT_EQ(c.text.substr(e.start, e.end - e.start), e.body);
      // Entities come in text order and don't overlap, though one may start exactly where the
      // previous one ended.
      EXPECT_GE(e.start, previous_end);
      EXPECT_EQ(e.dimension, Dimension::kTime);
      previous_end = e.end;
    }
  }
}

TEST(TimeParser, InstantsCarryTheReferenceOffsetAndWallClockArithmetic) {
  const auto entities = parse("in 2 hours");
  ASSERT_EQ(entities.size(), 1u);
  const auto& value = std::get<OffsetDateTime>(instant(entities[0]).value);
  EXPECT_EQ(value.offset, hours{-5});
  // 09:30 plus two hours is 11:30 on the local clock. The minutes survive even though the grain is
  // the hour.
  EXPECT_EQ(value.local, local_at(2025, 3, 15, 11, 30));
  EXPECT_EQ(instant(entities[0]).grain, Grain::kHour);
}

TEST(TimeParser, GrainsAndValues) {
  struct Case {
    std::string text;
    ParserLocale locale;
    LocalDateTime at;
    Grain grain;
  };
  const auto zh = ParserLocale::kZhCn;
  const auto en = ParserLocale::kEn;
  // Counted steps keep the reference's clock time ("3 days ago" is March 12 at 09:30), while named
  // days and periods start at midnight ("next week" is Monday, March 17). A bare clock time
  // already past moves to the next day: 3点15分20秒 falls on the 16th, but 十点整 is still ahead of
  // 09:30 and stays on the 15th. 下下周 is two Mondays after March 10, the 24th, and 下下周一 is the same
  // date with a day grain.
  const std::vector<Case> cases = {
      {"now", en, local_at(2025, 3, 15, 9, 30), Grain::kSecond},
      {"in 10 seconds", en, local_at(2025, 3, 15, 9, 30, 10), Grain::kSecond},
      {"15:30:20", en, local_at(2025, 3, 15, 15, 30, 20), Grain::kSecond},
      {"3:30 pm", en, local_at(2025, 3, 15, 15, 30), Grain::kMinute},
      {"3 pm", en, local_at(2025, 3, 15, 15), Grain::kHour},
      {"3 days ago", en, local_at(2025, 3, 12, 9, 30), Grain::kDay},
      {"tomorrow", en, local_at(2025, 3, 16), Grain::kDay},
      {"2 weeks later", en, local_at(2025, 3, 29, 9, 30), Grain::kWeek},
      {"next week", en, local_at(2025, 3, 17), Grain::kWeek},
      {"next month", en, local_at(2025, 4, 1), Grain::kMonth},
      {"March 2026", en, local_at(2026, 3, 1), Grain::kMonth},
      {"last quarter", en, local_at(2024, 10, 1), Grain::kQuarter},
      {"next year", en, local_at(2026, 1, 1), Grain::kYear},
      {"next weekend", en, local_at(2025, 3, 22), Grain::kDay},
      {"8 tonight", en, local_at(2025, 3, 15, 20), Grain::kHour},
      {"3 in the afternoon", en, local_at(2025, 3, 15, 15), Grain::kHour},
      {"12:00 am", en, local_at(2025, 3, 16, 0), Grain::kMinute},
      {"15th of March", en, local_at(2025, 3, 15), Grain::kDay},
      {"Mar. 20", en, local_at(2025, 3, 20), Grain::kDay},
      {"3/15/2026", en, local_at(2026, 3, 15), Grain::kDay},
      {"现在", zh, local_at(2025, 3, 15, 9, 30), Grain::kSecond},
      {"3点15分20秒", zh, local_at(2025, 3, 16, 3, 15, 20), Grain::kSecond},
      {"三点三刻", zh, local_at(2025, 3, 16, 3, 45), Grain::kMinute},
      {"十点整", zh, local_at(2025, 3, 15, 10), Grain::kHour},
      {"一个半小时后", zh, local_at(2025, 3, 15, 11), Grain::kMinute},
      {"两周后", zh, local_at(2025, 3, 29, 9, 30), Grain::kWeek},
      {"下下周", zh, local_at(2025, 3, 24), Grain::kWeek},
      {"下下周一", zh, local_at(2025, 3, 24), Grain::kDay},
      {"上上个月", zh, local_at(2025, 1, 1), Grain::kMonth},
      {"明年3月15日", zh, local_at(2026, 3, 15), Grain::kDay},
      {"下个月15号", zh, local_at(2025, 4, 15), Grain::kDay},
      {"上個月二十八號", ParserLocale::kZhTw, local_at(2025, 2, 28), Grain::kDay},
      {"今年三月", zh, local_at(2025, 3, 1), Grain::kMonth},
      {"两千零二十五年三月一日", zh, local_at(2025, 3, 1), Grain::kDay},
      {"十二月二十五日", zh, local_at(2025, 12, 25), Grain::kDay},
      {"明天晚上十二点", zh, local_at(2025, 3, 17, 0), Grain::kHour},  // the midnight ending it
      {"明天上午10:30", zh, local_at(2025, 3, 16, 10, 30), Grain::kMinute},
      {"下午３：３０", zh, local_at(2025, 3, 15, 15, 30), Grain::kMinute},
      {"本季度", zh, local_at(2025, 1, 1), Grain::kQuarter},
      {"後年", ParserLocale::kZhTw, local_at(2027, 1, 1), Grain::kYear},
      {"週一三點", ParserLocale::kZhTw, local_at(2025, 3, 17, 3), Grain::kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto entities = parse(c.text, c.locale);
    ASSERT_EQ(entities.size(), 1u);
    // The body must be the whole phrase, so a reading that covers only part of it fails even when
    // its value happens to be right.
    EXPECT_EQ(entities[0].body, c.text);
    EXPECT_EQ(local(instant(entities[0])), c.at) << format_date(local(instant(entities[0]))) << " "
                                                 << format_time(local(instant(entities[0])));
    EXPECT_EQ(instant(entities[0]).grain, c.grain);
  }
}

TEST(TimeParser, RangesGiveBothEnds) {
  struct Case {
    std::string text;
    ParserLocale locale;
    LocalDateTime start, end;
  };
  // The end is the value of the second phrase itself: "to Friday" ends at midnight as Friday
  // begins, not after it. March 1 is already past on March 15, so that range falls in 2026.
  const std::vector<Case> cases = {
      {"from Monday to Friday", ParserLocale::kEn, local_at(2025, 3, 17), local_at(2025, 3, 21)},
      {"between 3pm and 5pm", ParserLocale::kEn, local_at(2025, 3, 15, 15),
       local_at(2025, 3, 15, 17)},
      {"从明天到后天", ParserLocale::kZhCn, local_at(2025, 3, 16), local_at(2025, 3, 17)},
      {"3月1日至3月5日", ParserLocale::kZhCn, local_at(2026, 3, 1), local_at(2026, 3, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto entities = parse(c.text, c.locale);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(entities[0].body, c.text);
    // Throws if the phrase was read as a single instant, so a range that lost one end can't pass.
    const auto& interval = std::get<TimeInterval>(entities[0].value);
    // Either end may be absent in the type, so both are required before they are dereferenced.
    ASSERT_TRUE(interval.start && interval.end);
    EXPECT_EQ(local(*interval.start), c.start);
    EXPECT_EQ(local(*interval.end), c.end);
  }
  // A range whose second end is no time is only its first end.
  const auto open = parse("from Monday to whenever");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].body, "Monday");
}

TEST(TimeParser, NoEntity) {
  struct Case {
    std::string text;
    ParserLocale locale;
  };
  const auto zh = ParserLocale::kZhCn;
  const auto en = ParserLocale::kEn;
  // Several of these depend on the calendar: 2025 is no leap year, April has 30 days, and the
  // month before the reference is February, so 上個月三十一號 has no date, whereas 上個月二十八號 is accepted in
  // GrainsAndValues.
  const std::vector<Case> cases = {
      // whole words only
      {"a monthly satisfied sunny tomorrowland", en},
      {"3pmx", en},
      // ordinary words outside a date context
      {"I may march, wed, sat or sun", en},
      // ordinal weekdays of a month, recurrences, durations, bare numbers
      {"the first Monday", en},
      {"the last Friday of March", en},
      {"every Monday", en},
      {"for 3 days", en},
      {"room 123", en},
      {"第二个周一", zh},
      {"最后一个週五", ParserLocale::kZhTw},
      {"每周一", zh},
      {"每天", zh},
      {"三天", zh},
      {"2025年", zh},
      // 一点 as "a little"
      {"快一点", zh},
      {"有一點冷", ParserLocale::kZhTw},
      {"一点儿", zh},
      // lunar dates and holidays
      {"农历三月十五日", zh},
      {"春节", zh},
      // a year word before them: the whole stretch, not the year alone
      {"明年春节", zh},
      {"今年的中秋節", ParserLocale::kZhTw},
      {"明年农历八月十五日", zh},
      // impossible dates, without a shorter reading of their tail
      {"February 30", en},
      {"2025-02-29", en},
      {"4月31日", zh},
      {"13月5日", zh},
      {"32号", zh},
      {"上個月三十一號", ParserLocale::kZhTw},
      {"25:00", en},
      // one language's words are not read in the other's locale
      {"明天", en},
      {"tomorrow", zh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The message is evaluated only when the expectation fails, which means there is at least one
    // entity, so index 0 is never read from an empty result.
    EXPECT_TRUE(parse(c.text, c.locale).empty()) << parse(c.text, c.locale)[0].body;
  }
}

TEST(TimeParser, ArithmeticOutsideTheCalendarGivesNoEntity) {
  struct Case {
    std::string text;
    ParserLocale locale;
    OffsetDateTime reference;
  };
  // Half an hour before the calendar's last midnight: "in 1 hour", "tomorrow" and a 9:00 that has
  // already passed would all land in year 10000.
  const OffsetDateTime last_day{local_at(9999, 12, 31, 23, 30), hours{0}};
  // The mirror case at the lower end: "1 hour ago" from 00:30 on the first day of year 1 would
  // fall in the year before it.
  const OffsetDateTime first_day{local_at(1, 1, 1, 0, 30), hours{0}};
  // The amounts sit around integer limits. The first has twenty digits and exceeds 64 bits; the
  // next two are the largest signed 64-bit value and one more. 4294967296 is 2 to the 32nd, which
  // would become 0 months if cut to 32 bits and so give a plausible date. 3000000000 fits an
  // unsigned 32-bit integer but not a signed one. "in 8000 years" parses easily, yet 2025 + 8000
  // is past year 9999.
  const std::vector<Case> cases = {
      {"in 99999999999999999999 days", ParserLocale::kEn, kReference},
      {"in 9223372036854775807 seconds", ParserLocale::kEn, kReference},
      {"9223372036854775808 weeks ago", ParserLocale::kEn, kReference},
      {"in 8000 years", ParserLocale::kEn, kReference},
      {"3000000000年后", ParserLocale::kZhCn, kReference},
      {"4294967296个月前", ParserLocale::kZhCn, kReference},
      {"tomorrow", ParserLocale::kEn, last_day},
      {"next year", ParserLocale::kEn, last_day},
      {"9:00", ParserLocale::kEn, last_day},
      {"in 1 hour", ParserLocale::kEn, last_day},
      {"今晚十二点", ParserLocale::kZhCn, last_day},
      {"yesterday", ParserLocale::kEn, first_day},
      {"last week", ParserLocale::kEn, first_day},
      {"1 hour ago", ParserLocale::kEn, first_day},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(parse(c.text, c.locale, c.reference).empty());
  }
  // The calendar's last day is still reachable.
  const auto last =
      parse("in 30 minutes", ParserLocale::kEn, {local_at(9999, 12, 31, 23, 0), hours{0}});
  ASSERT_EQ(last.size(), 1u);
  // 23:00 plus 30 minutes stays on December 31, so the limit must reject only results beyond the
  // day, not all arithmetic near it.
  EXPECT_EQ(local(instant(last[0])), local_at(9999, 12, 31, 23, 30));
}

TEST(TimeParserNumbers, ChineseNumeralsAndDigitRuns) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
    // True for numerals written digit by digit, such as 二〇二五, and false for those built with
    // units, such as 两千零二十五. Both are 2025, and only this flag tells them apart.
    bool positional = false;
  };
  // A leading 十 counts as one ten, so 十五 is 15, and 零 fills a skipped place, so 一百零五 is 105. The
  // last four must be refused as a whole rather than cut to a valid beginning: 二三十, for example,
  // may not come back as 二 or 二三.
  const std::vector<Case> cases = {
      {"十", 10},
      {"十五", 15},
      {"三十", 30},
      {"二十三", 23},
      {"一百", 100},
      {"一百零五", 105},
      {"两千零二十五", 2025},
      {"九千九百九十九", 9999},
      {"二〇二五", 2025, true},
      {"零五", 5, true},
      {"十十", std::nullopt},
      {"二三十", std::nullopt},
      {"百十", std::nullopt},
      {"一十百", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto n = rules::Scan(c.text).chinese_number(0);
    ASSERT_EQ(n.has_value(), c.value.has_value());
    // Reached without a value only when none was expected, as the assertion above has already
    // compared the two.
    if (!n) continue;
    EXPECT_EQ(n->value, *c.value);
    EXPECT_EQ(n->positional, c.positional);
    // The end is a byte offset, and equality with the size shows that the whole numeral was
    // consumed: 6 for 十五.
    EXPECT_EQ(n->end, c.text.size());
  }
  // ASCII and fullwidth digits mix in one run; a run is read from its start
  // only, and an endless one is flagged rather than wrapped.
  const rules::Scan digits("x１2３");
  ASSERT_TRUE(digits.number(1));
  EXPECT_EQ(digits.number(1)->value, 123u);
  // Byte 0 is "x" and the fullwidth １ takes bytes 1 to 3, so byte 4 is the ASCII 2 in the middle
  // of the run, where no number may start.
  EXPECT_FALSE(digits.number(4));
  const std::string long_run(40, '9');
  // Forty nines are far beyond the largest unsigned 64-bit value, which has twenty digits. The
  // result is still present, so callers have to look at the flag before they use the value.
  EXPECT_TRUE(rules::Scan(long_run).number(0)->overflow);
}

}  // namespace parser_entities_test
}  // namespace tessaron::temporal
