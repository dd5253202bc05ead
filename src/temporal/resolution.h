#pragma once

// Resolution of a time expression ("tomorrow at 3 pm", "下周五",
// "下个月的第二个星期一") against a reference moment: what was understood,
// what kind of target it names, whether that target lies in the reference's
// own period, and the target's date, clock time and weekday beside the
// reference's.
//
// Two engines answer: for Chinese text, first the calendar computation of the
// n-th (or last) weekday of a month (temporal/calendar_compute.h); then the
// natural-language parser behind temporal/time_parser.h, asked once per call.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "temporal/time_parser.h"

namespace tessaron::temporal {

// The enumerations are written as their variant names: "Date", "Datetime",
// "CalendarCompute", "ZhHans".
enum class TemporalKind { kDate, kTime, kDatetime };
enum class TemporalScope { kCurrent, kRelative, kCalendarCompute, kUnsupported };
enum class TemporalLanguage { kEn, kZhHans, kZhHant, kUnknown };

std::string_view temporal_kind_text(TemporalKind kind);
std::optional<TemporalKind> temporal_kind_from_text(std::string_view text);
std::string_view temporal_scope_text(TemporalScope scope);
std::optional<TemporalScope> temporal_scope_from_text(std::string_view text);
std::string_view temporal_language_text(TemporalLanguage language);
std::optional<TemporalLanguage> temporal_language_from_text(std::string_view text);

// What the calendar computation found: the `ordinal`-th `weekday` (0 Sunday
// ... 6 Saturday; ordinal -1 is the last) of the month `month_offset` months
// from the reference's.
struct CalendarComputeMetadata {
  std::string kind = "nth_weekday_of_month";
  std::int32_t year_offset = 0;  // always 0
  std::int32_t month_offset = 0;
  std::int32_t ordinal = 0;
  std::uint32_t weekday = 0;

  friend bool operator==(const CalendarComputeMetadata&, const CalendarComputeMetadata&) = default;
};

struct TemporalResolution {
  bool matched = false;
  std::optional<TemporalKind> kind;  // none when nothing matched
  TemporalScope scope = TemporalScope::kUnsupported;
  TemporalLanguage language = TemporalLanguage::kUnknown;  // what the query was read as
  std::string normalized_query_text;
  // The reference moment in its own offset ("%Y-%m-%d", "%H:%M", "%A").
  std::string reference_date;
  std::string reference_time;
  std::string reference_weekday;
  std::optional<std::string> target_date;     // every match
  std::optional<std::string> target_time;     // only when the match fixes a clock time
  std::optional<std::string> target_weekday;  // every match
  std::string timezone;                       // the caller's zone name, unchanged
  bool target_time_is_authoritative = false;  // exactly when target_time is set
  std::optional<std::string> matched_expression;
  std::optional<CalendarComputeMetadata> calendar_compute_metadata;

  friend bool operator==(const TemporalResolution&, const TemporalResolution&) = default;
};

// The record as a JSON object: keys sorted at every depth, every absent
// optional member written as null, enumerations as their variant names.
nlohmann::json to_json(const TemporalResolution& resolution);

// Resolves `text` relative to `reference` (a date-time with its fixed offset,
// which holds for the whole resolution). `timezone` is only echoed. The hint
// decides the language unless it is kUnknown; then the text does: traditional
// markers (號 這 週 間 麼 點 個 幾 後 現 當 禮) give kZhHant, other CJK
// ideographs (U+4E00..U+9FFF) kZhHans, ASCII letters kEn. `parser` is asked
// exactly once. Never fails: whatever no engine resolves gives the unmatched
// resolution. Thread-safe when `parser` is.
TemporalResolution resolve_temporal(std::string_view text, const OffsetDateTime& reference,
                                    std::string_view timezone, TemporalLanguage hint,
                                    const TimeParser& parser);

// The unmatched resolution: matched false, kind none, scope kUnsupported,
// the reference fields formatted, every target field, the matched expression
// and the metadata none.
TemporalResolution empty_resolution(TemporalLanguage language, std::string_view normalized_text,
                                    const OffsetDateTime& reference, std::string_view timezone);

// A local date-time as "%Y-%m-%d" (the year at least four digits, a negative
// one with "-"), "%H:%M" (24-hour) and the full English weekday name.
std::string format_date(LocalDateTime local);
std::string format_time(LocalDateTime local);
std::string format_weekday(LocalDateTime local);

// Whether the local `target` lies in the same bucket as the local `reference`
// for `grain`: none and second the identical instant (to the microsecond),
// minute/hour/day the same minute/hour/date, week the same ISO week (ISO
// week-based year and week number), month the same year and month, quarter
// the same year and quarter (months 1-3, 4-6, 7-9, 10-12), year the same year.
bool same_temporal_bucket(LocalDateTime target, LocalDateTime reference, Grain grain);

}  // namespace tessaron::temporal
