#pragma once

// A parser for tests: a table of the entities to report per text, and a
// record of every call. A text the table lacks gets no entities.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "temporal/time_parser.h"

namespace tessaron::test {

struct ParserCall {
  std::string text;
  temporal::ParserLocale locale;
  temporal::OffsetDateTime reference;
};

class ScriptedTimeParser : public temporal::TimeParser {
 public:
  ScriptedTimeParser() = default;
  explicit ScriptedTimeParser(std::map<std::string, std::vector<temporal::Entity>> script)
      : script_(std::move(script)) {}

  void add(std::string text, std::vector<temporal::Entity> entities) {
    script_[std::move(text)] = std::move(entities);
  }

  std::vector<temporal::Entity> parse(std::string_view text, temporal::ParserLocale locale,
                                      const temporal::OffsetDateTime& reference) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(text), locale, reference});
    auto it = script_.find(std::string(text));
    return it == script_.end() ? std::vector<temporal::Entity>{} : it->second;
  }

  std::vector<ParserCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::map<std::string, std::vector<temporal::Entity>> script_;
  mutable std::mutex mutex_;
  mutable std::vector<ParserCall> calls_;
};

// A wall-clock date-time.
inline temporal::LocalDateTime local_at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0,
                                        int s = 0) {
  using namespace std::chrono;
  return temporal::LocalDateTime{local_days{year{y} / month{mo} / day{d}}.time_since_epoch() +
                                 hours{h} + minutes{mi} + seconds{s}};
}

// A time entity over `body` (found at byte 0) with one instant.
inline temporal::Entity time_entity(
    std::string body, temporal::Grain grain,
    std::variant<temporal::OffsetDateTime, temporal::LocalDateTime> at) {
  const std::size_t size = body.size();
  return {std::move(body), 0, size, temporal::Dimension::kTime, temporal::TimeInstant{grain, at}};
}

}  // namespace tessaron::test
