#pragma once

// Log events of the checkpoint code. The checkpoint code reports through a
// `LogSink` that its caller hands in, so the program can route the events to
// its log and tests can inspect them.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron::tools::backup {

enum class LogLevel { kDebug, kInfo, kWarn };

struct LogField {
  std::string name;
  std::string value;
};

struct LogEvent {
  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::vector<LogField> fields;  // in the order the event names them
};

// Receives events, possibly from several threads at once; an empty sink
// discards them.
using LogSink = std::function<void(const LogEvent&)>;

// Sends an event to `sink` when it is set.
void emit(const LogSink& sink, LogLevel level, std::string message,
          std::vector<LogField> fields = {});

}  // namespace tessaron::tools::backup
