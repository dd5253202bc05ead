#include "session/log_binding.h"

#include <fcntl.h>

#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace tessaron::session {

struct LogBinding::State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Both guarded by the registry's mutex: a rewrite on another thread
  // moves them.
  base::UniqueFd fd;
  Target target;
};

namespace {

struct Registry {
  std::mutex mu;
  std::set<LogBinding::State*> live;
};

Registry& registry() {
  // Never destroyed: bindings of detached chats may outlive static
  // destruction.
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

LogBinding::State::State() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.insert(this);
}

LogBinding::State::~State() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.erase(this);
}

// The state is there from the start, so that another thread may ask
// bound() while the first write binds.
LogBinding::LogBinding() : state_(std::make_unique<State>()) {}
LogBinding::LogBinding(LogBinding&&) noexcept = default;
LogBinding& LogBinding::operator=(LogBinding&&) noexcept = default;
LogBinding::~LogBinding() = default;

bool LogBinding::bound() const { return target().has_value(); }

std::optional<LogBinding::Target> LogBinding::target() const {
  if (!state_) return std::nullopt;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (!state_->fd.valid()) return std::nullopt;
  return state_->target;
}

void LogBinding::bind(base::UniqueFd fd, Target target) {
  if (!state_) state_ = std::make_unique<State>();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The earlier descriptor closes once the lock is released.
  std::swap(state_->fd, fd);
  state_->target = std::move(target);
}

void follow_rewrite(FileIdentity from, int to_fd, const LogBinding::Target& to) {
  std::vector<base::UniqueFd> released;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    for (LogBinding::State* state : r.live) {
      if (!state->fd.valid() || state->target.file != from) continue;
      base::UniqueFd copy(::fcntl(to_fd, F_DUPFD_CLOEXEC, 0));
      // Without a descriptor of its own the binding could not keep the
      // new file's inode from being reused: it stays on the old file, where
      // only the first-record rule can still recognise the new one. Refused
      // at worst, never misled.
      if (!copy.valid()) continue;
      released.push_back(std::exchange(state->fd, std::move(copy)));
      state->target = to;
    }
  }
}

}  // namespace tessaron::session
