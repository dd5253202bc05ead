#include "tools/util/path.h"

#include <cstdlib>

namespace tessaron::tools::util {

std::filesystem::path resolve_path(std::string_view path, const std::filesystem::path& cwd) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  return cwd / std::filesystem::path(path);
}

std::optional<std::filesystem::path> tessaron_user_dir(const std::filesystem::path& sub) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".tessaron" / sub;
}

}  // namespace tessaron::tools::util
