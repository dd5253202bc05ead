#pragma once

// What the execution pipeline needs of the package-index choice: whether a
// command is a package command, which index (and which fall-backs) it uses,
// how a failed run's output is classed, and recording each attempt's
// outcome. The package-index code implements it; tests use scripted fakes.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::tools::process {

enum class PythonPackageCommandKind {
  kInstall,      // uv pip install PKG...
  kLock,         // uv sync, uv lock, uv add PKG..., uv remove PKG...
  kRuntimeExec,  // uv run, uv venv: no index is chosen
};

// "Install", "Lock", "RuntimeExec".
std::string_view to_text(PythonPackageCommandKind kind);
std::optional<PythonPackageCommandKind> python_package_command_kind_from_text(
    std::string_view text);

// One package index a command may use.
struct PackageIndexCandidate {
  std::string id;
  std::string index_url;  // the simple-API base URL, without a trailing "/"
  std::string region_hint{};
  std::uint8_t priority = 0;
  bool operator==(const PackageIndexCandidate&) const = default;
};

// The index choice for one command.
struct PythonPackageCommandPolicy {
  std::vector<PackageIndexCandidate> fallback_candidates{};  // Install only, best first
  std::optional<std::string> selected_source_id{};
  std::optional<std::string> selected_index_url{};
  PythonPackageCommandKind kind = PythonPackageCommandKind::kInstall;
  bool operator==(const PythonPackageCommandPolicy&) const = default;
};

// Implementations must be safe to call from several threads at once.
class PackageIndexService {
 public:
  virtual ~PackageIndexService() = default;

  // The kind of `program args` (program "uv", trimmed; arguments compared
  // exactly), or none when it is no package command. Pure.
  virtual std::optional<PythonPackageCommandKind> classify_python_package_process(
      std::string_view program, const std::vector<std::string>& args) const = 0;

  // The index choice for a command of `kind` run from `base_dir`; none when
  // there is no candidate. May read, write and probe (blocking); `stop`
  // cuts probing short.
  virtual std::optional<PythonPackageCommandPolicy> resolve_python_package_policy(
      const std::string& base_dir, const std::optional<std::string>& workspace,
      PythonPackageCommandKind kind, std::stop_token stop) = 0;

  // The failure class of a failed command's output ("semantic", "tls",
  // "timeout", "dns", "server"), or none. Pure.
  virtual std::optional<std::string> classify_uv_failure(std::string_view output) const = 0;

  // Records one attempt's outcome for the index health and the workspace's
  // choice. Never fails (write errors are ignored). Blocking.
  virtual void record_python_package_command_result(
      const std::string& base_dir, const std::optional<std::string>& workspace,
      PythonPackageCommandKind kind, const std::string& source_id, const std::string& index_url,
      bool success, const std::optional<std::string>& failure_class) = 0;
};

}  // namespace tessaron::tools::process
