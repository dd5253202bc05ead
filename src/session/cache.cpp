/*
 * Shares session scans between threads. A caller takes a root's cell under the cache's lock, then
 * fills or reads it under the cell's own, so a slow scan holds up no lookup. Prompt histories are
 * handed back whatever their age.
 */
#include "session/cache.h"

#include <chrono>

namespace tessaron::session {

base::Result<std::vector<SessionMeta>, SessionError> SessionListCell::get_or_fill(
    const Scan& scan) {
  std::unique_lock lock(mu_);
  filled_.wait(lock, [&] { return list_.has_value() || !filling_; });
  if (list_) return *list_;
  filling_ = true;
  lock.unlock();
  // Whatever way the scan ends, an exception included, the cell is free
  // again: its waiters would otherwise wait for ever.
  struct Release {
    SessionListCell& cell;
    ~Release() {
      {
        std::lock_guard guard(cell.mu_);
        cell.filling_ = false;
      }
      cell.filled_.notify_all();
    }
  };
  // Destroyed after list_ is set, so woken waiters find the list; after a failure one caller scans
  // next and the rest wait again.
  Release release{*this};
  auto scanned = scan();
  if (scanned) {
    std::lock_guard guard(mu_);
    list_ = *scanned;
  }
  return scanned;
}

std::shared_ptr<SessionListCell> GlobalStoreCache::session_list_cell(
    const std::filesystem::path& root, const base::Clock& clock) {
  const base::PathKey key(root);
  const base::SteadyTime now = clock.now();
  // One write lock spans lookup and replacement, so callers racing on a stale entry share the new
  // cell.
  std::unique_lock lock(mu_);
  auto it = session_lists_.find(key);
  if (it != session_lists_.end()) {
    // Fractions are cut: 29.9 s counts as 29 and is fresh, 30 s is stale.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.created_at);
    if (age.count() <= kSessionListFreshSeconds) return it->second.cell;
  }
  auto cell = std::make_shared<SessionListCell>();
  session_lists_.insert_or_assign(key, ListEntry{cell, now});
  return cell;
}

std::optional<PromptHistorySessions> GlobalStoreCache::prompt_history(
    const std::filesystem::path& root) const {
  const base::PathKey key(root);
  std::shared_lock lock(mu_);
  auto it = prompt_histories_.find(key);
  if (it == prompt_histories_.end()) return std::nullopt;
  return it->second;
}

void GlobalStoreCache::store_prompt_history(const std::filesystem::path& root,
                                            PromptHistorySessions entry) {
  const base::PathKey key(root);
  std::unique_lock lock(mu_);
  prompt_histories_.insert_or_assign(key, std::move(entry));
}

void GlobalStoreCache::invalidate(const std::filesystem::path& root) {
  const base::PathKey key(root);
  std::unique_lock lock(mu_);
  // Holders of the old cell may still fill it; only later callers get a new one.
  session_lists_.erase(key);
  prompt_histories_.erase(key);
}

GlobalStoreCache& global_cache() {
  // Never destroyed: detached operations may still use it at exit.
  static auto* cache = new GlobalStoreCache();
  return *cache;
}

}  // namespace tessaron::session
