#pragma once

// The process-wide cache of derived session lists, one entry per sessions
// root (keys compared as paths, never resolved on disk: "/s" and "/s/" are
// one key, a relative and an absolute form of a directory are two).

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/path_key.h"
#include "base/result.h"
#include "session/errors.h"
#include "session/types.h"

namespace tessaron::session {

// A session list filled at most once by one scanner; others wait on the
// cell (not on the cache's lock) and share its result. A failed fill (an
// error, or an exception, which passes on to the filler's caller) leaves it
// empty for the next caller to try again, and wakes the waiters. Thread-safe.
class SessionListCell {
 public:
  using Scan = std::function<base::Result<std::vector<SessionMeta>, SessionError>()>;

  // The list, filling it with `scan` first when it is empty.
  base::Result<std::vector<SessionMeta>, SessionError> get_or_fill(const Scan& scan);

 private:
  std::mutex mu_;
  std::condition_variable filled_;
  bool filling_ = false;
  std::optional<std::vector<SessionMeta>> list_;
};

// The sessions of a root that prompt-history recall walks: (session id, log
// path) pairs, newest first, and when they were stored.
struct PromptHistorySessions {
  std::vector<std::pair<std::string, std::filesystem::path>> sessions;
  base::SteadyTime stored_at{};
};

class GlobalStoreCache {
 public:
  // A session-list entry is fresh while the whole seconds since it was
  // created are at most this many.
  static constexpr std::int64_t kSessionListFreshSeconds = 29;

  // The session-list cell of `root`: the entry's when it is fresh, else a
  // new empty one stored with `clock.now()` (replacing a stale entry).
  // Takes the write lock.
  std::shared_ptr<SessionListCell> session_list_cell(const std::filesystem::path& root,
                                                     const base::Clock& clock);

  // The prompt-history entry of `root`, if any (read lock).
  std::optional<PromptHistorySessions> prompt_history(const std::filesystem::path& root) const;
  // Stores the prompt-history entry of `root` (write lock).
  void store_prompt_history(const std::filesystem::path& root, PromptHistorySessions entry);

  // Drops both entries of `root` (write lock). Never fails.
  void invalidate(const std::filesystem::path& root);

 private:
  struct ListEntry {
    std::shared_ptr<SessionListCell> cell;
    base::SteadyTime created_at;
  };

  mutable std::shared_mutex mu_;
  std::map<base::PathKey, ListEntry> session_lists_;
  std::map<base::PathKey, PromptHistorySessions> prompt_histories_;
};

// The one cache of the process, created on first use and never destroyed.
GlobalStoreCache& global_cache();

}  // namespace tessaron::session
