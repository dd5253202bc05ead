#pragma once

// The interface of the natural-language date and time parser for English and
// Chinese. The resolution frame (temporal/resolution.h) asks it once per
// query; the parser itself lives behind this interface, and tests drive the
// frame with scripted parsers of their own.
//
// Only the time dimension and no latent matches are ever asked for, so the
// interface carries no option for either.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaron::temporal {

// A wall-clock date-time without offset, to the microsecond.
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

// A wall-clock date-time together with its fixed UTC offset (east of UTC is
// positive): `local` is what a clock in that offset shows.
struct OffsetDateTime {
  LocalDateTime local;
  std::chrono::seconds offset{0};

  // The UTC instant this wall-clock time stands for.
  std::chrono::sys_time<std::chrono::microseconds> utc() const {
    return std::chrono::sys_time<std::chrono::microseconds>{local.time_since_epoch() - offset};
  }
  // The wall-clock time `offset` shows at the UTC instant `utc`.
  static OffsetDateTime from_utc(std::chrono::sys_time<std::chrono::microseconds> utc,
                                 std::chrono::seconds offset) {
    return {LocalDateTime{utc.time_since_epoch() + offset}, offset};
  }

  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

// The locale the parser reads the text in.
enum class ParserLocale {
  kZhCn,  // "zh-CN": Chinese, mainland China (simplified)
  kZhTw,  // "zh-TW": Chinese, Taiwan (traditional)
  kEn,    // "en": English
};

// "zh-CN", "zh-TW" or "en".
std::string_view parser_locale_text(ParserLocale locale);
std::optional<ParserLocale> parser_locale_from_text(std::string_view text);

// The precision of a time match.
enum class Grain { kNone, kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// "none", "second", "minute", "hour", "day", "week", "month", "quarter", "year".
std::string_view grain_text(Grain grain);
std::optional<Grain> grain_from_text(std::string_view text);

// One point in time the parser found: its grain and either a date-time with a
// fixed offset or a local date-time without offset.
struct TimeInstant {
  Grain grain = Grain::kNone;
  std::variant<OffsetDateTime, LocalDateTime> value;

  friend bool operator==(const TimeInstant&, const TimeInstant&) = default;
};

// A span in time; either end may be open.
struct TimeInterval {
  std::optional<TimeInstant> start;
  std::optional<TimeInstant> end;

  friend bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

// The kind of value an entity carries. The frame only reads `kTime`; a parser
// may still report what else it recognised as `kOther`.
enum class Dimension { kTime, kOther };

// "time" or "other".
std::string_view dimension_text(Dimension dimension);
std::optional<Dimension> dimension_from_text(std::string_view text);

// One match of the parser.
struct Entity {
  // The matched text, an exact substring of the parsed text:
  // body == text.substr(start, end - start).
  std::string body;
  std::size_t start = 0;  // byte offset of the first byte
  std::size_t end = 0;    // byte offset one past the last byte
  Dimension dimension = Dimension::kTime;
  // For the time dimension an instant or an interval; for any other
  // dimension std::monostate.
  std::variant<std::monostate, TimeInstant, TimeInterval> value;

  friend bool operator==(const Entity&, const Entity&) = default;
};

// The parser. Implementations must be safe to call from several threads at
// once (requests run concurrently and share one parser) and must not throw.
class TimeParser {
 public:
  virtual ~TimeParser() = default;

  // The entities found in `text` (already normalised by the caller), in the
  // parser's own order, read in `locale` relative to `reference` (the
  // reference moment with its fixed offset: "today", "next week" and so on
  // are taken in that offset). Nothing found: an empty list.
  virtual std::vector<Entity> parse(std::string_view text, ParserLocale locale,
                                    const OffsetDateTime& reference) const = 0;
};

}  // namespace tessaron::temporal
