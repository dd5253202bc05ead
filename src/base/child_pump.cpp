#include "base/child_pump.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace tessaron::base {

ChildPump::ChildPump(Child& child, std::stop_token stop, std::string stdin_data,
                     std::size_t read_size)
    : child_(child),
      stop_(std::move(stop)),
      stdin_data_(std::move(stdin_data)),
      read_size_(std::max<std::size_t>(read_size, 1)),
      stdout_open_(child.stdout_pipe().valid()),
      stderr_open_(child.stderr_pipe().valid()),
      wake_(stop_) {
  if (stdin_data_.empty()) child_.stdin_pipe().reset();
  // Non-blocking reads let next() read on from a pipe that just filled a
  // whole buffer without a poll() per read.
  if (stdout_open_) set_nonblocking(child_.stdout_pipe().get());
  if (stderr_open_) set_nonblocking(child_.stderr_pipe().get());
}

void ChildPump::write_stdin(UniqueFd& in) {
  const ssize_t n = child_.ops().write(in.get(), stdin_data_.data() + stdin_offset_,
                                       stdin_data_.size() - stdin_offset_);
  if (n > 0) stdin_offset_ += static_cast<std::size_t>(n);
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    stdin_error_ = errno;
    in.reset();
  } else if (stdin_offset_ >= stdin_data_.size()) {
    in.reset();
  }
}

std::optional<PumpEvent> ChildPump::read_pipe(int slot, std::string& buffer) {
  UniqueFd& pipe = slot == 0 ? child_.stdout_pipe() : child_.stderr_pipe();
  bool& open = slot == 0 ? stdout_open_ : stderr_open_;
  buffer.resize(read_size_);
  const ssize_t n = child_.ops().read(pipe.get(), buffer.data(), buffer.size());
  if (n > 0) {
    buffer.resize(static_cast<std::size_t>(n));
    prefer_stderr_ = slot == 0;
    // A full buffer suggests more is waiting: read on before polling again.
    if (static_cast<std::size_t>(n) == read_size_) {
      if (hot_slot_ != slot) hot_streak_ = 0;
      hot_slot_ = slot;
    } else {
      hot_slot_ = -1;
    }
    return PumpEvent{slot == 0 ? PumpEvent::Kind::kStdout : PumpEvent::Kind::kStderr,
                     std::move(buffer)};
  }
  hot_slot_ = -1;
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::nullopt;
  const int error = n < 0 ? errno : 0;
  open = false;
  pipe.reset();
  if (error == 0) return std::nullopt;
  return PumpEvent{slot == 0 ? PumpEvent::Kind::kStdoutFailed : PumpEvent::Kind::kStderrFailed,
                   {},
                   OsError{error}};
}

PumpEvent ChildPump::next(TimePoint deadline) {
  using Kind = PumpEvent::Kind;
  // Reads taken from a busy pipe in a row before poll() looks at the exit,
  // the other pipe, stdin and the deadline again.
  constexpr int kMaxStreak = 32;
  std::string buffer;
  for (;;) {
    if (wait_failure_) return *wait_failure_;
    if (stop_.stop_requested()) return {Kind::kStopped, {}};
    UniqueFd& in = child_.stdin_pipe();
    if (exit_reported_ && !stdout_open_ && !stderr_open_) {
      if (in.valid() && stdin_offset_ < stdin_data_.size()) write_stdin(in);
      in.reset();
      return {Kind::kDone, {}};
    }
    // On every event, not only when poll() finds nothing: output that never
    // stops must not hide the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return {Kind::kDeadline, {}};
    if (hot_slot_ >= 0 && hot_streak_ < kMaxStreak) {
      ++hot_streak_;
      if (auto event = read_pipe(hot_slot_, buffer)) return std::move(*event);
      continue;
    }
    hot_slot_ = -1;
    hot_streak_ = 0;

    // Slots: 0 stdout, 1 stderr, 2 stdin, 3 exit, 4 stop.
    pollfd fds[5];
    fds[0] = {stdout_open_ ? child_.stdout_pipe().get() : -1, POLLIN, 0};
    fds[1] = {stderr_open_ ? child_.stderr_pipe().get() : -1, POLLIN, 0};
    fds[2] = {in.valid() ? in.get() : -1, POLLOUT, 0};
    fds[3] = {-1, POLLIN, 0};
    fds[4] = {wake_.fd(), POLLIN, 0};

    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    const int ready = exit_reported_ ? child_.ops().poll(fds, 5, timeout_ms)
                                     : child_.poll_with_exit(fds, 5, 3, timeout_ms, exit_looks_);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      wait_failure_ = PumpEvent{Kind::kWaitFailed, {}, OsError{errno}};
      return *wait_failure_;
    }

    if (fds[2].revents != 0) write_stdin(in);

    // The exit first: output that never stops (a descendant's) must not
    // hide it, so that callers can bound how long they read on after it.
    if (fds[3].revents != 0) {
      auto exit = child_.peek_exit();
      if (!exit) {
        wait_failure_ = PumpEvent{Kind::kWaitFailed, {}, exit.error()};
        return *wait_failure_;
      }
      if (*exit) {
        exit_reported_ = true;
        return {Kind::kExited, {}};
      }
    }

    // Alternate which pipe goes first so a flood on one never starves the other.
    const int order[2] = {prefer_stderr_ ? 1 : 0, prefer_stderr_ ? 0 : 1};
    for (int slot : order) {
      if (fds[slot].revents == 0) continue;
      if (auto event = read_pipe(slot, buffer)) return std::move(*event);
    }
    if (fds[4].revents != 0) return {Kind::kStopped, {}};
    if (std::chrono::steady_clock::now() >= deadline) return {Kind::kDeadline, {}};
  }
}

}  // namespace tessaron::base
