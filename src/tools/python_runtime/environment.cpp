#include "tools/python_runtime/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "base/beneath.h"
#include "base/capped_read.h"
#include "base/log.h"
#include "base/path_key.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tools/files/file_io.h"
#include "tools/python_runtime/base_runtimes.h"
#include "tools/python_runtime/managed_marker.h"
#include "tools/python_runtime/path_checks.h"
#include "tools/python_runtime/runtime_folders.h"
#include "tools/python_runtime/tool_dirs.h"
#include "tools/python_runtime/uv_runner.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "tessaron_tools::python_runtime";
constexpr std::string_view kExcludeLine = ".tessaron/";

// The lines of `text`: a line ends at a line feed, a carriage return just
// before it is not part of the line.
template <class F>
void for_each_line(std::string_view text, F&& on_line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) {
      line.remove_suffix(1);
    }
    if (!on_line(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// A file's whole content as UTF-8 text, or the error text after "failed to
// read {path}: ".
base::Result<std::string, std::string> read_text(const fs::path& path) {
  auto content = files::read_regular_file(path);
  if (!content) return base::Err("failed to read " + path_text(path) + ": " + content.error());
  if (!base::is_valid_utf8(*content)) {
    return base::Err("failed to read " + path_text(path) + ": stream did not contain valid UTF-8");
  }
  return std::move(*content);
}

// The exclude file to update: `exclude` itself, or the regular file its
// symbolic link names (updated as an editor would, the link kept). None,
// with the reason logged, when the link leads nowhere usable or, with
// `confine_root`, outside it.
std::optional<fs::path> exclude_file_to_update(const fs::path& exclude,
                                               const std::optional<fs::path>& confine_root) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(exclude, ec))) return exclude;
  const fs::path target = fs::canonical(exclude, ec);
  std::string why;
  if (ec || !fs::is_regular_file(fs::status(target, ec))) {
    why = "the link does not lead to a regular file";
  } else if (confine_root &&
             !base::PathKey(target).is_within(base::PathKey(canonical_or_same(*confine_root)))) {
    why = "the link leads outside the directory the runtime may write in";
  } else {
    return target;
  }
  base::log::warn(kLogTarget, "git exclude file left unchanged: " + why,
                  {{"path", path_text(exclude)}});
  return std::nullopt;
}

// Step 1: the nearest `.git/info/exclude` at or above H (not above
// `confine_root` when given) gets the line ".tessaron/". False when there
// is no such file, or one that is left unchanged.
base::Result<bool, std::string> exclude_state_dir(const fs::path& host,
                                                  const std::optional<fs::path>& confine_root) {
  const std::optional<base::PathKey> limit =
      confine_root ? std::optional(base::PathKey(canonical_or_same(*confine_root))) : std::nullopt;
  for (fs::path dir = host;; dir = dir.parent_path()) {
    const fs::path exclude = dir / ".git" / "info" / "exclude";
    if (path_exists(exclude)) {
      const auto file = exclude_file_to_update(exclude, confine_root);
      if (!file) return false;
      auto text = read_text(*file);
      if (!text) return base::Err(std::move(text).error());
      bool present = false;
      for_each_line(*text, [&](std::string_view line) {
        present = base::trim_unicode(line) == kExcludeLine;
        return !present;
      });
      if (present) return true;
      std::string updated = std::move(*text);
      if (!updated.empty() && updated.back() != '\n') updated += '\n';
      updated += kExcludeLine;
      updated += '\n';
      auto written = write_if_changed_with_status(*file, updated);
      if (!written) return base::Err(std::move(written).error());
      return true;
    }
    if (limit && base::PathKey(dir) == *limit) return false;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
  }
}

std::string errno_text(const std::error_code& ec) { return ec.message(); }

// Whether `host` still names the folder held at `host_fd`. An outside step
// (uv) runs by path: when the folder was removed meanwhile (its session
// deleted), uv makes it again there, and nothing of the runtime may then
// be written or reported ready in that new folder. The descriptor held
// keeps the folder's inode from going to another, so an equal number here
// is the same folder.
base::Result<void, std::string> check_host_held(const fs::path& host, int host_fd) {
  struct stat held {};
  struct stat now {};
  if (::fstat(host_fd, &held) == 0 && held.st_nlink > 0 && ::stat(host.c_str(), &now) == 0 &&
      now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
    return {};
  }
  return base::Err("the runtime host directory " + path_text(host) +
                   " was removed or replaced while its environment was prepared");
}

}  // namespace

