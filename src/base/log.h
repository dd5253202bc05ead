#pragma once

// The process-wide logger. Code logs under a target (a module path such as
// "tessaron_tools::write") at a level, with a message and named fields:
//
//   base::log::info("tessaron_tools::write", "file written", {{"path", p}});
//
// Lines go to one process-wide sink. Until a sink is installed it is the null
// sink: nothing is written anywhere, so a program that never sets logging up
// (the one-shot commands, whose standard output is the answer) stays silent.
// The stdio runtime installs the standard-error sink once at start-up with
// install_stderr_logging_from_env(); tests install a RecordingSink.
//
// Every function here is safe to call from any thread at any time. A line is
// handed to the sink whole; the logger holds no lock of its own while the
// sink runs.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::base::log {

// Ordered from the most to the least severe; a filter that allows a level
// allows every level before it.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view to_text(Level level);
// Reads a level name in any letter case ("warn", "INFO", ...); also "warning".
std::optional<Level> level_from_text(std::string_view text);

// One named value of a line. Values are text; callers format numbers and
// paths themselves.
struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;  // in the order the line names them

// One log line as the sink receives it.
struct Line {
  Level level = Level::Info;
  std::string target;
  std::string message;
  Fields fields;
  bool operator==(const Line&) const = default;
};

// Where lines go. Implementations must be safe to call from many threads at
// once and must not call back into the logger.
class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap check whether a line of `level` under `target` would be kept.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Takes one line that enabled() allowed.
  virtual void write(const Line& line) = 0;
};

// Replaces the process-wide sink; nullptr restores the null sink. Calls that
// are logging at that moment finish with the sink they started with, which
// stays alive until they return. Returns the sink that was installed before.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// True when a line of `level` under `target` would be written, so callers can
// skip building expensive fields. False while the null sink is installed.
bool enabled(Level level, std::string_view target);

// Hands one line to the installed sink when it is enabled there.
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Debug, target, message, std::move(fields));
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Trace, target, message, std::move(fields));
}

// Which lines pass, by target. A filter expression is a comma-separated list
// of directives, each one of
//   LEVEL          the default for every target ("info"),
//   TARGET=LEVEL   for TARGET and the modules below it
//                  ("tessaron_tools=debug" covers "tessaron_tools::write"),
//   TARGET         everything under TARGET.
// LEVEL is "off", "error", "warn", "info", "debug" or "trace" in any letter
// case (or 0 to 5 in that order). The directive with the longest matching
// target decides; the last bare LEVEL is the default, and without one the
// targets no directive names are off. Empty directives are skipped.
class Filter {
 public:
  // Parses an expression; nullopt when a directive is malformed (an unknown
  // level after "=", a target with characters other than letters, digits,
  // "_", "-", "." and ":"). An empty expression allows nothing.
  static std::optional<Filter> parse(std::string_view expression);
  // Lets through every line up to `level` under every target.
  static Filter up_to(Level level);
  // Lets everything through.
  static Filter all() { return up_to(Level::Trace); }

  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for the default
    int max_level = 0;   // 0 is off, otherwise the Level's value
  };
  std::vector<Directive> directives_;  // the default first, then longest target first
  int most_verbose_ = 0;               // the largest max_level, for a fast refusal
};

// A sink that writes text lines to standard error through spdlog:
//   2026-12-13T17:51:45.123456Z  INFO stdio starting runtime=tessaron version=0.2.1
// (UTC time, level, message, fields; the target is not written). With
// `colour` the level is coloured with ANSI codes. Control characters in the
// message and the values are escaped, so each call is exactly one line; a
// value that is empty or holds white space, '"' or '=' is quoted.
std::shared_ptr<Sink> make_stderr_sink(Filter filter, bool colour);

// Installs the standard-error sink. `filter_expression` is the text of the
// filter variable (nullptr when it is not set); when it is absent, empty or
// does not parse the filter is "info". `no_color` is the text of NO_COLOR:
// colour is on unless it is set and not empty.
void install_stderr_logging(const char* filter_expression, const char* no_color);
// The same with the values of TESSARON_LOG and NO_COLOR from the environment.
// Called once, by the stdio runtime at start-up.
void install_stderr_logging_from_env();

// A sink for tests: keeps every line its filter allows, in the order they
// arrived. Thread-safe.
class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(Filter filter = Filter::all()) : filter_(std::move(filter)) {}

  bool enabled(Level level, std::string_view target) const override;
  void write(const Line& line) override;

  std::vector<Line> lines() const;
  // The lines of one target exactly.
  std::vector<Line> lines_of(std::string_view target) const;
  void clear();

 private:
  Filter filter_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Installs a sink for the life of this object, then puts back the one that
// was installed before. For tests.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : previous_(set_sink(std::move(sink))) {}
  ~ScopedSink() { set_sink(std::move(previous_)); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> previous_;
};

}  // namespace tessaron::base::log
