/*
 * Scans a text from left to right and turns recognised time expressions into entities. The locale
 * selects one matcher, which is asked at each position for a reading that starts there. A reading
 * moves the scan to its end, so entities do not overlap; without one the scan skips ahead and
 * tries again. Readings without a point, or with a point outside the calendar, are passed over
 * without an entity.
 */
#include "temporal/natural_time_parser.h"

#include <exception>

#include "temporal/parser_rules.h"

namespace tessaron::temporal {
namespace {

// A clock time of 24:00 on the last day can step past the calendar.
bool in_calendar(const rules::Point& point) {
  const auto year = static_cast<int>(
      std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(point.at)}.year());
  return year >= 1 && year <= 9999;
}

TimeInstant instant(const rules::Point& point, std::chrono::seconds offset) {
  return {point.grain, OffsetDateTime{point.at, offset}};
}

}  // namespace

std::vector<Entity> NaturalTimeParser::parse(std::string_view text, ParserLocale locale,
                                             const OffsetDateTime& reference) const {
  std::vector<Entity> entities;
  try {
    const rules::Context context{rules::Scan{text}, reference.local,
                                 std::chrono::floor<std::chrono::days>(reference.local)};
    const auto match = locale == ParserLocale::kEn ? rules::match_english : rules::match_chinese;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto found = match(context, pos);
      // A reading that ends where it began counts as none, since the loop would otherwise stay at
      // this position.
      if (!found || found->end <= pos) {
        pos = context.scan.skip(pos);
        continue;
      }
      if (found->point && in_calendar(*found->point) &&
          (!found->until || in_calendar(*found->until))) {
        Entity entity;
        entity.body = std::string(text.substr(pos, found->end - pos));
        entity.start = pos;
        entity.end = found->end;
        entity.dimension = Dimension::kTime;
        if (found->until) {
          entity.value = TimeInterval{instant(*found->point, reference.offset),
                                      instant(*found->until, reference.offset)};
        } else {
          entity.value = instant(*found->point, reference.offset);
        }
        entities.push_back(std::move(entity));
      }
      // Also reached when no entity was made, so the inside of a rejected stretch is not read
      // again as something smaller.
      pos = found->end;
    }
  } catch (const std::exception&) {
    // Out of memory on a huge text: what was found so far. The rules
    // themselves throw nothing.
  }
  return entities;
}

const TimeParser& default_time_parser() {
  static const NaturalTimeParser parser;
  return parser;
}

}  // namespace tessaron::temporal
