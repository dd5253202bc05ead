/*
 * Chooses the folders for the managed runtime's tools and uv cache, with the per-user directory
 * first. python_user_dir makes that choice for one subfolder and falls back to the checked
 * temporary directory; persistent_python_tool_directories builds on it. workspace_uv_cache_dir has
 * its own order and ends in the caller's directory, so it has an answer where the others return
 * none.
 */
#include "tools/python_runtime/tool_dirs.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/home.h"
#include "base/private_dir.h"
#include "base/text.h"

namespace tessaron::tools::python_runtime {

namespace fs = std::filesystem;

base::Result<fs::path, std::string> private_temp_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // The lookup fails, for instance, when TMPDIR names no existing directory; effective user 1000
  // then gets /tmp/tessaron-1000.
  if (ec) tmp = "/tmp";
  fs::path dir = tmp / ("tessaron-" + std::to_string(::geteuid()));
  auto opened = base::open_private_dir(dir);
  if (!opened) return base::Err(std::move(opened).error());
  return dir;
}

std::optional<fs::path> python_user_dir(const fs::path& sub) {
  if (auto dir = base::tessaron_user_dir(sub)) return dir;
  auto tmp = private_temp_dir();
  if (!tmp) return std::nullopt;
  return *tmp / sub;
}

std::optional<PythonToolDirectories> persistent_python_tool_directories() {
  auto base_dir = python_user_dir("python-tools");
  auto uv_cache = python_user_dir("uv-cache");
  if (!base_dir || !uv_cache) return std::nullopt;
  return PythonToolDirectories{*base_dir / "envs", *base_dir / "bin", *uv_cache};
}

fs::path workspace_uv_cache_dir(const fs::path& dir) {
  if (const char* value = std::getenv("UV_CACHE_DIR"); value && base::is_valid_utf8(value)) {
    return value;
  }
  if (auto user = base::tessaron_user_dir("uv-cache")) return *user;
  return dir / ".tessaron" / "uv-cache";
}

}  // namespace tessaron::tools::python_runtime
