#include "core/tool_methods/tool_methods.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "core/file_tool_entry.h"
#include "core/permission/step.h"
#include "core/tool_guard.h"
#include "tools/files/glob_tool.h"
#include "tools/files/grep_tool.h"
#include "tools/files/ls_tool.h"
#include "tools/files/presentation_tools.h"
#include "tools/files/read_tool.h"
#include "tools/files/write_edit_tools.h"
#include "tools/ocr/managed_owner_runtime.h"
#include "tools/ocr/ocr_tool.h"
#include "tools/process/run_process_tool.h"
#include "tools/process/runtime_detect.h"
#include "tools/python_runtime/handler.h"
#include "tools/python_runtime/index_policy.h"
#include "tools/python_runtime/managed_runtime.h"
#include "tools/python_runtime/python_execute_tool.h"
#include "tools/tool_search/tool_search.h"
#include "tools/util/nul_check.h"

namespace tessaron::core::tool_methods {
namespace {

using base::Request;
using base::Response;
using nlohmann::json;
using tools::policy::PolicyDecisionKind;

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

// The call's arguments ("params" of the request's params, else {}), taken
// out of the request rather than copied: a write's content may be long,
// and the steps of the call share this one copy, which a step left running
// keeps alone.
std::shared_ptr<const json> take_arguments(json& params) {
  if (params.is_object()) {
    if (auto it = params.find("params"); it != params.end()) {
      return std::make_shared<const json>(std::move(*it));
    }
  }
  return std::make_shared<const json>(json::object());
}

// The kind as a string literal of program text: quoted, with quotes,
// backslashes and control characters escaped.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    unsigned code = c;
    bool control = c < 0x20 || c == 0x7f;
    // C1 controls arrive as the two bytes C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        control = true;
        code = next;
        ++i;
      }
    }
    if (control) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Runs the tool with the request's token and the file target that was
// judged (if any) in its context.
// The work of a tool with places runs aside, or here with its cancel
// answering `request`: answered at its cancel whatever its thread waits on
// (core/file_tool_entry.h).
Response run_tool(const Request& request, std::shared_ptr<const tools::Tool> tool,
                  std::string_view name, std::shared_ptr<const json> arguments,
                  const std::filesystem::path& cwd, const OptionalStopToken& cancel,
                  std::shared_ptr<base::FileTarget> file_target, const RequestAnswer* answered_at) {
  base::log::info(kLogTarget, "tool.execute start",
                  {{"tool", std::string(name)}, {"cwd", cwd.string()}});
  tools::ToolContext context;
  context.cancel = cancel;
  context.file_target = std::move(file_target);
  const CallBounds call{*tool, *arguments, cwd, cancel, answered_at};
  // The work may outlive this frame (core/file_tool_entry.h): it shares
  // the call's arguments.
  tools::ToolResult result =
      run_tool_aside(call, context, [tool, arguments](const tools::ToolContext& acting) {
        return tool->execute(*arguments, acting);
      });
  base::log::debug(kLogTarget, "tool.execute done",
                   {{"tool", std::string(name)}, {"is_error", result.is_error ? "true" : "false"}});
  return Response::ok(request.id, tools::to_json(result));
}

ToolServices make_default_tool_services() {
  ToolServices services;
  auto process = std::make_shared<tools::process::ProcessServices>();
  process->python = tools::python_runtime::ManagedPythonRuntime::process_wide();
  process->package_index = tools::python_runtime::make_package_index_service();
  auto cloud = std::make_shared<tools::process::ProcessServices>(*process);
  cloud->python = tools::python_runtime::ManagedPythonRuntime::process_wide()->confined();
  services.process = std::move(process);
  services.cloud_process = std::move(cloud);
  services.bin_dir = tools::process::infer_bin_dir();
  services.ocr.runtime = tools::ocr::managed_owner_runtime();
  return services;
}

}  // namespace

const ToolServices& default_tool_services() {
  static const ToolServices services = make_default_tool_services();
  return services;
}

std::filesystem::path resolve_cwd(const Request& request) {
  return tools::python_runtime::resolve_cwd(request);
}

std::optional<std::filesystem::path> resolve_workspace(const Request& request) {
  auto workspace = tools::python_runtime::resolve_workspace(request);
  if (!workspace) return std::nullopt;
  return std::filesystem::path(*workspace);
}

std::optional<std::filesystem::path> resolve_runtime_cwd(const Request& request) {
  auto runtime_cwd = tools::python_runtime::resolve_runtime_cwd(request);
  if (!runtime_cwd) return std::nullopt;
  return std::filesystem::path(*runtime_cwd);
}

std::optional<std::string> resolve_session_id(const Request& request) {
  return base::string_param(request, "session_id");
}

