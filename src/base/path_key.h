#pragma once

// A path compared component by component, as the key of tables indexed by a
// directory (the checkpoint sessions of a workspace) and for "is this path
// inside that one" checks.

#include <compare>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaron::base {

// Redundant separators and "." components after the first are ignored, so
// "/w", "/w/", "//w" and "/w/./" are one key. A leading "." is kept ("./w" is
// not "w"), the root is part of the key ("/w" is not "w"), letter case
// matters, ".." is an ordinary component (not folded) and symbolic links
// are not resolved: make the path absolute and canonical first where that
// matters. Plain value.
class PathKey {
 public:
  explicit PathKey(const std::filesystem::path& path);

  // True when this key equals `ancestor` or lies below it: both absolute or
  // both relative, and `ancestor`'s components are the first components of
  // this key ("/w/x" is within "/w", "/wx" is not). A ".." among the
  // components after `ancestor`'s could lead out of it, so such a key is
  // never within.
  bool is_within(const PathKey& ancestor) const;

  bool absolute() const { return absolute_; }
  const std::vector<std::string>& components() const { return components_; }

  friend bool operator==(const PathKey&, const PathKey&) = default;
  friend auto operator<=>(const PathKey&, const PathKey&) = default;

 private:
  bool absolute_ = false;
  std::vector<std::string> components_;
};

}  // namespace tessaron::base
