/*
 * Flattens the user's and the project's hooks file into one ordered list and joins each handler
 * with its stored enable and trust record. walk_hooks drives it: walk_file loads one file, builds
 * a key for every handler, looks it up in the hook state and compares hashes. Both files share one
 * state object and one display counter, and the user file goes first, so its hooks get the lower
 * positions. discover_hooks and discover_hook_entries run the same walk and differ only in what
 * they keep.
 */
#include "core/hooks/discovery.h"

#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "config/config_store.h"

namespace tessaron::core::hooks {
namespace {

// Indexed by the enum's numeric value, so the order has to follow HookTrustStatus; a new status
// needs its text here and a higher loop bound in trust_status_from_text.
constexpr std::string_view kTrustTexts[] = {"untrusted", "trusted", "modified"};
constexpr std::string_view kSourceTexts[] = {"user", "project"};

// What one walk collects; the listing and the chat keep different parts.
struct Walk {
  std::vector<HookDiscoveryEntry> entries;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::filesystem::path user_path;
  // Set whenever a working directory was given, even if no file exists there or it turns out to be
  // the user file.
  std::optional<std::filesystem::path> project_path;
};

// A failed load yields empty settings instead of an error: every hook then counts as enabled and
// every command hook as untrusted.
config::HooksSettings load_hook_state(const std::optional<std::string>& config_path) {
  const config::ConfigStore store =
      config_path ? config::ConfigStore(*config_path) : config::ConfigStore::open_default();
  // A chat's set-up or a listing: another process's lock on the file is
  // waited for no longer than the store's limit.
  auto loaded = store.load(base::WaitBounds::within(config::kConfigLockWait, {}));
  if (!loaded) return {};
  return std::move(loaded->hooks);
}

// The hooks' trust and enabled state, read from the configuration when the
// first handler needs it: a walk that finds no handler (most chats have no
// hooks file) costs no reading of the configuration. Read once per walk.
class HookState {
 public:
  // Keeps a reference, not a copy: the path must outlive this object, as the parameter of
  // walk_hooks does.
  explicit HookState(const std::optional<std::string>& config_path) : config_path_(config_path) {}

  const config::HooksSettings& get() {
    // The empty settings of a failed load are kept too, so the load is not tried again for the
    // next handler and the whole walk is judged by one state.
    if (!state_) state_ = load_hook_state(config_path_);
    return *state_;
  }

 private:
  const std::optional<std::string>& config_path_;
  std::optional<config::HooksSettings> state_;
};

std::optional<std::string> canonical_text(const std::filesystem::path& path) {
  // With a null buffer realpath allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::optional<std::string> ca = canonical_text(a);
  // The test of ca matters when neither path resolves: two empty optionals compare equal, and two
  // missing files would count as one.
  return ca && ca == canonical_text(b);
}

// Only command handlers can be untrusted or modified. A record without a hash, such as one that
// merely disables the hook, counts as untrusted, not as modified.
HookTrustStatus trust_of(const HookHandlerConfig& handler, const config::HookStateConfig* state,
                         const std::string& hash) {
  if (handler.type != HookHandlerType::kCommand) return HookTrustStatus::kTrusted;
  if (!state || !state->trusted_hash) return HookTrustStatus::kUntrusted;
  return *state->trusted_hash == hash ? HookTrustStatus::kTrusted : HookTrustStatus::kModified;
}

// Appends one file's hooks to the walk. An absent or unparsable file is a success that adds no
// entries, with any message already in walk.errors; only a failed hash returns an error.
base::Result<void> walk_file(const std::filesystem::path& path, HookSource source,
                             HookState& hook_state, std::int64_t& display_order, Walk& walk) {
  std::optional<HooksFile> file = load_hooks_file(path, walk.errors);
  if (!file) return {};
  const std::string shown = display_path(path);
  for (auto& [event, groups] : std::move(file->hooks).into_groups()) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      MatcherGroup& group = groups[g];
      for (std::size_t h = 0; h < group.hooks.size(); ++h) {
        HookHandlerConfig& handler = group.hooks[h];
        // Indexes start at 0 and shift when the file is edited. Put a new handler before one
        // trusted at pre-tool-use:0:0 and the old one moves to 0:1, untrusted if no record is
        // stored there, while the new one meets the old hash and shows as modified.
        const std::string position =
            std::string(key_name(event)) + ":" + std::to_string(g) + ":" + std::to_string(h);
        const bool command = handler.type == HookHandlerType::kCommand;
        // The warning does not drop the handler: it still gets an entry, a position and a hash,
        // with the command fields left unset.
        if (!command) {
          walk.warnings.push_back("unsupported hook handler type in " + shown + " at " + position);
        }
        HookMetadata m;
        m.key = shown + ":" + position;
        m.event_name = event;
        m.handler_type = handler.type;
        // Copied, not moved, since the hash below and the group's other handlers need it too.
        m.matcher = group.matcher;
        if (command) {
          m.command = handler.command;
          m.command_windows = handler.command_windows;
          m.timeout_sec = handler.timeout;
          m.async = handler.async;
          m.status_message = handler.status_message;
        }
        m.source_path = shown;
        m.source = source;
        m.display_order = display_order++;
        const config::HooksSettings& state = hook_state.get();
        const auto found = state.state.find(m.key);
        const config::HookStateConfig* record =
            found == state.state.end() ? nullptr : &found->second;
        // The record or its flag may be missing; both cases mean enabled, so only a stored false
        // turns a hook off.
        m.enabled = record && record->enabled ? *record->enabled : true;
        // Has to run before the handler is moved into the entry at the end of the loop body, as it
        // reads the handler's fields.
        auto hash = compute_hook_hash(event, group.matcher, handler);
        if (!hash) return base::Err(std::move(hash).error());
        m.current_hash = std::move(*hash);
        m.trust_status = trust_of(handler, record, m.current_hash);
        m.requires_trust = command;
        walk.entries.push_back({std::move(m), std::move(handler)});
      }
    }
  }
  return {};
}

