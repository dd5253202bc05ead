#include "core/file_tool_entry.h"

#include <chrono>
#include <mutex>

#include "base/bounded_call.h"
#include "base/stop_at.h"
#include "base/stuck_steps.h"
#include "base/wait_bounds.h"
#include "tools/files/reach.h"

namespace tessaron::core {
namespace {

// What a call's input holds, as the step that keeps a copy of it holds it.
std::size_t input_bytes(const nlohmann::json& value) {
  constexpr std::size_t kPerValue = 16;
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return kPerValue + value.get_ref<const std::string&>().size();
    case nlohmann::json::value_t::array: {
      std::size_t bytes = kPerValue;
      for (const auto& item : value) bytes += input_bytes(item);
      return bytes;
    }
    case nlohmann::json::value_t::object: {
      std::size_t bytes = kPerValue;
      for (const auto& [key, item] : value.items()) bytes += key.size() + input_bytes(item);
      return bytes;
    }
    default:
      return kPerValue;
  }
}

// The path the call's place names (the working directory for a call that
// names none): the ledger asks the kernel where it leads, and files a stuck
// step there when its thread waits in no call that names a place.
std::string place_path(const CallBounds& call) {
  auto place = tools::files::call_place(call.tool.places(), call.arguments, call.cwd);
  std::filesystem::path path = place ? place->path : call.cwd;
  if (path.is_relative()) {
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (!ec) path = here / path;
  }
  return path.string();
}

// The ledger's refusal, as the tool's error.
tools::ToolResult refusal(const tools::Tool& tool, const std::string& text) {
  return tools::ToolResult::error(std::string(tool.places().nul_prefix) + text);
}

// Reports the step's end to the ledger when the last copy of the step goes:
// after it returned, or without its running when no thread took it.
struct EndsStep {
  std::shared_ptr<base::StuckSteps::Ticket> ticket;
  explicit EndsStep(std::shared_ptr<base::StuckSteps::Ticket> entered)
      : ticket(std::move(entered)) {}
  EndsStep(const EndsStep&) = delete;
  EndsStep& operator=(const EndsStep&) = delete;
  ~EndsStep() { base::StuckSteps::process_wide().ended(ticket); }
};

// The call's answer where its wait was cut (`answer`, the tool's cancelled
// or timed-out answer), claimed from the call's gate where it has one: from
// then on the step begins no change, and one it had begun is named instead.
tools::ToolResult cut_answer(const CallBounds& call, tools::ToolResult answer) {
  if (call.commit != nullptr) {
    if (std::optional<std::string> changing = call.commit->cancel()) {
      return tools::ToolResult::error(tools::changing_when_cancelled_text(*changing));
    }
  }
  return answer;
}

}  // namespace

bool runs_aside(const tools::Tool& tool) { return !tool.places().empty(); }

