#pragma once

// How a call of a tool with places runs. Every tool that declares the
// places its arguments name (Tool::places: the file tools, `run_process`'s
// and `python_execute`'s folder, the file `preview_media` shows or `ocr`
// reads) looks up, lists, opens and reads paths the kernel may never
// answer for (a mount that stops answering). Its steps — the resolution of
// the call's place and the tool's own work — run aside
// (base/bounded_call.h), awaited within the call's bounds: a cancelled call
// is answered at once from outside the stuck thread with the tool's own
// answer (Tool::place_wait: "Tool execution cancelled", grep's "Search
// cancelled", a process's "Command cancelled"), and the resolution of its
// places also at the tool's own time-out where it has one ("Command timed
// out after {T}s"); `ping` and every other call keep answering meanwhile.
// Where both run aside they run as one step (run_resolved_tool_aside):
// one hand-off to a kept thread a call.
// The stuck thread holds nothing the caller or another call needs, and the
// stop does not wait for it. Which tools run so is read from their
// declaration alone: a new tool with a place is held so without a change
// here.
//
//   const CallBounds call{*tool, arguments, cwd, context.cancel};
//   auto place = run_step_aside<Place>(call, StepBound::kTimeOutAndCancel, resolve);
//   if (!place) return std::move(place).error();   // the call's answer
//
// What steps left running hold is bounded (base/stuck_steps.h): a step is
// entered in the process's ledger before it runs, and a call whose place,
// or the process, already holds as many stuck steps as allowed is answered
// at once with the ledger's refusal, which names the place that does not
// answer.
//
// A step owns what it touches (by value or shared_ptr, never a reference
// into the caller's frame): it may outlive its caller. The context it is
// handed reports progress to the caller's callback only while the caller
// still waits for it. A call that can be neither cancelled nor timed out,
// and every tool without places, runs its step on the caller's thread, as
// before.
//
// No step changes a user's file after its call's answer: the answer at a
// cancel is claimed from the call's gate (tools/commit_gate.h, the
// context's `commit`), so a step that has not begun its change never
// begins it, and one that has is answered with the file it may still
// change (tools::changing_when_cancelled_text) instead of "cancelled".
//
// A call that answers a request whose answer its cancel can give from
// outside (`RequestAnswer`: the stdio server's tool.execute, each request
// on a thread of its own) runs its steps bounded by the cancel alone on
// its own thread instead, with no hand-off: while a step runs, the cancel
// answers the request at once from the cancelling thread
// (core/answer_once.h), the step runs on to its end and its result is
// dropped. A stuck step then holds only its request's thread, which the
// server counts as ended once answered (and the ledger as stuck). A step
// bounded by a time-out is handed off, as for any other caller.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/protocol.h"
#include "base/result.h"
#include "core/answer_once.h"
#include "tools/commit_gate.h"
#include "tools/tool.h"

namespace tessaron::core {

// Whether calls of `tool` run their steps aside: it declares places.
bool runs_aside(const tools::Tool& tool);

// The request a call answers, where its cancel is answered from outside
// the call's thread: the request's one answer (never null) and its id.
struct RequestAnswer {
  AnswerOnce* once = nullptr;
  std::optional<std::string> id;
};

// One call, as its steps are bounded. Everything referred to must outlive
// the run_step_aside or run_tool_aside it is handed to (not the step).
struct CallBounds {
  const tools::Tool& tool;
  const nlohmann::json& arguments;
  // The call's working directory: its place's path is anchored there.
  const std::filesystem::path& cwd;
  std::optional<std::stop_token> cancel;
  const RequestAnswer* request = nullptr;
  // The call's gate before it changes a user's file (tools/commit_gate.h):
  // the answer at a cancel is claimed from it. run_tool_aside sets it from
  // the context; a step that changes no file (the resolution of places)
  // needs none.
  tools::CommitGate* commit = nullptr;
};

// What ends the wait for a step besides its own end.
enum class StepBound {
  kCancel,            // the call's cancel (the tool's work: it keeps its own time)
  kTimeOutAndCancel,  // also the tool's time-out (the resolution of its places)
  // The tool's time-out until the step's first part is over, the cancel
  // throughout (a call's resolution and its work as one step).
  kTimeOutThenCancel,
};

// Runs `step` as the header describes. Nothing when the step ended;
// otherwise the call's answer: the tool's cancelled or timed-out answer
// (with `request`, already given to the request), or the ledger's refusal
// as an error result (the step did not run). The step's exceptions reach
// the caller while it waits.
std::optional<tools::ToolResult> run_aside(const CallBounds& call, StepBound bound,
                                           std::function<void()> step);

// run_aside for a step with a value: the value, or the call's answer.
template <class T>
base::Result<T, tools::ToolResult> run_step_aside(const CallBounds& call, StepBound bound,
                                                  std::function<T()> step) {
  auto value = std::make_shared<std::optional<T>>();
  auto cut = run_aside(call, bound, [value, step = std::move(step)] { value->emplace(step()); });
  if (cut) return base::Err(std::move(*cut));
  return std::move(**value);
}

// Runs a tool's work (`body`, handed the context it is to use) as above,
// bounded by the call's cancel (`call.cancel` is the context's); a cut
// call's answer is the tool's (with `request`, already given to the
// request). The work of a tool that keeps its own bounds
// (PlaceWait::work_keeps_its_bounds: the process tools) runs here and
// answers for itself, after the process it started has ended.
tools::ToolResult run_tool_aside(const CallBounds& call, const tools::ToolContext& context,
                                 std::function<tools::ToolResult(const tools::ToolContext&)> body);

// A tool's work, handed the context it is to use.
using ToolWork = std::function<tools::ToolResult(const tools::ToolContext&)>;

// A call whose place is resolved before its work: `resolve` gives the work
// (or the call's answer, where the place is refused or unreachable),
// bounded by the tool's time-out and the call's cancel as run_step_aside
// bounds it, and the work then runs as run_tool_aside runs it. Where both
// run aside they are one step, handed to one thread once: the time-out
// bounds it until the resolution ends, the cancel throughout.
tools::ToolResult run_resolved_tool_aside(
    const CallBounds& call, const tools::ToolContext& context,
    std::function<base::Result<ToolWork, tools::ToolResult>()> resolve);

}  // namespace tessaron::core
