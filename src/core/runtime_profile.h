#pragma once

// The restriction level a runtime serves under. The unrestricted profile lets
// every method and tool through; the cloud profile, for a runtime that serves
// a remote user inside one workspace, admits a short fixed list of methods
// and tools (whose arguments ToolExecutionGuard then checks).

#include <cstdint>
#include <string_view>

namespace tessaron::core {

// One byte, copied freely. The value 1 is the cloud profile; every other
// value is unrestricted (the executable always uses 0).
struct RuntimeProfile {
  std::uint8_t value = 0;

  bool is_cloud() const { return value == 1; }

  // Unrestricted: always true. Cloud: true exactly for "ping", "version",
  // "tool.list", "tool.update", "tool.execute", "tool.respond",
  // "agent.cancel", "request.cancel", "permission.respond" and any name that
  // begins with "agent.", "session." or "temporal.". Exact and
  // case-sensitive.
  bool allows_method(std::string_view method) const {
    return !is_cloud() || cloud_allows_method(method);
  }

  // Unrestricted: always true. Cloud: true exactly for "ls", "read", "edit",
  // "glob", "grep", "write", "web_fetch", "web_search" and "run_process".
  // Exact and case-sensitive.
  bool allows_tool(std::string_view name) const { return !is_cloud() || cloud_allows_tool(name); }

  friend bool operator==(RuntimeProfile, RuntimeProfile) = default;

 private:
  static bool cloud_allows_method(std::string_view method);
  static bool cloud_allows_tool(std::string_view name);
};
static_assert(sizeof(RuntimeProfile) == 1);

inline constexpr RuntimeProfile kUnrestrictedProfile{0};
inline constexpr RuntimeProfile kCloudProfile{1};

}  // namespace tessaron::core
