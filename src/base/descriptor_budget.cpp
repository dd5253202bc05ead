#include "base/descriptor_budget.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <thread>

#include "base/path_resolution.h"

namespace tessaron::base {

namespace {

// The innermost RoomOnThisThread of this thread.
thread_local RoomOnThisThread* innermost_room = nullptr;
// Within a scope: the waits for room since this thread last opened
// something, shared by every RoomToOpen of the thread.
thread_local std::size_t waits_in_a_row = 0;

// The soft limit this process was started with, where it was raised.
std::atomic<bool> limit_raised{false};
struct rlimit started_limit {};

// How many of the numbers below `below` are open descriptors, asked in
// groups (poll answers POLLNVAL for a number no descriptor has). poll
// answers POLLNVAL for an O_PATH descriptor too (held folders are), so a
// number it calls closed is asked again, alone (fcntl sees every kind).
std::size_t open_below(std::size_t below) {
  std::array<struct pollfd, 1024> asked;
  std::size_t open = 0;
  for (std::size_t from = 0; from < below; from += asked.size()) {
    const std::size_t n = std::min(asked.size(), below - from);
    for (std::size_t i = 0; i < n; ++i) asked[i] = {static_cast<int>(from + i), 0, 0};
    int answered;
    do {
      answered = ::poll(asked.data(), static_cast<nfds_t>(n), 0);
    } while (answered < 0 && errno == EINTR);
    // Where poll itself fails, every number is taken as open.
    if (answered < 0) return below;
    for (std::size_t i = 0; i < n; ++i) {
      if ((asked[i].revents & POLLNVAL) == 0 || ::fcntl(asked[i].fd, F_GETFD) != -1 ||
          errno != EBADF) {
        ++open;
      }
    }
  }
  return open;
}

}  // namespace

namespace {

// What free_descriptors answers, and how many descriptors were counted
// open to answer it (what the count cost).
struct FreeCount {
  std::size_t free = 0;
  std::size_t open = 0;
};

FreeCount count_free() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  const std::size_t soft =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > std::numeric_limits<std::size_t>::max()
          ? std::numeric_limits<std::size_t>::max()
          : static_cast<std::size_t>(limit.rlim_cur);
  if (const std::optional<std::size_t> open = open_descriptor_count()) {
    return {soft > *open ? soft - *open : 0, *open};
  }
  // Numbers past those asked are taken as open.
  const std::size_t asked = std::min(soft, kNumbersAsked);
  const std::size_t open = open_below(asked);
  return {asked > open ? asked - open : 0, asked};
}

}  // namespace

std::size_t free_descriptors() { return count_free().free; }

std::size_t descriptors_to_hold() { return std::max<std::size_t>(1, free_descriptors() / 2); }

HeldDescriptor& HeldDescriptor::operator=(HeldDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::move(other.fd_);
    budget_ = std::exchange(other.budget_, nullptr);
  }
  return *this;
}

void HeldDescriptor::reset() {
  fd_.reset();
  if (DescriptorBudget* budget = std::exchange(budget_, nullptr)) budget->give_back();
}

DescriptorBudget& DescriptorBudget::process() {
  static DescriptorBudget budget;
  return budget;
}

HeldDescriptor DescriptorBudget::hold(UniqueFd fd) {
  if (!fd.valid()) return {};
  std::lock_guard lock(mu_);
  ++held_;
  if (holds_until_measure_ > 0) --holds_until_measure_;
  return HeldDescriptor(std::move(fd), this);
}