base::Result<Walk> walk_hooks(const std::optional<std::string>& config_path,
                              const std::optional<std::filesystem::path>& cwd) {
  HookState state(config_path);
  Walk walk;
  walk.user_path =
      resolve_user_hooks_path(config_path ? std::filesystem::path(*config_path)
                                          : config::ConfigStore::open_default().path());
  // Passed by reference through both files: after two user hooks at 0 and 1, the first project
  // hook gets 2.
  std::int64_t display_order = 0;
  if (auto walked = walk_file(walk.user_path, HookSource::kUser, state, display_order, walk);
      !walked) {
    return base::Err(std::move(walked).error());
  }
  if (cwd) {
    walk.project_path = resolve_project_hooks_path(*cwd);
    // With the working directory at home and the default configuration the
    // two are one file; walking it twice would run every hook twice.
    if (!same_file(*walk.project_path, walk.user_path)) {
      auto walked = walk_file(*walk.project_path, HookSource::kProject, state, display_order, walk);
      if (!walked) return base::Err(std::move(walked).error());
    }
  }
  return walk;
}

}  // namespace

std::string_view to_text(HookTrustStatus status) { return kTrustTexts[static_cast<int>(status)]; }

std::optional<HookTrustStatus> trust_status_from_text(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    if (kTrustTexts[i] == text) return static_cast<HookTrustStatus>(i);
  }
  return std::nullopt;
}

std::string_view to_text(HookSource source) { return kSourceTexts[static_cast<int>(source)]; }

std::optional<HookSource> hook_source_from_text(std::string_view text) {
  for (int i = 0; i < 2; ++i) {
    if (kSourceTexts[i] == text) return static_cast<HookSource>(i);
  }
  return std::nullopt;
}

nlohmann::json to_json(const HookMetadata& m) {
  nlohmann::json out = {
      {"key", m.key},
      {"event_name", to_text(m.event_name)},
      {"handler_type", to_text(m.handler_type)},
      {"async", m.async},
      {"source_path", m.source_path},
      {"source", to_text(m.source)},
      {"display_order", m.display_order},
      {"enabled", m.enabled},
      {"current_hash", m.current_hash},
      {"trust_status", to_text(m.trust_status)},
      {"requires_trust", m.requires_trust},
  };
  if (m.matcher) out["matcher"] = *m.matcher;
  if (m.command) out["command"] = *m.command;
  if (m.command_windows) out["command_windows"] = *m.command_windows;
  if (m.timeout_sec) out["timeout_sec"] = *m.timeout_sec;
  if (m.status_message) out["status_message"] = *m.status_message;
  return out;
}

bool HookDiscoveryEntry::matches(const std::optional<std::string>& value) const {
  if (!metadata.matcher) return true;
  return value && *value == *metadata.matcher;
}

nlohmann::json to_json(const HooksListResult& result) {
  nlohmann::json hooks = nlohmann::json::array();
  for (const HookMetadata& m : result.hooks) hooks.push_back(to_json(m));
  nlohmann::json out = {
      {"hooks", std::move(hooks)},
      {"warnings", result.warnings},
      {"errors", result.errors},
      {"user_hooks_path", result.user_hooks_path},
  };
  if (result.project_hooks_path) out["project_hooks_path"] = *result.project_hooks_path;
  return out;
}

std::filesystem::path resolve_project_hooks_path(const std::filesystem::path& cwd) {
  return cwd / ".tessaron" / "hooks.json";
}

std::filesystem::path resolve_user_hooks_path(const std::filesystem::path& config_path) {
  const std::filesystem::path parent = config_path.parent_path();
  // A bare "config.toml" has an empty parent, so the result is "./hooks.json";
  // "/etc/app/config.toml" gives "/etc/app/hooks.json".
  return (parent.empty() ? std::filesystem::path(".") : parent) / "hooks.json";
}

base::Result<HooksListResult> discover_hooks(const std::optional<std::string>& config_path,
                                             const std::optional<std::filesystem::path>& cwd) {
  auto walked = walk_hooks(config_path, cwd);
  if (!walked) return base::Err(std::move(walked).error());
  Walk& walk = *walked;
  HooksListResult result;
  result.hooks.reserve(walk.entries.size());
  for (HookDiscoveryEntry& entry : walk.entries) result.hooks.push_back(std::move(entry.metadata));
  result.warnings = std::move(walk.warnings);
  result.errors = std::move(walk.errors);
  result.user_hooks_path = display_path(walk.user_path);
  if (walk.project_path) result.project_hooks_path = display_path(*walk.project_path);
  return result;
}

base::Result<std::vector<HookDiscoveryEntry>> discover_hook_entries(
    const std::optional<std::string>& config_path,
    const std::optional<std::filesystem::path>& cwd) {
  auto walked = walk_hooks(config_path, cwd);
  if (!walked) return base::Err(std::move(walked).error());
  // Warnings go with the rest of the walk, as the errors do; a caller that wants them uses
  // discover_hooks.
  return std::move(walked->entries);
}

void cleanup_empty_hook_states(config::AppConfig& config) {
  // Tests whether the flag is present, not its value: a record with enabled set to false stays,
  // since dropping it would switch the hook back on.
  std::erase_if(config.hooks.state,
                [](const auto& item) { return !item.second.enabled && !item.second.trusted_hash; });
}

}  // namespace tessaron::core::hooks
