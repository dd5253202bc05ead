#include "core/stdio/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace tessaron::core::stdio {
namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

}  // namespace

bool LineReader::stop_requested() {
  if (stop_fd_ < 0) return false;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;  // left to the read
  }
  stopped_ = (fds[1].revents & POLLIN) != 0;
  return stopped_;
}

LineReader::Next LineReader::next() {
  while (true) {
    if (!error_.empty()) return {Status::Error, {}, error_};
    const std::size_t newline = buffer_.find('\n', start_ + scanned_);
    std::string_view line;
    std::size_t consumed = 0;
    if (newline != std::string::npos) {
      line = std::string_view(buffer_).substr(start_, newline - start_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      consumed = newline + 1;
    } else if (at_end_) {
      if (start_ == buffer_.size()) return {Status::End, {}, {}};
      line = std::string_view(buffer_).substr(start_);
      consumed = buffer_.size();
    }
    if (consumed != 0) {
      if (!base::is_valid_utf8(line)) {
        error_ = std::string(kInvalidUtf8);
        continue;
      }
      Next next{Status::Line, std::string(line), {}};
      start_ = consumed;
      scanned_ = 0;
      return next;
    }
    // No whole line yet: drop what was handed out and read more.
    if (stopped_ || stop_requested()) return {Status::Stopped, {}, {}};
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
}

}  // namespace tessaron::core::stdio