void DescriptorBudget::measure() {
  // What is held through the budget is open, and counted so in what is
  // free: half of the two together.
  const FreeCount now = count_free();
  room_ = std::max<std::size_t>(1, (held_ + now.free) / 2);
  measured_ = true;
  // The next measure after as many holds as a quarter of the descriptors
  // counted now (at least kHoldsBetweenMeasures): a measure costs one look
  // at each open descriptor, so each hold pays for at most four of them.
  holds_until_measure_ = std::max(kHoldsBetweenMeasures, now.open / 4);
  struct rlimit limit;
  measured_limit_ = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

bool DescriptorBudget::stale() const {
  if (!measured_ || holds_until_measure_ == 0) return true;
  // A limit changed since (a child given a lower one) changes everything.
  struct rlimit limit;
  return ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != measured_limit_;
}

bool DescriptorBudget::over() {
  std::lock_guard lock(mu_);
  if (stale()) measure();
  return held_ > room_;
}

std::size_t DescriptorBudget::room() {
  std::lock_guard lock(mu_);
  if (stale()) measure();
  return room_;
}

std::size_t DescriptorBudget::share() {
  std::lock_guard lock(mu_);
  if (stale()) measure();
  return std::max<std::size_t>(1, room_ / std::max<std::size_t>(1, sharers_));
}

std::size_t DescriptorBudget::sharers() const {
  std::lock_guard lock(mu_);
  return sharers_;
}

void DescriptorBudget::join() {
  std::lock_guard lock(mu_);
  ++sharers_;
  measured_ = false;
}

void DescriptorBudget::leave() {
  std::lock_guard lock(mu_);
  if (sharers_ > 0) --sharers_;
  measured_ = false;
}

void DescriptorBudget::short_of_descriptors() {
  std::lock_guard lock(mu_);
  room_ = held_ > 1 ? held_ - 1 : 1;
  measured_ = true;
  // Measured again after as many holds as the room now, at least
  // kHoldsBetweenMeasures: what the other requests took may be theirs for
  // a moment only.
  holds_until_measure_ = std::max(kHoldsBetweenMeasures, room_);
  struct rlimit limit;
  measured_limit_ = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

std::size_t DescriptorBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void DescriptorBudget::measure_again() {
  std::lock_guard lock(mu_);
  measured_ = false;
}

void DescriptorBudget::give_back() {
  std::lock_guard lock(mu_);
  if (held_ > 0) --held_;
}

void DescriptorBudget::wait_for_room(std::size_t wait) {
  std::function<void(std::size_t)> seam;
  {
    std::lock_guard lock(mu_);
    seam = wait_;
  }
  if (seam) return seam(wait);
  const std::size_t ms =
      wait < 8 ? std::min<std::size_t>(std::size_t{1} << wait, kLongestPauseMs) : kLongestPauseMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool DescriptorBudget::wait_for_room(std::size_t wait, const WaitBounds& within) {
  const auto ended = [&within] {
    return within.stop().stop_requested() || std::chrono::steady_clock::now() >= within.deadline();
  };
  if (ended()) return false;
  std::function<void(std::size_t)> seam;
  {
    std::lock_guard lock(mu_);
    seam = wait_;
  }
  if (seam) {
    seam(wait);
    return !ended();
  }
  const std::size_t ms =
      wait < 8 ? std::min<std::size_t>(std::size_t{1} << wait, kLongestPauseMs) : kLongestPauseMs;
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any woken;
  woken.wait_until(
      lock, within.stop(),
      std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), within.deadline()),
      [] { return false; });
  return !ended();
}

void DescriptorBudget::set_wait_for_room(std::function<void(std::size_t)> wait) {
  std::lock_guard lock(mu_);
  wait_ = std::move(wait);
}

bool RoomToOpen::again(int error, const std::function<bool()>& let_go) {
  if (error != EMFILE && error != ENFILE) return false;
  budget_.short_of_descriptors();
  // The caller reads errno after its last try, as the call left it.
  const int kept = errno;
  bool tried = true;
  if (!let_go || !let_go()) {
    // Within a scope the waits are the thread's: a call retried inside a
    // step retried does not multiply them.
    std::size_t& waits = RoomOnThisThread::active() ? waits_in_a_row : waits_;
    if (within_) {
      // Its own bounds end the waits; without a deadline, the count does.
      tried = (within_->deadline() != kNoDeadline || waits < kWaitsForRoom) &&
              budget_.wait_for_room(waits++, *within_);
    } else if (waits >= kWaitsForRoom) {
      tried = false;
    } else {
      budget_.wait_for_room(waits++);
    }
  }
  errno = kept;
  return tried;
}

RoomOnThisThread::RoomOnThisThread(std::function<bool()> let_go)
    : let_go_(std::move(let_go)), outer_(innermost_room) {
  if (outer_ == nullptr) {
    waits_in_a_row = 0;
    DescriptorBudget::process().join();
  }
  innermost_room = this;
}

RoomOnThisThread::~RoomOnThisThread() {
  innermost_room = outer_;
  if (outer_ == nullptr) DescriptorBudget::process().leave();
}

bool RoomOnThisThread::active() { return innermost_room != nullptr; }

bool RoomOnThisThread::let_go_on_this_thread() {
  for (RoomOnThisThread* room = innermost_room; room != nullptr; room = room->outer_) {
    if (room->let_go_ && room->let_go_()) return true;
  }
  return false;
}

namespace {

// Makes `call` (a descriptor, or -1 and errno) and, within a scope, tries
// it again while short of a descriptor.
template <class Call>
int with_room_on_this_thread(Call call) {
  int fd = call();
  if (!RoomOnThisThread::active()) return fd;
  if (fd < 0) {
    RoomToOpen room;
    const std::function<bool()> let_go = [] { return RoomOnThisThread::let_go_on_this_thread(); };
    while (fd < 0 && room.again(errno, let_go)) fd = call();
  }
  if (fd >= 0) {
    waits_in_a_row = 0;
  } else if (errno == EMFILE || errno == ENFILE) {
    note_shortage_on_this_thread(errno);
  }
  return fd;
}

thread_local OpenAnswersOnThisThread* innermost_answers = nullptr;

}  // namespace

void note_shortage_on_this_thread(int error) {
  const int kept = errno;
  for (RoomOnThisThread* room = innermost_room; room != nullptr; room = room->outer_) {
    if (room->shortage_ == 0) room->shortage_ = error;
  }
  errno = kept;
}

OpenAnswersOnThisThread::OpenAnswersOnThisThread(
    std::function<int(int dir_fd, const char* name)> answer)
    : answer_(std::move(answer)), outer_(innermost_answers) {
  innermost_answers = this;
}

OpenAnswersOnThisThread::~OpenAnswersOnThisThread() { innermost_answers = outer_; }

int open_at(int dir_fd, const char* name, int flags, mode_t mode) {
  return with_room_on_this_thread([&] {
    if (innermost_answers != nullptr) {
      if (const int error = innermost_answers->answer_(dir_fd, name); error != 0) {
        errno = error;
        return -1;
      }
    }
    return ::openat(dir_fd, name, flags, mode);
  });
}

int dup_descriptor(int fd) {
  return with_room_on_this_thread([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
}

DIR* open_listing(const char* path) {
  const int fd = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int why = errno;
    ::close(fd);
    errno = why;
  }
  return listing;
}

bool short_of_descriptors(int error) {
  if (error != EMFILE && error != ENFILE) return false;
  DescriptorBudget::process().short_of_descriptors();
  return true;
}

void raise_descriptor_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  started_limit = limit;
  limit_raised.store(true, std::memory_order_release);
}

std::optional<struct rlimit> limit_for_children() {
  if (!limit_raised.load(std::memory_order_acquire)) return std::nullopt;
  return started_limit;
}

}  // namespace tessaron::base
