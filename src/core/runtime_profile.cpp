/*
 * Holds the cloud profile's fixed name lists and tests method and tool names against them. The
 * header calls in here only for the cloud profile, so an unrestricted one searches nothing.
 */
#include "core/runtime_profile.h"

#include <algorithm>
#include <array>

namespace tessaron::core {
namespace {

constexpr std::array<std::string_view, 9> kCloudMethods = {
    "ping",         "version",      "tool.list",      "tool.update",        "tool.execute",
    "tool.respond", "agent.cancel", "request.cancel", "permission.respond",
};

// The dot is part of each prefix: "session.x" matches, "sessions" does not.
constexpr std::array<std::string_view, 3> kCloudMethodAreas = {"agent.", "session.", "temporal."};

constexpr std::array<std::string_view, 9> kCloudTools = {
    "ls", "read", "edit", "glob", "grep", "write", "web_fetch", "web_search", "run_process",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool RuntimeProfile::cloud_allows_method(std::string_view method) {
  // "permission.respond" passes here by its full name; "permission.set_hold" matches neither list
  // and is refused.
  if (contains(kCloudMethods, method)) return true;
  return std::any_of(kCloudMethodAreas.begin(), kCloudMethodAreas.end(),
                     [&](std::string_view area) { return method.starts_with(area); });
}

bool RuntimeProfile::cloud_allows_tool(std::string_view name) {
  return contains(kCloudTools, name);
}

}  // namespace tessaron::core
