/*
 * Puts a chat's configured hooks around the tool calls of the agent loop. The chain builder
 * decides which callbacks are installed; each adapter captures its context once, and at each call
 * builds a JSON payload and hands it to the runner. Only the pre-tool side can influence the call,
 * by blocking it or replacing its input, while the post-tool side just lets the hooks see the
 * result.
 */
#include "core/chat/tool_hooks.h"

#include <utility>

#include "base/text.h"
#include "core/chat/guarded_tool.h"
#include "tools/tool_result.h"

namespace tessaron::core::chat {

namespace {

// Held through a shared pointer to const, so copies of a callback share one instance and none can
// change it during the chat.
struct Captured {
  std::shared_ptr<const std::vector<hooks::HookDiscoveryEntry>> entries;
  std::optional<std::string> cwd;  // the path's bytes, for running the commands
  std::string cwd_text;            // its lossy text, for the payload
  hooks::HookNotifier notify;
  std::string session_id;
  std::string model;
  HookRunner runner;
  std::stop_token cancel;
};

// Fills the gaps of the context once, so that the later calls need no null checks: missing entries
// become an empty list, and an empty runner becomes the default one, since calling an empty
// std::function throws.
std::shared_ptr<const Captured> capture(ToolHookContext context) {
  auto out = std::make_shared<Captured>();
  out->entries = context.entries ? std::move(context.entries)
                                 : std::make_shared<const std::vector<hooks::HookDiscoveryEntry>>();
  out->cwd = context.cwd.string();
  // A JSON string must be valid UTF-8 to be written out, but a path may hold other bytes; the
  // commands therefore get the raw bytes and the payload this text.
  out->cwd_text = base::decode_utf8_lossy(*out->cwd);
  out->notify = std::move(context.notify);
  out->session_id = std::move(context.session_id);
  out->model = std::move(context.model);
  out->runner = context.runner ? std::move(context.runner) : default_hook_runner();
  out->cancel = std::move(context.cancel);
  return out;
}

// Moves the arguments out of `call` to spare a copy. Afterwards only the call's other members,
// such as its name, may be used.
nlohmann::json payload(const Captured& c, hooks::HookEventName event, tools::ToolCall& call) {
  nlohmann::json out = nlohmann::json::object();
  out["cwd"] = c.cwd_text;
  out["hook_event_name"] = hooks::to_text(event);
  out["model"] = c.model;
  out["session_id"] = c.session_id;
  out["tool_input"] = std::move(call.arguments);
  out["tool_name"] = call.name;
  return out;
}

hooks::HookExecutionOutcome run(const Captured& c, hooks::HookEventName event,
                                const std::string& tool_name, const nlohmann::json& body) {
  // An unset notifier is replaced by one that does nothing, so the runner always receives a
  // callable.
  const hooks::HookNotifier notify = c.notify ? c.notify : [](const hooks::HookRuntimeEvent&) {};
  return c.runner(std::span<const hooks::HookDiscoveryEntry>(*c.entries), event,
                  std::optional<std::string>(tool_name), c.cwd, body, notify, c.cancel);
}

}  // namespace

HookRunner default_hook_runner() {
  return
      [](std::span<const hooks::HookDiscoveryEntry> entries, hooks::HookEventName event,
         const std::optional<std::string>& subject, const std::optional<std::string>& cwd,
         const nlohmann::json& payload, const hooks::HookNotifier& notify, std::stop_token stop) {
        return hooks::run_hooks_for_event(entries, event, subject, cwd, payload, notify,
                                          std::move(stop));
      };
}

agent::PreToolHook build_runtime_pre_tool_hook(ToolHookContext context) {
  std::shared_ptr<const Captured> c = capture(std::move(context));
  return [c](tools::ToolCall call) {
    const hooks::HookEventName event = hooks::HookEventName::kPreToolUse;
    nlohmann::json body = payload(*c, event, call);
    hooks::HookExecutionOutcome outcome = run(*c, event, call.name, body);
    agent::PreToolUseResult result;
    // Taken over before the block is tested, so a blocked call carries its replacement input as
    // well.
    result.updated_input = std::move(outcome.updated_input);
    if (outcome.blocked) {
      result.blocked = true;
      result.reason = std::move(outcome.reason);
      result.source = agent::ToolBlockSource::PolicyDeny;
    }
    return result;
  };
}

agent::PostToolHook build_runtime_post_tool_hook(ToolHookContext context) {
  std::shared_ptr<const Captured> c = capture(std::move(context));
  return [c](tools::ToolCall call, tools::ToolResult result) {
    const hooks::HookEventName event = hooks::HookEventName::kPostToolUse;
    nlohmann::json body = payload(*c, event, call);
    body["tool_response"] = tools::to_json(result);
    // The outcome is ignored on purpose: the tool has already run, so a block would come too late.
    run(*c, event, call.name, body);
    return result;
  };
}

// Order matters, as the capability block is placed before the configured hooks. With a non-empty
// `blocked` and no entries the chain has one pre-tool callback and no post-tool one; with both it
// has two and one.
ToolHookChain build_tool_hook_chain(const std::set<std::string>& blocked,
                                    const std::string& blocked_profile_name,
                                    const ToolHookContext& context) {
  ToolHookChain chain;
  if (!blocked.empty()) {
    chain.pre_tool_hooks.push_back(build_capability_block_hook(blocked, blocked_profile_name));
  }
  if (context.entries && !context.entries->empty()) {
    // The context is copied for each adapter, but both copies point to the same entry list.
    chain.pre_tool_hooks.push_back(build_runtime_pre_tool_hook(context));
    chain.post_tool_hooks.push_back(build_runtime_post_tool_hook(context));
  }
  return chain;
}

}  // namespace tessaron::core::chat
