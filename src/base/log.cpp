/*
 * Routes log lines to one process-wide sink and supplies two kinds of sink: one that formats
 * through spdlog to standard error, and one that keeps lines in memory. A call to write() checks a
 * flag, loads the shared sink pointer, asks the sink whether level and target pass, and only then
 * builds a Line and hands it over. Both sinks answer that question from a Filter, which is parsed
 * from text or made for a single level. The sinks' own write() does not ask the filter again, so a
 * caller that bypasses the free function must check enabled() first.
 */
#include "base/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/standard_descriptors.h"
#include "base/text.h"

namespace tessaron::base::log {
namespace {

// Never destroyed: detached threads (the checkpoint clean-up task) may log
// while the process exits.
std::atomic<std::shared_ptr<Sink>>& installed_sink() {
  static auto* sink = new std::atomic<std::shared_ptr<Sink>>();
  return *sink;
}
// Lets the null-sink case return without touching the shared pointer.
std::atomic<bool> g_has_sink{false};

// The casts matter: std::isspace is undefined for a negative char, which a non-ASCII byte can be.
// Text of nothing but spaces comes back empty.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The verbosity a filter level names: 0 for "off", else the Level's value.
std::optional<int> filter_level_from_text(std::string_view text) {
  // A digit is used as the number itself, without going through Level, so the range accepted here
  // has to stay in step with Level's values.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
  if (ascii_lower(text) == "off") return 0;
  if (auto level = level_from_text(text)) return static_cast<int>(*level);
  return std::nullopt;
}

// Neither '=' nor a space is allowed, so "a=b=c" fails to parse: it is split at the first '=' and
// "b=c" is not a level.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':';
  });
}

// `target` is `module` or lies below it ("a::b" is below "a", "ab" is not).
bool within(std::string_view target, std::string_view module) {
  // An empty module matches only an empty target or one that starts with "::", not everything.
  // That is why Filter::allows treats its default entry separately.
  if (target.size() < module.size() || target.compare(0, module.size(), module) != 0) {
    return false;
  }
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

// Appends `text` with control characters escaped, so a line stays one line.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  // Bytes of 0x80 and above pass unchanged, so UTF-8 text stays readable. Other control characters
  // become two hex digits: 0x1b gives kHex[1] and kHex[11], written as \x1b.
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else if (quote && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
}

// An empty value is quoted so that it shows as name="" rather than as a bare "name=".
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
           c == 0x7f;
  });
}

// "message name=value name=\"two words\"".
std::string line_text(const Line& line) {
  // The target is not part of the text; it serves for filtering only. Field names are escaped but
  // not quoted.
  std::string out;
  append_escaped(out, line.message, false);
  for (const Field& field : line.fields) {
    out += ' ';
    append_escaped(out, field.name, false);
    out += '=';
    if (needs_quotes(field.value)) {
      out += '"';
      append_escaped(out, field.value, true);
      out += '"';
    } else {
      // Can be appended raw because needs_quotes is true for each byte that append_escaped would
      // change. A new escape there needs a matching test in needs_quotes, or it would be missed
      // here.
      out += field.value;
    }
  }
  return out;
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  // Reached only by a value that is none of the enumerators.
  return spdlog::level::info;
}

// The level word, five wide, right-aligned, optionally coloured. Written here
// rather than through spdlog's colour sink so each line leaves in one write.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // The defaults serve spdlog's info level, which takes the default branch below. Words are
    // padded by hand to five characters, so a new one must be too or the columns shift.
    std::string_view word = " INFO";
    std::string_view colour = "\x1b[32m";
    switch (msg.level) {
      case spdlog::level::err:
        word = "ERROR", colour = "\x1b[31m";
        break;
      case spdlog::level::warn:
        word = " WARN", colour = "\x1b[33m";
        break;
      case spdlog::level::debug:
        word = "DEBUG", colour = "\x1b[34m";
        break;
      case spdlog::level::trace:
        word = "TRACE", colour = "\x1b[35m";
        break;
      default:
        break;
    }
    if (colour_) dest.append(colour.data(), colour.data() + colour.size());
    dest.append(word.data(), word.data() + word.size());
    if (colour_) {
      constexpr std::string_view kReset = "\x1b[0m";
      dest.append(kReset.data(), kReset.data() + kReset.size());
    }
  }

  // spdlog copies a pattern formatter by cloning its custom flags, so the colour choice has to be
  // carried over.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>(colour_);
  }

 private:
  bool colour_;
};

