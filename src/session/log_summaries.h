#pragma once

// What the listing knows of each log without reading it again: the record
// count and first time of every log, each kept while the log's file shows
// the same stamp. Kept for the life of the process, beyond the listing's
// cell (which every write drops), so that a listing after a write reads
// only the logs that changed.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace tessaron::session {

// What a listing takes from a log's text: the first record's time (none
// when the log holds no record) and how many records it holds.
struct LogSummary {
  std::optional<std::string> header_ts;
  std::uint64_t records = 0;

  bool operator==(const LogSummary&) const = default;
};

// A log's file as fstat shows it. Its text is taken to be the same while
// all of these are: a replaced file has another inode, an append another
// size, and any write, truncation or time set by hand another change time.
struct LogStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const LogStamp&) const = default;
};

// The stamp of `st`.
LogStamp log_stamp(const struct stat& st);

// Whether a summary read under `stamp` may be kept: the file was last
// changed at least a second before `now`, when the listing began. A file
// changed within one tick of the file system's clock before it was read
// could change again with the same stamp.
bool settled(const LogStamp& stamp, base::SystemTime now);

// The summaries of one sessions root's logs by file name. Thread-safe.
class LogSummaries {
 public:
  // The stamp the summary kept for `name` was read under, if any.
  std::optional<LogStamp> stamp_of(const std::string& name) const;
  // The summary kept for `name` under exactly `stamp`, if any.
  std::optional<LogSummary> find(const std::string& name, const LogStamp& stamp) const;
  // Keeps `summary` for `name` under `stamp`, replacing what was kept.
  void keep(const std::string& name, const LogStamp& stamp, const LogSummary& summary);
  // Drops the summaries of every name not in `names` (logs that are gone),
  // in any order.
  void keep_only(std::vector<std::string> names);

 private:
  struct Entry {
    LogStamp stamp;
    LogSummary summary;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process's summaries of the logs under `root` (compared as a path,
// never resolved, as the listing's cache compares roots), created empty on
// first use and never dropped. Thread-safe.
std::shared_ptr<LogSummaries> log_summaries(const std::filesystem::path& root);

}  // namespace tessaron::session