tools::ToolRegistry build_registry(const std::filesystem::path& cwd,
                                   const std::optional<std::filesystem::path>& workspace,
                                   const std::optional<std::filesystem::path>& runtime_cwd,
                                   std::shared_ptr<tools::backup::BackupManager> backup,
                                   const RuntimeProfile& profile, const ToolServices& services) {
  std::vector<std::shared_ptr<tools::Tool>> all;
  all.reserve(14);
  all.push_back(std::make_shared<tools::files::ReadTool>(cwd));
  all.push_back(std::make_shared<tools::files::WriteTool>(cwd));
  all.push_back(std::make_shared<tools::files::EditTool>(cwd));
  all.push_back(std::make_shared<tools::files::GlobTool>(cwd));
  auto grep = std::make_shared<tools::files::GrepTool>(cwd, services.bin_dir);
  if (workspace) grep->set_workspace(*workspace);
  all.push_back(std::move(grep));
  all.push_back(std::make_shared<tools::files::LsTool>(cwd));
  const auto& process =
      profile.is_cloud() && services.cloud_process ? services.cloud_process : services.process;
  tools::process::RunProcessTool run_process(cwd.string(), path_text(workspace),
                                             path_text(runtime_cwd), process);
  tools::python_runtime::PythonExecuteTool python_execute(cwd.string(), path_text(workspace),
                                                          path_text(runtime_cwd), services.process);
  if (backup) {
    run_process = std::move(run_process).with_backup(backup);
    python_execute = std::move(python_execute).with_backup(backup);
  }
  all.push_back(std::make_shared<tools::process::RunProcessTool>(std::move(run_process)));
  all.push_back(
      std::make_shared<tools::python_runtime::PythonExecuteTool>(std::move(python_execute)));
  all.push_back(std::make_shared<tools::web::WebSearchTool>(services.web_search));
  all.push_back(std::make_shared<tools::web::WebFetchTool>(services.web_fetch));
  all.push_back(std::make_shared<tools::files::RenderUiTool>());
  all.push_back(std::make_shared<tools::files::PreviewMediaTool>(cwd));
  all.push_back(std::make_shared<tools::ocr::OcrTool>(cwd, services.ocr));

  std::vector<std::shared_ptr<tools::Tool>> kept;
  kept.reserve(all.size() + 1);
  std::vector<tools::tool_search::DeferredToolEntry> catalogue;
  for (auto& tool : all) {
    if (!profile.allows_tool(tool->name())) continue;
    if (tool->deferred()) catalogue.push_back(tools::tool_search::deferred_entry_of(*tool));
    kept.push_back(std::move(tool));
  }
  if (!profile.is_cloud()) {
    kept.push_back(std::make_shared<tools::tool_search::ToolSearchTool>(std::move(catalogue)));
  }
  tools::ToolRegistry registry;
  registry.register_all(kept);
  return registry;
}

Response tool_result_response(const std::optional<std::string>& id, std::string message) {
  return Response::ok(id, tools::to_json(tools::ToolResult::error(std::move(message))));
}

bool should_auto_allow_cloud_tool(const RuntimeProfile& profile, std::string_view tool_name,
                                  const json& arguments) {
  if (!profile.is_cloud() || tool_name != "run_process") return false;
  if (!arguments.is_object()) return true;
  auto mode = arguments.find("mode");
  return mode == arguments.end() || !mode->is_string() ||
         mode->get_ref<const std::string&>() == "direct";
}

