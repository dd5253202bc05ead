#pragma once

// The check of one tool call against the runtime profile, made before the
// tool runs. Under the cloud profile it keeps every path a call names inside
// the workspace, keeps process runs short and refuses shells. It is a check
// made before the call, not a sandbox: where the place a tool acts on was
// resolved and held (resolve_and_validate), the tool acts on the place
// judged (a process starts in the folder judged), but what the process
// then opens is its own, and an interpreter started directly ("env bash",
// "busybox sh", "python3 -c") is not caught here.

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/path_resolution.h"
#include "base/result.h"
#include "core/runtime_profile.h"
#include "tools/tool.h"

namespace tessaron::core {

// Whether paths are compared with their letters folded: only where the
// usual file systems fold (macOS, Windows). Elsewhere two names that differ
// in case are two files.
#if defined(__APPLE__) || defined(_WIN32)
inline constexpr bool kFoldPathCase = true;
#else
inline constexpr bool kFoldPathCase = false;
#endif

// The place a call acts on, as the guard let it through.
struct GuardedPlace {
  // The place held (tools::files::resolve_call_target); null where the
  // call names no place or the place could not be resolved.
  std::shared_ptr<base::FileTarget> target;
  // Where the place could not be resolved: the tool's own answer for that
  // (Tool::unreachable: "nothing there", "not a directory", a loop). The
  // caller gives it only once every judge of the call (the permission
  // policy too, on the path's text) has let the call through, so a refused
  // call never tells what stands on its way.
  std::optional<tools::ToolResult> unreachable;
};

// Every check either passes (nullopt) or yields one error text:
//   "tool is not allowed in cloud profile: {name}"
//   "missing params.file_path"
//   "cloud profile requires params.workspace or params.cwd"
//   "path is outside cloud workspace: {place}" (validate_path: the first
//     place outside, never what lies past it; display form of
//     normalize_for_matching's kind: lossy UTF-8, lower-cased)
//   "timeout exceeds cloud profile limit: {timeout}s > 120s"
//   "timeout must be a number in cloud profile"
//   "run_process terminal mode is not allowed in cloud profile"
//   "run_process mode is not allowed in cloud profile: {mode}"
//   "run_process direct shell wrappers are not allowed in cloud profile"
//   "glob pattern must be relative in cloud profile"
//   "glob pattern must not escape the cloud workspace"
// Nothing throws (apart from std::bad_alloc). A guard holds no state beyond
// its fields and may be used from any number of threads at once; the path
// checks make blocking file-system lookups (readlink) on the calling thread
// through `ops`.
struct ToolExecutionGuard {
  // The base of relative paths in the call's arguments.
  std::filesystem::path cwd;
  // The directory every examined path must lie in (callers pass the
  // request's workspace, else its cwd). A relative one is taken against the
  // process's current directory, as the file system would.
  std::optional<std::filesystem::path> workspace;
  RuntimeProfile profile;
  // Compare path components with full Unicode lower-casing (components that
  // are not valid UTF-8 are always compared as bytes).
  bool fold_case = kFoldPathCase;

  // The check callers use, for a call of the tool `tool_name` whose
  // arguments name the places `places` declares (Tool::places):
  //   1. a tool the profile does not allow: "tool is not allowed in cloud
  //      profile: {name}";
  //   2. unrestricted profile: pass, without reading `arguments` or touching
  //      the file system;
  //   3. cloud, place by place in their order, first failure wins:
  //      a file (read, edit, write): the argument must be a string
  //        ("missing params.{argument}"), then validate_path on it;
  //      a folder (ls, grep, glob): validate_param_path on the argument
  //        (a place that allows an absent argument is the working
  //        directory);
  //      a pattern (glob): validate_relative_pattern when it is a string;
  //      a process's folder (run_process, python_execute): as a folder;
  //      then for "run_process": validate_process_params;
  //      "web_fetch", "web_search": nothing.
  // `arguments` is normally an object; any other value has no keys.
  // The overload without `ops` uses posix_path_lookup_ops().
  std::optional<std::string> validate(const tools::ToolPlaces& places, std::string_view tool_name,
                                      const nlohmann::json& arguments,
                                      base::PathLookupOps& ops) const {
    // Every value but the cloud one allows every tool and checks nothing.
    if (!profile.is_cloud()) return std::nullopt;
    return validate_cloud(places, tool_name, arguments, ops);
  }
  std::optional<std::string> validate(const tools::ToolPlaces& places, std::string_view tool_name,
                                      const nlohmann::json& arguments) const {
    if (!profile.is_cloud()) return std::nullopt;
    return validate_cloud(places, tool_name, arguments, base::posix_path_lookup_ops());
  }

  // validate for a call whose place was resolved once to `resolved_file`
  // (tools::files::resolve_call_target's path(), when the call has one):
  // under the cloud profile that place itself must lie within the
  // workspace (validate_resolved_path; refused as first_place_outside
  // names it), and the call's path is not resolved again, unless it (or
  // the working directory) climbs with "..", or a glob's pattern is not
  // relative: then validate comes first, so that a path that passes
  // outside and comes back is refused whatever stands where it passed, and
  // "/etc/*" is answered as a pattern. Without a resolved place, validate.
  std::optional<std::string> validate_resolved(
      const tools::ToolPlaces& places, std::string_view tool_name, const nlohmann::json& arguments,
      const std::optional<std::string>& resolved_file) const;

