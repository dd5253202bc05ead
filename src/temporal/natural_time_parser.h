#pragma once

// The process's natural-language date and time parser for English and
// Chinese (simplified and traditional): rule-based, reading the text once
// from left to right in time proportional to its length.
//
// English: today, tomorrow, the day after tomorrow; Friday, next Friday,
// on sat; March 15, 15 March 2026, 2025-03-15, 3/15; 3pm, 3:30 pm, 15:30:20,
// noon, 3 o'clock; tomorrow at 3 pm, 3pm tomorrow, tomorrow morning; in 3
// days, 2 weeks ago, 30 minutes from now; this/next/last week, month,
// quarter, year, weekend; now; from ... to ..., between ... and ...
// Chinese: 今天 明天 后天 大后天 昨天 前天 大前天; 周五 星期六 礼拜天 下周五
// 这周一; 3月15日 2025年3月15日 二〇二五年三月十五日 15号 2026年3月; 三点
// 三点半 三点一刻 3点15分 下午三点; 明天下午三点 下周五上午十点 今晚; 3天后
// 两个星期前 半小时后; 本周 下个月 本季度 去年 周末; 现在; 从...到..., ...至...
//
// One entity per recognised stretch of text, the longest reading of it,
// left to right. Forms that name no single time (ordinal weekdays of a
// month, recurrences, lunar dates, impossible dates, results outside the
// years 1 to 9999) give no entity. Every instant carries the reference's
// offset; all arithmetic is in the reference's wall-clock time.

#include "temporal/time_parser.h"

namespace tessaron::temporal {

class NaturalTimeParser final : public TimeParser {
 public:
  std::vector<Entity> parse(std::string_view text, ParserLocale locale,
                            const OffsetDateTime& reference) const override;
};

// The parser the process answers "temporal.resolve" with; one shared,
// stateless instance.
const TimeParser& default_time_parser();

}  // namespace tessaron::temporal
