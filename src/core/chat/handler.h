#pragma once

// The "agent." requests of a host: the router, and the chat ("agent.start",
// "agent.chat") that sets up one run of the agent loop, forwards its events
// as lines, stores the turn and writes the closing lines.
//
// A chat answers only through lines on the output channel:
//   hook lines of the SessionStart and UserPromptSubmit hooks
//   the run's event lines (tool-hook lines among them)
//   "message_complete" of a fallback reply, when one was added
//   {"data":{"error":null,"reason":"completed"},"event":"agent_end","id":"1"}
//   {"data":{"end_reason":"completed","session_id":"s"},"event":"done","id":"1"}
//     or, after a failed run,
//   {"data":{"message":"...","session_id":"s"},"event":"error","id":"1"}
//   {"id":"1","result":{"end_reason",...}}            ("agent.start" only)
// A refused set-up writes one error line and nothing else.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/run_environment.h"
#include "base/protocol.h"
#include "core/chat/client_tools.h"
#include "core/chat/output.h"
#include "core/chat/store_failure.h"
#include "core/chat/tool_hooks.h"
#include "core/hooks/discovery.h"
#include "core/runtime_profile.h"
#include "session/store.h"
#include "tools/tool.h"

namespace tessaron::tools::process {
struct ProcessServices;
}

namespace tessaron::core::chat {

// Builds one built-in tool for a chat's working directory (no workspace, no
// runtime directory, no checkpoint session).
using ToolConstructor =
    std::function<std::shared_ptr<tools::Tool>(const std::filesystem::path& cwd)>;

// The built-in tools, in the order a chat offers them. An empty slot is not
// offered.
struct BuiltinToolConstructors {
  ToolConstructor read;
  ToolConstructor write;
  ToolConstructor edit;
  ToolConstructor glob;
  ToolConstructor grep;  // with the running executable's directory
  ToolConstructor ls;
  ToolConstructor run_process;
  // run_process under the cloud profile (its Python runtime confined to the
  // chat's working directory and the runtime's scratch root); empty:
  // `run_process`.
  ToolConstructor cloud_run_process;
  ToolConstructor python_execute;
  ToolConstructor web_search;
  ToolConstructor web_fetch;
};

// The process's constructors of every built-in but python_execute, which the
// caller fills. `process` (non-null) serves run_process.
BuiltinToolConstructors default_builtin_tools(
    std::shared_ptr<const tools::process::ProcessServices> process);

// Finds the hook entries of a chat: the "config_path" parameter (when a
// string) and the working directory. An error fails the chat before it
// starts.
using HookDiscovery = std::function<base::Result<std::vector<hooks::HookDiscoveryEntry>>(
    const std::optional<std::string>& config_path, const std::filesystem::path& cwd)>;

// hooks::discover_hook_entries.
HookDiscovery default_hook_discovery();

// What the process hands every "agent." request. Built once by the caller
// (stdio runtime or one-shot command) and only read here; it must outlive
// the request.
struct ChatServices {
  // Sessions are opened with these (roots from "sessions_dir" and
  // "images_dir"); under the cloud profile images are never resolved from
  // plain paths, whatever `allow_plain_image_paths` says.
  session::StoreServices store;
  BuiltinToolConstructors builtin_tools;
  HookDiscovery discover_hooks = default_hook_discovery();
  HookRunner run_hooks = default_hook_runner();
  // The agent loop's clock, sleeper and temporary directory; its clock also
  // times the summary generator.
  agent::RunEnvironment run_env;
};

// Routes one "agent." request by its exact method name: "agent.start" and
// "agent.chat" to handle_chat, "agent.compact" to handle_compact (without
// the token and the broker); any other name gets the error line -1
// "unknown agent method: {method}". A chat or compaction whose path
// parameters break a rule of path_param_refusal (core/path_params.h: a NUL
// byte; under the cloud profile a store or configuration file outside the
// default roots) is refused first with that error line, -2. Blocks the
// calling thread until every line of the request has been sent. Returns
// whether something the request made was not stored (its lines say so).
// `answering` is called right before the final answer is queued (the error
// line of a refusal, a chat's "done" or "error", a compaction's result).
AgentOutcome handle(const base::Request& request, const OutputSender& output,
                    std::stop_token cancel, const ToolRpcBroker& broker, RuntimeProfile profile,
                    const ChatServices& services, const BeforeAnswer& answering = {});

// One chat turn; `is_start` adds the response line at the end. The handler
// never tests `cancel` itself: it reaches the agent loop, whose "aborted"
// ending is answered like a completed run. Blocks the calling thread.
// Returns whether the turn's messages or its compaction record were not
// stored (close_chat).
AgentOutcome handle_chat(const base::Request& request, const OutputSender& output,
                         std::stop_token cancel, const ToolRpcBroker& broker,
                         RuntimeProfile profile, bool is_start, const ChatServices& services,
                         const BeforeAnswer& answering = {});

}  // namespace tessaron::core::chat