// Standard error, through the one door every writer to it takes: a
// descriptor the process was started without stays closed to log lines
// too, whatever file holds its number now. Each formatted line leaves in
// one write under the sink's mutex, so lines from many threads never mix.
class StandardErrorWriter final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    // The pattern formatter adds the line ending itself, so text and line feed go out together in
    // the write below.
    formatter_->format(msg, formatted);
    // A line that cannot be written is dropped.
    static_cast<void>(
        write_standard(STDERR_FILENO, std::string_view(formatted.data(), formatted.size())));
  }
  // Nothing is held back between lines, so there is nothing to flush.
  void flush_() override {}
};

class StderrSink final : public Sink {
 public:
  StderrSink(Filter filter, bool colour) : filter_(std::move(filter)) {
    auto sink = std::make_shared<StandardErrorWriter>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be added before the pattern is set: set_pattern compiles the pattern at once
    // and looks up '*' among the flags known by then. The 'Z' is literal text, true only because
    // the formatter was built for UTC.
    formatter->add_flag<LevelFlag>('*', colour).set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %v");
    sink->set_formatter(std::move(formatter));
    // Not registered with spdlog: its registry and default logger (which
    // writes to standard output) are never touched.
    logger_ = std::make_shared<spdlog::logger>("tessaron", std::move(sink));
    // The Filter has already decided what is logged. Left at spdlog's default of info, the logger
    // would drop debug and trace lines that the filter allows.
    logger_->set_level(spdlog::level::trace);
  }

  bool enabled(Level level, std::string_view target) const override {
    return filter_.allows(level, target);
  }

  void write(const Line& line) override {
    const std::string text = line_text(line);
    try {
      // Passed as a plain string view, not as a format string, so braces in a message are written
      // as they are.
      logger_->log(spdlog_level(line.level), spdlog::string_view_t(text.data(), text.size()));
    } catch (...) {
      // A log line that cannot be written is dropped.
    }
  }

 private:
  Filter filter_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

std::string_view to_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

// Case is ignored, so the words to_text returns are read back to the same level; "warning" is
// accepted as well.
std::optional<Level> level_from_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// A null sink turns logging off. The previous sink is returned, so a caller can put it back later.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  // Keeps the flag in step with the pointer when two threads install at once.
  static std::mutex installing;
  std::lock_guard guard(installing);
  const bool has_sink = sink != nullptr;
  auto previous = installed_sink().exchange(std::move(sink));
  // Stored after the pointer, with release order, so a thread that reads true here also sees the
  // exchange. While a sink is being removed, the flag can still be true with the pointer already
  // null, which is why readers test the pointer too.
  g_has_sink.store(has_sink, std::memory_order_release);
  return previous;
}

bool enabled(Level level, std::string_view target) {
  if (!g_has_sink.load(std::memory_order_acquire)) return false;
  const std::shared_ptr<Sink> sink = installed_sink().load();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!g_has_sink.load(std::memory_order_acquire)) return;
  // The local copy keeps the sink alive through the call even if another thread replaces it
  // meanwhile. A replaced sink may therefore still receive a line shortly after set_sink returns.
  const std::shared_ptr<Sink> sink = installed_sink().load();
  if (!sink || !sink->enabled(level, target)) return;
  // The strings are copied only here, so a line the filter turns away costs no copies of target or
  // message.
  sink->write(Line{level, std::string(target), std::string(message), std::move(fields)});
}

