#pragma once

// Hook discovery: the user hooks file ("hooks.json" beside the configuration
// file) and the project hooks file ("<cwd>/.tessaron/hooks.json") flattened
// into one list of hooks, each with its key, content hash, enable flag and
// trust status from the configuration's hook state.
//
// Key of a hook: "{file path}:{event key name}:{group index}:{handler index}",
// e.g. "/work/p/.tessaron/hooks.json:pre-tool-use:0:1". A command hook is
// "trusted" only while the hash the user trusted equals its current hash.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "core/hooks/hooks_file.h"

namespace tessaron::core::hooks {

enum class HookTrustStatus { kUntrusted, kTrusted, kModified };
// "untrusted", "trusted", "modified".
std::string_view to_text(HookTrustStatus status);
std::optional<HookTrustStatus> trust_status_from_text(std::string_view text);

enum class HookSource { kUser, kProject };
// "user", "project".
std::string_view to_text(HookSource source);
std::optional<HookSource> hook_source_from_text(std::string_view text);

// One hook as discovered.
struct HookMetadata {
  std::string key;
  HookEventName event_name = HookEventName::kPreToolUse;
  HookHandlerType handler_type = HookHandlerType::kCommand;
  std::optional<std::string> matcher;
  std::optional<std::string> command;  // command handlers only
  std::optional<std::string> command_windows;
  std::optional<std::uint64_t> timeout_sec;  // as written in the file
  bool async = false;
  std::optional<std::string> status_message;
  std::string source_path;  // the hooks file, as displayed
  HookSource source = HookSource::kUser;
  std::int64_t display_order = 0;  // position in the walk across both files
  bool enabled = true;
  std::string current_hash;
  HookTrustStatus trust_status = HookTrustStatus::kUntrusted;
  bool requires_trust = true;  // command handlers

  friend bool operator==(const HookMetadata&, const HookMetadata&) = default;
};

// A generic object (keys sorted), each member under its own name, absent
// optional members left out.
nlohmann::json to_json(const HookMetadata& metadata);

// What a chat gets for one hook.
struct HookDiscoveryEntry {
  HookMetadata metadata;
  HookHandlerConfig handler;

  // Whether the entry applies to an event whose match value is `value`: an
  // entry without matcher always does; one with a matcher only when `value`
  // is given and equal to it byte for byte ("" matches only "").
  bool matches(const std::optional<std::string>& value) const;
};

// The listing of "hooks.list".
struct HooksListResult {
  std::vector<HookMetadata> hooks;  // walk order
  std::vector<std::string> warnings;
  std::vector<std::string> errors;  // one per hooks file that failed to read or parse
  std::string user_hooks_path;
  std::optional<std::string> project_hooks_path;  // only with a working directory
};

// A generic object (keys sorted); "project_hooks_path" left out when absent.
nlohmann::json to_json(const HooksListResult& result);

// `cwd` joined with ".tessaron" and "hooks.json", relative paths kept
// relative ("" gives ".tessaron/hooks.json").
std::filesystem::path resolve_project_hooks_path(const std::filesystem::path& cwd);

// "hooks.json" in the directory of `config_path` ("." when it has none).
std::filesystem::path resolve_user_hooks_path(const std::filesystem::path& config_path);

// Both walks load the configuration from `config_path` (the default store
// when absent; a configuration that fails to load gives an empty hook state,
// unreported), then read the user file and, with `cwd`, the project file.
// When the project file is the user file itself (same canonical path), it is
// walked once, as the user file. Both fail only when a hook's content hash
// cannot be computed (libcrypto cannot be loaded), with that error; both are
// blocking and thread-safe (each call reads everything afresh).
//
// discover_hooks lists every hook in walk order with the read and parse
// errors and one warning per prompt or agent handler ("unsupported hook
// handler type in {path} at {event key name}:{g}:{h}").
base::Result<HooksListResult> discover_hooks(const std::optional<std::string>& config_path,
                                             const std::optional<std::filesystem::path>& cwd);

// The same walk for a chat: every hook (disabled, untrusted and unsupported
// ones too) with its handler; errors are dropped. The result is immutable
// and may be shared read-only across threads.
base::Result<std::vector<HookDiscoveryEntry>> discover_hook_entries(
    const std::optional<std::string>& config_path, const std::optional<std::filesystem::path>& cwd);

// Removes every hook-state record with neither `enabled` nor `trusted_hash`.
void cleanup_empty_hook_states(config::AppConfig& config);

}  // namespace tessaron::core::hooks
