#include "core/tool_guard.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/text.h"
#include "tools/files/write_edit_tools.h"
#include "tools/util/path.h"

namespace tessaron::core {
namespace {

using base::lexically_normal_absolute;
using base::make_absolute;
using base::next_path_component;
using base::PathLookupOps;
using base::PhysicalWalk;
using base::resolve_physical;
using nlohmann::json;

constexpr double kCloudTimeoutLimitSeconds = 120;

constexpr std::array<std::string_view, 8> kShells = {
    "sh", "zsh", "cmd", "bash", "dash", "fish", "pwsh", "powershell",
};

// The value under `key`, or nullptr when `arguments` is no object or lacks it.
const json* member(const json& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

const std::string* string_member(const json& arguments, std::string_view key) {
  const json* value = member(arguments, key);
  return value == nullptr ? nullptr : value->get_ptr<const std::string*>();
}

// The next component of `rest` that is not ".".
std::string_view next_named_component(std::string_view& rest) {
  std::string_view component = next_path_component(rest);
  while (component == ".") component = next_path_component(rest);
  return component;
}

// When the components of `path` begin with all components of `prefix` (as
// written, ".." included), what follows them; else nullopt.
std::optional<std::string_view> after_component_prefix(std::string_view path,
                                                       std::string_view prefix) {
  for (;;) {
    const std::string_view want = next_named_component(prefix);
    if (want.empty()) return path;
    if (next_named_component(path) != want) return std::nullopt;
  }
}

bool same_component(std::string_view a, std::string_view b, bool fold_case) {
  if (a == b) return true;
  if (!fold_case || !base::is_valid_utf8(a) || !base::is_valid_utf8(b)) return false;
  return base::to_lower_unicode(a) == base::to_lower_unicode(b);
}

// True when the resolved `path` is `workspace` or lies below it.
bool lies_within(std::string_view path, std::string_view workspace, bool fold_case) {
  for (;;) {
    const std::string_view want = next_named_component(workspace);
    if (want.empty()) return true;
    if (!same_component(next_named_component(path), want, fold_case)) return false;
  }
}

std::string display_form(std::string_view path) {
  return base::to_lower_unicode(base::decode_utf8_lossy(path));
}

std::string outside_workspace(std::string_view path) {
  return "path is outside cloud workspace: " + display_form(path);
}

// The shortest text that reads back to `value`, in fixed notation: 121,
// 120.5, 100000000000000000000.
std::string seconds_text(double value) {
  std::array<char, 400> buffer;
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return "inf";
  return std::string(buffer.data(), end);
}

const double* number_value(const json& value, double& storage) {
  if (const auto* u = value.get_ptr<const json::number_unsigned_t*>()) {
    storage = static_cast<double>(*u);
  } else if (const auto* i = value.get_ptr<const json::number_integer_t*>()) {
    storage = static_cast<double>(*i);
  } else if (const auto* f = value.get_ptr<const json::number_float_t*>()) {
    storage = *f;
  } else {
    return nullptr;
  }
  return &storage;
}

// The last component of `program` without its final extension ("bash.exe" ->
// "bash", ".bash" -> ".bash"); the program text itself when it has no last
// name or the stem is not valid UTF-8.
std::string program_stem(std::string_view program) {
  std::string_view rest = program;
  std::string_view name;
  for (std::string_view c = next_named_component(rest); !c.empty();
       c = next_named_component(rest)) {
    name = c;
  }
  std::string_view stem = name;
  if (name.empty() || name == "..") {
    stem = program;
  } else if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
  }
  if (!base::is_valid_utf8(stem)) stem = program;
  std::string lower(stem);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

std::optional<std::string_view> program_of(const json& arguments) {
  if (const std::string* program = string_member(arguments, "program")) return *program;
  const json* args = member(arguments, "args");
  if (args == nullptr || !args->is_array() || args->empty()) return std::nullopt;
  if (const auto* first = (*args)[0].get_ptr<const std::string*>()) return *first;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ToolExecutionGuard::validate_cloud(std::string_view tool_name,
                                                              const json& arguments,
                                                              PathLookupOps& ops) const {
  if (!profile.allows_tool(tool_name)) {
    return "tool is not allowed in cloud profile: " + std::string(tool_name);
  }
  if (tool_name == "ls" || tool_name == "grep") return validate_param_path(arguments, "path", ops);
  if (tool_name == "read" || tool_name == "edit" || tool_name == "write") {
    const std::string* file_path = string_member(arguments, "file_path");
    if (file_path == nullptr) return "missing params.file_path";
    return validate_path(*file_path, ops);
  }
  if (tool_name == "glob") {
    if (auto error = validate_param_path(arguments, "path", ops)) return error;
    if (const std::string* pattern = string_member(arguments, "pattern")) {
      return validate_relative_pattern(*pattern);
    }
    return std::nullopt;
  }
  if (tool_name == "run_process") return validate_process_params(arguments, ops);
  return std::nullopt;
}

std::optional<std::string> ToolExecutionGuard::validate_path(std::string_view path,
                                                             PathLookupOps& ops) const {
  if (!workspace) return "cloud profile requires params.workspace or params.cwd";

  const std::string joined = tools::util::resolve_path(path, cwd).native();
  const auto absolute = make_absolute(joined, ops);
  if (!absolute) return outside_workspace(absolute.error());
  const auto workspace_absolute = make_absolute(workspace->native(), ops);

  PhysicalWalk workspace_walk;
  const bool workspace_resolved =
      workspace_absolute && workspace_walk.walk(*workspace_absolute, ops);

  // A path written below the workspace resolves the workspace's part once.
  PhysicalWalk path_walk;
  std::optional<std::string_view> below;
  if (workspace_resolved) below = after_component_prefix(*absolute, *workspace_absolute);
  bool path_resolved = false;
  if (below) {
    path_walk = workspace_walk;
    path_resolved = path_walk.walk(*below, ops);
  } else {
    path_resolved = path_walk.walk(*absolute, ops);
  }
  if (!path_resolved) return outside_workspace(lexically_normal_absolute(*absolute));

  const std::string resolved = path_walk.path();
  // An unresolvable workspace (a link loop) admits nothing.
  if (!workspace_resolved || !lies_within(resolved, workspace_walk.path(), fold_case)) {
    return outside_workspace(resolved);
  }
  return std::nullopt;
}

std::optional<std::string> ToolExecutionGuard::validate_resolved(
    std::string_view tool_name, const json& arguments,
    const std::optional<std::string>& resolved_file) const {
  if (!profile.is_cloud()) return std::nullopt;
  if (!resolved_file) return validate_cloud(tool_name, arguments, base::posix_path_lookup_ops());
  if (!profile.allows_tool(tool_name)) {
    return "tool is not allowed in cloud profile: " + std::string(tool_name);
  }
  return validate_resolved_path(*resolved_file);
}

base::Result<std::shared_ptr<base::FileTarget>, std::string>
ToolExecutionGuard::resolve_and_validate(std::string_view tool_name, const json& arguments) const {
  std::string stopped_at;
  auto target = tools::files::resolve_call_target(tool_name, arguments, cwd, &stopped_at);
  if (target) {
    std::optional<std::string> judged;
    if (*target) judged = (*target)->path();
    if (auto refusal = validate_resolved(tool_name, arguments, judged)) {
      return base::Err(std::move(*refusal));
    }
    return std::move(*target);
  }
  if (!profile.is_cloud()) return base::Err(std::move(target).error());
  PathLookupOps& ops = base::posix_path_lookup_ops();
  if (auto refusal = validate_cloud(tool_name, arguments, ops))
    return base::Err(std::move(*refusal));
  if (stopped_at.empty()) {
    // The call's own path: an ls's "path", else its working directory; any
    // other tool's "file_path".
    const bool ls = tool_name == "ls";
    const std::string* given = string_member(arguments, ls ? "path" : "file_path");
    const std::string joined = given != nullptr ? tools::util::resolve_path(*given, cwd).native()
                               : ls             ? cwd.native()
                                                : tools::util::resolve_path("", cwd).native();
    const auto absolute = make_absolute(joined, ops);
    return base::Err(
        outside_workspace(absolute ? lexically_normal_absolute(*absolute) : absolute.error()));
  }
  if (validate_resolved_path(stopped_at, ops)) return base::Err(outside_workspace(stopped_at));
  return base::Err(std::move(target).error());
}

std::optional<std::string> ToolExecutionGuard::validate_resolved_path(std::string_view resolved,
                                                                      PathLookupOps& ops) const {
  if (!workspace) return "cloud profile requires params.workspace or params.cwd";
  const auto workspace_absolute = make_absolute(workspace->native(), ops);
  PhysicalWalk workspace_walk;
  // An unresolvable workspace (a link loop) admits nothing.
  if (!workspace_absolute || !workspace_walk.walk(*workspace_absolute, ops) ||
      !lies_within(resolved, workspace_walk.path(), fold_case)) {
    return outside_workspace(resolved);
  }
  return std::nullopt;
}

std::optional<std::string> ToolExecutionGuard::validate_param_path(const json& arguments,
                                                                   std::string_view key,
                                                                   PathLookupOps& ops) const {
  const std::string* path = string_member(arguments, key);
  return validate_path(path == nullptr ? std::string_view(".") : std::string_view(*path), ops);
}

std::optional<std::string> ToolExecutionGuard::validate_process_params(const json& arguments,
                                                                       PathLookupOps& ops) const {
  if (auto error = validate_param_path(arguments, "cwd", ops)) return error;
  if (!profile.is_cloud()) return std::nullopt;

  if (const json* timeout = member(arguments, "timeout");
      timeout != nullptr && !timeout->is_null()) {
    double storage = 0;
    const double* seconds = number_value(*timeout, storage);
    if (seconds == nullptr) return "timeout must be a number in cloud profile";
    if (*seconds > kCloudTimeoutLimitSeconds) {
      return "timeout exceeds cloud profile limit: " + seconds_text(*seconds) + "s > " +
             seconds_text(kCloudTimeoutLimitSeconds) + "s";
    }
  }

  if (const std::string* mode = string_member(arguments, "mode")) {
    if (*mode == "terminal") return "run_process terminal mode is not allowed in cloud profile";
    if (*mode != "direct") return "run_process mode is not allowed in cloud profile: " + *mode;
  }

  const auto program = program_of(arguments);
  if (!program) return std::nullopt;
  const std::string stem = program_stem(*program);
  if (std::find(kShells.begin(), kShells.end(), stem) != kShells.end()) {
    return "run_process direct shell wrappers are not allowed in cloud profile";
  }
  return std::nullopt;
}

std::string normalize_for_matching(std::string_view path, const std::filesystem::path& base,
                                   PathLookupOps& ops) {
  const std::string joined = tools::util::resolve_path(path, base).native();
  auto resolved = resolve_physical(joined, ops);
  return display_form(resolved ? *resolved : resolved.error());
}

std::optional<std::string> validate_relative_pattern(std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '/') {
    return "glob pattern must be relative in cloud profile";
  }
  std::string_view rest = pattern;
  for (std::string_view c = next_named_component(rest); !c.empty();
       c = next_named_component(rest)) {
    if (c == "..") return "glob pattern must not escape the cloud workspace";
  }
  return std::nullopt;
}

}  // namespace tessaron::core
