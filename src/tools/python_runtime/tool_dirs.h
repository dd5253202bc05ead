#pragma once

// Per-user directories of the managed Python runtime: the persistent tool
// directories (owner runtimes, the tool bin directory on every managed
// PATH), the uv cache, and the private temporary directory that stands in
// for the per-user `.tessaron` directory when no home directory is known.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace tessaron::tools::python_runtime {

// `<tmp>/tessaron-<euid>` (tmp: TMPDIR, else /tmp), created with mode 0700
// when missing and accepted only when it is a real directory of this user
// with mode 0700 (base::open_private_dir): another user cannot plant a
// runtime or a uv cache there. Fails with that check's text. Thread-safe.
base::Result<std::filesystem::path, std::string> private_temp_dir();

// The per-user `.tessaron/<sub>` (base::tessaron_user_dir); without a home
// directory, private_temp_dir()/<sub>; absent when that check fails too.
// Creates nothing but the private temporary directory itself.
std::optional<std::filesystem::path> python_user_dir(const std::filesystem::path& sub);

// The persistent tool directories, in this order.
struct PythonToolDirectories {
  std::filesystem::path envs;      // python-tools/envs
  std::filesystem::path bin;       // python-tools/bin, put on every managed PATH
  std::filesystem::path uv_cache;  // uv-cache
};

// Under python_user_dir("python-tools") and python_user_dir("uv-cache");
// absent only when there is no home directory and the private temporary
// directory fails its check. Nothing below them is created.
std::optional<PythonToolDirectories> persistent_python_tool_directories();

// The uv cache of a managed environment: UV_CACHE_DIR when set to valid
// UTF-8 (unchanged), else the per-user `.tessaron/uv-cache`, else (no home
// directory) `dir/.tessaron/uv-cache`. Creates nothing.
std::filesystem::path workspace_uv_cache_dir(const std::filesystem::path& dir);

}  // namespace tessaron::tools::python_runtime
