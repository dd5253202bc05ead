/*
 * Makes an eventfd readable when a stop token fires, by writing to it from a stop callback, which
 * runs at once if the stop was already requested.
 */
#include "base/stop_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tessaron::base {

StopEventFd::StopEventFd(const std::stop_token& stop) {
  if (!stop.stop_possible()) return;
  fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd_.valid()) on_stop_.emplace(stop, Wake{fd_.get()});
}

void StopEventFd::Wake::operator()() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace tessaron::base
