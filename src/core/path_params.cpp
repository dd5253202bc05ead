#include "core/path_params.h"

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/home.h"
#include "base/path_resolution.h"
#include "base/text.h"
#include "config/config_store.h"
#include "core/stdio/lock.h"
#include "core/stdio/server.h"
#include "session/layout.h"

namespace tessaron::core {
namespace {

using nlohmann::json;

// How a path parameter holds its paths.
enum class PathShape {
  kText,      // a string
  kTextList,  // an array of strings
  kDirList,   // an array of objects with a "dir" string
};

struct PathParam {
  std::string_view name;
  PathShape shape;
};

constexpr PathParam kPathParams[] = {
    {"config_path", PathShape::kText},
    {"sessions_dir", PathShape::kText},
    {"images_dir", PathShape::kText},
    {"scratch_root", PathShape::kText},
    {"legacy_sessions_dir", PathShape::kText},
    {"legacy_images_dir", PathShape::kText},
    {"target_sessions_dir", PathShape::kText},
    {"target_images_dir", PathShape::kText},
    {"cwd", PathShape::kText},
    {"workspace", PathShape::kText},
    {"runtime_cwd", PathShape::kText},
    {"path", PathShape::kText},
    {"ref", PathShape::kText},
    {"user_dir", PathShape::kText},
    {"project_dir", PathShape::kText},
    {"extra_dirs", PathShape::kTextList},
    {"commands_dirs", PathShape::kDirList},
};

bool string_holds_nul(const json& value) {
  const auto* text = value.get_ptr<const std::string*>();
  return text != nullptr && base::contains_nul(*text);
}

bool holds_nul(const json& value, PathShape shape) {
  switch (shape) {
    case PathShape::kText:
      return string_holds_nul(value);
    case PathShape::kTextList:
    case PathShape::kDirList:
      if (!value.is_array()) return false;
      for (const json& element : value) {
        if (shape == PathShape::kTextList && string_holds_nul(element)) return true;
        if (shape == PathShape::kDirList && element.is_object()) {
          const auto dir = element.find("dir");
          if (dir != element.end() && string_holds_nul(*dir)) return true;
        }
      }
      return false;
  }
  return false;
}

std::optional<std::string> first_nul_path_param(const json& params) {
  for (const PathParam& param : kPathParams) {
    const auto it = params.find(param.name);
    if (it != params.end() && holds_nul(*it, param.shape)) {
      return "invalid params." + std::string(param.name) + ": contains a NUL byte";
    }
  }
  return std::nullopt;
}

// The root a confined parameter must stay in.
enum class CloudRoot { kSessions, kImages, kScratch, kConfig };

std::filesystem::path cloud_default_root(CloudRoot root) {
  switch (root) {
    case CloudRoot::kSessions:
      return session::sessions_root_or_default(std::nullopt);
    case CloudRoot::kImages:
      return session::images_root_or_default(std::nullopt);
    case CloudRoot::kScratch:
      return base::default_scratch_root();
    case CloudRoot::kConfig:
      return config::ConfigStore::open_default().path().parent_path();
  }
  return {};
}

// Where below its root a confined parameter may lead.
enum class Placement {
  kWithin,    // the root itself or anything below it
  kFileInIt,  // a file directly in the root, not in one of its folders
};

struct CloudConfined {
  std::string_view name;
  CloudRoot root;
  std::string_view what;
  Placement placement;
};

constexpr CloudConfined kCloudConfined[] = {
    {"sessions_dir", CloudRoot::kSessions, "sessions", Placement::kWithin},
    {"legacy_sessions_dir", CloudRoot::kSessions, "sessions", Placement::kWithin},
    {"target_sessions_dir", CloudRoot::kSessions, "sessions", Placement::kWithin},
    {"images_dir", CloudRoot::kImages, "images", Placement::kWithin},
    {"legacy_images_dir", CloudRoot::kImages, "images", Placement::kWithin},
    {"target_images_dir", CloudRoot::kImages, "images", Placement::kWithin},
    {"scratch_root", CloudRoot::kScratch, "scratch", Placement::kWithin},
    // A configuration file is made from the template when missing and
    // rewritten on save: below the directory it would land in a store or
    // a skill of the user's, which other readers take as their own.
    {"config_path", CloudRoot::kConfig, "configuration", Placement::kFileInIt},
};

// The path `given` resolves to when it is placed in `root` as `placement`
// asks; nullopt otherwise.
std::optional<std::string> placed(const std::string& given, const std::filesystem::path& root,
                                  Placement placement) {
  auto resolved = base::resolve_within(given, root.native());
  if (!resolved) return std::nullopt;
  if (placement == Placement::kWithin) return resolved;
  const auto resolved_root = base::resolve_physical(root.native());
  if (!resolved_root || std::filesystem::path(*resolved).parent_path() != *resolved_root) {
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return resolved;
}

// The entries of the configuration directory the runtime keeps for itself:
// the user hooks file beside the configuration, the stdio lock, the stores,
// the checkpoint, scratch, skills and Python folders and state files. A
// configuration written over one of them (its template when missing) breaks
// the reader that owns it.
constexpr std::string_view kOwnEntries[] = {
    "hooks.json",
    "tessaron.lock",
    "sessions",
    "images",
    "checkpoints",
    "scratch",
    "skills",
    "python-tools",
    "uv-cache",
    ".gitignore",
    "python-runtime",
    "pypi-index-health.json",
    "pypi-index-policy.json",
};
// The copy a configuration save keeps of the old text (config/in_place_write.h).
constexpr std::string_view kSaveCopySuffix = ".before-save";

// The runtime's own entry that the resolved configuration path names, if
// any: one of kOwnEntries, a save's copy, or the stdio lock wherever
// TESSARON_LOCK_FILE puts it.
std::optional<std::string> own_entry(const std::string& resolved) {
  const std::string name = std::filesystem::path(resolved).filename().string();
  for (std::string_view own : kOwnEntries) {
    if (name == own) return name;
  }
  if (name.ends_with(kSaveCopySuffix)) return name;
  const stdio::StdioOptions options;
  const auto lock =
      base::resolve_physical(stdio::lock_path(options.lock_env_var, options.lock_file_name));
  if (lock && *lock == resolved) return name;
  return std::nullopt;
}

std::optional<std::string> first_cloud_escape(const base::Request& request) {
  for (const CloudConfined& param : kCloudConfined) {
    const auto given = base::string_param(request, param.name);
    if (!given) continue;
    const auto resolved = placed(*given, cloud_default_root(param.root), param.placement);
    if (!resolved) {
      return "params." + std::string(param.name) + " must lie inside the default " +
             std::string(param.what) + " directory in cloud profile";
    }
    if (param.root != CloudRoot::kConfig) continue;
    if (const auto own = own_entry(*resolved)) {
      return "params.config_path must name a configuration file, not the runtime's own \"" + *own +
             "\", in cloud profile";
    }
  }
  // The Python runtime of a process tool is looked for at runtime_cwd: an
  // environment found there is run, one missing is made there.
  if (const auto runtime_cwd = base::string_param(request, "runtime_cwd")) {
    std::string workspace = ".";
    if (auto named = base::string_param(request, "workspace")) {
      workspace = std::move(*named);
    } else if (auto cwd = base::string_param(request, "cwd")) {
      workspace = std::move(*cwd);
    }
    if (!base::resolves_within(*runtime_cwd, workspace) &&
        !base::resolves_within(*runtime_cwd, cloud_default_root(CloudRoot::kScratch).native())) {
      return std::string(
          "params.runtime_cwd must lie inside the workspace or the default scratch directory in "
          "cloud profile");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> path_param_refusal(const base::Request& request,
                                              RuntimeProfile profile) {
  if (!request.params || !request.params->is_object()) return std::nullopt;
  if (auto refusal = first_nul_path_param(*request.params)) return refusal;
  if (profile.is_cloud()) return first_cloud_escape(request);
  return std::nullopt;
}

}  // namespace tessaron::core
