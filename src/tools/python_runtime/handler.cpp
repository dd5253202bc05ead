/*
 * Turns a "python-runtime." request into one call on a ManagedPythonRuntime and wraps the outcome
 * in a response. The method name is checked first, then the four parameter readers run, and their
 * results go unchanged to the status, abandon or prepare call, so all three pick the host
 * directory from the same inputs. No state is kept here; it lives in the runtime object.
 */
#include "tools/python_runtime/handler.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "tools/python_runtime/managed_runtime.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {
namespace {

using nlohmann::json;

json snapshot_json(const std::optional<PythonRuntimePrewarmSnapshot>& snapshot) {
  return {{"snapshot", snapshot ? to_json(*snapshot) : json(nullptr)}};
}

}  // namespace

// The error_code overload keeps a deleted or unreadable working directory from throwing; the
// answer is then ".".
std::string resolve_cwd(const base::Request& request) {
  if (auto cwd = base::string_param(request, "cwd")) return *cwd;
  std::error_code ec;
  const auto current = std::filesystem::current_path(ec);
  return ec ? std::string(".") : path_text(current);
}

std::optional<std::string> resolve_workspace(const base::Request& request) {
  return base::string_param(request, "workspace");
}

std::optional<std::string> resolve_runtime_cwd(const base::Request& request) {
  return base::string_param(request, "runtime_cwd");
}

// An unrecognised text and a missing parameter give the same result, so a misspelt scope is not
// reported to the caller.
std::optional<PythonRuntimeScope> resolve_runtime_scope(const base::Request& request) {
  auto scope = base::string_param(request, "runtime_scope");
  if (!scope) return std::nullopt;
  return python_runtime_scope_from_text(*scope);
}

base::Response handle_python_runtime_request(const base::Request& request) {
  return handle_python_runtime_request(request, *ManagedPythonRuntime::process_wide());
}

base::Response handle_python_runtime_request(const base::Request& request,
                                             ManagedPythonRuntime& runtime) {
  const std::string& method = request.method;
  const bool status = method == "python-runtime.status";
  const bool prepare = method == "python-runtime.prepare";
  const bool abandon = method == "python-runtime.abandon";
  // Rejected before any parameter is read, so an unknown name touches neither the file system nor
  // the runtime.
  if (!status && !prepare && !abandon) {
    return base::Response::err(request.id, base::kErrorUnknownMethod,
                               "unknown python-runtime method: " + method);
  }
  const std::string cwd = resolve_cwd(request);
  const auto workspace = resolve_workspace(request);
  const auto runtime_cwd = resolve_runtime_cwd(request);
  const auto scope = resolve_runtime_scope(request);

  if (status) {
    return base::Response::ok(
        request.id, snapshot_json(runtime.get_python_runtime_prewarm_snapshot_with_runtime_cwd(
                        cwd, workspace, runtime_cwd, scope)));
  }
  // The reply is the same whether or not a preparation existed to abandon.
  if (abandon) {
    runtime.abandon_python_runtime_prewarm_with_runtime_cwd(cwd, workspace, runtime_cwd, scope);
    return base::Response::ok(request.id, json{{"ok", true}});
  }
  try {
    auto started =
        runtime.start_python_runtime_prewarm_with_runtime_cwd(cwd, workspace, runtime_cwd, scope);
    // A refused start comes back as a value and its text is passed on as it is; an exception takes
    // the catch below and gets the "prepare join failed: " prefix.
    if (!started) {
      return base::Response::err(request.id, base::kErrorInvalidRequest,
                                 std::move(started).error());
    }
    return base::Response::ok(request.id, snapshot_json(*started));
  } catch (const std::exception& e) {
    return base::Response::err(request.id, base::kErrorInvalidRequest,
                               std::string("prepare join failed: ") + e.what());
  }
}

}  // namespace tessaron::tools::python_runtime
