#include "tools/python_runtime/path_checks.h"

#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "base/path_resolution.h"
#include "base/unique_fd.h"

namespace tessaron::tools::python_runtime {

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  // realpath(3) resolves in one pass; std::filesystem::canonical walks the
  // components with several calls each.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::filesystem::path canonical(resolved);
  std::free(resolved);
  return canonical;
}

std::optional<std::filesystem::path> canonical_directory(const std::filesystem::path& path) {
  // One open tells "a directory" and pins it; the kernel's name for the
  // descriptor is its canonical path without a walk over the components.
  const base::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  if (std::optional<std::string> held = base::held_folder_path(fd.get())) {
    return std::filesystem::path(std::move(*held));
  }
  return canonical_or_same(path);
}

}  // namespace tessaron::tools::python_runtime
