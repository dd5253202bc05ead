#pragma once

// The adapters that run a chat's PreToolUse and PostToolUse hooks around the
// agent loop's tool calls, and the chain of pre- and post-tool callbacks a
// chat installs.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "agent/tool_execution.h"
#include "core/hooks/discovery.h"
#include "core/hooks/runner.h"

namespace tessaron::core::chat {

// Runs the hooks of one event (the runner's seam; production passes
// hooks::run_hooks_for_event). Arguments: entries, event, subject, cwd,
// payload, notifier, the chat's cancel.
using HookRunner = std::function<hooks::HookExecutionOutcome(
    std::span<const hooks::HookDiscoveryEntry>, hooks::HookEventName,
    const std::optional<std::string>&, const std::optional<std::string>&, const nlohmann::json&,
    const hooks::HookNotifier&, std::stop_token)>;

// hooks::run_hooks_for_event on the real clock.
HookRunner default_hook_runner();

// What both adapters capture for the life of a chat. The entries and the
// notifier are shared read-only by every call.
struct ToolHookContext {
  std::shared_ptr<const std::vector<hooks::HookDiscoveryEntry>> entries;
  std::filesystem::path cwd;  // the chat's working directory
  hooks::HookNotifier notify;
  std::string session_id;
  std::string model;
  HookRunner runner = default_hook_runner();
  // The chat's cancel: it ends a running hook at once.
  std::stop_token cancel{};
};

// Runs the PreToolUse hooks (subject: the tool's name) with the payload
// {cwd (as text, invalid UTF-8 as U+FFFD), hook_event_name, model,
// session_id, tool_input (the model's arguments), tool_name}. A block gives
// {true, its reason, the replacement input if any, policy_deny}; otherwise
// {false, none, the replacement input if any, none}.
agent::PreToolHook build_runtime_pre_tool_hook(ToolHookContext context);

// Runs the PostToolUse hooks with the same payload (tool_input: the executed
// call's arguments) plus tool_response (the result's JSON form); the
// outcome is discarded and the result returned unchanged.
agent::PostToolHook build_runtime_post_tool_hook(ToolHookContext context);

// The callbacks a chat hands to the agent loop.
struct ToolHookChain {
  std::vector<agent::PreToolHook> pre_tool_hooks;
  std::vector<agent::PostToolHook> post_tool_hooks;
};

// Pre: the capability block first, only for a non-empty `blocked`; then the
// pre-tool adapter, only when `context.entries` holds an entry. Post: the
// post-tool adapter, only when it holds an entry.
ToolHookChain build_tool_hook_chain(const std::set<std::string>& blocked,
                                    const std::string& blocked_profile_name,
                                    const ToolHookContext& context);

}  // namespace tessaron::core::chat
