/*
 * Answers the hooks requests: a listing built by discovery, and two edits of the stored per-hook
 * state. The router picks a handler by exact method name. Both edits check their parameters first,
 * then go through one shared helper that loads the configuration, changes one record and saves it
 * while holding the configuration lock. The handlers share no state in memory; what links them is
 * the configuration on disk, so a reply to an edit is sent after the save has succeeded.
 */
#include "core/hooks/hooks_handler.h"

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/config_lock.h"
#include "config/config_store.h"
#include "core/hooks/discovery.h"

namespace tessaron::core::hooks {
namespace {

using base::Request;
using base::Response;

Response invalid(const Request& request, std::string message) {
  return Response::err(request.id, base::kErrorInvalidRequest, std::move(message));
}

// Loads the configuration, applies `edit` to the key's record (created empty
// when missing), tidies and saves, all under the configuration lock.
Response edit_hook_state(const Request& request, config::ConfigFileOps& ops, const std::string& key,
                         const std::function<void(config::HookStateConfig&)>& edit,
                         nlohmann::json result) {
  const std::optional<std::string> config_path = base::string_param(request, "config_path");
  const config::ConfigStore store =
      config_path ? config::ConfigStore(*config_path, ops) : config::ConfigStore::open_default(ops);
  // One limit for the turn, the load and the save.
  const base::WaitBounds bounds = base::WaitBounds::within(config::kConfigLockWait, {});
  // Taken before the load and held until return. Without it, two edits could load the same
  // contents and the later save would undo the earlier one.
  const auto turn = config::lock_config_within(bounds);
  if (!turn) {
    return Response::err(request.id, base::kErrorFailed,
                         "failed to load config: IO error: lock " + store.path().string() +
                             ": timed out waiting for another change of the file");
  }
  // A failed load returns before the save, so a configuration that cannot be read is not
  // overwritten.
  auto loaded = store.load(bounds);
  if (!loaded) {
    return Response::err(request.id, base::kErrorFailed,
                         "failed to load config: " + loaded.error().display());
  }
  config::AppConfig config = std::move(*loaded);
  // Indexing creates the record when the key is new. The edit sets one member, so an existing
  // record keeps its other one.
  edit(config.hooks.state[key]);
  cleanup_empty_hook_states(config);
  if (auto saved = store.save(config, bounds); !saved) {
    return Response::err(request.id, base::kErrorFailed,
                         "failed to save config: " + saved.error().display());
  }
  return Response::ok(request.id, std::move(result));
}

}  // namespace

Response cmd_list(const Request& request) {
  const std::optional<std::string> cwd = base::string_param(request, "cwd");
  const auto result = discover_hooks(
      base::string_param(request, "config_path"),
      cwd ? std::optional<std::filesystem::path>(*cwd) : std::optional<std::filesystem::path>());
  // An error here fails the whole listing; unreadable hooks files do not come this way but are
  // listed inside the result.
  if (!result) return Response::err(request.id, base::kErrorFailed, result.error());
  return Response::ok(request.id, to_json(*result));
}

Response cmd_trust(const Request& request, config::ConfigFileOps& ops) {
  if (!request.params) return invalid(request, "missing params");
  const std::optional<std::string> key = base::string_param(request, "key");
  if (!key) return invalid(request, "missing params.key");
  const std::optional<std::string> hash = base::string_param(request, "current_hash");
  if (!hash) return invalid(request, "missing params.current_hash");
  // Capturing by reference works because the edit runs before this call returns. The reply is
  // built up front but used just on success.
  return edit_hook_state(request, ops, *key,
                         [&](config::HookStateConfig& state) { state.trusted_hash = *hash; },
                         {{"key", *key}, {"ok", true}, {"trusted_hash", *hash}});
}

Response cmd_set_enabled(const Request& request, config::ConfigFileOps& ops) {
  if (!request.params) return invalid(request, "missing params");
  const std::optional<std::string> key = base::string_param(request, "key");
  if (!key) return invalid(request, "missing params.key");
  // Optional, so that an explicit false differs from a missing value. The string "true" or the
  // number 1 leaves it unset and is refused below.
  std::optional<bool> enabled;
  if (request.params->is_object()) {
    const auto it = request.params->find("enabled");
    if (it != request.params->end() && it->is_boolean()) enabled = it->get<bool>();
  }
  if (!enabled) return invalid(request, "missing params.enabled");
  return edit_hook_state(request, ops, *key,
                         [&](config::HookStateConfig& state) { state.enabled = *enabled; },
                         {{"enabled", *enabled}, {"key", *key}, {"ok", true}});
}

Response handle_hooks_request(const Request& request) {
  if (request.method == "hooks.list") return cmd_list(request);
  if (request.method == "hooks.trust") return cmd_trust(request);
  if (request.method == "hooks.set-enabled") return cmd_set_enabled(request);
  return Response::err(request.id, base::kErrorUnknownMethod,
                       "unknown hooks method: " + request.method);
}

}  // namespace tessaron::core::hooks
