#pragma once

// Cancellation over std::stop_source / std::stop_token. A blocking wait takes
// a std::stop_token; whoever owns the matching std::stop_source cancels it.
// ChildStopSource gives a unit of work its own source that also follows the
// cancellation of the work that started it.

#include <memory>
#include <stop_token>
#include <utility>

namespace tessaron::base {

// A stop source linked to a parent token. A stop requested on the parent is
// forwarded to this source (at once, in the constructor, when the parent is
// already stopped); this source can also be stopped alone, which leaves the
// parent untouched. A parent token without a stop state links nothing.
//
// All members are safe to call from any thread. The link is removed by the
// destructor, which waits for a forwarding that is running on another
// thread to finish. Movable, not copyable; tokens handed out stay valid.
class ChildStopSource {
 public:
  ChildStopSource() = default;
  explicit ChildStopSource(std::stop_token parent)
      : link_(std::make_unique<std::stop_callback<Forward>>(std::move(parent), Forward{source_})) {}

  ChildStopSource(ChildStopSource&&) noexcept = default;
  ChildStopSource& operator=(ChildStopSource&&) noexcept = default;
  ChildStopSource(const ChildStopSource&) = delete;
  ChildStopSource& operator=(const ChildStopSource&) = delete;

  // The token that waits of the child work take.
  std::stop_token get_token() const noexcept { return source_.get_token(); }
  // Cancels the child only. True when this call made the request.
  bool request_stop() noexcept { return source_.request_stop(); }
  // True once the child or its parent was cancelled.
  bool stop_requested() const noexcept { return source_.stop_requested(); }
  // The underlying source, to hand to code that wants a std::stop_source.
  const std::stop_source& source() const noexcept { return source_; }

 private:
  struct Forward {
    std::stop_source target;  // shares the stop state with source_
    void operator()() noexcept { target.request_stop(); }
  };

  std::stop_source source_;
  std::unique_ptr<std::stop_callback<Forward>> link_;
};

}  // namespace tessaron::base
