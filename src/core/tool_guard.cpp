#include "core/tool_guard.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/text.h"
#include "tools/files/reach.h"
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

// True when a component of `path` is "..".
bool has_parent_step(std::string_view path) {
  for (std::string_view c = next_path_component(path); !c.empty(); c = next_path_component(path)) {
    if (c == "..") return true;
  }
  return false;
}

// True when the working directory or a place the call names climbs with
// "..": such a path may pass outside the workspace and come back, which
// the place it resolved to does not show.
bool climbs(const tools::ToolPlaces& places, const json& arguments,
            const std::filesystem::path& cwd) {
  if (has_parent_step(cwd.native())) return true;
  for (const tools::ToolPlace& place : places.places) {
    const std::string* given = string_member(arguments, place.argument);
    if (given != nullptr && has_parent_step(*given)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ToolExecutionGuard::validate_cloud(const tools::ToolPlaces& places,
                                                              std::string_view tool_name,
                                                              const json& arguments,
                                                              PathLookupOps& ops) const {
  if (!profile.allows_tool(tool_name)) {
    return "tool is not allowed in cloud profile: " + std::string(tool_name);
  }
  for (const tools::ToolPlace& place : places.places) {
    const std::string* given = string_member(arguments, place.argument);
    if (place.kind == tools::PlaceKind::kPatternRoot) {
      if (given == nullptr) continue;
      if (auto error = validate_relative_pattern(*given)) return error;
    } else if (tools::names_file(place.kind)) {
      if (given == nullptr) return "missing params." + std::string(place.argument);
      if (auto error = validate_path(*given, ops)) return error;
    } else if (given != nullptr || place.absent_is_cwd) {
      if (auto error = validate_param_path(arguments, place.argument, ops)) return error;
    }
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
  // Every place the path passes is judged where it leads. Once a place
  // lies within, the first later place outside is named and nothing past
  // it: a ".." that climbs out names the folder it climbs to, a name (a
  // link) that leads out or cannot be followed (a loop) names itself, so
  // the answer tells neither where a link outside leads nor what stands
  // past the place (a file, a folder, nothing, a loop). A path that never
  // reaches the workspace is named as written.
  PhysicalWalk path_walk;
  std::string_view rest = *absolute;
  bool entered = false;
  if (workspace_resolved) {
    if (auto below = after_component_prefix(*absolute, *workspace_absolute)) {
      path_walk = workspace_walk;
      rest = *below;
      entered = true;
    }
  }
  const auto as_written = [&] { return outside_workspace(lexically_normal_absolute(*absolute)); };
  for (std::string_view component = next_path_component(rest); !component.empty();
       component = next_path_component(rest)) {
    const std::string before = path_walk.path();
    // A name that leads out is named by itself, in the folder reached.
    const auto named_here = [&] {
      return outside_workspace(component == ".."
                                   ? path_walk.path()
                                   : before + (before == "/" ? "" : "/") + std::string(component));
    };
    if (!path_walk.walk(component, ops)) {
      // A loop (or a NUL byte).
      return entered ? named_here() : as_written();
    }
    if (!workspace_resolved) continue;
    const bool within = lies_within(path_walk.path(), workspace_walk.path(), fold_case);
    if (entered && !within) return named_here();
    entered = entered || within;
  }

  // An unresolvable workspace (a link loop) admits nothing.
  if (!workspace_resolved || !entered) return as_written();
  return std::nullopt;
}

std::optional<std::string> ToolExecutionGuard::validate_resolved(
    const tools::ToolPlaces& places, std::string_view tool_name, const json& arguments,
    const std::optional<std::string>& resolved_file) const {
  if (!profile.is_cloud()) return std::nullopt;
  PathLookupOps& ops = base::posix_path_lookup_ops();
  // A glob's pattern that is not relative is answered as such before its
  // root is judged: the root of "/etc/*" is no place the call's path names.
  const tools::ToolPlace* pattern = places.pattern_root();
  const std::string* pattern_text =
      pattern != nullptr ? string_member(arguments, pattern->argument) : nullptr;
  const bool odd_pattern =
      pattern_text != nullptr && validate_relative_pattern(*pattern_text).has_value();
  if (!resolved_file || odd_pattern || climbs(places, arguments, cwd)) {
    if (auto refusal = validate_cloud(places, tool_name, arguments, ops)) return refusal;
    if (!resolved_file) return std::nullopt;
  }
  if (!profile.allows_tool(tool_name)) {
    return "tool is not allowed in cloud profile: " + std::string(tool_name);
  }
  if (validate_resolved_path(*resolved_file, ops)) return first_place_outside(places, arguments);
  if (tool_name == "run_process") return validate_process_limits(arguments);
  return std::nullopt;
}

std::string ToolExecutionGuard::first_place_outside(const tools::ToolPlaces& places,
                                                    const json& arguments) const {
  PathLookupOps& ops = base::posix_path_lookup_ops();
  const auto place = tools::files::call_place(places, arguments, cwd);
  // The place is already joined to `cwd`: made absolute, it is not joined
  // again.
  const std::string joined = place ? place->path.native() : cwd.native();
  const auto absolute = make_absolute(joined, ops);
  if (!absolute) return outside_workspace(absolute.error());
  if (auto refusal = validate_path(*absolute, ops)) return std::move(*refusal);
  // Where the place's text leads within (changed since it was resolved):
  // the place as written.
  return outside_workspace(lexically_normal_absolute(*absolute));
}

base::Result<GuardedPlace, tools::ToolResult> ToolExecutionGuard::resolve_and_validate(
    const tools::Tool& tool, const json& arguments) const {
  const std::string tool_name = tool.name();
  const tools::ToolPlaces& places = tool.places();
  std::string stopped_at;
  auto target = tools::files::resolve_call_target(tool, arguments, cwd, &stopped_at);
  if (target) {
    std::optional<std::string> judged;
    if (*target) judged = (*target)->path();
    if (auto refusal = validate_resolved(places, tool_name, arguments, judged)) {
      return base::Err(tools::ToolResult::error(std::move(*refusal)));
    }
    return GuardedPlace{std::move(*target), std::nullopt};
  }
  GuardedPlace unreachable{nullptr, std::move(target).error()};
  if (!profile.is_cloud()) return unreachable;
  PathLookupOps& ops = base::posix_path_lookup_ops();
  if (auto refusal = validate_cloud(places, tool_name, arguments, ops)) {
    return base::Err(tools::ToolResult::error(std::move(*refusal)));
  }
  if (stopped_at.empty() || validate_resolved_path(stopped_at, ops)) {
    return base::Err(tools::ToolResult::error(first_place_outside(places, arguments)));
  }
  return unreachable;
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
  return validate_process_limits(arguments);
}

std::optional<std::string> ToolExecutionGuard::validate_process_limits(
    const json& arguments) const {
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
