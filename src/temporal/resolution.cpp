/*
 * Turns a query text and a reference moment into a TemporalResolution, and formats such records as
 * text and JSON. resolve_temporal normalises the text, settles the language and asks the parser,
 * then lets the calendar computation answer first for Chinese; otherwise the longest time entity
 * supplies the target. The answer starts as empty_resolution and is filled in step by step, with
 * matched set near the end, so an early return hands back an unmatched record. Targets and
 * reference are compared as wall-clock times, and nothing here keeps state between calls.
 */
#include "temporal/resolution.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "temporal/calendar_compute.h"
#include "temporal/name_table.h"

namespace tessaron::temporal {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;

constexpr NameTable<TemporalKind, 3> kKinds{{
    {TemporalKind::kDate, "Date"},
    {TemporalKind::kTime, "Time"},
    {TemporalKind::kDatetime, "Datetime"},
}};
constexpr NameTable<TemporalScope, 4> kScopes{{
    {TemporalScope::kCurrent, "Current"},
    {TemporalScope::kRelative, "Relative"},
    {TemporalScope::kCalendarCompute, "CalendarCompute"},
    {TemporalScope::kUnsupported, "Unsupported"},
}};
constexpr NameTable<TemporalLanguage, 4> kLanguages{{
    {TemporalLanguage::kEn, "En"},
    {TemporalLanguage::kZhHans, "ZhHans"},
    {TemporalLanguage::kZhHant, "ZhHant"},
    {TemporalLanguage::kUnknown, "Unknown"},
}};

constexpr std::string_view kIdeographicSpace = "\u3000";

// Leading and trailing White_Space goes first, so an ideographic space at
// either end is removed rather than turned into a plain space.
std::string normalize(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode(text);
  std::string out;
  out.reserve(trimmed.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = trimmed.find(kIdeographicSpace, pos);
    // On the last round hit is npos, and the huge count npos - pos is cut by substr to the rest of
    // the text. Each ideographic space gives one plain space; runs are not merged.
    out.append(trimmed.substr(pos, hit - pos));
    if (hit == std::string_view::npos) break;
    out.push_back(' ');
    pos = hit + kIdeographicSpace.size();
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return contains(text, part); });
}

// True when the UTF-8 text holds a code point in U+4E00..U+9FFF: a
// three-byte sequence led by E4 (second byte B8..BF) or E5..E9. A lead byte
// never occurs inside another sequence, so a byte scan is exact.
bool has_cjk_ideograph(std::string_view text) {
  // Adding to i instead of subtracting from size() keeps texts shorter than three bytes from
  // wrapping the unsigned bound. U+4E00 is E4 B8 80, so E4 B7 BF, just below it, fails the
  // second-byte test.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const auto third = static_cast<unsigned char>(text[i + 2]);
    const bool continuation = (second & 0xC0) == 0x80 && (third & 0xC0) == 0x80;
    if (!continuation) continue;
    if ((lead == 0xE4 && second >= 0xB8) || (lead >= 0xE5 && lead <= 0xE9)) return true;
  }
  return false;
}

bool has_ascii_letter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// A known hint wins without a look at the text. One traditional marker is enough, and it must be
// sought before the general ideograph test, since the markers are themselves ideographs in that
// range and would come out as kZhHans. Text written the same in both scripts, such as 明天,
// therefore gives kZhHans.
TemporalLanguage detect_language(std::string_view text, TemporalLanguage hint) {
  if (hint != TemporalLanguage::kUnknown) return hint;
  if (contains_any(text,
                   {"號", "這", "週", "間", "麼", "點", "個", "幾", "後", "現", "當", "禮"})) {
    return TemporalLanguage::kZhHant;
  }
  if (has_cjk_ideograph(text)) return TemporalLanguage::kZhHans;
  if (has_ascii_letter(text)) return TemporalLanguage::kEn;
  return TemporalLanguage::kUnknown;
}

// Text of unknown language is parsed as English rather than refused; the resolution still reports
// kUnknown, because only the locale falls back.
ParserLocale locale_for(TemporalLanguage language) {
  switch (language) {
    case TemporalLanguage::kZhHans:
      return ParserLocale::kZhCn;
    case TemporalLanguage::kZhHant:
      return ParserLocale::kZhTw;
    case TemporalLanguage::kEn:
    case TemporalLanguage::kUnknown:
      break;
  }
  return ParserLocale::kEn;
}

// The settled language, not the text, picks the phrases, so a Chinese hint leaves "what time"
// unnoticed. Both scripts are searched for either Chinese language, since a hint can disagree with
// the script used.
bool is_time_question(std::string_view text, TemporalLanguage language) {
  switch (language) {
    case TemporalLanguage::kEn: {
      std::string lowered(text);
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return contains_any(lowered, {"what time", "time is it", "which time"});
    }
    case TemporalLanguage::kZhHans:
    case TemporalLanguage::kZhHant:
      return contains_any(text, {"几点", "幾點", "什么时候", "什麼時候"});
    case TemporalLanguage::kUnknown:
      break;
  }
  return false;
}

