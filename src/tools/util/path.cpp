#include "tools/util/path.h"

#include "base/text.h"

namespace tessaron::tools::util {

std::filesystem::path resolve_path(std::string_view path, const std::filesystem::path& cwd) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  return cwd / std::filesystem::path(path);
}

std::string file_name_extension(const std::string& name) {
  if (!base::is_valid_utf8(name)) return "";
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

}  // namespace tessaron::tools::util
