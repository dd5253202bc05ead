/*
 * Hands one event to the caller's sink; with an empty sink, the event is dropped.
 */
#include "tools/backup/backup_log.h"

namespace tessaron::tools::backup {

void emit(const LogSink& sink, LogLevel level, std::string message, std::vector<LogField> fields) {
  if (!sink) return;
  sink(LogEvent{level, std::move(message), std::move(fields)});
}

}  // namespace tessaron::tools::backup