// A match without a grain counts as a date-time, yet fixes_clock_time rejects it, so it yields a
// date and weekday but no target_time.
TemporalKind kind_of(Grain grain) {
  switch (grain) {
    case Grain::kNone:
      return TemporalKind::kDatetime;
    case Grain::kSecond:
    case Grain::kMinute:
    case Grain::kHour:
      return TemporalKind::kTime;
    case Grain::kDay:
    case Grain::kWeek:
    case Grain::kMonth:
    case Grain::kQuarter:
    case Grain::kYear:
      break;
  }
  return TemporalKind::kDate;
}

bool fixes_clock_time(Grain grain) {
  return grain == Grain::kSecond || grain == Grain::kMinute || grain == Grain::kHour;
}

// The entity the parser is trusted with: among the time entities the one
// with the longest body in bytes, the last of equally long ones.
const Entity* best_time_entity(const std::vector<Entity>& entities) {
  const Entity* best = nullptr;
  for (const Entity& entity : entities) {
    if (entity.dimension != Dimension::kTime) continue;
    if (best == nullptr || entity.body.size() >= best->body.size()) best = &entity;
  }
  return best;
}

// The instant of an entity: the single instant, else an interval's start,
// else its end.
const TimeInstant* instant_of(const Entity& entity) {
  // The result points into the entity, which must outlive it. It is null for a value that holds
  // neither alternative and for an interval open at both ends.
  if (const auto* instant = std::get_if<TimeInstant>(&entity.value)) return instant;
  if (const auto* interval = std::get_if<TimeInterval>(&entity.value)) {
    if (interval->start) return &*interval->start;
    if (interval->end) return &*interval->end;
  }
  return nullptr;
}

// The offset is dropped: the wall clock is used as the parser gave it, without conversion to the
// reference's offset.
LocalDateTime local_of(const TimeInstant& instant) {
  if (const auto* with_offset = std::get_if<OffsetDateTime>(&instant.value)) {
    return with_offset->local;
  }
  return std::get<LocalDateTime>(instant.value);
}