Response cmd_execute(Request request, const RuntimeProfile& profile, OptionalStopToken cancel,
                     const SecurityContext* security, const ToolServices& services,
                     AnswerOnce* answer) {
  if (!request.params) {
    return Response::err(request.id, base::kErrorInvalidRequest, "missing params");
  }
  const auto name = base::string_param(request, "name");
  if (!name) return Response::err(request.id, base::kErrorInvalidRequest, "missing params.name");
  // A policy's replacement takes their place.
  std::shared_ptr<const json> arguments = take_arguments(*request.params);
  const std::filesystem::path cwd = resolve_cwd(request);
  const auto workspace = resolve_workspace(request);
  const auto runtime_cwd = resolve_runtime_cwd(request);
  const auto session_id = resolve_session_id(request);

  if (!profile.allows_tool(*name)) {
    return tool_result_response(request.id, "tool is not allowed in cloud profile: " + *name);
  }
  // The tool's declaration of the places its arguments name, read by the
  // checks below; the tools that act are made only once the call passed.
  const tools::ToolRegistry declared =
      build_registry(cwd, workspace, runtime_cwd, nullptr, profile, services);
  const std::shared_ptr<tools::Tool> declaring = declared.get(*name);
  if (!declaring) {
    return Response::err(request.id, base::kErrorInvalidRequest, "unknown tool: " + *name);
  }
  // Before anything judges the call: the checks below would see whole texts
  // while the system would act on texts cut at a NUL byte.
  if (auto refusal = tools::util::nul_refusal(*declaring, *arguments, cwd)) {
    return tool_result_response(request.id, std::move(*refusal));
  }
  // The place the tool acts on (a write's, an edit's or a read's file, the
  // folder an ls lists, a glob or a grep searches) is resolved once, here:
  // the guard and the policy judge that place, and the tool acts through
  // what it holds. A path the system cannot resolve is judged by the guard
  // and then by the policy (by its text) before the tool's own answer for
  // it, which a refused call never hears.
  const ToolExecutionGuard guard{cwd, workspace ? workspace : std::optional(cwd), profile};
  // The place of a tool with places is resolved aside (or here with its
  // cancel answering the request), within the call's time-out and cancel:
  // its lookup may never answer.
  std::optional<RequestAnswer> answered_at;
  if (answer != nullptr) answered_at = RequestAnswer{answer, request.id};
  const RequestAnswer* at = answered_at ? &*answered_at : nullptr;
  auto resolved = run_step_aside<base::Result<GuardedPlace, tools::ToolResult>>(
      CallBounds{*declaring, *arguments, cwd, cancel, at}, StepBound::kTimeOutAndCancel,
      // The resolution may be left running past this call: it shares the
      // arguments.
      [guard, declaring, arguments] { return guard.resolve_and_validate(*declaring, *arguments); });
  if (!resolved) return Response::ok(request.id, tools::to_json(std::move(resolved).error()));
  auto place = std::move(*resolved);
  if (!place) {
    return Response::ok(request.id, tools::to_json(std::move(place).error()));
  }
  std::optional<std::string> judged_file;
  if (place->target) judged_file = place->target->path();

  std::shared_ptr<tools::backup::BackupManager> backup;
  if (security && workspace) backup = security->ensure_backup(*workspace);
  // Only the tools that run processes are handed the checkpoint session
  // (their place is the folder the process runs in): the one built for the
  // declaration runs every other call.
  std::shared_ptr<tools::Tool> tool = declaring;
  const tools::ToolPlace* acted = declaring->places().acted_on();
  if (backup && acted != nullptr && acted->kind == tools::PlaceKind::kProcessFolder) {
    tool = build_registry(cwd, workspace, runtime_cwd, std::move(backup), profile, services)
               .get(*name);
  }
  if (!tool) return Response::err(request.id, base::kErrorInvalidRequest, "unknown tool: " + *name);
  const tools::ToolPlaces& places = tool->places();

  if (security && security->policy_engine) {
    tools::policy::PolicyEngine& engine = *security->policy_engine;
    const tools::policy::PolicyDecision decision = engine.evaluate_for_session(
        *name, places, *arguments, session_id, workspace, cwd, judged_file);
    const std::string reason = permission::decision_reason(decision);
    if (decision.replacement_arguments) {
      arguments = std::make_shared<const json>(*decision.replacement_arguments);
    }
    switch (decision.kind) {
      case PolicyDecisionKind::Deny:
        return tool_result_response(request.id, "Permission denied: " + reason);
      case PolicyDecisionKind::Allow:
        break;
      case PolicyDecisionKind::Ask:
        if (should_auto_allow_cloud_tool(profile, *name, *arguments)) {
          base::log::info(kLogTarget, "cloud profile auto-approved tool.execute",
                          {{"tool", *name}});
          break;
        }
        [[fallthrough]];
      default: {
        // Without a broker nobody can be asked: the call is refused.
        const bool allowed = security->permission_broker &&
                             permission::prompt_and_grant(engine, *security->permission_broker,
                                                          *name, *arguments, decision, session_id);
        if (!allowed) return tool_result_response(request.id, "Permission denied: " + reason);
        break;
      }
    }
  }
  if (place->unreachable) {
    return Response::ok(request.id, tools::to_json(std::move(*place->unreachable)));
  }
  return run_tool(request, tool, *name, std::move(arguments), cwd, cancel, std::move(place->target),
                  at);
}

Response cmd_list(const Request& request, const RuntimeProfile& profile,
                  const ToolServices& services) {
  const std::string kind = base::string_param(request, "kind").value_or("all");
  const tools::ToolRegistry registry =
      build_registry(resolve_cwd(request), resolve_workspace(request), resolve_runtime_cwd(request),
                     nullptr, profile, services);
  std::vector<json> schemas;
  if (kind == "all") {
    schemas = registry.to_schemas();
  } else if (kind == "static") {
    schemas = registry.to_static_schemas();
  } else if (kind == "deferred") {
    schemas = registry.to_deferred_schemas();
  } else {
    return Response::err(
        request.id, base::kErrorInvalidRequest,
        "invalid kind: " + string_literal(kind) + R"( (expected "static" | "deferred" | "all"))");
  }
  json result = json::object();
  result["kind"] = kind;
  result["total"] = schemas.size();
  result["tools"] = std::move(schemas);
  return Response::ok(request.id, std::move(result));
}

Response handle_with_profile(Request request, const RuntimeProfile& profile,
                             OptionalStopToken cancel, const SecurityContext* security,
                             const ToolServices& services, AnswerOnce* answer) {
  if (request.method == "tool.execute") {
    return cmd_execute(std::move(request), profile, std::move(cancel), security, services, answer);
  }
  if (request.method == "tool.list") return cmd_list(request, profile, services);
  return Response::err(request.id, base::kErrorUnknownMethod,
                       "unknown tool method: " + request.method);
}

}  // namespace tessaron::core::tool_methods
