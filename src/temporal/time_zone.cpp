/*
 * Turns a zone name and a strict wall-clock text into a date-time with one fixed UTC offset.
 * fixed_offset_datetime finds the zone, reads the text with DateTimeReader and asks the zone's
 * data for the offset at that local time; the first step to fail ends the call with its own
 * message. All calls share the one directory held by system_zones.
 */
#include "temporal/time_zone.h"

#include <chrono>
#include <string>

#include "temporal/tzif.h"
#include "temporal/zone_directory.h"

namespace tessaron::temporal {
namespace {

// The system's zones (tzdata), listed by the first call that needs them.
ZoneDirectory& system_zones() {
  // A local static is built once, on the first call, and C++ makes concurrent first calls wait for
  // it.
  static ZoneDirectory zones("/usr/share/zoneinfo");
  return zones;
}

// Strict reader of "%Y-%m-%dT%H:%M:%S" with ASCII digits only; every fault
// has its own fixed phrase.
class DateTimeReader {
 public:
  explicit DateTimeReader(std::string_view text) : text_(text) {}

  base::Result<LocalDateTime> read() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The chain stops at the first fault, so error_ names that one. The shape is checked in full
    // before any range: 2024-13-01T reports a premature end, not the month.
    if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') ||
        !digits(2, day) || !literal('T') || !digits(2, hour) || !literal(':') ||
        !digits(2, minute) || !literal(':') || !digits(2, second)) {
      return base::Err(error_);
    }
    if (pos_ != text_.size()) return base::Err(std::string("trailing input"));
    if (month < 1 || month > 12) return base::Err(std::string("month out of range"));
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // The month is already known to be valid, so a failure here is the day's, as for 2023-02-29.
    if (!date.ok()) return base::Err(std::string("day out of range"));
    if (hour > 23) return base::Err(std::string("hour out of range"));
    if (minute > 59) return base::Err(std::string("minute out of range"));
    if (second > 59) return base::Err(std::string("second out of range"));
    return LocalDateTime{std::chrono::local_days{date}.time_since_epoch() +
                         std::chrono::hours{hour} + std::chrono::minutes{minute} +
                         std::chrono::seconds{second}};
  }

 private:
  // value must come in as 0, since digits are appended to it. A short field fails at its
  // separator: 2024-5-01 stops at the second dash.
  bool digits(int count, int& value) {
    for (int i = 0; i < count; ++i, ++pos_) {
      if (pos_ >= text_.size()) return fail("premature end of input");
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail("expected a digit");
      value = value * 10 + (c - '0');
    }
    return true;
  }
  bool literal(char expected) {
    if (pos_ >= text_.size()) return fail("premature end of input");
    if (text_[pos_] != expected) return fail(std::string("expected '") + expected + "'");
    ++pos_;
    return true;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

base::Result<OffsetDateTime> fixed_offset_datetime(std::string_view timezone,
                                                   std::string_view reference_time) {
  const auto zone = system_zones().find(timezone);
  if (!zone) return base::Err("invalid timezone " + std::string(timezone) + ": " + zone.error());

  auto local = DateTimeReader(reference_time).read();
  if (!local) {
    return base::Err("invalid datetime " + std::string(reference_time) + ": " + local.error());
  }

  const auto seconds = std::chrono::floor<std::chrono::seconds>(local->time_since_epoch());
  const auto offset = tzif_local_offset(**zone, std::chrono::local_seconds{seconds});
  // Without an offset the call fails rather than choosing one for the caller.
  if (!offset) {
    return base::Err("ambiguous local datetime " + std::string(reference_time) + " for timezone " +
                     std::string(timezone));
  }
  return OffsetDateTime{*local, *offset};
}

std::size_t time_zone_database_loads() { return system_zones().walks(); }

}  // namespace tessaron::temporal
