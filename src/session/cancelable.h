#pragma once

// Races a store operation against a request's cancellation token. With a
// token the operation runs on a thread of its own (owning copies of all it
// uses) while the request waits for whichever comes first, the operation's
// end or the cancellation; when both are ready the winner is chosen at
// random. A cancelled request is answered at once with -3 "request
// cancelled"; the operation sees the same token and stops at its next step
// boundary, without rollback. The thread outlives the request then: it is
// one of base::BackgroundThreads::process_wide(), whose end at the
// process's end stops the operation the same way.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/background_threads.h"
#include "base/cancel.h"
#include "base/protocol.h"
#include "base/result.h"
#include "base/waiter.h"

namespace tessaron::session {

inline constexpr std::string_view kRequestCancelled = "request cancelled";

// True with probability one half; the order in which the race looks at its
// two events.
bool race_coin();

// Runs `operation(token)`; gives its value, or the finished error response
// (-3 with the error's text(), or -3 "request cancelled"). Without a stop
// state on `token` the operation runs on the caller's thread.
template <class T, class E, class Operation>
base::Result<T, base::Response> cancelable_response(const base::Request& request,
                                                    std::stop_token token, Operation operation) {
  auto failed = [&](std::string message) {
    return base::Err(base::Response::err(request.id, base::kErrorFailed, std::move(message)));
  };
  if (!token.stop_possible()) {
    base::Result<T, E> result = operation(std::stop_token{});
    if (!result) return failed(result.error().text());
    return std::move(*result);
  }
  if (token.stop_requested()) return failed(std::string(kRequestCancelled));
  struct State {
    std::mutex mu;
    std::optional<base::Result<T, E>> result;
    std::stop_source done;
  };
  auto state = std::make_shared<State>();
  auto run = [state, token, operation = std::move(operation)](std::stop_token end) mutable {
    // Stopped by the request's cancellation or by the process's end.
    base::ChildStopSource stop(token);
    std::stop_callback ending(end, [&stop]() noexcept { stop.request_stop(); });
    base::Result<T, E> result = operation(stop.get_token());
    {
      std::lock_guard lock(state->mu);
      state->result.emplace(std::move(result));
    }
    state->done.request_stop();
  };
  // Once the process's end has begun no thread starts: the operation runs
  // here, as without a token.
  if (!base::BackgroundThreads::process_wide().start(run)) run(std::stop_token{});
  const bool done_first = race_coin();
  const std::stop_token done = state->done.get_token();
  const base::FirstEvent first =
      done_first ? base::wait_for_first({done, token}) : base::wait_for_first({token, done});
  const bool cancelled = (first.index == 0) != done_first;
  if (cancelled) return failed(std::string(kRequestCancelled));
  std::optional<base::Result<T, E>> result;
  {
    std::lock_guard lock(state->mu);
    result = std::move(state->result);
  }
  if (!*result) {
    // The operation gave up because of the cancellation.
    if (token.stop_requested()) return failed(std::string(kRequestCancelled));
    return failed(result->error().text());
  }
  return std::move(**result);
}

}  // namespace tessaron::session