std::string normalized_python_version(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return std::string(base::trim_unicode(version));
}

namespace {

// What H itself holds under `name`, capped: a file longer than the
// generated project reads as none, which counts as different too.
std::optional<std::string> host_file_head(const fs::path& host, const char* name) {
  base::UniqueFd dir(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  return read_small_file_at(dir.get(), name, kGeneratedPyproject.size());
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

fs::path runtime_folder(const fs::path& host) { return host / ".tessaron" / "python-runtime"; }

fs::path generated_project_dir(const fs::path& host, bool workspace_host) {
  if (!workspace_host) return host;
  bool own_project = false;
  if (entry_exists(host / "pyproject.toml")) {
    const auto content = host_file_head(host, "pyproject.toml");
    own_project = !content || *content != kGeneratedPyproject;
  } else {
    own_project = entry_exists(host / ".python-version") || entry_exists(host / "uv.lock");
  }
  return own_project ? runtime_folder(host) : host;
}

fs::path managed_venv_dir(const fs::path& host, std::string_view version) {
  const fs::path own = host / ".venv";
  if (!entry_exists(own) || is_managed_directory(own)) return own;
  const fs::path beside = runtime_folder(host) / ".venv";
  if (entry_exists(beside)) return beside;
  if (auto recreate = needs_recreate(own, version); recreate && !*recreate) return own;
  return beside;
}

RuntimeLayout managed_runtime_layout(const fs::path& host, bool workspace_host,
                                     std::string_view version) {
  RuntimeLayout layout;
  layout.venv = managed_venv_dir(host, version);
  layout.project_dir = layout.venv.parent_path() == host
                           ? generated_project_dir(host, workspace_host)
                           : layout.venv.parent_path();
  return layout;
}

base::Result<PythonExecutionContext, std::string> ensure_python_environment(
    const fs::path& host, const process::RuntimeInfo& python,
    const process::DetectedRuntimes& runtimes, const std::optional<fs::path>& extra_dir,
    bool workspace_bound, const base::ChildWait& uv_bounds, bool workspace_host,
    const std::optional<fs::path>& confine_root, const SessionStanding* session) {
  std::error_code ec;
  // Every folder of the runtime in H is reached from this descriptor, one
  // component at a time: a link planted there (a cloned repository's
  // ".tessaron") leads none of the writes below out of H.
  base::UniqueFd host_fd(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!host_fd.valid()) {
    return base::Err("failed to create workspace state dir: " + path_text(host) + ": " +
                     std::strerror(errno));
  }

  // 1-2. Keep the state directory out of version control.
  auto excluded = exclude_state_dir(host, confine_root);
  if (!excluded) return base::Err(std::move(excluded).error());
  if (!*excluded) {
    const std::string state[] = {".tessaron"};
    auto state_dir = open_runtime_folder(host_fd.get(), host, state);
    if (!state_dir) return base::Err("failed to create workspace state dir: " + state_dir.error());
    auto written = write_if_changed_at(state_dir->get(), ".gitignore", kStateDirGitignore,
                                       host / ".tessaron" / ".gitignore");
    if (!written) return base::Err(std::move(written).error());
  }

  // 3. The runtime directory R (its text ends with the separator) and the
  // venv V: H's own `.venv` unless that is someone else's and not usable.
  const std::string version = normalized_python_version(python.version);
  const RuntimeLayout layout = managed_runtime_layout(host, workspace_host, version);
  const fs::path runtime_dir = layout.project_dir / "";
  const fs::path& venv = layout.venv;
  // R is H itself (no component below it) or the runtime's folder in H.
  std::vector<std::string> below_host;
  if (layout.project_dir != host) below_host = {".tessaron", "python-runtime"};
  auto runtime_fd = open_runtime_folder(host_fd.get(), host, below_host);
  if (!runtime_fd) {
    return base::Err("failed to create workspace python runtime dir: " + runtime_fd.error());
  }
  const fs::path lock_file = runtime_dir / "uv.lock";

  // 4-5. The generated project and the version file.
  auto wrote_project = write_if_changed_at(runtime_fd->get(), "pyproject.toml", kGeneratedPyproject,
                                           runtime_dir / "pyproject.toml");
  if (!wrote_project) return base::Err(std::move(wrote_project).error());
  auto wrote_version = write_if_changed_at(runtime_fd->get(), ".python-version", version + "\n",
                                           runtime_dir / ".python-version");
  if (!wrote_version) return base::Err(std::move(wrote_version).error());

  // 6-7. A venv of another version goes, and so does a lock made stale;
  // only a venv this runtime made is ever removed.
  auto recreate = needs_recreate(venv, version);
  if (!recreate) return base::Err(std::move(recreate).error());
  if (*recreate && entry_exists(venv)) {
    if (!is_managed_directory(venv)) {
      return base::Err("refusing to replace " + path_text(venv) +
                       ": it is not a Python environment that tessaron created");
    }
    (void)base::remove_tree(venv);
  }
  if (*recreate || *wrote_project || *wrote_version) ::unlinkat(runtime_fd->get(), "uv.lock", 0);

  // 8. The uv to use.
  auto found_uv = uv_runtime(runtimes);
  if (!found_uv) return base::Err(std::move(found_uv).error());
  const process::RuntimeInfo* uv = *found_uv;

  // 9. The uv cache.
  // H and R name the same cache (R is H plus a separator, or lies in H's
  // state directory), so the runs and the children share one.
  const fs::path cache_dir = workspace_uv_cache_dir(host);
  if (const base::PathKey cache_key(cache_dir); cache_key.is_within(base::PathKey(host))) {
    // Without a home the cache lies in H's state directory: made there as
    // the runtime's other folders are, never through a link.
    const auto& all = cache_key.components();
    const std::vector<std::string> below(
        all.begin() + static_cast<std::ptrdiff_t>(base::PathKey(host).components().size()),
        all.end());
    auto made = open_runtime_folder(host_fd.get(), host, below);
    if (!made) return base::Err("failed to create uv cache dir: " + made.error());
  } else {
    fs::create_directories(cache_dir, ec);
    if (ec) return base::Err("failed to create uv cache dir: " + errno_text(ec));
  }

  // 10-11. Lock the project, create the venv (and mark it as this
  // runtime's).
  // Each outside step is followed by a look at H: the runtime writes only
  // into the folder it holds. Before each, the run's session says whether
  // it may make H again: uv would, by its path, were H removed meanwhile.
  auto may_run_outside = [&]() -> base::Result<void, std::string> {
    if (session == nullptr) return {};
    return session->may_make(host);
  };
  if (!path_exists(lock_file)) {
    if (auto may = may_run_outside(); !may) return base::Err(may.error());
    auto locked = run_uv_process(uv->path,
                                 {"lock", "--directory", path_text(runtime_dir), "--python",
                                  python.path, "--offline", "--no-python-downloads"},
                                 runtime_dir, cache_dir, uv_bounds);
    if (!locked) return base::Err(std::move(locked).error());
    if (auto held = check_host_held(host, host_fd.get()); !held) return base::Err(held.error());
  }
  if (!path_exists(venv) || !path_exists(python_path_in_venv(venv))) {
    if (auto may = may_run_outside(); !may) return base::Err(may.error());
    auto created = run_uv_process(uv->path,
                                  {"venv", path_text(venv), "--python", python.path,
                                   "--allow-existing", "--offline", "--no-python-downloads"},
                                  runtime_dir, cache_dir, uv_bounds);
    if (!created) return base::Err(std::move(created).error());
    if (auto held = check_host_held(host, host_fd.get()); !held) return base::Err(held.error());
    // The mark goes into the venv reached from the held H, never through a
    // link, so it lands in the folder uv made there or nowhere.
    const std::vector<std::string> below_venv =
        venv.parent_path() == host
            ? std::vector<std::string>{".venv"}
            : std::vector<std::string>{".tessaron", "python-runtime", ".venv"};
    auto venv_dir = base::open_directory_beneath(host_fd.get(), below_venv);
    base::UniqueFd venv_fd(
        venv_dir ? ::openat(venv_dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!venv_fd.valid()) {
      return base::Err("workspace Python runtime missing interpreter: " +
                       path_text(python_path_in_venv(venv)));
    }
    if (auto marked = mark_managed_directory(venv_fd.get(), venv); !marked) {
      return base::Err(std::move(marked).error());
    }
  }

  // 12-13. The context, only for the H still held: one removed after the
  // mark is not reported ready either.
  if (auto held = check_host_held(host, host_fd.get()); !held) return base::Err(held.error());
  const fs::path interpreter = python_path_in_venv(venv);
  if (!path_exists(interpreter)) {
    return base::Err("workspace Python runtime missing interpreter: " + path_text(interpreter));
  }
  PythonExecutionContext context;
  context.python_executable = path_text(interpreter);
  context.env = build_environment(venv, extra_dir, workspace_uv_cache_dir(host));
  context.env.emplace_back("TESSARON_PYTHON_RUNTIME_ROOT", path_text(host / ""));
  context.venv_dir = venv;
  context.workspace_bound = workspace_bound;
  return context;
}

base::Result<bool, std::string> needs_recreate(const fs::path& venv, std::string_view version) {
  // An interpreter inside the venv also means that the venv exists.
  if (!path_exists(python_path_in_venv(venv))) return true;
  // A cloned workspace brings its own `.venv`: the file may be anything.
  const fs::path config = venv / "pyvenv.cfg";
  auto read = base::read_regular_file_capped(config, kMaxPyvenvCfgBytes);
  if (!read) {
    if (read.error().error_number == ENOENT) return true;
    return base::Err("failed to read " + path_text(config) + ": " + read.error().message());
  }
  const std::string& text = *read;
  if (!base::is_valid_utf8(text)) {
    return base::Err("failed to read " + path_text(config) +
                     ": stream did not contain valid UTF-8");
  }

  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    const std::string_view key = base::trim_unicode(line.substr(0, eq));
    if (key == "version") {
      found = normalized_python_version(line.substr(eq + 1));
      return false;
    }
    if (key == "version_info" && !found) found = normalized_python_version(line.substr(eq + 1));
    return true;
  });
  return !found || *found != version;
}

EnvPairs build_environment(const std::optional<fs::path>& venv,
                           const std::optional<fs::path>& extra_dir,
                           const std::optional<fs::path>& cache_dir) {
  std::vector<std::string> entries;
  if (venv) entries.push_back((*venv / "bin").native());
  if (auto tools = persistent_python_tool_directories()) entries.push_back(tools->bin.native());
  if (extra_dir) entries.push_back(extra_dir->native());
  if (const char* path = std::getenv("PATH"); path && *path) {
    std::string_view rest(path);
    for (;;) {
      const std::size_t colon = rest.find(':');
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }

  std::string value;
  for (const auto& entry : entries) {
    if (entry.find(':') != std::string::npos) {
      base::log::warn(kLogTarget, "PATH entry holds the path-list separator; PATH left empty",
                      {{"entry", base::decode_utf8_lossy(entry)}});
      value.clear();
      break;
    }
    if (&entry != &entries.front()) value += ':';
    value += entry;
  }
  if (!base::is_valid_utf8(value)) {
    base::log::warn(kLogTarget, "PATH is not valid UTF-8; PATH left empty");
    value.clear();
  }

  EnvPairs env;
  env.emplace_back("PATH", std::move(value));
  if (venv) env.emplace_back("VIRTUAL_ENV", path_text(*venv));
  if (cache_dir) env.emplace_back("UV_CACHE_DIR", path_text(*cache_dir));
  return env;
}

EnvPairs managed_python_environment(const fs::path& host, const std::optional<fs::path>& venv,
                                    const std::optional<fs::path>& extra_dir, bool workspace_mode) {
  EnvPairs env = build_environment(venv, extra_dir, workspace_uv_cache_dir(host));
  env.emplace_back("TESSARON_PYTHON_RUNTIME_ROOT", path_text(host));
  env.emplace_back("TESSARON_PYTHON_RUNTIME_MODE",
                   workspace_mode ? "workspace" : "session-scratch");
  return env;
}

fs::path python_path_in_venv(const fs::path& venv) { return venv / "bin" / "python"; }

std::uint64_t now_unix_secs(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace tessaron::tools::python_runtime
