#include "tools/python_runtime/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "tools/files/file_io.h"
#include "tools/python_runtime/path_checks.h"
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

// Step 1: the nearest `.git/info/exclude` at or above H gets the line
// ".tessaron/". False when there is no such file.
base::Result<bool, std::string> exclude_state_dir(const fs::path& host) {
  for (fs::path dir = host;; dir = dir.parent_path()) {
    const fs::path exclude = dir / ".git" / "info" / "exclude";
    if (path_exists(exclude)) {
      auto text = read_text(exclude);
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
      auto written = write_if_changed_with_status(exclude, updated);
      if (!written) return base::Err(std::move(written).error());
      return true;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
  }
}

std::string errno_text(const std::error_code& ec) { return ec.message(); }

// Reads a small file whole into `out`: 0, or the errno value of the failed
// step (EISDIR for a directory). Cheaper than a general reader for the
// validity check that every cached resolution makes.
int read_small_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string normalized_python_version(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return std::string(base::trim_unicode(version));
}

fs::path generated_project_dir(const fs::path& host, bool workspace_host) {
  if (!workspace_host) return host;
  const bool has_pyproject = path_exists(host / "pyproject.toml");
  bool own_project = false;
  if (has_pyproject) {
    auto content = files::read_regular_file(host / "pyproject.toml");
    own_project = !content || *content != kGeneratedPyproject;
  } else {
    own_project = path_exists(host / ".python-version") || path_exists(host / "uv.lock");
  }
  return own_project ? host / ".tessaron" / "python-runtime" : host;
}

base::Result<PythonExecutionContext, std::string> ensure_python_environment(
    const fs::path& host, const process::RuntimeInfo& python,
    const process::DetectedRuntimes& runtimes, const std::optional<fs::path>& extra_dir,
    bool workspace_bound, bool workspace_host) {
  std::error_code ec;
  // 1-2. Keep the state directory out of version control.
  auto excluded = exclude_state_dir(host);
  if (!excluded) return base::Err(std::move(excluded).error());
  if (!*excluded) {
    const fs::path state_dir = host / ".tessaron";
    fs::create_directories(state_dir, ec);
    if (ec) return base::Err("failed to create workspace state dir: " + errno_text(ec));
    auto written = write_if_changed_with_status(state_dir / ".gitignore", kStateDirGitignore);
    if (!written) return base::Err(std::move(written).error());
  }

  // 3. The runtime directory R (its text ends with the separator).
  const fs::path project_dir = generated_project_dir(host, workspace_host);
  const fs::path runtime_dir = project_dir / "";
  fs::create_directories(runtime_dir, ec);
  if (ec) return base::Err("failed to create workspace python runtime dir: " + errno_text(ec));
  const fs::path venv = host / ".venv";
  const fs::path lock_file = runtime_dir / "uv.lock";

  // 4-5. The generated project and the version file.
  auto wrote_project =
      write_if_changed_with_status(runtime_dir / "pyproject.toml", kGeneratedPyproject);
  if (!wrote_project) return base::Err(std::move(wrote_project).error());
  const std::string version = normalized_python_version(python.version);
  auto wrote_version =
      write_if_changed_with_status(runtime_dir / ".python-version", version + "\n");
  if (!wrote_version) return base::Err(std::move(wrote_version).error());

  // 6-7. A venv of another version goes, and so does a lock made stale.
  auto recreate = needs_recreate(venv, version);
  if (!recreate) return base::Err(std::move(recreate).error());
  if (*recreate) fs::remove_all(venv, ec);
  if (*recreate || *wrote_project || *wrote_version) fs::remove(lock_file, ec);

  // 8. The uv to use.
  const auto& uv = runtimes.own_uv ? runtimes.own_uv : runtimes.uv;
  if (!uv) {
    return base::Err(std::string(
        "unable to create an isolated Python environment because no uv runtime is available"));
  }

  // 9. The uv cache.
  // H and R name the same cache (R is H plus a separator, or lies in H's
  // state directory), so the runs and the children share one.
  const fs::path cache_dir = workspace_uv_cache_dir(host);
  fs::create_directories(cache_dir, ec);
  if (ec) return base::Err("failed to create uv cache dir: " + errno_text(ec));

  // 10-11. Lock the project, create the venv.
  if (!path_exists(lock_file)) {
    auto locked = run_uv_process(uv->path,
                                 {"lock", "--directory", path_text(runtime_dir), "--python",
                                  python.path, "--offline", "--no-python-downloads"},
                                 runtime_dir, cache_dir);
    if (!locked) return base::Err(std::move(locked).error());
  }
  if (!path_exists(venv) || !path_exists(python_path_in_venv(venv))) {
    auto created = run_uv_process(uv->path,
                                  {"venv", path_text(venv), "--python", python.path,
                                   "--allow-existing", "--offline", "--no-python-downloads"},
                                  runtime_dir, cache_dir);
    if (!created) return base::Err(std::move(created).error());
  }

  // 12-13. The context.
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
  const fs::path config = venv / "pyvenv.cfg";
  std::string text;
  if (auto read = read_small_file(config, text); read != 0) {
    if (read == ENOENT) return true;
    return base::Err("failed to read " + path_text(config) + ": " + std::strerror(read));
  }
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
