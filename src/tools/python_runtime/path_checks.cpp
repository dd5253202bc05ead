#include "tools/python_runtime/path_checks.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
  // One open tells "a directory" and pins it; the descriptor's link in
  // /proc names its canonical path without a walk over the components.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[PATH_MAX];
  // By process id: "/proc/self" is itself a link to resolve.
  const std::string link = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  ::close(fd);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && buffer[0] == '/') {
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
  }
  return canonical_or_same(path);
}

}  // namespace tessaron::tools::python_runtime
