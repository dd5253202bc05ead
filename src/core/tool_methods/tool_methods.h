#pragma once

// The "tool." request methods: running one built-in tool directly, outside
// a chat, and listing the tools such a call can reach.
//
//   "tool.execute" {"name", "params"?, "cwd"?, "workspace"?, "runtime_cwd"?,
//                   "session_id"?}  -> the tool's result {"content", "is_error"}
//   "tool.list"    {"kind"?: "all" | "static" | "deferred", "cwd"?,
//                   "workspace"?, "runtime_cwd"?}  -> {"kind", "tools", "total"}
//
// A parameter of another JSON type than the one listed counts as absent. A
// call that the profile, the guard, the policy or the user refuses is a
// success whose result is an error tool result.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/protocol.h"
#include "core/dispatch.h"
#include "core/runtime_profile.h"
#include "core/security_context.h"
#include "tools/ocr/ocr_runtime.h"
#include "tools/process/process_services.h"
#include "tools/registry.h"
#include "tools/web/web_fetch.h"
#include "tools/web/web_search.h"

namespace tessaron::core::tool_methods {

inline constexpr std::string_view kLogTarget = "tessaron_cli_core::handler::tool";

// What the built-in tools of a direct call use of the outside world.
struct ToolServices {
  // run_process and python_execute. Required.
  std::shared_ptr<const tools::process::ProcessServices> process;
  // run_process under the cloud profile: `process` with the managed Python
  // runtime confined to each call's workspace and the runtime's scratch
  // root (ManagedPythonRuntime::confined). Empty: `process` (services whose
  // Python runtime writes nothing, as tests script them).
  std::shared_ptr<const tools::process::ProcessServices> cloud_process{};
  tools::web::WebSearchOptions web_search{};
  tools::web::WebFetchOptions web_fetch{};
  // The ocr tool; `ocr.runtime` is required.
  tools::ocr::OcrServices ocr{};
  // grep's companion directory (the running executable's).
  std::optional<std::filesystem::path> bin_dir{};
};

// The process's services: the managed Python runtime (and its confined
// view for the cloud profile), the package-index service, the OCR runtime,
// the system resolver. Built on first use.
const ToolServices& default_tool_services();

// The request readers; none fails. `cwd`: the string, else the process's
// current directory, else ".".
std::filesystem::path resolve_cwd(const base::Request& request);
std::optional<std::filesystem::path> resolve_workspace(const base::Request& request);
std::optional<std::filesystem::path> resolve_runtime_cwd(const base::Request& request);
std::optional<std::string> resolve_session_id(const base::Request& request);

// The built-in tools for one call, in this order: read, write and edit
// (without a checkpoint session), glob, grep, ls, run_process and
// python_execute (with `backup` when given), web_search, web_fetch,
// render_ui, preview_media, ocr; those `profile` does not allow are left
// out (under the cloud profile run_process uses `services.cloud_process`); then, unless the profile
// is the cloud one, tool_search over the kept deferred tools.
tools::ToolRegistry build_registry(const std::filesystem::path& cwd,
                                   const std::optional<std::filesystem::path>& workspace,
                                   const std::optional<std::filesystem::path>& runtime_cwd,
                                   std::shared_ptr<tools::backup::BackupManager> backup,
                                   const RuntimeProfile& profile,
                                   const ToolServices& services = default_tool_services());

// A success whose result is {"content": [{"text": message, "type": "text"}],
// "is_error": true}.
base::Response tool_result_response(const std::optional<std::string>& id, std::string message);

// True exactly under the cloud profile for "run_process" whose "mode" is
// absent, not a string, or "direct".
bool should_auto_allow_cloud_tool(const RuntimeProfile& profile, std::string_view tool_name,
                                  const nlohmann::json& arguments);

// "tool.execute", in order:
//   1. -2 "missing params"; -2 "missing params.name" (absent or not a
//      string);
//   2. the arguments: "params", else {};
//   3. a NUL byte in the arguments: the refusal of tools::util::nul_refusal
//      (nothing is resolved, judged, created or run; the request's own
//      "cwd", "workspace" and "runtime_cwd" are the dispatcher's to check,
//      see core/path_params.h); a tool the profile refuses: "tool is not
//      allowed in cloud profile: {name}"; the guard's refusal (workspace,
//      else cwd, as the confinement);
//   4. with a security context and a workspace, the workspace's checkpoint
//      session (none when it cannot be created);
//   5. the registry; -2 "unknown tool: {name}";
//   6. with a security context, the policy (workspace as given): Deny
//      refuses with "Permission denied: {reason}"; Ask that
//      should_auto_allow_cloud_tool accepts runs after the INFO line "cloud
//      profile auto-approved tool.execute"; any other Ask and AskDangerous
//      prompt through the broker, and a denial refuses the same way;
//   7. the tool runs with `cancel` in its context (the prompt does not
//      watch it), after the INFO line "tool.execute start" with the tool
//      and the cwd (never the arguments); its result is the answer whatever
//      its is_error.
// The steps of a tool with places (the resolution of its place, within
// the tool's time-out and the cancel; its work, within the cancel) are
// answered from outside a thread they hold (core/file_tool_entry.h): with
// `answer` (the request's one answer) they run on the caller's thread and
// the cancel or the time-out answers the request from outside it; the
// Response returned is then dropped by it. A step the ledger of stuck
// steps refuses is answered at once with its refusal. The arguments are
// taken out of `request`, not copied: the call's steps share them, so a
// step left running after its answer holds them once (a write's content
// once, beside the old bytes it reads, which the ledger counts with it).
// Blocks for the prompt and the run; thread-safe.
base::Response cmd_execute(base::Request request, const RuntimeProfile& profile,
                           OptionalStopToken cancel, const SecurityContext* security,
                           const ToolServices& services = default_tool_services(),
                           AnswerOnce* answer = nullptr);

// "tool.list": kind "all" unless a string; any kind but "all", "static" and
// "deferred" is -2 `invalid kind: "<kind>" (expected "static" | "deferred"
// | "all")` with the kind quoted and escaped as in program text. Never
// creates a checkpoint session.
base::Response cmd_list(const base::Request& request, const RuntimeProfile& profile,
                        const ToolServices& services = default_tool_services());

// Routes "tool.execute" and "tool.list"; any other name is -1 "unknown tool
// method: {method}".
base::Response handle_with_profile(base::Request request, const RuntimeProfile& profile,
                                   OptionalStopToken cancel, const SecurityContext* security,
                                   const ToolServices& services = default_tool_services(),
                                   AnswerOnce* answer = nullptr);

}  // namespace tessaron::core::tool_methods
