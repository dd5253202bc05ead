#pragma once

// The request parameters that name a directory or a file, and the two rules
// every request's params are held to before its method reads, creates or
// removes anything. The dispatcher applies both to every plain request, the
// agent router to its chat and compaction requests.
//
// The path parameters, by name, whatever the method:
//   "config_path", "sessions_dir", "images_dir", "scratch_root",
//   "legacy_sessions_dir", "legacy_images_dir", "target_sessions_dir",
//   "target_images_dir", "cwd", "workspace", "runtime_cwd", "path", "ref",
//   "user_dir", "project_dir" (strings);
//   "extra_dirs" (an array of strings);
//   "commands_dirs" (an array of objects, their "dir" string).
// Values of other JSON types are left to the method's own reading.

#include <optional>
#include <string>

#include "base/protocol.h"
#include "core/runtime_profile.h"

namespace tessaron::core {

// The refusal of a request whose path parameters break a rule, answered
// with -2 by both routers; nullopt when none does. In order:
//   1. NUL bytes, in every profile: the system calls would see a path cut at
//      its first NUL byte while every check saw it whole. The first path
//      parameter (in the order above) holding one gives
//      "invalid params.{name}: contains a NUL byte".
//   2. Only under the cloud profile, the parameters that place a store, a
//      deletion, a configuration file or a Python runtime must lie inside
//      their default root: each of these that is a string must resolve
//      (every link followed, a relative one against the process's
//      directory, ".." folded) to the root or below it:
//        "sessions_dir", "legacy_sessions_dir", "target_sessions_dir":
//            the default sessions root (session::sessions_root_or_default);
//        "images_dir", "legacy_images_dir", "target_images_dir":
//            the default images root (session::images_root_or_default);
//        "scratch_root": the default scratch root
//            (base::default_scratch_root);
//        "config_path": a file directly in the directory of the default
//            configuration file (not the directory itself, not anything in
//            one of its folders, not an existing directory), and not one
//            the runtime keeps there for itself (below);
//        "runtime_cwd": the request's workspace ("workspace", else "cwd",
//            else the process's directory) or the default scratch root.
//      The first failing one, in that order, gives "params.{name} must lie
//      inside the default {what} directory in cloud profile" with {what}
//      "sessions", "images", "scratch" or "configuration", or for
//      runtime_cwd "params.runtime_cwd must lie inside the workspace or the
//      default scratch directory in cloud profile". A config_path that
//      resolves to one of the runtime's own entries of that directory (the
//      user hooks file "hooks.json", the stdio lock "tessaron.lock" or the
//      file TESSARON_LOCK_FILE names, the folders "sessions", "images",
//      "checkpoints", "scratch", "skills", "python-tools", "uv-cache",
//      "python-runtime", the files "pypi-index-health.json",
//      "pypi-index-policy.json", ".gitignore", or a save's copy
//      "*.before-save"), also when missing, gives "params.config_path must
//      name a configuration file, not the runtime's own \"{name}\", in cloud
//      profile".
// Params that are absent or not an object pass. Touches nothing; the cloud
// rule looks up links. Thread-safe.
std::optional<std::string> path_param_refusal(const base::Request& request, RuntimeProfile profile);

}  // namespace tessaron::core
