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
//   return run_file_tool(*name, context, arguments,
//                        [tool](const nlohmann::json& given, const tools::ToolContext& c) {
//                          return tool->execute(given, c);
//                        });
//
// A step owns what it touches (by value or shared_ptr, never a reference
// into the caller's frame): it may outlive its caller. The call's
// arguments are handed to it: borrowed where it runs on the caller's
// thread, one copy owned by the step where it runs aside. The context it is
// handed reports progress to the caller's callback only while the caller
// still waits for it. A call that cannot be cancelled, and every other
// tool, runs its step on the caller's thread, as before.
//
// No step changes a user's file after its call's answer: the answer at a
// cancel is claimed from the call's gate (tools/commit_gate.h, the
// context's `commit`), so a step that has not begun its change never
// begins it, and one that has is answered with the file it may still
// change (tools::changing_when_cancelled_text) instead of "cancelled".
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
#include "tools/commit_gate.h"
#include "tools/tool.h"

namespace tessaron::core {

// Whether calls of the tool `name` run their steps aside.
bool runs_aside(std::string_view name);

// The answer of a file tool's call cancelled while a step still ran, that
// had begun no change.
std::string cancelled_text(std::string_view name);

// The request a call answers, where its cancel is answered from outside
// the call's thread: the request's one answer (never null) and its id.
struct RequestAnswer {
  AnswerOnce* once = nullptr;
  std::optional<std::string> id;
};

// The answer of a call of the tool `name` cancelled while a step still
// ran, claimed from the call's `gate`: cancelled_text, or where the step
// had begun to change a file, the text that names it. An error result.
tools::ToolResult cancelled_result(std::string_view name, tools::CommitGate& gate);

// The same as the answer to the request `id`.
base::Response cancelled_answer(std::string_view name, const std::optional<std::string>& id,
                                tools::CommitGate& gate);

// Runs `step` on `input` aside within `cancel` when the tool `name` runs
// its steps so (and the call can be cancelled), else here; with
// `request`, here, its cancel answering the request meanwhile. Where the
// cancel came first, the answer at the cancel (cancelled_result, claimed
// from `gate`; with `request`, already given): the step runs on to its end,
// its result dropped.
template <class T>
base::Result<T, tools::ToolResult> run_step_aside(std::string_view name,
                                                  const std::optional<std::stop_token>& cancel,
                                                  std::function<T(const nlohmann::json&)> step,
                                                  const nlohmann::json& input,
                                                  tools::CommitGate& gate,
                                                  const RequestAnswer* request = nullptr) {
  if (!runs_aside(name) || !cancel || !cancel->stop_possible()) return step(input);
  if (request != nullptr) {
    std::optional<T> done = request->once->run_answering_cancel<T>(
        *cancel, [&] { return cancelled_answer(name, request->id, gate); },
        [&] { return step(input); });
    if (done) return std::move(*done);
    return base::Err(cancelled_result(name, gate));
  }
  // The step's own copy of what it works on: it may outlive this frame.
  struct Owned {
    std::function<T(const nlohmann::json&)> step;
    nlohmann::json input;
  };
  auto owned = std::make_shared<Owned>(Owned{std::move(step), input});
  auto done = base::call_bounded<T>(base::WaitBounds(base::kNoDeadline, *cancel),
                                    [owned](std::stop_token) { return owned->step(owned->input); });
  if (done) return std::move(*done);
  // No thread to be had: the step runs here, as it did before.
  if (done.error() == base::StepEnd::NotStarted) return owned->step(owned->input);
  return base::Err(cancelled_result(name, gate));
}

// Runs a tool's work (`body`, handed the arguments and the context it is to
// use) as above, with the context's gate; a cancelled call's answer is the
// one claimed from it (with `request`, already given to the request).
tools::ToolResult run_file_tool(
    std::string_view name, const tools::ToolContext& context, const nlohmann::json& arguments,
    std::function<tools::ToolResult(const nlohmann::json&, const tools::ToolContext&)> body,
    const RequestAnswer* request = nullptr);

}  // namespace tessaron::core
