/*
 * Registers started children and, at the stop, signals and reaps them. A start holds the shared
 * lock from admit() until enter() has stored the record, and end_all() takes that lock exclusively
 * to close the table, so no start slips in between. A record leaves through retire(), which raises
 * the count wait_for_one_gone() watches. A record's mutex is taken before mu_, never after it:
 * end_all() copies the list under mu_ and lets go before it locks a record.
 */
#include "base/child_table.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "base/child_ops.h"

namespace tessaron::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits until `watch` says its process has exited or `deadline` passes.
void wait_exit(const ExitWatch& watch, SteadyClock::time_point deadline) {
  ExitWatch::Looks looks;
  for (;;) {
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning at 0. The clamp gives a
    // past deadline one look without waiting and keeps a distant one within int; the loop polls
    // again for the rest.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    pollfd p{};
    const int ready =
        watch.poll(posix_child_ops(), &p, 1, 0,
                   static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30)), looks);
    if (ready > 0 || (ready < 0 && errno != EINTR) || SteadyClock::now() >= deadline) return;
  }
}

}  // namespace

void LiveChild::retire() {
  if (gone) return;
  gone = true;
  table.remove(*this);
}

std::optional<ChildTable::Admission> ChildTable::admit() {
  Admission admission(admit_mu_);
  if (closed_) return std::nullopt;
  return admission;
}

void ChildTable::enter(std::shared_ptr<LiveChild> child, const Admission&) {
  std::lock_guard lock(mu_);
  children_.push_back(std::move(child));
}

void ChildTable::remove(const LiveChild& child) {
  {
    std::lock_guard lock(mu_);
    if (std::erase_if(children_, [&](const auto& entry) { return entry.get() == &child; }) == 0) {
      return;
    }
    ++gone_;
  }
  went_.notify_all();
}

std::size_t ChildTable::size() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

std::uint64_t ChildTable::gone_so_far() const {
  std::lock_guard lock(mu_);
  return gone_;
}

bool ChildTable::wait_for_one_gone(std::uint64_t seen, SteadyClock::time_point until,
                                   std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // Checked before the empty table: when the last child went after `seen` was taken, the answer is
  // still true.
  if (gone_ != seen) return true;
  if (children_.empty()) return false;
  return went_.wait_until(lock, stop, until, [&] { return gone_ != seen; });
}

std::size_t ChildTable::end_all(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<LiveChild>> children;
  SteadyClock::time_point deadline;
  {
    std::unique_lock closing(admit_mu_);
    closed_ = true;
    const auto own = SteadyClock::now() + limit;
    if (!ends_by_) ends_by_ = own;
    // A first call at 0 s with a limit of 5 s fixes 5 s. A second at 3 s with the same limit would
    // reach 8 s but gets 5 s; with a limit of 1 s it gets 4 s.
    deadline = std::min(*ends_by_, own);
    std::lock_guard lock(mu_);
    children = children_;
  }
  for (const auto& child : children) {
    std::lock_guard lock(child->mu);
    if (child->gone) continue;
    if (child->group) ::killpg(child->pid, SIGTERM);
    ::kill(child->pid, SIGKILL);
    if (child->group) ::killpg(child->pid, SIGKILL);
  }
  std::size_t left = 0;
  for (const auto& child : children) {
    // Waits without the record's lock, so the child's owner can reap it meanwhile; `gone` is read
    // again afterwards for that reason.
    wait_exit(child->exit, deadline);
    std::lock_guard lock(child->mu);
    if (child->gone) continue;
    int raw = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(child->pid, &raw, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped == 0) {
      ++left;
      continue;
    }
    // Reaped here, or (a failure) no longer ours: either way never signalled again.
    if (reaped == child->pid) child->reaped_status = raw;
    child->retire();
  }
  return left;
}

std::optional<SteadyClock::time_point> ChildTable::ends_by() const {
  std::shared_lock lock(admit_mu_);
  return ends_by_;
}

bool still_unreaped(const std::weak_ptr<LiveChild>& record) {
  const std::shared_ptr<LiveChild> child = record.lock();
  if (!child) return false;
  std::lock_guard lock(child->mu);
  return !child->gone;
}

ChildTable& process_children() {
  // Never destroyed: children detached to the reaper may outlive every
  // static object of the process.
  static ChildTable* table = new ChildTable();
  return *table;
}

}  // namespace tessaron::base
