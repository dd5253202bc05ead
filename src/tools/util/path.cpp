/*
 * Turns the path text of a tool call into a file system path, takes the extension from a file
 * name, and refuses calls whose paths hold a NUL byte. The refusal is driven by a table that maps
 * a tool's name to its error prefix and path arguments. Resolving a path does not repeat the NUL
 * check, so a caller has to ask for the refusal first.
 */
#include "tools/util/path.h"

#include <array>

#include "base/text.h"

namespace tessaron::tools::util {
namespace {

// The path arguments of one tool and the prefix of its errors.
struct PathArguments {
  std::string_view tool;
  std::string_view error_prefix;
  // Keys fill the array from the front, because the search stops at the first empty one.
  std::array<std::string_view, 3> keys;  // unused places empty
};

constexpr std::string_view kNulSuffix = " contains a NUL byte";

const PathArguments kPathArguments[] = {
    {"read", "Error reading file: ", {"file_path"}},
    {"write", "Error writing file: ", {"file_path"}},
    {"edit", "Error editing file: ", {"file_path"}},
    {"ls", "List directory failed: ", {"path"}},
    {"glob", "Error: ", {"path", "pattern"}},
    {"grep", "Error: ", {"path", "pattern", "include"}},
    {"preview_media", "Error: ", {"path"}},
    {"ocr", "Error: ", {"path"}},
};

}  // namespace

std::optional<std::string> nul_path_refusal(std::string_view tool_name,
                                            const nlohmann::json& arguments,
                                            const std::filesystem::path& cwd) {
  for (const PathArguments& entry : kPathArguments) {
    if (entry.tool != tool_name) continue;
    const auto refusal = [&](std::string_view what) {
      return std::string(entry.error_prefix) + std::string(what) + std::string(kNulSuffix);
    };
    if (base::contains_nul(cwd.native())) return refusal("cwd");
    if (!arguments.is_object()) return std::nullopt;
    for (const std::string_view key : entry.keys) {
      if (key.empty()) break;
      const auto it = arguments.find(key);
      if (it == arguments.end() || !it->is_string()) continue;
      if (base::contains_nul(it->get_ref<const std::string&>())) return refusal(key);
    }
    // A tool has one row, so the search ends here without looking at later rows.
    return std::nullopt;
  }
  return std::nullopt;
}

std::filesystem::path resolve_path(std::string_view path, const std::filesystem::path& cwd) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  // An empty path also comes here and yields `cwd` with a trailing separator: "/w" becomes "/w/".
  return cwd / std::filesystem::path(path);
}

std::string file_name_extension(const std::string& name) {
  if (!base::is_valid_utf8(name)) return "";
  // Only the last dot counts: "a.tar.gz" gives "gz", ".profile" gives nothing, and "a." gives an
  // empty text too.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

}  // namespace tessaron::tools::util
