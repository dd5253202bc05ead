#include "tools/util/path.h"

namespace tessaron::tools::util {

std::filesystem::path resolve_path(std::string_view path, const std::filesystem::path& cwd) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  return cwd / std::filesystem::path(path);
}

}  // namespace tessaron::tools::util
