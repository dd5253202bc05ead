#include "session/log_lock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/file_lock.h"
#include "base/wait_bounds.h"

namespace tessaron::session {

struct LogLock::Entry {
  std::mutex mu;
  std::condition_variable_any released;
  bool held = false;  // guarded by mu
  // Holders and waiters, guarded by the table's mutex; the entry goes when
  // the last one does.
  std::size_t users = 0;
  std::string key;
};

namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, LogLock::Entry> entries;
};

Table& table() {
  // Never destroyed: detached operations may still hold locks at exit.
  static Table* const instance = new Table;
  return *instance;
}

// The identity of each directory the process has looked at, by the path
// it was named by: a sessions root is looked at once, not on every write.
// (A root removed and made again keeps the identity first seen under each
// spelling; spellings that then disagree only share a lock less often,
// while the file locks keep writers apart as ever.)
struct DirKeys {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> keys;
};

DirKeys& dir_keys() {
  static DirKeys* const instance = new DirKeys;
  return *instance;
}

// The log's directory by identity and the file's name; the lexical path
// when the directory cannot be looked at (then no log is there to guard).
std::string log_key(const std::filesystem::path& log) {
  const std::filesystem::path dir = log.has_parent_path() ? log.parent_path() : ".";
  DirKeys& known = dir_keys();
  std::string dir_key;
  {
    std::lock_guard lock(known.mu);
    if (auto it = known.keys.find(dir.native()); it != known.keys.end()) dir_key = it->second;
  }
  if (dir_key.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return "path:" + log.lexically_normal().native();
    dir_key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    std::lock_guard lock(known.mu);
    known.keys.emplace(dir.native(), dir_key);
  }
  return dir_key + "/" + log.filename().native();
}

LogLock::Entry* enter(const std::filesystem::path& log) {
  std::string key = log_key(log);
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto [it, inserted] = t.entries.try_emplace(key);
  if (inserted) it->second.key = std::move(key);
  ++it->second.users;
  return &it->second;
}

void leave(LogLock::Entry* entry) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (--entry->users == 0) t.entries.erase(entry->key);
}

}  // namespace

base::Result<LogLock, LockWaitEnd> LogLock::acquire_within(const std::filesystem::path& log,
                                                           const LockWait& wait) {
  Entry* entry = enter(log);
  {
    std::unique_lock lock(entry->mu);
    if (wait.clock.wait_until(entry->released, lock, wait.deadline, wait.stop,
                              [entry] { return !entry->held; })) {
      entry->held = true;
      return LogLock(entry);
    }
  }
  leave(entry);
  return base::Err(wait.stop.stop_requested() ? LockWaitEnd::kCancelled : LockWaitEnd::kTimedOut);
}

LogLock::~LogLock() {
  if (entry_ == nullptr) return;
  {
    std::lock_guard lock(entry_->mu);
    entry_->held = false;
  }
  entry_->released.notify_all();
  leave(entry_);
}

base::Result<void, FileLockError> lock_file_within(int fd, const LockWait& wait,
                                                   base::FileOps& ops) {
  auto locked = base::lock_file(fd, base::FileLockMode::kExclusive,
                                base::WaitBounds(wait.deadline, wait.stop), ops,
                                {wait.clock, wait.sleeper, wait.poll});
  if (locked) return {};
  switch (locked.error().end) {
    case base::FileLockEnd::kRefused:
      return base::Err(FileLockError{LockWaitEnd::kTimedOut, locked.error().error_number});
    case base::FileLockEnd::kCancelled:
      return base::Err(FileLockError{LockWaitEnd::kCancelled, 0});
    case base::FileLockEnd::kTimedOut:
      break;
  }
  return base::Err(FileLockError{LockWaitEnd::kTimedOut, 0});
}

base::Duration LockBudget::left() const {
  std::lock_guard lock(mu_);
  return left_;
}

void LockBudget::spend(base::Duration waited) {
  std::lock_guard lock(mu_);
  left_ = std::max(base::Duration::zero(), left_ - std::max(base::Duration::zero(), waited));
}

std::size_t log_locks_in_use() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.entries.size();
}

}  // namespace tessaron::session
