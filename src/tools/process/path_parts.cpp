/*
 * Splits path text into components and derives the file name, the parent and the count from that
 * one split, so the three agree on what a component is.
 */
#include "tools/process/path_parts.h"

#include <system_error>
#include <vector>

#include "base/text.h"

namespace tessaron::tools::process {
namespace {

// The parts are views into the parsed path, which must outlive them.
struct Components {
  bool root = false;
  std::vector<std::string_view> parts;
};

Components components(std::string_view path) {
  Components c;
  c.root = !path.empty() && path.front() == '/';
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // "./a" gives {".", "a"}, while "a/./b" gives {"a", "b"} and "/./a" gives {"a"}.
    const bool leading_dot = first && !c.root && part == ".";
    if (!part.empty() && (part != "." || leading_dot)) c.parts.push_back(part);
    first = false;
    start = end + 1;
  }
  return c;
}

}  // namespace

std::optional<std::string> path_file_name(std::string_view path) {
  Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  std::string_view last = c.parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> path_parent(std::string_view path) {
  Components c = components(path);
  if (c.parts.empty()) return std::nullopt;
  c.parts.pop_back();
  // The parent is rebuilt from the parts, not cut from the text, so "a//b/c/" gives "a/b".
  std::string out = c.root ? "/" : "";
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += c.parts[i];
  }
  return out;
}

std::size_t path_component_count(std::string_view path) {
  Components c = components(path);
  return c.parts.size() + (c.root ? 1 : 0);
}

std::string path_text(const std::filesystem::path& path) {
  return base::decode_utf8_lossy(path.native());
}

bool path_exists(const std::filesystem::path& path) {
  // The error_code overload does not throw; a lookup that fails gives false.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace tessaron::tools::process
