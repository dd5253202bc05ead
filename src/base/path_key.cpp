/*
 * Splits a path into its kept components once, at construction, so that containment becomes a
 * prefix comparison of two component lists, without asking the file system.
 */
#include "base/path_key.h"

#include <algorithm>
#include <string_view>

namespace tessaron::base {

PathKey::PathKey(const std::filesystem::path& path) {
  const std::string_view bytes = path.native();
  absolute_ = !bytes.empty() && bytes.front() == '/';
  std::size_t start = 0;
  bool first = true;
  // The last component leaves start at size + 1, which ends the loop; "/w/" yields "", "w" and "",
  // of which only "w" is kept.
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

bool PathKey::is_within(const PathKey& ancestor) const {
  if (absolute_ != ancestor.absolute_) return false;
  // The mismatch below bounds only the ancestor's range, so a shorter key must leave here.
  if (components_.size() < ancestor.components_.size()) return false;
  const auto rest =
      std::mismatch(ancestor.components_.begin(), ancestor.components_.end(), components_.begin())
          .second;
  if (rest != components_.begin() + static_cast<std::ptrdiff_t>(ancestor.components_.size())) {
    return false;
  }
  return std::find(rest, components_.end(), "..") == components_.end();
}

}  // namespace tessaron::base
