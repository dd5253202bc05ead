#pragma once

// Hooks files: the JSON documents that attach shell commands to points of a
// chat run, their reader, and the content hash by which a hook is trusted.
//
//   {"hooks": {"PreToolUse": [{"matcher": "run_process",
//                              "hooks": [{"type": "command", "command": "./check"}]}]}}

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessaron::core::hooks {

// The points of a run a hook can be declared for, in the order in which
// hooks files are walked.
enum class HookEventName {
  kPreToolUse,
  kPermissionRequest,
  kPostToolUse,
  kSessionStart,
  kUserPromptSubmit,
};
inline constexpr std::array<HookEventName, 5> kHookEvents = {
    HookEventName::kPreToolUse, HookEventName::kPermissionRequest, HookEventName::kPostToolUse,
    HookEventName::kSessionStart, HookEventName::kUserPromptSubmit};

// "PreToolUse", "PermissionRequest", "PostToolUse", "SessionStart",
// "UserPromptSubmit": the JSON names.
std::string_view to_text(HookEventName event);
std::optional<HookEventName> hook_event_from_text(std::string_view text);
// "pre-tool-use", "permission-request", ...: the names inside hook keys and
// warnings.
std::string_view key_name(HookEventName event);

enum class HookHandlerType { kCommand, kPrompt, kAgent };
// "command", "prompt", "agent".
std::string_view to_text(HookHandlerType type);
std::optional<HookHandlerType> handler_type_from_text(std::string_view text);

// One handler of a group. Prompt and agent handlers carry only their type;
// the other members are read for command handlers only.
struct HookHandlerConfig {
  HookHandlerType type = HookHandlerType::kCommand;
  std::string command{};                         // "command"
  std::optional<std::string> command_windows{};  // "commandWindows" or "command_windows"
  std::optional<std::uint64_t> timeout{};        // "timeout" or "timeout_sec", seconds as written
  bool async = false;                            // "async"; listed and hashed, never consulted
  std::optional<std::string> status_message{};   // "statusMessage"

  friend bool operator==(const HookHandlerConfig&, const HookHandlerConfig&) = default;
};

struct MatcherGroup {
  std::optional<std::string> matcher;  // none: every run of the event
  std::vector<HookHandlerConfig> hooks;

  friend bool operator==(const MatcherGroup&, const MatcherGroup&) = default;
};

// The "hooks" object: one list of groups per event, empty when absent.
struct HookEventsToml {
  std::vector<MatcherGroup> pre_tool_use;
  std::vector<MatcherGroup> permission_request;
  std::vector<MatcherGroup> post_tool_use;
  std::vector<MatcherGroup> session_start;
  std::vector<MatcherGroup> user_prompt_submit;

  // Always five pairs, in the order of kHookEvents.
  std::vector<std::pair<HookEventName, std::vector<MatcherGroup>>> into_groups() &&;

  friend bool operator==(const HookEventsToml&, const HookEventsToml&) = default;
};

struct HooksFile {
  HookEventsToml hooks;

  friend bool operator==(const HooksFile&, const HooksFile&) = default;
};

// Reads one hooks file's text: strict JSON holding one object (no byte-order
// mark, nothing but white space after it). Members may come in any order and
// unknown names are ignored, at every level. A declared member given twice
// (the two names of "commandWindows"/"command_windows" and
// "timeout"/"timeout_sec" count as one member), a value of the wrong type
// (null for a list, for "hooks" or for "async"; a negative or fractional
// timeout), a missing "type" or "command", or a handler type other than
// "command", "prompt" and "agent" fails. The error names line and column.
base::Result<HooksFile> parse_hooks_file(std::string_view text);

// The path as shown in keys, listings and messages: its bytes decoded as
// UTF-8 with invalid sequences replaced.
std::string display_path(const std::filesystem::path& path);

// The most a hooks file may hold. A project's file comes with the
// workspace; its reported size is not trusted (a link to /proc/self/pagemap
// reports 0 and reads on for hundreds of GiB), so the bytes read count.
inline constexpr std::size_t kMaxHooksFileBytes = std::size_t{1} << 20;

// Reads and parses the file at `path`. A path that is not a regular file
// (links followed: missing, a directory, a dangling link, a FIFO) gives none
// and no error. Otherwise a failure appends one line to `errors` and gives
// none: "failed to read hooks config {path}: {reason}" (the system's error
// text, "file is larger than 1048576 bytes" once more than
// kMaxHooksFileBytes were read, or "stream did not contain valid UTF-8") or
// "failed to parse hooks config {path}: {reader's error}". Never opens a
// FIFO for reading.
std::optional<HooksFile> load_hooks_file(const std::filesystem::path& path,
                                         std::vector<std::string>& errors);

// The content hash of one handler: SHA-256, as 64 lower-case hexadecimal
// digits, of the compact text
//   {"event_name":E,"matcher":M|null,"handler":H}
// where H is {"type":"command","command":..,"commandWindows":..|null,
// "timeout":n|null,"async":bool,"statusMessage":..|null} for a command
// handler and {"type":"prompt"} or {"type":"agent"} otherwise. Strings escape
// only '"', '\\' and characters below U+0020 (\b \t \n \f \r, the others as
// \u00xx); "/", DEL and non-ASCII are written raw. Thread-safe. Fails only
// when the digest cannot be computed (base/sha256.h), with that error.
base::Result<std::string> compute_hook_hash(HookEventName event,
                                            const std::optional<std::string>& matcher,
                                            const HookHandlerConfig& handler);

}  // namespace tessaron::core::hooks