  // The refusal of a call whose place lies outside the workspace: the
  // first place outside on the way of the place's text (validate_path),
  // or, where that text now leads within (it changed since the place was
  // resolved), the place as written. Never where a link outside leads.
  std::string first_place_outside(const tools::ToolPlaces& places,
                                  const nlohmann::json& arguments) const;

  // The place a tool acts on (its first declared place: the file of a
  // "write", an "edit" or a "read", the folder an "ls" lists or a "glob"
  // or "grep" searches, a glob's leading literal folders included),
  // resolved once against `cwd` (tools::files::resolve_call_target) and
  // judged with the call, for tool.execute and a chat's guarded tool alike:
  //   1. where it resolved, validate_resolved on the place it resolved to;
  //   2. where the system could not resolve it, under the cloud profile the
  //      guard speaks first, so that nothing is told about what lies
  //      outside the workspace: a tool the profile refuses; then validate
  //      (where the path leads as text); then the place the resolution
  //      stopped at must lie within the workspace, else first_place_outside
  //      is the refusal. Only a place within is unreachable for the tool's
  //      own reason, as every profile but the cloud one is.
  // Gives the place (GuardedPlace), or the refusal the call is answered
  // with. Nothing is made.
  base::Result<GuardedPlace, tools::ToolResult> resolve_and_validate(
      const tools::Tool& tool, const nlohmann::json& arguments) const;

  // Passes when `resolved` (absolute, every link already followed) is the
  // workspace, as resolve_physical resolves it, or lies below it, compared
  // as validate_path compares.
  std::optional<std::string> validate_resolved_path(
      std::string_view resolved, base::PathLookupOps& ops = base::posix_path_lookup_ops()) const;

  // Passes when `path` (relative ones joined to `cwd`) resolves, as
  // resolve_physical does, inside the workspace or to the workspace itself,
  // compared component by component as bytes (or folded, see fold_case),
  // and, once a point it passes lies within the workspace, every later
  // point does too. Otherwise "path is outside cloud workspace: {place}",
  // the place being, for a path that reached the workspace, the first
  // place outside on its way and nothing past it: the folder a ".." climbs
  // to, or a name that leads out (a link, named by its own path, not where
  // it leads) or cannot be followed (a loop, named the same); for a path
  // that never reached it, the path as written ("." and ".." folded). No
  // workspace: "cloud profile requires params.workspace or params.cwd". A
  // symbolic-link loop in the path or the workspace, or a NUL byte in a
  // path (the system calls would see only the text before it), is refused.
  std::optional<std::string> validate_path(
      std::string_view path, base::PathLookupOps& ops = base::posix_path_lookup_ops()) const;

  // validate_path on the string under `key`, or on "." when the key is
  // absent or its value is not a string.
  std::optional<std::string> validate_param_path(
      const nlohmann::json& arguments, std::string_view key,
      base::PathLookupOps& ops = base::posix_path_lookup_ops()) const;

  // The checks of a run_process call, in order (2 to 4 only under the cloud
  // profile):
  //   1. validate_param_path on "cwd";
  //   2. "timeout": absent or null is not examined; a number above 120 is
  //      refused; any other value: "timeout must be a number in cloud
  //      profile";
  //   3. "mode" (a non-string or absent mode is "direct"): "terminal" is
  //      refused, "direct" goes on, any other text is refused with the mode;
  //   4. the program ("program" when a string, else the first element of a
  //      non-empty "args" array when that is a string, else none: pass): its
  //      file stem, ASCII lower-cased, must not be sh, zsh, cmd, bash, dash,
  //      fish, pwsh or powershell.
  std::optional<std::string> validate_process_params(
      const nlohmann::json& arguments,
      base::PathLookupOps& ops = base::posix_path_lookup_ops()) const;

  // validate_process_params without its first step: the checks of a
  // run_process call whose folder was judged where it resolved.
  std::optional<std::string> validate_process_limits(const nlohmann::json& arguments) const;

 private:
  std::optional<std::string> validate_cloud(const tools::ToolPlaces& places,
                                            std::string_view tool_name,
                                            const nlohmann::json& arguments,
                                            base::PathLookupOps& ops) const;
};

// The form of `path` (relative ones joined to `base`) shown in refusals:
// resolved as resolve_physical does (the lexical form when a link loop stops
// that), decoded as UTF-8 with ill-formed bytes replaced, and lower-cased
// (full Unicode). For display only: the guard compares the resolved bytes.
std::string normalize_for_matching(std::string_view path, const std::filesystem::path& base,
                                   base::PathLookupOps& ops = base::posix_path_lookup_ops());

// Passes a glob pattern that stays below the directory it is matched in:
// an absolute pattern is refused with "glob pattern must be relative in cloud
// profile", one with a ".." component with "glob pattern must not escape the
// cloud workspace". "." and names with wildcards pass. Touches no file.
std::optional<std::string> validate_relative_pattern(std::string_view pattern);

}  // namespace tessaron::core
