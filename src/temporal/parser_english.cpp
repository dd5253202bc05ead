// The English rules of the natural time parser. Words are compared
// ASCII-case-insensitively and only whole: "mon" in "month" or "sat" in
// "satisfied" is no weekday.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "temporal/parser_rules.h"

namespace tessaron::temporal::rules {
namespace {
// The rules of this language, apart from those of the others.
namespace english {

// Days are numbered from Monday as 1 to Sunday as 7, and the spellings of one day share its
// number. The weekday functions are given these numbers, so the weekend branch of english_day can
// pass a plain 6 for Saturday.
constexpr NameTable<unsigned, 17> kWeekdays{{
    {1, "monday"},
    {1, "mon"},
    {2, "tuesday"},
    {2, "tue"},
    {2, "tues"},
    {3, "wednesday"},
    {3, "wed"},
    {4, "thursday"},
    {4, "thu"},
    {4, "thur"},
    {4, "thurs"},
    {5, "friday"},
    {5, "fri"},
    {6, "saturday"},
    {6, "sat"},
    {7, "sunday"},
    {7, "sun"},
}};

constexpr NameTable<unsigned, 24> kMonths{{
    {1, "january"},   {1, "jan"},   {2, "february"},  {2, "feb"},      {3, "march"},
    {3, "mar"},       {4, "april"}, {4, "apr"},       {5, "may"},      {6, "june"},
    {6, "jun"},       {7, "july"},  {7, "jul"},       {8, "august"},   {8, "aug"},
    {9, "september"}, {9, "sep"},   {9, "sept"},      {10, "october"}, {10, "oct"},
    {11, "november"}, {11, "nov"},  {12, "december"}, {12, "dec"},
}};

// Number words serve only the offsets, where "an hour ago" counts as 1. Dates and clock times take
// digits.
constexpr NameTable<std::uint64_t, 14> kCounts{{
    {1, "a"},
    {1, "an"},
    {1, "one"},
    {2, "two"},
    {3, "three"},
    {4, "four"},
    {5, "five"},
    {6, "six"},
    {7, "seven"},
    {8, "eight"},
    {9, "nine"},
    {10, "ten"},
    {11, "eleven"},
    {12, "twelve"},
}};

// Units for offset, in singular and plural. The periods after "this", "next" and "last" have their
// own table, which adds the quarter and leaves out the day.
constexpr NameTable<Unit, 20> kUnits{{
    {Unit::kSecond, "second"}, {Unit::kSecond, "seconds"}, {Unit::kSecond, "sec"},
    {Unit::kSecond, "secs"},   {Unit::kMinute, "minute"},  {Unit::kMinute, "minutes"},
    {Unit::kMinute, "min"},    {Unit::kMinute, "mins"},    {Unit::kHour, "hour"},
    {Unit::kHour, "hours"},    {Unit::kHour, "hr"},        {Unit::kHour, "hrs"},
    {Unit::kDay, "day"},       {Unit::kDay, "days"},       {Unit::kWeek, "week"},
    {Unit::kWeek, "weeks"},    {Unit::kMonth, "month"},    {Unit::kMonth, "months"},
    {Unit::kYear, "year"},     {Unit::kYear, "years"},
}};

// "night" and "evening" share one value, so code that must tell them apart has to look at the word
// itself, as the "last night" case does.
constexpr NameTable<DayPart, 4> kParts{{
    {DayPart::kMorning, "morning"},
    {DayPart::kAfternoon, "afternoon"},
    {DayPart::kEvening, "evening"},
    {DayPart::kEvening, "night"},
}};

constexpr NameTable<Unit, 4> kPeriods{{
    {Unit::kWeek, "week"},
    {Unit::kMonth, "month"},
    {Unit::kQuarter, "quarter"},
    {Unit::kYear, "year"},
}};

// The value is the number of weeks or periods to move from the current one; english_day also
// branches on its sign.
constexpr NameTable<std::int64_t, 3> kShifts{{{0, "this"}, {1, "next"}, {-1, "last"}}};
// Checked at compile time, so a table that fails does not build. A new table needs its own line
// here.
static_assert(all_named(kWeekdays));
static_assert(all_named(kMonths));
static_assert(all_named(kCounts));
static_assert(all_named(kUnits));
static_assert(all_named(kParts));
static_assert(all_named(kPeriods));
static_assert(all_named(kShifts));

// Takes an optional word so that the result of word_after can be passed straight in. A hit implies
// that the word exists, which is why callers then use its `end` without another test.
template <class V, std::size_t N>
std::optional<V> lookup(const NameTable<V, N>& table, const std::optional<Word>& word) {
  if (!word) return std::nullopt;
  return value_of(table, word->text());
}

// Weekday abbreviations that are also ordinary words; they name a day only
// in a date context (this/next/last/on).
bool ordinary_word(const Word& word) { return word.is("wed") || word.is("sat") || word.is("sun"); }

// These words must also stand in first_words, or the ordinal branch of english_day is not reached
// when the phrase begins with one.
bool is_ordinal_word(const Word& word) {
  for (std::string_view w : {"first", "second", "third", "fourth", "fifth"}) {
    if (word.is(w)) return true;
  }
  return false;
}

// The end of the words `words` after `pos`, each after blanks.
std::optional<std::size_t> words(const Scan& scan, std::size_t pos,
                                 std::initializer_list<std::string_view> list) {
  for (std::string_view expected : list) {
    const auto w = scan.word_after(pos);
    // One wrong or absent word fails the whole phrase, so a caller never gets the end of a partial
    // match.
    if (!w || !w->is(expected)) return std::nullopt;
    pos = w->end;
  }
  return pos;
}

// Whether the word before `pos` (blanks between) is "on".
bool after_on(const Scan& scan, std::size_t pos) {
  const std::string_view text = scan.text();
  std::size_t p = pos;
  while (p > 0 && (text[p - 1] == ' ' || text[p - 1] == '\t')) --p;
  // At least one blank must have been skipped, and two characters must remain, or `p - 2` would
  // wrap around below zero.
  if (p == pos || p < 2) return false;
  if (!scan.iliteral(p - 2, "on")) return false;
  // "on" has to be a whole word: the end of "Jon" does not count. The test for 2 comes first
  // because at the start of the text there is no character before "on" to read.
  return p == 2 || !scan.ascii_letter_at(p - 3);
}

// `count` is in days from the reference day. If the sum is not a representable date, the match
// keeps its end but is not valid.
DayMatch relative_day(const Context& context, std::int64_t count, std::size_t end,
                      DayPart part = DayPart::kNone) {
  DayMatch out;
  out.end = end;
  out.part = part;
  const auto day = add_days(context.reference_day, count);
  out.valid = day.has_value();
  if (day) out.day = *day;
  return out;
}

// `takes_clock` is false for results that span more than a day, such as a month or a weekend, so
// that no clock time is joined to them.
DayMatch from_optional(std::optional<local_days> day, std::size_t end, Grain grain = Grain::kDay,
                       bool takes_clock = true) {
  DayMatch out;
  out.end = end;
  out.valid = day.has_value();
  if (day) out.day = *day;
  out.grain = grain;
  out.takes_clock = takes_clock;
  return out;
}

// For phrases that are recognized but name no single day. day_and_clock turns this into a match
// that has an end and no point, which differs from finding nothing.
DayMatch not_a_day(std::size_t end) {
  DayMatch out;
  out.end = end;
  out.valid = false;
  return out;
}

// The ordinal suffix of a day number ("15th"), if any, right after it.
std::size_t ordinal_suffix(const Scan& scan, std::size_t pos) {
  // The suffix is not checked against the number. Without one the position comes back unchanged,
  // so callers can go on from the result either way.
  if (const auto w = scan.word(pos)) {
    if (w->is("st") || w->is("nd") || w->is("rd") || w->is("th")) return w->end;
  }
  return pos;
}

// ", 2026" or " 2026" after a date.
std::optional<Number> trailing_year(const Scan& scan, std::size_t pos) {
  std::size_t p = scan.blanks(pos);
  if (const auto comma = scan.literal(p, ",")) p = scan.blanks(*comma);
  // Something must separate the year from the date: a blank, a comma or both. "March 15,2026" is
  // accepted as well.
  if (p == pos) return std::nullopt;
  const auto year = scan.number(p);
  // Other digit counts are not a year, so in "March 15, 30 people" the date ends at 15.
  if (!year || year->digits != 4) return std::nullopt;
  return year;
}

// After a month name: "15", "15th", with an optional year; or a year alone
// (the month, month grain).
std::optional<DayMatch> after_month(const Context& context, unsigned month, std::size_t pos) {
  const Scan& scan = context.scan;
  if (const auto dot = scan.literal(pos, ".")) pos = *dot;  // "Mar. 15"
  const std::size_t p = scan.blanks(pos);
  // A blank is required after the month or its dot, and a number after that. A month name alone is
  // no match, which keeps the ordinary word "may" from becoming a date.
  if (p == pos) return std::nullopt;
  const auto n = scan.number(p);
  if (!n) return std::nullopt;
  // Four digits are a year, not a day: "March 2026" becomes 1 March 2026 with month grain and
  // takes no clock time.
  if (n->digits == 4) {
    return from_optional(make_date(static_cast<std::int64_t>(n->value), month, 1), n->end,
                         Grain::kMonth, false);
  }
  if (n->digits > 2) return std::nullopt;
  const std::size_t end = ordinal_suffix(scan, n->end);
  if (const auto year = trailing_year(scan, end)) {
    return calendar_date(context, year->end, year->value, month, n->value);
  }
  return calendar_date(context, end, std::nullopt, month, n->value);
}

// Tries the digit forms first, then branches on the first word. An empty result means that no day
// form was found; a result with `valid` false means that one was found but gives no date. Callers
// treat the two differently.
std::optional<DayMatch> english_day(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  if (const auto date = numeric_date(context, pos)) return date;
  if (const auto n = scan.number(pos)) {
    // 15 March, 15th March 2026
    if (n->digits > 2) return std::nullopt;
    std::size_t end = ordinal_suffix(scan, n->end);
    if (const auto of = words(scan, end, {"of"})) end = *of;  // "15th of March"
    const auto month_word = scan.word_after(end);
    const auto month = lookup(kMonths, month_word);
    // The month must stand apart from what precedes it, so "15March" is not accepted.
    if (!month || scan.blanks(end) == end) return std::nullopt;
    if (const auto year = trailing_year(scan, month_word->end)) {
      return calendar_date(context, year->end, year->value, *month, n->value);
    }
    return calendar_date(context, month_word->end, std::nullopt, *month, n->value);
  }

  const auto word = scan.word(pos);
  if (!word) return std::nullopt;
  if (word->is("today")) return relative_day(context, 0, word->end);
  if (word->is("tomorrow")) return relative_day(context, 1, word->end);
  if (word->is("yesterday")) return relative_day(context, -1, word->end);
  if (word->is("tonight")) return relative_day(context, 0, word->end, DayPart::kEvening);
  if (word->is("the") || word->is("day")) {
    // "(the) day after tomorrow", "(the) day before yesterday"
    const auto rest = word->is("the") ? words(scan, word->end, {"day"}) : std::optional{word->end};
    // "the" must be followed by "day", while a leading "day" already stands at the same point of
    // the phrase. From here both spellings share the code.
    if (!rest) return std::nullopt;
    if (const auto end = words(scan, *rest, {"after", "tomorrow"})) {
      return relative_day(context, 2, *end);
    }
    if (const auto end = words(scan, *rest, {"before", "yesterday"})) {
      return relative_day(context, -2, *end);
    }
    return std::nullopt;
  }
  // This comes before the plain weekday branch, so "this sat" and "next sun" are accepted without
  // the "on" that ordinary_word otherwise calls for.
  if (const auto shift = lookup(kShifts, word)) {
    const auto next = scan.word_after(word->end);
    if (!next) return std::nullopt;
    if (const auto weekday = lookup(kWeekdays, next)) {
      // "the last Monday of March" is an ordinal weekday of a month.
      if (*shift == -1) {
        // Without this test "last Monday of March" would be taken as the Monday before the
        // reference day.
        if (const auto of = words(scan, next->end, {"of"})) {
          const auto month = scan.word_after(*of);
          // If no month follows, the match stops after "of" and leaves the next word alone.
          return not_a_day(lookup(kMonths, month) ? month->end : *of);
        }
      }
      // As people use them: "last Friday" is the latest Friday before today
      // (yesterday on a Saturday), "this Friday" the nearest one from today
      // on; "next Friday" is the Friday of next week.
      std::optional<local_days> day;
      // With Wednesday 12 March 2025 as the reference day, "last Friday" is 7 March, "this Friday"
      // 14 March and "next Friday" 21 March.
      if (*shift == -1) {
        day = previous_weekday(context.reference_day, *weekday);
      } else if (*shift == 0) {
        day = next_weekday(context.reference_day, *weekday);
      } else {
        day = weekday_of_week(context.reference_day, *weekday, *shift);
      }
      return from_optional(day, next->end);
    }
    if (const auto part = lookup(kParts, next)) {
      if (*shift == 0) return relative_day(context, 0, next->end, *part);
      // Tests the word, not the part, so "last evening" and "last morning" find nothing here.
      if (*shift == -1 && next->is("night")) {
        return relative_day(context, -1, next->end, DayPart::kEvening);
      }
      return std::nullopt;
    }
    if (const auto unit = lookup(kPeriods, next)) {
      // The day is the start of the period and the grain tells its length, so "next month" is the
      // first day of that month at month grain.
      return from_optional(period_start(context.reference_day, *unit, *shift), next->end,
                           grain_of(*unit), false);
    }
    if (next->is("weekend")) {
      // A weekend is represented by its Saturday, day 6, in the week chosen by the shift.
      return from_optional(weekday_of_week(context.reference_day, 6, *shift), next->end,
                           Grain::kDay, false);
    }
    return std::nullopt;
  }
  if (word->is("every") || word->is("each") || is_ordinal_word(*word)) {
    // Recurrences and ordinal weekdays name no single day.
    const auto next = scan.word_after(word->end);
    // Only a following weekday makes this a date phrase; "second place" or "every time" gives no
    // match.
    if (lookup(kWeekdays, next)) {
      std::size_t end = next->end;
      if (const auto of = words(scan, end, {"of"})) {
        const auto month = scan.word_after(*of);
        end = lookup(kMonths, month) ? month->end : *of;
      }
      return not_a_day(end);
    }
    return std::nullopt;
  }
  if (const auto weekday = lookup(kWeekdays, word)) {
    // The look back starts at `pos`, so it also works when clock_and_day has skipped "on" in "3pm
    // on Sat" and calls with the position of "Sat".
    if (ordinary_word(*word) && !after_on(scan, pos)) return std::nullopt;
    return from_optional(next_weekday(context.reference_day, *weekday), word->end);
  }
  // Reached last, since a month name counts only with the number that after_month requires.
  if (const auto month = lookup(kMonths, word)) return after_month(context, *month, word->end);
  return std::nullopt;
}

// A clock time. A bare hour ("8") only where `bare_hour` allows it (after
// "at").
std::optional<ClockMatch> english_clock(const Context& context, std::size_t pos, bool bare_hour,
                                        bool* bare = nullptr) {
  const Scan& scan = context.scan;
  // A word at this position settles the matter: it is one of these three names or no clock time.
  // Digits go on below.
  if (const auto word = scan.word(pos)) {
    if (word->is("noon") || word->is("midday"))
      return ClockMatch{{12, 0, 0, Grain::kHour, true}, word->end};
    if (word->is("midnight")) return ClockMatch{{0, 0, 0, Grain::kHour, true}, word->end};
    return std::nullopt;
  }
  std::optional<ClockMatch> clock = colon_clock(context, pos);
  // Remembered because a time with a colon stands on its own, while a lone hour needs a suffix,
  // "o'clock" or the caller's permission.
  bool has_colon = clock.has_value();
  if (!clock) {
    const auto hour = scan.number(pos);
    if (!hour || hour->digits > 2 || hour->value > 23) return std::nullopt;
    clock = ClockMatch{{static_cast<int>(hour->value), 0, 0, Grain::kHour, false}, hour->end};
  }
  // am / pm / a.m. / p.m. / o'clock
  const std::size_t p = scan.blanks(clock->end);
  std::optional<bool> pm;
  std::size_t suffix_end = p;
  if (const auto w = scan.word(p); w && (w->is("am") || w->is("pm"))) {
    pm = w->is("pm");
    suffix_end = w->end;
  } else if (const auto a = scan.iliteral(p, "a.m."); a && !scan.ascii_alnum_at(*a)) {
    pm = false;
    suffix_end = *a;
  } else if (const auto b = scan.iliteral(p, "p.m."); b && !scan.ascii_alnum_at(*b)) {
    pm = true;
    suffix_end = *b;
  }
  // A suffix that does not fit the hour is ignored: "15:00 pm" stays 15:00 and the match ends
  // before "pm".
  if (pm && clock->clock.hour >= 1 && clock->clock.hour <= 12) {
    // The remainder maps 12 to 0 before the afternoon is added: 12 am gives 0, 12 pm gives 12 and
    // 3 pm gives 3 + 12 = 15.
    clock->clock.hour = clock->clock.hour % 12 + (*pm ? 12 : 0);
    clock->clock.meridiem = true;
    clock->end = suffix_end;
    return clock;
  }
  if (!has_colon) {
    // Accepts both the plain and the typographic apostrophe.
    for (std::string_view oclock : {"o'clock", "o\u2019clock"}) {
      if (const auto end = scan.iliteral(p, oclock); end && !scan.ascii_alnum_at(*end)) {
        clock->end = *end;
        return clock;
      }
    }
    if (!bare_hour) return std::nullopt;
    // Tells the caller that nothing but the number itself suggests a clock time, so it can ask for
    // more evidence.
    if (bare) *bare = true;
  }
  return clock;
}

// A day, then optionally a part of the day and a clock time:
// "tomorrow", "tomorrow morning", "tomorrow at 3 pm", "Friday 9:00".
std::optional<Match> day_and_clock(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  const auto day = english_day(context, pos);
  if (!day) return std::nullopt;
  // The phrase was recognized but has no date. Its end is still reported, without a point.
  if (!day->valid) return Match{day->end, std::nullopt, std::nullopt};
  // The day alone is already a full result. The steps below extend it, and when one fails the
  // result so far is returned.
  Match out{day->end, at_day(day->day, day->grain), std::nullopt};
  if (!day->takes_clock) return out;
  DayPart part = day->part;
  std::size_t end = day->end;
  // "tonight" and "last night" bring their own part, so no second one is read after them.
  if (part == DayPart::kNone) {
    if (const auto w = scan.word_after(end); const auto p = lookup(kParts, w)) {
      // The part extends the match, but the point stays the day unless a clock time follows, to
      // which the part is then applied.
      part = *p;
      end = w->end;
      out.end = end;
    }
  }
  std::size_t p = scan.blanks(end);
  if (p == end) return out;
  bool at = false;
  if (const auto w = scan.word(p); w && w->is("at")) {
    at = true;
    p = scan.blanks(w->end);
  }
  // `at` decides whether a bare hour counts: "tomorrow at 8" has a clock time, "tomorrow 8" is
  // just tomorrow. An "at" with no time after it stays outside the match.
  if (const auto clock = english_clock(context, p, at)) {
    out.point = at_clock(day->day, in_part(clock->clock, part));
    out.end = clock->end;
  }
  return out;
}

// A clock time, then optionally a part of the day and a day:
// "3pm", "3pm tomorrow", "8 tonight", "10am on Friday".
std::optional<Match> clock_and_day(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  bool bare = false;
  // Bare hours are let through for now, because what follows may confirm them; `bare` records that
  // the check is still owed.
  const auto clock = english_clock(context, pos, true, &bare);
  if (!clock) return std::nullopt;
  Clock time = clock->clock;
  std::size_t end = clock->end;
  bool has_part = false;
  if (const auto in_the = words(scan, end, {"in", "the"})) {
    const auto w = scan.word_after(*in_the);
    // "in the" is consumed only together with a part of the day, so "3pm in the office" ends after
    // "3pm".
    if (const auto part = lookup(kParts, w)) {
      time = in_part(time, *part);
      end = w->end;
      has_part = true;
    }
  }
  if (!has_part) {
    // "8 tonight"
    if (const auto w = scan.word_after(end); w && w->is("tonight")) {
      return Match{w->end, at_clock(context.reference_day, in_part(time, DayPart::kEvening)),
                   std::nullopt};
    }
  }
  // A bare hour is a clock time only with a part of the day.
  if (bare && !has_part) return std::nullopt;
  std::size_t p = scan.blanks(end);
  if (p > end) {
    if (const auto w = scan.word(p); w && w->is("on")) p = scan.blanks(w->end);
    // A day that is not valid or takes no clock is left out: "3pm next week" matches "3pm" alone,
    // which is then resolved without a day.
    if (const auto day = english_day(context, p); day && day->valid && day->takes_clock) {
      return Match{day->end, at_clock(day->day, in_part(time, day->part)), std::nullopt};
    }
  }
  const auto point = next_clock(context, time);
  return Match{end, point, std::nullopt};
}

// "in 3 days", "3 days ago", "2 weeks later", "30 minutes from now".
std::optional<Match> offset(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  std::size_t p = pos;
  const auto first = scan.word(pos);
  const bool in = first && first->is("in");
  if (in) p = scan.blanks(first->end);
  if (in && p == first->end) return std::nullopt;
  std::uint64_t count = 0;
  bool overflow = false;
  std::size_t end = p;
  if (const auto n = scan.number(p)) {
    // The overflow flag is carried along instead of failing here, so that the whole phrase is
    // still matched and its end reported.
    count = n->value;
    overflow = n->overflow;
    end = n->end;
  } else if (const auto w = scan.word(p); const auto value = lookup(kCounts, w)) {
    count = *value;
    end = w->end;
  } else {
    return std::nullopt;
  }
  const auto unit_word = scan.word_after(end);
  const auto unit = lookup(kUnits, unit_word);
  // A blank must separate count and unit, so "3days" is not an offset.
  if (!unit || scan.blanks(end) == end) return std::nullopt;
  end = unit_word->end;
  int sign = 1;
  // "in" already gives the direction. Without it a closing word is required, so "3 days" alone is
  // a duration and not a match.
  if (!in) {
    const auto direction = scan.word_after(end);
    if (!direction) return std::nullopt;
    if (direction->is("ago")) {
      sign = -1;
      end = direction->end;
    } else if (direction->is("later") || direction->is("hence")) {
      end = direction->end;
    } else if (const auto now = words(scan, end, {"from", "now"})) {
      end = *now;
    } else {
      return std::nullopt;
    }
  }
  // The limit makes the cast exact and also lets the value be negated for "ago" without overflow.
  const bool fits = !overflow && count <= static_cast<std::uint64_t>(INT64_MAX);
  const auto at = fits
                      ? add_units(context.reference, sign * static_cast<std::int64_t>(count), *unit)
                      : std::nullopt;
  // A count too large to compute gives a match without a point, not a failed match.
  if (!at) return Match{end, std::nullopt, std::nullopt};
  // The grain follows the unit, though the moment is computed from the full reference time.
  return Match{end, Point{*at, grain_of(*unit)}, std::nullopt};
}

std::optional<Match> now(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  const auto w = scan.word(pos);
  if (!w) return std::nullopt;
  std::optional<std::size_t> end;
  if (w->is("now")) end = w->end;
  // "right" counts only when "now" follows; otherwise `end` stays empty and there is no match.
  if (w->is("right")) end = words(scan, w->end, {"now"});
  if (!end) return std::nullopt;
  return Match{*end, Point{context.reference, Grain::kSecond}, std::nullopt};
}

// Runs the four forms at the same position and keeps the longest match. On a tie the earlier one
// stays, so the order of the calls is a priority.
std::optional<Match> single(const Context& context, std::size_t pos) {
  std::optional<Match> best = now(context, pos);
  best = longer(best, offset(context, pos));
  best = longer(best, day_and_clock(context, pos));
  best = longer(best, clock_and_day(context, pos));
  return best;
}

// "from X to Y", "between X and Y".
std::optional<Match> range(const Context& context, std::size_t pos) {
  const Scan& scan = context.scan;
  const auto w = scan.word(pos);
  if (!w || !(w->is("from") || w->is("between"))) return std::nullopt;
  const std::size_t p = scan.blanks(w->end);
  if (p == w->end) return std::nullopt;
  const auto from = single(context, p);
  // Both ends need a point. A phrase that was recognized but has no date cannot bound a range.
  if (!from || !from->point) return std::nullopt;
  const auto link = scan.word_after(from->end);
  if (!link) return std::nullopt;
  // The link depends on the opening word: "between 3pm to 5pm" is not accepted, nor is "from 3pm
  // and 5pm".
  const bool linked = w->is("from") ? (link->is("to") || link->is("until") || link->is("till") ||
                                       link->is("through"))
                                    : link->is("and");
  if (!linked) return std::nullopt;
  const std::size_t q = scan.blanks(link->end);
  if (q == link->end) return std::nullopt;
  const auto to = single(context, q);
  if (!to || !to->point) return std::nullopt;
  return Match{to->end, from->point, to->point};
}

// The words an English rule can begin with (a rule may also begin with a
// digit). Built once, on first use.
template <class V, std::size_t N>
void add_words(std::vector<std::string_view>& out, const NameTable<V, N>& table) {
  // The numbers are dropped and only the spellings are kept.
  for (const auto& [value, word] : table) out.push_back(word);
}

// Must hold each word that a rule can begin with, since may_start turns away the others before a
// rule runs. A rule with a new opening word needs it added here. The units and parts of the day
// are absent because no rule begins with them.
const std::vector<std::string_view>& first_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out = {
        "today",  "tomorrow", "yesterday", "tonight", "the",    "day",   "every",
        "each",   "first",    "second",    "third",   "fourth", "fifth", "noon",
        "midday", "midnight", "now",       "right",   "in",     "from",  "between"};
    add_words(out, kWeekdays);
    add_words(out, kMonths);
    add_words(out, kCounts);
    add_words(out, kShifts);
    // The binary search in may_start depends on this order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return words;
}

// A cheap filter that spares most positions in ordinary text from trying the rules. Passing it
// promises nothing; the rules still check the full phrase.
bool may_start(const Scan& scan, std::size_t pos) {
  if (scan.digit_at(pos) != 0) return true;
  const auto word = scan.word(pos);
  return word && std::binary_search(first_words().begin(), first_words().end(), word->text());
}

}  // namespace english
}  // namespace

// No single form begins with "from" or "between", so at most one of the two calls finds something.
// If a range fails, there is no match at this position, though its first date may still be found
// at its own.
std::optional<Match> match_english(const Context& context, std::size_t pos) {
  if (!english::may_start(context.scan, pos)) return std::nullopt;
  return longer(english::range(context, pos), english::single(context, pos));
}

}  // namespace tessaron::temporal::rules