namespace {

// What a step in parts is handed where nothing bounds its first part.
const std::function<void()> kNothingToLift = [] {};

// run_aside for a step in parts: the step is handed what ends the time-out
// once its first part is over (StepBound::kTimeOutThenCancel).
std::optional<tools::ToolResult> run_aside_in_parts(
    const CallBounds& call, StepBound bound,
    std::function<void(const std::function<void()>& timed_part_over)> step) {
  if (!runs_aside(call.tool)) {
    step(kNothingToLift);
    return std::nullopt;
  }
  tools::PlaceWait wait = call.tool.place_wait(call.arguments);
  const std::optional<double> time_out =
      bound != StepBound::kCancel ? wait.time_out_secs : std::nullopt;
  const bool cancellable = call.cancel && call.cancel->stop_possible();
  if (!cancellable && !time_out) {
    step(kNothingToLift);
    return std::nullopt;
  }
  base::StuckSteps& ledger = base::StuckSteps::process_wide();
  auto entered = ledger.enter(place_path(call), input_bytes(call.arguments));
  if (!entered) return refusal(call.tool, entered.error());
  const std::shared_ptr<base::StuckSteps::Ticket> ticket = std::move(*entered);

  base::SteadyTime deadline = base::kNoDeadline;
  if (time_out) {
    // A time-out too long to be written as a duration never expires.
    const std::chrono::duration<double> limit(*time_out);
    if (limit < std::chrono::duration<double>(base::Duration::max() / 2)) {
      deadline = base::deadline_after(base::real_clock(),
                                      std::chrono::duration_cast<base::Duration>(limit));
    }
  }

  // Here, on the request's thread: its cancel, and the process's timer at
  // the time-out, answer the request from outside it.
  std::stop_source cut;
  std::optional<base::StopAt::Armed> armed =
      call.request != nullptr && deadline != base::kNoDeadline
          ? base::StopAt::process_wide().arm(deadline, cut)
          : std::optional<base::StopAt::Armed>();
  if (call.request != nullptr &&
      (deadline == base::kNoDeadline ? cancellable : armed.has_value())) {
    const RequestAnswer& request = *call.request;
    std::optional<std::stop_callback<std::function<void()>>> relay;
    if (cancellable) relay.emplace(*call.cancel, [&cut] { cut.request_stop(); });
    auto answer_now = [&]() -> tools::ToolResult {
      return cut_answer(
          call, cancellable && call.cancel->stop_requested() ? wait.cancelled : wait.timed_out);
    };
    struct Ends {
      base::StuckSteps& ledger;
      const std::shared_ptr<base::StuckSteps::Ticket>& ticket;
      ~Ends() { ledger.ended(ticket); }
    } ends{ledger, ticket};
    const auto done = request.once->run_answering_cancel<bool>(
        cut.get_token(),
        [&] {
          ledger.left_running(ticket);
          return base::Response::ok(request.id, tools::to_json(answer_now()));
        },
        [&step, &ledger, &ticket, &armed] {
          const auto here = ledger.runs_here(ticket);
          // The time-out's timer, disarmed: the cancel alone bounds the rest.
          step([&armed] { armed.reset(); });
          return true;
        });
    if (!done) return answer_now();
    return std::nullopt;
  }
  armed.reset();

  const std::stop_token stop = cancellable ? *call.cancel : std::stop_token{};
  auto shared =
      std::make_shared<std::function<void(const std::function<void()>&)>>(std::move(step));
  auto ends = std::make_shared<EndsStep>(ticket);
  auto done = base::call_bounded_in_parts<bool>(
      base::WaitBounds(deadline, stop),
      [shared, ends](std::stop_token, const std::function<void()>& timed_part_over) {
        const auto here = base::StuckSteps::process_wide().runs_here(ends->ticket);
        (*shared)(timed_part_over);
        return true;
      });
  if (done) return std::nullopt;
  switch (done.error()) {
    case base::StepEnd::NotStarted:
      // No thread to be had: the step runs here, as it did before.
      ends.reset();
      (*shared)(kNothingToLift);
      return std::nullopt;
    case base::StepEnd::Cancelled:
      ledger.left_running(ticket);
      return cut_answer(call, std::move(wait.cancelled));
    case base::StepEnd::TimedOut:
      break;
  }
  ledger.left_running(ticket);
  return cut_answer(call, std::move(wait.timed_out));
}

// Whether a tool's work runs aside (run_tool_aside), not here.
bool work_runs_aside(const CallBounds& call, const tools::ToolContext& context) {
  return runs_aside(call.tool) && context.cancel && context.cancel->stop_possible() &&
         !call.tool.place_wait(call.arguments).work_keeps_its_bounds;
}

using Work = std::function<tools::ToolResult(const tools::ToolContext& acting,
                                             const std::function<void()>& timed_part_over)>;

// run_tool_aside's work aside, as one step bounded as `bound` says.
tools::ToolResult run_work_aside(const CallBounds& call, const tools::ToolContext& context,
                                 StepBound bound, Work body) {
  // The caller's progress callback, reached only while the caller waits:
  // it may hold references into the caller's frame.
  struct Gate {
    std::mutex mu;
    std::function<void(tools::ToolResult)> to;
  };
  auto gate = std::make_shared<Gate>();
  tools::ToolContext aside = context;
  if (context.on_update) {
    gate->to = context.on_update;
    aside.on_update = [gate](tools::ToolResult progress) {
      std::lock_guard lock(gate->mu);
      if (gate->to) gate->to(std::move(progress));
    };
  }
  // The answer at the cancel is claimed from the call's gate, held here
  // too: the step may let its context go first.
  const std::shared_ptr<tools::CommitGate> commit = context.commit;
  const CallBounds gated{call.tool,   call.arguments, call.cwd,
                         call.cancel, call.request,   commit.get()};
  auto result = std::make_shared<std::optional<tools::ToolResult>>();
  std::optional<tools::ToolResult> cut;
  if (call.request != nullptr) {
    // Progress ends at the cancel, which answers the request.
    const std::stop_callback closing(*context.cancel, [&gate]() noexcept {
      std::lock_guard lock(gate->mu);
      gate->to = nullptr;
    });
    cut = run_aside_in_parts(gated, bound,
                             [&body, &aside, result](const std::function<void()>& over) {
                               result->emplace(body(aside, over));
                             });
  } else {
    cut = run_aside_in_parts(
        gated, bound,
        [body = std::move(body), aside = std::move(aside),
         result](const std::function<void()>& over) { result->emplace(body(aside, over)); });
  }
  {
    std::lock_guard lock(gate->mu);
    gate->to = nullptr;
  }
  if (cut) return std::move(*cut);
  return std::move(**result);
}

}  // namespace

std::optional<tools::ToolResult> run_aside(const CallBounds& call, StepBound bound,
                                           std::function<void()> step) {
  return run_aside_in_parts(call, bound,
                            [step = std::move(step)](const std::function<void()>&) { step(); });
}

tools::ToolResult run_tool_aside(const CallBounds& call, const tools::ToolContext& context,
                                 std::function<tools::ToolResult(const tools::ToolContext&)> body) {
  if (!work_runs_aside(call, context)) return body(context);
  return run_work_aside(
      call, context, StepBound::kCancel,
      [body = std::move(body)](const tools::ToolContext& acting, const std::function<void()>&) {
        return body(acting);
      });
}

tools::ToolResult run_resolved_tool_aside(
    const CallBounds& call, const tools::ToolContext& context,
    std::function<base::Result<ToolWork, tools::ToolResult>()> resolve) {
  if (!work_runs_aside(call, context)) {
    auto work = run_step_aside<base::Result<ToolWork, tools::ToolResult>>(
        call, StepBound::kTimeOutAndCancel, std::move(resolve));
    if (!work) return std::move(work).error();
    if (!*work) return std::move(*work).error();
    return run_tool_aside(call, context, std::move(**work));
  }
  return run_work_aside(call, context, StepBound::kTimeOutThenCancel,
                        [resolve = std::move(resolve)](
                            const tools::ToolContext& acting,
                            const std::function<void()>& timed_part_over) -> tools::ToolResult {
                          auto work = resolve();
                          if (!work) return std::move(work).error();
                          timed_part_over();
                          return (*work)(acting);
                        });
}

}  // namespace tessaron::core
