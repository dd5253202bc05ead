#pragma once

// Execution of the tool calls of one turn: hooks before and after each call,
// lookup, the call itself with progress reports, the check for an explicit
// human deny, and the "tool_result" block each call yields.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event_sink.h"
#include "agent/events.h"
#include "agent/tool_offering.h"
#include "ai/message.h"
#include "tools/tool.h"
#include "tools/tool_result.h"

namespace tessaron::agent {

// Called before a tool runs, with a copy of the call as the model wrote it.
// Hooks of different calls of a turn run at the same time on different
// threads, so a hook must be thread-safe. A hook that throws keeps the tool
// from running; the call gets "Tool execution failed: {what}" (no block).
using PreToolHook = std::function<PreToolUseResult(tools::ToolCall)>;
// Called after a tool ran, with the call as executed and the current result;
// the result it returns replaces the current one. Thread-safe. A hook that
// throws makes "Tool execution failed: {what}" the current result.
using PostToolHook = std::function<tools::ToolResult(tools::ToolCall, tools::ToolResult)>;

// What a turn's tool calls need of the run. Everything is borrowed for the
// duration of execute_tools_concurrently.
struct ToolExecutionContext {
  const ToolMap& tools;  // every executable tool by name
  std::stop_token cancel;
  const EventSink& events;
  const std::vector<PreToolHook>& pre_tool_hooks;
  const std::vector<PostToolHook>& post_tool_hooks;
};

// The outcome of one call: its block for the history and whether the run may
// go on (false when the call was blocked by a hook or denied by the human).
struct ToolOutcome {
  ai::UserContentBlock block;
  bool continue_run = true;
};

// The most calls of one reply that run at the same time. A reply may hold
// thousands of calls (up to ai::kMaxReplyBlocks), and each may start a child
// process; a fixed number keeps one reply from taking the machine's threads
// and process ids. Real replies hold a handful of parallel calls, well below
// it.
inline constexpr std::size_t kMaxConcurrentToolCalls = 16;

// Runs the calls concurrently, at most kMaxConcurrentToolCalls at a time, and
// waits for all of them. Calls start in the order of `calls`; the rest wait
// in that order until a running call has finished. They run on at most
// kMaxConcurrentToolCalls threads, the calling thread among them, so when the
// system refuses another thread the calls wait for the threads there are
// instead of failing. The outcomes come back in the
// order of `calls`. Events of different calls may interleave; those of one
// call keep their order (ToolStart, ToolUpdate..., then ToolEnd or
// ToolBlocked). A call still waiting when the run is cancelled gets
// "Aborted" without running.
std::vector<ToolOutcome> execute_tools_concurrently(std::span<const tools::ToolCall> calls,
                                                    const ToolExecutionContext& context);

// One call, on the calling thread:
//  - run already cancelled: error "Aborted", no hook, no event;
//  - a pre-tool hook blocks: ToolBlocked ("blocked by hook", the hook's
//    source), the blocked-content JSON as an error, continue false;
//  - no tool of that name: error "Unknown tool: {name}", no event;
//  - a pre-tool hook throws: error "Tool execution failed: {what}", the
//    tool does not run, no event, continue true;
//  - otherwise ToolStart, execute (progress as ToolUpdate; a tool that
//    throws yields the error "Tool execution failed: {what}"), post-tool
//    hooks;
//    an explicit human deny then gives ToolBlocked ("blocked by explicit
//    human deny", source explicit_human_deny) and the blocked-content JSON,
//    continue false; anything else ToolEnd and the result's block.
ToolOutcome execute_single_tool(const tools::ToolCall& call, const ToolExecutionContext& context);

// The verdict of the pre-tool hooks.
struct BeforeHooksOutcome {
  bool blocked = false;
  std::optional<ToolBlockSource> source;    // with blocked
  std::optional<nlohmann::json> arguments;  // replacement arguments when allowed
};

// Calls the hooks in order, each with a copy of `call`. The first that blocks
// ends the sequence; otherwise the last replacement arguments given win. An
// exception of a hook is passed on.
BeforeHooksOutcome run_before_hooks(const tools::ToolCall& call,
                                    const std::vector<PreToolHook>& hooks);

// Passes `result` through the hooks in order, each seeing the previous one's
// result; a hook that throws passes on "Tool execution failed: {what}".
tools::ToolResult run_after_hooks(const tools::ToolCall& call, tools::ToolResult result,
                                  const std::vector<PostToolHook>& hooks);

// {"kind":"tool_blocked","reason":reason,"source":source text or null},
// compact, keys sorted.
std::string build_blocked_tool_result_content(std::optional<ToolBlockSource> source,
                                              std::string_view reason);

// True for an error result whose text blocks, joined by line feeds and
// trimmed, begin with "Permission denied:".
bool is_explicit_human_deny_result(const tools::ToolResult& result);

}  // namespace tessaron::agent
