#include "core/stdio/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "base/text.h"

namespace tessaron::core::stdio {
namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// What a line longer than the reader may hold is dropped for.
constexpr const char* kCannotHold = "std::bad_alloc";

}  // namespace

bool LineReader::stop_requested() {
  if (stop_fd_ < 0 && halt_fd_ < 0) return false;
  // A descriptor of -1 is passed over by poll().
  pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {halt_fd_, POLLIN, 0}};
  while (::poll(fds, 3, -1) < 0) {
    if (errno != EINTR) return false;  // left to the read
  }
  stopped_ = ((fds[1].revents | fds[2].revents) & POLLIN) != 0;
  return stopped_;
}

LineReader::Next LineReader::next() {
  while (true) {
    if (!error_.empty()) return {Status::Error, {}, error_};
    if (dropping_) {
      const std::size_t newline = buffer_.find('\n', start_);
      if (newline != std::string::npos || at_end_) {
        start_ = newline != std::string::npos ? newline + 1 : buffer_.size();
        scanned_ = 0;
        dropping_ = false;
        return {Status::Dropped, std::move(dropped_head_), std::move(dropped_reason_)};
      }
      if (stopped_ || stop_requested()) return {Status::Stopped, {}, {}};
      buffer_.clear();
      start_ = 0;
      scanned_ = 0;
      read_more();
      continue;
    }
    const std::size_t newline = buffer_.find('\n', start_ + scanned_);
    std::size_t length = 0;
    std::size_t consumed = 0;
    if (newline != std::string::npos) {
      length = newline - start_;
      if (length > 0 && buffer_[newline - 1] == '\r') --length;
      consumed = newline + 1;
    } else if (at_end_) {
      if (start_ == buffer_.size()) return {Status::End, {}, {}};
      length = buffer_.size() - start_;
      consumed = buffer_.size();
    }
    if (consumed != 0) {
      if (!base::is_valid_utf8(std::string_view(buffer_).substr(start_, length))) {
        error_ = std::string(kInvalidUtf8);
        continue;
      }
      Next next{Status::Line, {}, {}};
      try {
        if (length > most_held_) throw std::bad_alloc();
        if (start_ == 0 && length >= kDroppedHeadBytes) {
          // A long line is handed out in the buffer itself, not copied:
          // only what follows it moves.
          std::string rest = buffer_.substr(consumed);
          next.line = std::move(buffer_);
          next.line.resize(length);
          buffer_ = std::move(rest);
          consumed = 0;
        } else {
          next.line.assign(buffer_, start_, length);
        }
      } catch (const std::bad_alloc& e) {
        next.status = Status::Dropped;
        next.error = e.what();
        try {
          next.line.assign(buffer_, start_, std::min(length, kDroppedHeadBytes));
        } catch (const std::bad_alloc&) {
          next.line.clear();
        }
      }
      start_ = consumed;
      scanned_ = 0;
      return next;
    }
    // No whole line yet: read more, unless the line cannot be held.
    if (buffer_.size() - start_ > most_held_) {
      drop_line(kCannotHold);
      continue;
    }
    if (stopped_ || stop_requested()) return {Status::Stopped, {}, {}};
    try {
      read_more();
    } catch (const std::bad_alloc& e) {
      drop_line(e.what());
    }
  }
}

void LineReader::drop_line(std::string reason) {
  dropped_reason_ = std::move(reason);
  buffer_.erase(0, start_);
  if (buffer_.size() > kDroppedHeadBytes) buffer_.resize(kDroppedHeadBytes);
  buffer_.shrink_to_fit();
  dropped_head_ = std::move(buffer_);
  // When not even the head could be moved to a buffer of its own, the
  // whole buffer goes.
  if (dropped_head_.capacity() > 2 * kDroppedHeadBytes) std::string().swap(dropped_head_);
  buffer_ = std::string();
  start_ = 0;
  scanned_ = 0;
  dropping_ = true;
}

void LineReader::read_more() {
  // Drop what was handed out; what is left holds no "\n".
  scanned_ = buffer_.size() - start_;
  buffer_.erase(0, start_);
  start_ = 0;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadSize);
  ssize_t n = 0;
  while ((n = ::read(fd_, buffer_.data() + old_size, kReadSize)) < 0 && errno == EINTR) {
  }
  buffer_.resize(old_size + static_cast<std::size_t>(n > 0 ? n : 0));
  if (n < 0) {
    error_ = std::strerror(errno);
  } else if (n == 0) {
    at_end_ = true;
  }
}

}  // namespace tessaron::core::stdio
