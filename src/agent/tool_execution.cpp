/*
 * Runs a batch of tool calls on a limited group of threads and stores what became of a call at
 * that call's index. A single call passes the cancel check, the pre-tool hooks, the lookup by
 * name, the tool, the post-tool hooks and the test for a human deny; the first step that stops it
 * decides its result block. Exceptions from hooks and tools become error results on the way, so a
 * failing call leaves its neighbours running. The threads share the borrowed context, one atomic
 * index that hands out the calls, and the outcome vector, where a runner writes just the slots it
 * claimed.
 */
#include "agent/tool_execution.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/tool_result_block.h"
#include "base/json_write.h"
#include "base/text.h"

namespace tessaron::agent {
namespace {

constexpr std::string_view kBlockedByHook = "blocked by hook";
constexpr std::string_view kBlockedByDeny = "blocked by explicit human deny";
constexpr std::string_view kExecutionFailed = "Tool execution failed: ";

// The JSON survives word for word because make_tool_result shortens successful results only.
ToolOutcome blocked_outcome(const tools::ToolCall& call, std::optional<ToolBlockSource> source,
                            std::string_view reason) {
  return {
      make_tool_result(call.id, call.name,
                       tools::ToolResult::error(build_blocked_tool_result_content(source, reason))),
      false};
}

// What a call gets when its tool or one of its hooks threw: the run goes on.
tools::ToolResult failure_result(std::exception_ptr thrown) {
  // Stays in place when the thrown object is not a std::exception, an int for example.
  std::string what = "unknown exception";
  try {
    // Rethrowing gives access to the exception's type. The pointer must not be null, which holds
    // because the callers pass std::current_exception() from inside a handler.
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return tools::ToolResult::error(std::string(kExecutionFailed) + what);
}

}  // namespace

BeforeHooksOutcome run_before_hooks(const tools::ToolCall& call,
                                    const std::vector<PreToolHook>& hooks) {
  BeforeHooksOutcome outcome;
  for (const PreToolHook& hook : hooks) {
    // Calling an empty std::function would throw, so an empty hook counts as one that allows the
    // call.
    if (!hook) continue;
    PreToolUseResult verdict = hook(call);
    if (verdict.blocked) return {true, verdict.source, std::nullopt};
    // Later hooks still get the original call. If one hook gives {"n":1} and the next {"n":2}, the
    // second never sees the 1, and the outcome holds {"n":2}.
    if (verdict.updated_input) outcome.arguments = std::move(verdict.updated_input);
  }
  return outcome;
}

tools::ToolResult run_after_hooks(const tools::ToolCall& call, tools::ToolResult result,
                                  const std::vector<PostToolHook>& hooks) {
  for (const PostToolHook& hook : hooks) {
    if (!hook) continue;
    // A hook that throws gives back nothing: its failure becomes the
    // current result, which later hooks still see.
    try {
      // The old result is moved into the hook, so after a throw it can't be relied on and the
      // handler has to assign a new one.
      result = hook(call, std::move(result));
    } catch (...) {
      result = failure_result(std::current_exception());
    }
  }
  return result;
}

std::string build_blocked_tool_result_content(std::optional<ToolBlockSource> source,
                                              std::string_view reason) {
  nlohmann::json content = {{"kind", "tool_blocked"}, {"reason", reason}, {"source", nullptr}};
  if (source) content["source"] = tool_block_source_text(*source);
  return base::dump_lossy(content);
}

bool is_explicit_human_deny_result(const tools::ToolResult& result) {
  if (!result.is_error) return false;
  std::string joined;
  for (const tools::ToolContent& content : result.content) {
    const auto* text = std::get_if<tools::ToolContent::Text>(&content.value);
    if (text == nullptr) continue;
    // An empty text at the start adds no line feed, and images are passed over, so a deny text
    // behind them is still found.
    if (!joined.empty()) joined += '\n';
    joined += text->text;
  }
  return base::trim_unicode(joined).starts_with("Permission denied:");
}

ToolOutcome execute_single_tool(const tools::ToolCall& call, const ToolExecutionContext& context) {
  // After a cancel the runners keep claiming the remaining calls, and this check ends those
  // without running them.
  if (context.cancel.stop_requested()) {
    return {make_tool_result(call.id, call.name, tools::ToolResult::error("Aborted")), true};
  }

  BeforeHooksOutcome before;
  try {
    before = run_before_hooks(call, context.pre_tool_hooks);
  } catch (...) {
    // The tool does not run without its checks, but a failed check is no
    // block: the run goes on.
    return {make_tool_result(call.id, call.name, failure_result(std::current_exception())), true};
  }
  if (before.blocked) {
    context.events.emit(AgentEvent::ToolBlocked{call.id, call.name, call.arguments,
                                                std::string(kBlockedByHook), before.source});
    return blocked_outcome(call, before.source, kBlockedByHook);
  }

  // The lookup follows the hooks, so hooks also see calls of unknown tools. A null entry counts as
  // unknown.
  auto found = context.tools.find(call.name);
  if (found == context.tools.end() || !found->second) {
    return {make_tool_result(call.id, call.name,
                             tools::ToolResult::error("Unknown tool: " + call.name)),
            true};
  }

  const tools::ToolCall executed{call.id, call.name,
                                 before.arguments ? std::move(*before.arguments) : call.arguments};
  context.events.emit(AgentEvent::ToolStart{executed.id, executed.name, executed.arguments});

  tools::ToolContext tool_context;
  tool_context.cancel = context.cancel;
  // The callback holds references to `executed` and the event sink, so a tool must not call it
  // once this function has returned.
  tool_context.on_update = [&executed, &events = context.events](tools::ToolResult partial) {
    events.emit(
        AgentEvent::ToolUpdate{executed.id, executed.name, executed.arguments, std::move(partial)});
  };
  tools::ToolResult result;
  try {
    result = found->second->execute(executed.arguments, tool_context);
  } catch (...) {
    result = failure_result(std::current_exception());
  }
  result = run_after_hooks(executed, std::move(result), context.post_tool_hooks);

  // Tested after the post-tool hooks, so it is their final result that counts, not the tool's own.
  if (is_explicit_human_deny_result(result)) {
    context.events.emit(AgentEvent::ToolBlocked{executed.id, executed.name, executed.arguments,
                                                std::string(kBlockedByDeny),
                                                ToolBlockSource::ExplicitHumanDeny});
    return blocked_outcome(call, ToolBlockSource::ExplicitHumanDeny, kBlockedByDeny);
  }

  // Must come before the move below; the event carries the result as it was before
  // make_tool_result may shorten it.
  context.events.emit(AgentEvent::ToolEnd{executed.id, executed.name, executed.arguments, result});
  return {make_tool_result(call.id, call.name, std::move(result)), true};
}

namespace {

// execute_single_tool on a thread that nothing may escape from: an
// exception left over (building the result block, say) still becomes the
// call's error result.
ToolOutcome execute_single_tool_safely(const tools::ToolCall& call,
                                       const ToolExecutionContext& context) {
  try {
    return execute_single_tool(call, context);
  } catch (...) {
    return {make_tool_result(call.id, call.name, failure_result(std::current_exception())), true};
  }
}

}  // namespace

std::vector<ToolOutcome> execute_tools_concurrently(std::span<const tools::ToolCall> calls,
                                                    const ToolExecutionContext& context) {
  // Sized up front, so the runners write to separate elements and the vector never reallocates
  // under them.
  std::vector<ToolOutcome> outcomes(calls.size());
  std::atomic<std::size_t> next{0};
  // Each runner takes the next call not yet taken until none is left, so no
  // more calls run at once than there are runners.
  const auto run_calls = [&] {
    // With 3 calls and 2 runners the fetches give 0, 1 and 2 for the calls, then 3 and 4, which
    // end the two loops. Relaxed order is enough because the counter just hands out distinct
    // indexes; the joins make the outcomes visible to the caller.
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < calls.size();) {
      outcomes[i] = execute_single_tool_safely(calls[i], context);
    }
  };
  // Declared outside the block of the threads, so it outlives them.
  const EventSink::ConcurrentEmitters concurrent(context.events);
  {
    const std::size_t runners = std::min(calls.size(), kMaxConcurrentToolCalls);
    std::vector<std::jthread> threads;
    // The calling thread is a runner too: 40 calls give 16 runners and 15 new threads. Without the
    // test, no calls would make 0 - 1 wrap around to a huge size.
    threads.reserve(runners > 0 ? runners - 1 : 0);
    for (std::size_t r = 1; r < runners; ++r) {
      try {
        threads.emplace_back(run_calls);
      } catch (const std::system_error&) {
        // The system refused another thread: the runners there are take the
        // rest of the calls in turn.
        break;
      }
    }
    run_calls();
  }  // joins every thread
  return outcomes;
}

}  // namespace tessaron::agent
