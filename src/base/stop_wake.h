#pragma once

// An eventfd written once a stop token fires, so that a poll() wakes at a
// stop.

#include <optional>
#include <stop_token>

#include "base/unique_fd.h"

namespace tessaron::base {

class StopEventFd {
 public:
  // None (fd() -1) where `stop` can never fire or no eventfd can be had:
  // a caller then looks at the stop at least every kStopLookMs.
  explicit StopEventFd(const std::stop_token& stop);
  StopEventFd(const StopEventFd&) = delete;
  StopEventFd& operator=(const StopEventFd&) = delete;

  int fd() const { return fd_.valid() ? fd_.get() : -1; }
  bool valid() const { return fd_.valid(); }

  // How often a poll without the descriptor looks at a stop that can fire.
  static constexpr int kStopLookMs = 50;

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };

  UniqueFd fd_;
  // After fd_: it goes first.
  std::optional<std::stop_callback<Wake>> on_stop_;
};

}  // namespace tessaron::base