// Reads comma-separated directives: a bare level sets the default, a bare target allows it
// everything, and target=level limits it. For "2,net=4,net::http=0" directives_ becomes {"",2},
// {"net::http",0}, {"net",4}: "net::http::x" is silent, "net::dns" goes up to 4, and other targets
// up to 2. One malformed directive rejects the whole expression, while empty ones, as in "a,,b",
// are skipped.
std::optional<Filter> Filter::parse(std::string_view expression) {
  Filter filter;
  std::optional<int> default_level;
  std::vector<Directive> targeted;
  while (true) {
    const std::size_t comma = expression.find(',');
    const std::string_view directive = trim_ascii(expression.substr(0, comma));
    if (!directive.empty()) {
      const std::size_t equals = directive.find('=');
      if (equals == std::string_view::npos) {
        // Levels are tried before targets, so a module called "debug" can be named only with an
        // explicit level, as in "debug=5".
        if (auto level = filter_level_from_text(directive)) {
          default_level = *level;
        } else if (valid_target(directive)) {
          targeted.push_back({std::string(directive), static_cast<int>(Level::Trace)});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim_ascii(directive.substr(0, equals));
        const auto level = filter_level_from_text(trim_ascii(directive.substr(equals + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        targeted.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    expression.remove_prefix(comma + 1);
  }
  // Longest target first; among equal targets the later directive wins.
  std::reverse(targeted.begin(), targeted.end());
  // The sort must be stable to keep the reversed order among equal lengths: "a=1,a=4" is reversed
  // to 4, 1 and stays so, and allows() takes the first match, 4.
  std::stable_sort(targeted.begin(), targeted.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  // The default always sits at index 0, ahead of the sorted targets; allows() relies on that.
  // Without a bare level it is 0, so "net=4" alone silences all other targets.
  filter.directives_.push_back({"", default_level.value_or(0)});
  filter.directives_.insert(filter.directives_.end(), targeted.begin(), targeted.end());
  for (const Directive& d : filter.directives_) {
    filter.most_verbose_ = std::max(filter.most_verbose_, d.max_level);
  }
  return filter;
}

Filter Filter::up_to(Level level) {
  Filter filter;
  filter.directives_.push_back({"", static_cast<int>(level)});
  filter.most_verbose_ = static_cast<int>(level);
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
  const int verbosity = static_cast<int>(level);
  // A quick refusal that spares the string comparisons: no directive lets through more than
  // most_verbose_, so each place that fills directives_ must keep it up to date.
  if (verbosity > most_verbose_) return false;
  // The first match decides, even when a shorter target further on would allow the line; with
  // longest targets first, that is the most specific one.
  for (std::size_t i = 1; i < directives_.size(); ++i) {
    if (within(target, directives_[i].target)) return verbosity <= directives_[i].max_level;
  }
  return !directives_.empty() && verbosity <= directives_.front().max_level;
}

std::shared_ptr<Sink> make_stderr_sink(Filter filter, bool colour) {
  return std::make_shared<StderrSink>(std::move(filter), colour);
}

// A null, empty or malformed expression falls back to Info. One that holds only spaces or commas
// does parse, with a default of 0, and so logs nothing.
void install_stderr_logging(const char* filter_expression, const char* no_color) {
  std::optional<Filter> filter;
  if (filter_expression != nullptr && *filter_expression != '\0') {
    filter = Filter::parse(filter_expression);
  }
  // Any non-empty value turns colour off, even "0".
  const bool colour = no_color == nullptr || *no_color == '\0';
  set_sink(make_stderr_sink(filter.value_or(Filter::up_to(Level::Info)), colour));
}

void install_stderr_logging_from_env() {
  install_stderr_logging(std::getenv("TESSARON_LOG"), std::getenv("NO_COLOR"));
}

bool RecordingSink::enabled(Level level, std::string_view target) const {
  return filter_.allows(level, target);
}

void RecordingSink::write(const Line& line) {
  std::lock_guard guard(mu_);
  lines_.push_back(line);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<Line> RecordingSink::lines() const {
  std::lock_guard guard(mu_);
  return lines_;
}

std::vector<Line> RecordingSink::lines_of(std::string_view target) const {
  std::lock_guard guard(mu_);
  std::vector<Line> out;
  for (const Line& line : lines_) {
    // Compares the whole target, unlike a filter: asking for "a" does not return lines of "a::b".
    if (line.target == target) out.push_back(line);
  }
  return out;
}

void RecordingSink::clear() {
  std::lock_guard guard(mu_);
  lines_.clear();
}

}  // namespace tessaron::base::log
