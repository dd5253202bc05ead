#include "temporal/time_zone.h"

#include <date/tz.h>

#include <atomic>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "temporal/posix_tz.h"

namespace tessaron::temporal {
namespace {

std::atomic<std::size_t> g_database_loads{0};

// Loads the database once; concurrent first callers wait for that one load.
// A load that throws is tried again by the next call.
void ensure_database_loaded() {
  static const bool loaded = [] {
    g_database_loads.fetch_add(1, std::memory_order_relaxed);
    date::get_tzdb();
    return true;
  }();
  (void)loaded;
}

// Where the system's tzdata keeps the compiled zones (the directory the
// database is loaded from).
constexpr std::string_view kZoneDirectory = "/usr/share/zoneinfo/";

// The rule a version 2+ TZif file ends with ("\nEST5EDT,M3.2.0,M11.1.0\n"),
// which gives the offsets after the last transition the file lists. `name`
// must be a name found in the loaded database, never a caller's text as is.
std::optional<PosixTzRule> zone_footer_rule(std::string_view name) {
  std::ifstream file(std::string(kZoneDirectory) + std::string(name), std::ios::binary);
  char header[5] = {};
  if (!file.read(header, sizeof header)) return std::nullopt;
  if (std::string_view(header, 4) != "TZif" || header[4] < '2') return std::nullopt;
  // The rule is the file's last line; TZ strings are short.
  constexpr std::streamoff kTail = 512;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size <= 0) return std::nullopt;
  const std::streamoff from = size > kTail ? size - kTail : 0;
  file.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  if (!file.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return std::nullopt;
  if (tail.size() < 2 || tail.back() != '\n') return std::nullopt;
  const std::size_t start = tail.rfind('\n', tail.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return parse_posix_tz(std::string_view(tail).substr(start + 1, tail.size() - start - 2));
}

// zone_footer_rule once per zone: like the zones' own data, the rules are
// read on first use and kept for the life of the process (the names come
// from the loaded list, so the memo is bounded by it).
std::optional<PosixTzRule> cached_zone_footer_rule(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<PosixTzRule>, std::less<>> rules;
  {
    std::lock_guard lock(mutex);
    if (auto it = rules.find(name); it != rules.end()) return it->second;
  }
  auto rule = zone_footer_rule(name);
  std::lock_guard lock(mutex);
  return rules.try_emplace(name, std::move(rule)).first->second;
}

// True when `info` is the open-ended period after the last listed transition.
bool after_last_transition(const date::local_info& info) {
  return info.first.end >= date::sys_days{date::year{10000} / 1 / 1};
}

// Strict reader of "%Y-%m-%dT%H:%M:%S" with ASCII digits only; every fault
// has its own fixed phrase.
class DateTimeReader {
 public:
  explicit DateTimeReader(std::string_view text) : text_(text) {}

  base::Result<LocalDateTime> read() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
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
    if (!date.ok()) return base::Err(std::string("day out of range"));
    if (hour > 23) return base::Err(std::string("hour out of range"));
    if (minute > 59) return base::Err(std::string("minute out of range"));
    if (second > 59) return base::Err(std::string("second out of range"));
    return LocalDateTime{std::chrono::local_days{date}.time_since_epoch() +
                         std::chrono::hours{hour} + std::chrono::minutes{minute} +
                         std::chrono::seconds{second}};
  }

 private:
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
  const date::time_zone* zone = nullptr;
  try {
    ensure_database_loaded();
    zone = date::locate_zone(timezone);
  } catch (const std::exception& e) {
    return base::Err("invalid timezone " + std::string(timezone) + ": " + e.what());
  }

  auto local = DateTimeReader(reference_time).read();
  if (!local) {
    return base::Err("invalid datetime " + std::string(reference_time) + ": " + local.error());
  }

  const auto seconds = std::chrono::floor<std::chrono::seconds>(local->time_since_epoch());
  date::local_info info;
  try {
    info = zone->get_info(date::local_seconds{seconds});
  } catch (const std::exception& e) {
    return base::Err("invalid timezone " + std::string(timezone) + ": " + e.what());
  }
  const auto ambiguous = [&] {
    return "ambiguous local datetime " + std::string(reference_time) + " for timezone " +
           std::string(timezone);
  };
  if (info.result == date::local_info::unique && after_last_transition(info)) {
    // The database stops listing transitions (in 2037 for the system's
    // tzdata) and holds the last offset for ever; the zone's own rule
    // knows the clock changes after that.
    if (const auto rule = cached_zone_footer_rule(zone->name())) {
      const auto offset = posix_tz_offset(*rule, std::chrono::local_seconds{seconds});
      if (!offset) return base::Err(ambiguous());
      return OffsetDateTime{*local, *offset};
    }
  }
  if (info.result != date::local_info::unique) return base::Err(ambiguous());
  return OffsetDateTime{*local, info.first.offset};
}

std::size_t time_zone_database_loads() { return g_database_loads.load(std::memory_order_relaxed); }

}  // namespace tessaron::temporal
