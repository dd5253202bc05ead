#pragma once

// How a file tool's call runs. `read`, `write`, `edit`, `glob`, `ls` and
// `grep` look up, list, open and read paths the kernel may never answer for
// (a mount that stops answering), and have no time limit of their own (grep
// has its 30 seconds). Their steps — the resolution of the call's place and
// the tool's own work — run aside (base/bounded_call.h), awaited within the
// call's cancel: a cancelled call is answered at once from outside the
// stuck thread ("Tool execution cancelled"; grep's "Search cancelled"), and
// `ping` and every other call keep answering meanwhile. The stuck thread
// holds nothing the caller or another call needs, and the stop does not
// wait for it.
//
//   return run_file_tool(*name, context, [tool, arguments](const tools::ToolContext& c) {
//     return tool->execute(arguments, c);
//   });
//
// A step owns what it touches (by value or shared_ptr, never a reference
// into the caller's frame): it may outlive its caller. The context it is
// handed reports progress to the caller's callback only while the caller
// still waits for it. A call that cannot be cancelled, and every other
// tool, runs its step on the caller's thread, as before.
//
// A call that answers a request whose answer its cancel can give from
// outside (`RequestAnswer`: the stdio server's tool.execute, each request
// on a thread of its own) runs its steps on its own thread instead, with no
// hand-off: while a step runs, the cancel answers the request at once from
// the cancelling thread (core/answer_once.h), the step runs on to its end
// and its result is dropped. A stuck step then holds only its request's
// thread, which the server counts as ended once answered.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/bounded_call.h"
#include "base/clock.h"
#include "base/protocol.h"
#include "core/answer_once.h"
#include "tools/tool.h"

namespace tessaron::core {

// Whether calls of the tool `name` run their steps aside.
bool runs_aside(std::string_view name);

// The answer of a file tool's call cancelled while a step still ran.
std::string cancelled_text(std::string_view name);

// The request a call answers, where its cancel is answered from outside
// the call's thread: the request's one answer (never null) and its id.
struct RequestAnswer {
  AnswerOnce* once = nullptr;
  std::optional<std::string> id;
};

// The answer to the request `id` of a call of the tool `name` that was
// cancelled while a step still ran: its cancelled_text as an error result.
base::Response cancelled_answer(std::string_view name, const std::optional<std::string>& id);

// Runs `step` aside within `cancel` when the tool `name` runs its steps so
// (and the call can be cancelled), else here; with `request`, here, its
// cancel answering the request meanwhile. None when the cancel came first:
// the step runs on to its end, its result dropped.
template <class T>
std::optional<T> run_step_aside(std::string_view name, const std::optional<std::stop_token>& cancel,
                                std::function<T()> step, const RequestAnswer* request = nullptr) {
  if (!runs_aside(name) || !cancel || !cancel->stop_possible()) return step();
  if (request != nullptr) {
    return request->once->run_answering_cancel<T>(
        *cancel, [&] { return cancelled_answer(name, request->id); }, step);
  }
  auto shared = std::make_shared<std::function<T()>>(std::move(step));
  auto done = base::call_bounded<T>(base::WaitBounds(base::kNoDeadline, *cancel),
                                    [shared](std::stop_token) { return (*shared)(); });
  if (done) return std::move(*done);
  // No thread to be had: the step runs here, as it did before.
  if (done.error() == base::StepEnd::NotStarted) return (*shared)();
  return std::nullopt;
}

// Runs a tool's work (`body`, handed the context it is to use) as above;
// a cancelled call's answer is the tool's cancelled result (with
// `request`, already given to the request).
tools::ToolResult run_file_tool(std::string_view name, const tools::ToolContext& context,
                                std::function<tools::ToolResult(const tools::ToolContext&)> body,
                                const RequestAnswer* request = nullptr);

}  // namespace tessaron::core
