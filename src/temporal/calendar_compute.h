#pragma once

// The calendar computation for Chinese time expressions that name the n-th
// or the last weekday of a month, relative to the reference's month:
// "下个月的第二个星期一", "最后一个星期五", "三个月后的第一个周日".
// It is tried before the natural-language parser and only for Chinese text.
//
// The text must match, as a whole,
//   ^(?:(PERIOD)的?)?(?:第)?(ORDINAL)(?:个|個)?(?:星期|周|週)(WEEKDAY).*$
// where PERIOD is 去年, 明年, 今年, 上个月, 下个月, 这个月, 本月 (and their
// traditional forms) or a number followed by an optional 个/個, 年 or 月 and
// 前, 后 or 後; ORDINAL is a Chinese or decimal number (any Unicode decimal
// digit) or 最后/最後 with an optional 一; WEEKDAY one of 一二三四五六日天.
// Periods that name years are accepted by the pattern but never computed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "temporal/resolution.h"

namespace tessaron::temporal {

// The resolution of `normalized_text` by the calendar computation, or none
// when the text is not such an expression or names no existing day: no
// match, a period in years, an unreadable period or ordinal, an ordinal above
// 5 or of 0, a month offset outside the signed 32-bit range, a target year
// outside 1..9999, or a fifth weekday that the month lacks. The resolution
// has kind kDate, scope kCalendarCompute, no clock time, the whole text as
// matched expression and the metadata. Thread-safe: the pattern is compiled
// once, on first use, and shared.
std::optional<TemporalResolution> try_resolve_calendar_compute(std::string_view normalized_text,
                                                               const OffsetDateTime& reference,
                                                               std::string_view timezone,
                                                               TemporalLanguage language);

// The month offset of a period: 本月/这个月/這個月 0, 上个月/上個月 -1,
// 下个月/下個月 +1; otherwise, with 個 read as 个, 後 as 后 and every "个月"
// and "月" removed, a number followed by 前 (negated) or 后 (as it stands).
// Anything else, or a number that does not parse: none.
std::optional<std::int64_t> parse_month_offset(std::string_view period);

// A number written in ASCII digits (up to 4294967295) or in Chinese numerals
// (零 一 二/两/兩 三 四 五 六 七 八 九 十): "十" 10, "十五" 15, "三十" 30,
// "二十三" 23; any other form counts its first character alone ("一百" 1).
// Empty text, too large a number, or a character that the form reads and
// that is no numeral: none.
std::optional<std::uint32_t> parse_chinese_number(std::string_view text);

// 日 and 天 give 0 (Sunday), 一 to 六 give 1 (Monday) to 6 (Saturday);
// anything else none.
std::optional<std::uint32_t> parse_weekday(std::string_view text);

// The `ordinal`-th `weekday` (0 Sunday ... 6 Saturday) of the month, counted
// from 1; ordinal -1 is the last one. None for ordinal 0 or below -1, a day
// that the month lacks (a fifth Monday in a month with four), a weekday above
// 6 or a month outside 1..12.
std::optional<std::chrono::year_month_day> nth_weekday_of_month(int year, unsigned month,
                                                                unsigned weekday,
                                                                std::int64_t ordinal);

}  // namespace tessaron::temporal