std::chrono::year_month_day date_of(LocalDateTime local) {
  return std::chrono::year_month_day{floor<days>(local)};
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view temporal_kind_text(TemporalKind kind) { return name_of(kKinds, kind); }
std::optional<TemporalKind> temporal_kind_from_text(std::string_view text) {
  return value_of(kKinds, text);
}
std::string_view temporal_scope_text(TemporalScope scope) { return name_of(kScopes, scope); }
std::optional<TemporalScope> temporal_scope_from_text(std::string_view text) {
  return value_of(kScopes, text);
}
std::string_view temporal_language_text(TemporalLanguage language) {
  return name_of(kLanguages, language);
}
std::optional<TemporalLanguage> temporal_language_from_text(std::string_view text) {
  return value_of(kLanguages, text);
}

nlohmann::json to_json(const TemporalResolution& r) {
  nlohmann::json metadata = nullptr;
  if (const auto& m = r.calendar_compute_metadata) {
    metadata = {{"kind", m->kind},
                {"year_offset", m->year_offset},
                {"month_offset", m->month_offset},
                {"ordinal", m->ordinal},
                {"weekday", m->weekday}};
  }
  return {
      {"matched", r.matched},
      {"kind", r.kind ? nlohmann::json(temporal_kind_text(*r.kind)) : nlohmann::json(nullptr)},
      {"scope", temporal_scope_text(r.scope)},
      {"language", temporal_language_text(r.language)},
      {"normalized_query_text", r.normalized_query_text},
      {"reference_date", r.reference_date},
      {"reference_time", r.reference_time},
      {"reference_weekday", r.reference_weekday},
      {"target_date", optional_text(r.target_date)},
      {"target_time", optional_text(r.target_time)},
      {"target_weekday", optional_text(r.target_weekday)},
      {"timezone", r.timezone},
      {"target_time_is_authoritative", r.target_time_is_authoritative},
      {"matched_expression", optional_text(r.matched_expression)},
      {"calendar_compute_metadata", std::move(metadata)},
  };
}

// The sign is printed apart from the digits because %04d would count it in the width: year -5
// gives -0005 here, not -005. A chrono year stays within five digits, so the buffer is ample.
std::string format_date(LocalDateTime local) {
  const auto ymd = date_of(local);
  const int year = static_cast<int>(ymd.year());
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%04d-%02u-%02u", year < 0 ? "-" : "",
                year < 0 ? -year : year, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buffer;
}

// floor rounds towards the earlier day, so the difference is the time since midnight, at least 0
// and under 24 hours, even before 1970. Seconds are cut, not rounded: 23:59:59 gives 23:59.
std::string format_time(LocalDateTime local) {
  const std::chrono::hh_mm_ss clock{floor<minutes>(local - floor<days>(local))};
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d", static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()));
  return buffer;
}

std::string format_weekday(LocalDateTime local) {
  static constexpr std::array<std::string_view, 7> kNames{
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  return std::string(kNames[std::chrono::weekday{floor<days>(local)}.c_encoding()]);
}

// The finer grains floor the whole date-time, so 10:05 today and 10:05 yesterday fall in different
// minutes. Month, quarter and year leave the switch and are compared by calendar fields, because
// their lengths vary.
bool same_temporal_bucket(LocalDateTime target, LocalDateTime reference, Grain grain) {
  switch (grain) {
    case Grain::kNone:
    case Grain::kSecond:
      return target == reference;
    case Grain::kMinute:
      return floor<minutes>(target) == floor<minutes>(reference);
    case Grain::kHour:
      return floor<hours>(target) == floor<hours>(reference);
    case Grain::kDay:
      return floor<days>(target) == floor<days>(reference);
    case Grain::kWeek: {
      // Two dates share an ISO week-based year and week number exactly when
      // they share the Monday that starts their week.
      const auto monday = [](LocalDateTime t) {
        const auto day = floor<days>(t);
        // iso_encoding runs from 1 for Monday to 7 for Sunday. Wednesday 2025-01-01 steps back two
        // days to 2024-12-30, so it shares a bucket with that Monday although the years differ.
        return day - days{std::chrono::weekday{day}.iso_encoding() - 1};
      };
      return monday(target) == monday(reference);
    }
    case Grain::kMonth:
    case Grain::kQuarter:
    case Grain::kYear:
      break;
  }
  const auto a = date_of(target);
  const auto b = date_of(reference);
  if (a.year() != b.year()) return false;
  const auto month_a = static_cast<unsigned>(a.month());
  const auto month_b = static_cast<unsigned>(b.month());
  if (grain == Grain::kMonth) return month_a == month_b;
  // Months are shifted to start at 0 before the integer division: March gives 2 / 3 = 0 and April
  // 3 / 3 = 1.
  if (grain == Grain::kQuarter) return (month_a - 1) / 3 == (month_b - 1) / 3;
  return true;
}

// Only the language, text, reference and zone are filled; the unmatched state of the other members
// comes from the defaults in TemporalResolution, so a change to those defaults changes this
// result.
TemporalResolution empty_resolution(TemporalLanguage language, std::string_view normalized_text,
                                    const OffsetDateTime& reference, std::string_view timezone) {
  TemporalResolution r;
  r.language = language;
  r.normalized_query_text = std::string(normalized_text);
  r.reference_date = format_date(reference.local);
  r.reference_time = format_time(reference.local);
  r.reference_weekday = format_weekday(reference.local);
  r.timezone = std::string(timezone);
  return r;
}

TemporalResolution resolve_temporal(std::string_view text, const OffsetDateTime& reference,
                                    std::string_view timezone, TemporalLanguage hint,
                                    const TimeParser& parser) {
  const std::string normalized = normalize(text);
  const TemporalLanguage language = detect_language(normalized, hint);
  // The parser is asked before the calendar computation is tried, so it runs once per call even
  // when its entities end up unused.
  const std::vector<Entity> entities = parser.parse(normalized, locale_for(language), reference);
  TemporalResolution resolution = empty_resolution(language, normalized, reference, timezone);

  if (language == TemporalLanguage::kZhHans || language == TemporalLanguage::kZhHant) {
    if (auto computed = try_resolve_calendar_compute(normalized, reference, timezone, language)) {
      return std::move(*computed);
    }
    // An n-th weekday that the computation refused is not handed to the
    // parser, which would read it as some other day.
    if (contains(normalized, "星期") && contains_any(normalized, {"第", "最后", "最後"})) {
      // An ordinal and 星期 must both occur; 下星期五 alone goes on to the parser's entities.
      return resolution;
    }
  }

  const Entity* chosen = best_time_entity(entities);
  if (chosen == nullptr) return resolution;
  const TimeInstant* instant = instant_of(*chosen);
  if (instant == nullptr) return resolution;

  const LocalDateTime target = local_of(*instant);
  resolution.kind = kind_of(instant->grain);
  // The grain decides how near counts as current: against a reference of 2025-01-01 09:30, a
  // day-grained 2025-01-01 00:00 is current, while an hour-grained 15:00 on the same day is
  // relative.
  resolution.scope = same_temporal_bucket(target, reference.local, instant->grain)
                         ? TemporalScope::kCurrent
                         : TemporalScope::kRelative;
  resolution.target_date = format_date(target);
  resolution.target_weekday = format_weekday(target);
  if (fixes_clock_time(instant->grain)) {
    resolution.target_time = format_time(target);
    resolution.target_time_is_authoritative = true;
  }

  if (is_time_question(normalized, language) && !resolution.target_time_is_authoritative) {
    // A clock time was asked for and the match has none. The target fields are already filled by
    // now, so a fresh empty record is returned; the one in progress would carry them into an
    // unmatched answer.
    return empty_resolution(language, normalized, reference, timezone);
  }
  resolution.matched = true;
  resolution.matched_expression = chosen->body;
  return resolution;
}

}  // namespace tessaron::temporal
