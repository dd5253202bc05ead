/*
 * Runs one thread that polls a changing set of descriptors and hands on the results. change edits
 * the set under the mutex, and each round of loop collects it afresh under that mutex, then polls
 * and calls ready_ unlocked. Writing to the eventfd ends a poll early, after a change or at
 * destruction.
 */
#include "base/poll_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tessaron::base {

PollThread::PollThread(std::function<int(std::vector<pollfd>&)> collect,
                       std::function<void(const std::vector<pollfd>&)> ready)
    : collect_(std::move(collect)), ready_(std::move(ready)) {}

PollThread::~PollThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

int PollThread::change(const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  if (!wake_.valid()) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return errno;
  }
  if (!thread_.joinable()) {
    try {
      // mutex_ is held here, so the new thread cannot collect before the change below has run.
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
  }
  change();
  wake();
  return 0;
}

void PollThread::wake() {
  if (!wake_.valid()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void PollThread::loop() {
  for (;;) {
    std::vector<pollfd> fds;
    int longest_ms = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // The wake descriptor must stay first: fds[0] is tested after the poll and erased before
      // ready_ gets the list.
      fds.push_back({wake_.get(), POLLIN, 0});
      longest_ms = collect_(fds);
    }
    if (::poll(fds.data(), fds.size(), longest_ms) < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
    }
    fds.erase(fds.begin());
    ready_(fds);
  }
}

}  // namespace tessaron::base
