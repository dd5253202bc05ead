#include "tools/backup/workspace_key.h"

#include <string_view>

namespace tessaron::tools::backup {

WorkspaceKey::WorkspaceKey(const std::filesystem::path& path) {
  const std::string_view bytes = path.native();
  absolute_ = !bytes.empty() && bytes.front() == '/';
  std::size_t start = 0;
  bool first = true;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find('/', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view component = bytes.substr(start, end - start);
    // "." names the directory before it, except at the very start of a
    // relative path, where it is a component of its own.
    const bool keep = !component.empty() && (component != "." || (first && !absolute_));
    if (keep) components_.emplace_back(component);
    first = false;
    start = end + 1;
  }
}

}  // namespace tessaron::tools::backup
