/*
 * Keeps what was read from a log, by file name, and gives it back only under an equal stamp.
 * Stamps carry file times as whole nanoseconds, so they compare exactly. Callers naming the same
 * root share one object, whose mutex guards its map.
 */
#include "session/log_summaries.h"

#include <algorithm>
#include <chrono>

#include "base/path_key.h"

namespace tessaron::session {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

LogStamp log_stamp(const struct stat& st) {
  return LogStamp{.device = st.st_dev,
                  .inode = st.st_ino,
                  .size = st.st_size,
                  .mtime_ns = nanoseconds(st.st_mtim),
                  .ctime_ns = nanoseconds(st.st_ctim)};
}

bool settled(const LogStamp& stamp, base::SystemTime now) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() -
      kSecond;
  // Both times must be a full second old: with `now` at 10.0 s, a change at 9.0 s passes, one at
  // 9.2 s does not, nor does a time ahead of `now`.
  return stamp.mtime_ns <= before && stamp.ctime_ns <= before;
}

std::optional<LogStamp> LogSummaries::stamp_of(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.stamp;
}

std::optional<LogSummary> LogSummaries::find(const std::string& name, const LogStamp& stamp) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(name);
  // A mismatch leaves the old entry in place until keep replaces it or keep_only drops it.
  if (it == entries_.end() || it->second.stamp != stamp) return std::nullopt;
  return it->second.summary;
}

void LogSummaries::keep(const std::string& name, const LogStamp& stamp, const LogSummary& summary) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(name, Entry{stamp, summary});
}

void LogSummaries::keep_only(std::vector<std::string> names) {
  // binary_search below needs this order; sorting before locking keeps the lock short.
  std::sort(names.begin(), names.end());
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& entry) {
    return !std::binary_search(names.begin(), names.end(), entry.first);
  });
}

std::shared_ptr<LogSummaries> log_summaries(const std::filesystem::path& root) {
  // Never destroyed, as the listing's cache: detached work may list at exit.
  static auto* mu = new std::mutex;
  static auto* roots = new std::map<base::PathKey, std::shared_ptr<LogSummaries>>;
  std::lock_guard lock(*mu);
  // A new root gets a null pointer here, filled below under the same lock.
  std::shared_ptr<LogSummaries>& summaries = (*roots)[base::PathKey(root)];
  if (!summaries) summaries = std::make_shared<LogSummaries>();
  return summaries;
}

}  // namespace tessaron::session
