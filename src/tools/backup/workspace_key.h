#pragma once

// The identity of a workspace path in the table of checkpoint sessions.

#include <compare>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaron::tools::backup {

// A path compared component by component: redundant separators and "."
// components after the first are ignored, so "/w", "/w/", "//w" and "/w/./"
// are one key. A leading "." is kept ("./w" is not "w"), the root is part of
// the key ("/w" is not "w"), letter case matters and symbolic links are not
// resolved. Plain value.
class WorkspaceKey {
 public:
  explicit WorkspaceKey(const std::filesystem::path& path);

  friend bool operator==(const WorkspaceKey&, const WorkspaceKey&) = default;
  friend auto operator<=>(const WorkspaceKey&, const WorkspaceKey&) = default;

 private:
  bool absolute_ = false;
  std::vector<std::string> components_;
};

}  // namespace tessaron::tools::backup
