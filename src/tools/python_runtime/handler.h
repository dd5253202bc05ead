#pragma once

// The "python-runtime." request methods: the host application's control of
// the managed environments' background preparation.
//
//   "python-runtime.status"   {"snapshot": snapshot object or null}
//   "python-runtime.prepare"  {"snapshot": snapshot object}   (starts or reuses)
//   "python-runtime.abandon"  {"ok": true}
//
// Parameters (all optional; a member that is not a JSON string counts as
// absent, and params that are not an object give none): "cwd" (default: the
// process's working directory, else "."), "workspace", "runtime_cwd",
// "runtime_scope" ("workspace" or "session-scratch" exactly; anything else
// is absent).

#include <optional>
#include <string>

#include "base/protocol.h"
#include "tools/python_runtime/host_dir.h"

namespace tessaron::tools::python_runtime {

class ManagedPythonRuntime;

// Answers one request whose method begins with "python-runtime." (the
// dispatcher's routing and profile check come first). Any other name of
// that area is error -1 "unknown python-runtime method: {method}"; prepare
// answers error -2 with the start's error text, or "prepare join failed:
// {reason}" when the start itself broke down. Never throws. Blocking for
// prepare (runtime detection on first use, file checks), never for uv.
// The first form uses ManagedPythonRuntime::process_wide().
base::Response handle_python_runtime_request(const base::Request& request);
base::Response handle_python_runtime_request(const base::Request& request,
                                             ManagedPythonRuntime& runtime);

// The four parameter readers.
std::string resolve_cwd(const base::Request& request);
std::optional<std::string> resolve_workspace(const base::Request& request);
std::optional<std::string> resolve_runtime_cwd(const base::Request& request);
std::optional<PythonRuntimeScope> resolve_runtime_scope(const base::Request& request);

}  // namespace tessaron::tools::python_runtime
