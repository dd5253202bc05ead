/*
 * Answers the "config." requests: the router looks the method name up in a fixed table and calls
 * one operation, which returns a single response. Operations that read the configuration load it
 * afresh, and edits go through a helper that holds one turn across load, change and save, so that
 * another change in this process cannot slip in between. Saving a whole configuration takes the
 * same turn but loads nothing first. No configuration is kept between requests, and the request's
 * stop token cuts the waiting short.
 */
#include "core/config_methods/config_methods.h"

#include <array>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/wait_bounds.h"
#include "config/config_json.h"
#include "config/config_lock.h"
#include "config/config_store.h"
#include "config/system_prompt.h"

namespace tessaron::core::config_methods {
namespace {

using base::Request;
using base::Response;
using nlohmann::json;

// For faults of the request itself: missing or malformed parameters, and also names that the
// loaded configuration does not know or already has.
Response invalid(const Request& request, std::string message) {
  return Response::err(request.id, base::kErrorInvalidRequest, std::move(message));
}

// For faults of the store, with the error's own text. The overload below puts the cancel test in
// front of it.
Response failed(const Request& request, const config::ConfigError& error) {
  return Response::err(request.id, base::kErrorFailed, error.display());
}

// How long a load or save waits for another process that holds the file's
// lock: the store's limit, ended early by the request's cancel.
base::WaitBounds lock_bounds(const std::stop_token& cancel) {
  return base::WaitBounds::within(config::kConfigLockWait, cancel);
}

// A failed load or save: "request cancelled" when the cancel ended it.
Response failed(const Request& request, const config::ConfigError& error,
                const std::stop_token& cancel) {
  // The token is tested rather than the kind of error, so a failure found after a stop request is
  // answered as cancelled, whatever the store reported.
  if (cancel.stop_requested()) {
    return Response::err(request.id, base::kErrorFailed, "request cancelled");
  }
  return failed(request, error);
}

// A change that did not get its turn within its bounds: another change of
// this process held it (itself waiting for another process's lock).
Response waited_for_turn(const Request& request, const config::ConfigStore& store,
                         const std::stop_token& cancel) {
  // Dressed as an I/O error so that it takes the same path as a failed load: a cancel during the
  // wait answers "request cancelled", and a plain timeout names the file.
  return failed(request,
                config::ConfigError{config::ConfigErrorKind::kIo,
                                    "lock " + store.path().string() +
                                        ": timed out waiting for another change of the file"},
                cancel);
}

// The member `key` of an object `params` (any JSON value), or null.
const json* member(const Request& request, std::string_view key) {
  // The pointer refers into the request and is valid only as long as the request is. A null
  // pointer means the member is absent; a member whose value is JSON null gives a valid pointer,
  // so {"config":null} counts as given.
  if (!request.params || !request.params->is_object()) return nullptr;
  auto it = request.params->find(key);
  return it == request.params->end() ? nullptr : &*it;
}

// Each request chooses its own file, so two requests with different "config_path" values work on
// different stores.
config::ConfigStore store_of(const Request& request) {
  if (auto path = base::string_param(request, "config_path")) return config::ConfigStore(*path);
  return config::ConfigStore::open_default();
}

// Loads the configuration and answers `answer(config)`.
template <class Answer>
Response read_config(const Request& request, const std::stop_token& cancel, Answer answer) {
  // Takes no turn, unlike a change: a single load has nothing to write back, so it need not be
  // kept together with a later step.
  auto loaded = store_of(request).load(lock_bounds(cancel));
  if (!loaded) return failed(request, loaded.error(), cancel);
  return answer(*loaded);
}

// Loads under the configuration lock, applies `change` (which may answer
// early, and then nothing is written), saves, and answers `answer(config)`.
template <class Change, class Answer>
Response change_config(const Request& request, const std::stop_token& cancel, Change change,
                       Answer answer) {
  const config::ConfigStore store = store_of(request);
  // One limit for the turn, the load and the save.
  const base::WaitBounds bounds = lock_bounds(cancel);
  // Must stay alive until the function returns. If it were released after the load, a second
  // change could load the same old content, and whichever saved last would undo the other's edit.
  const auto turn = config::lock_config_within(bounds);
  if (!turn) return waited_for_turn(request, store, cancel);
  auto loaded = store.load(bounds);
  if (!loaded) return failed(request, loaded.error(), cancel);
  config::AppConfig& config = *loaded;
  // An early answer leaves before the save, so whatever was altered in the loaded copy is
  // discarded and the file stays as it was.
  if (std::optional<Response> early = change(config)) return std::move(*early);
  if (auto saved = store.save(config, bounds); !saved)
    return failed(request, saved.error(), cancel);
  // Reached only after a successful save, so a positive answer describes what was written.
  return answer(config);
}

// A member that is not set is a successful answer with null, not an error.
Response answer_optional(const Request& request, const std::optional<std::string>& value) {
  return Response::ok(request.id, value ? json(*value) : json(nullptr));
}

// The setters of one optional text member.
Response set_text(const Request& request, const std::stop_token& cancel, std::string_view key,
                  std::optional<std::string> config::AppConfig::*field) {
  // Checked before the configuration is touched, so an incomplete request neither waits for a turn
  // nor loads the file.
  auto value = base::string_param(request, key);
  if (!value) return invalid(request, "missing params." + std::string(key));
  // Both callbacks capture locals by reference, which holds because they are called before
  // change_config returns.
  return change_config(
      request, cancel,
      [&](config::AppConfig& config) -> std::optional<Response> {
        config.*field = *value;
        return std::nullopt;
      },
      [&](const config::AppConfig&) { return Response::ok(request.id, *value); });
}

// `field` selects the member to read, so one function serves the language, the prompt and the
// skills root.
Response get_text(const Request& request, const std::stop_token& cancel,
                  std::optional<std::string> config::AppConfig::*field) {
  return read_config(request, cancel, [&](const config::AppConfig& config) {
    return answer_optional(request, config.*field);
  });
}

// The member of `channels` named `name` (one of the five, exactly).
std::optional<json>* channel_slot(config::ChannelsConfig& channels, std::string_view name) {
  // Names are compared exactly, so "Feishu" finds nothing. The null pointer at the end means an
  // unknown name; a known channel without settings gives a pointer to an empty optional. Callers
  // must keep the two apart, since the first is an error and the second is not. A new channel
  // needs a line here to be reachable by get and set.
  if (name == "fiveg") return &channels.fiveg;
  if (name == "whatsapp") return &channels.whatsapp;
  if (name == "feishu") return &channels.feishu;
  if (name == "wecom") return &channels.wecom;
  if (name == "weixin") return &channels.weixin;
  return nullptr;
}

Response ok_text(const Request& request) { return Response::ok(request.id, "ok"); }

using Operation = Response (*)(const Request&, const std::stop_token&);

// The name is a view, so it must refer to text that lives as long as the table, as the string
// literals do.
struct Method {
  std::string_view name;
  Operation operation;
};

// Keep the count equal to the number of rows: an extra row does not compile, while a spare slot
// would hold an empty name and a null operation. The names must differ, because the search stops
// at the first match.
constexpr std::array<Method, 18> kMethods = {{
    {"config.load", &cmd_load},
    {"config.save", &cmd_save},
    {"config.path", &cmd_path},
    {"config.get-default", &cmd_get_default},
    {"config.set-default", &cmd_set_default},
    {"config.get-provider", &cmd_get_provider},
    {"config.add-provider", &cmd_add_provider},
    {"config.edit-provider", &cmd_edit_provider},
    {"config.remove-provider", &cmd_remove_provider},
    {"config.get-language", &cmd_get_language},
    {"config.set-language", &cmd_set_language},
    {"config.get-system-prompt", &cmd_get_system_prompt},
    {"config.set-system-prompt", &cmd_set_system_prompt},
    {"config.get-default-system-prompt", &cmd_get_default_system_prompt},
    {"config.get-skills-root", &cmd_get_skills_root},
    {"config.set-skills-root", &cmd_set_skills_root},
    {"config.get-channel", &cmd_get_channel},
    {"config.set-channel", &cmd_set_channel},
}};

}  // namespace

Response handle(const Request& request, std::stop_token cancel) {
  // A linear search over a short table; the full name must match, prefix and case included.
  for (const Method& method : kMethods) {
    if (method.name == request.method) return method.operation(request, cancel);
  }
  return Response::err(request.id, base::kErrorUnknownMethod,
                       "unknown config method: " + request.method);
}

Response cmd_load(const Request& request, const std::stop_token& cancel) {
  return read_config(request, cancel, [&](const config::AppConfig& config) {
    return Response::ok(request.id, config::to_json(config));
  });
}

// Replaces the whole configuration by the given one. Nothing is merged, so whatever the caller
// leaves out is not filled in from the old file.
Response cmd_save(const Request& request, const std::stop_token& cancel) {
  if (!request.params) return invalid(request, "missing params");
  const json* value = member(request, "config");
  if (!value) return invalid(request, "missing params.config");
  // Parsed before the turn is taken, so a malformed configuration is refused without waiting or
  // holding up other changes.
  auto config = config::app_config_from_json(*value);
  if (!config) return invalid(request, "invalid config: " + config.error());
  const config::ConfigStore store = store_of(request);
  const base::WaitBounds bounds = lock_bounds(cancel);
  // Although nothing is loaded, the turn is needed: without it this save could land between
  // another change's load and save and be overwritten by that change.
  const auto turn = config::lock_config_within(bounds);
  if (!turn) return waited_for_turn(request, store, cancel);
  if (auto saved = store.save(*config, bounds); !saved) {
    return failed(request, saved.error(), cancel);
  }
  return ok_text(request);
}

// Reports the path without loading the file, so there is no lock to wait for and the token is
// unused. The path's bytes are decoded first because a JSON string has to be valid UTF-8.
Response cmd_path(const Request& request, const std::stop_token& /*cancel*/) {
  return Response::ok(request.id, base::decode_utf8_lossy(store_of(request).path().string()));
}

Response cmd_get_default(const Request& request, const std::stop_token& cancel) {
  return read_config(request, cancel, [&](const config::AppConfig& config) {
    return Response::ok(request.id, config::to_json(config.defaults));
  });
}

// Both members are optional and independent, and the answer shows the pair as it stands after the
// save.
Response cmd_set_default(const Request& request, const std::stop_token& cancel) {
  if (!request.params) return invalid(request, "missing params");
  const auto provider = base::string_param(request, "provider");
  const auto model = base::string_param(request, "model");
  return change_config(
      request, cancel,
      [&](config::AppConfig& config) -> std::optional<Response> {
        // With defaults p1/m1, {"model":"m2"} leaves p1/m2. The new names are not compared with
        // the configured providers here. Parameters with neither member change nothing, yet the
        // file is still saved.
        if (provider) config.defaults.provider = *provider;
        if (model) config.defaults.model = *model;
        return std::nullopt;
      },
      [&](const config::AppConfig& config) {
        return Response::ok(request.id, config::to_json(config.defaults));
      });
}

Response cmd_get_provider(const Request& request, const std::stop_token& cancel) {
  auto id = base::string_param(request, "id");
  if (!id) return invalid(request, "missing params.id");
  return read_config(request, cancel, [&](const config::AppConfig& config) {
    const config::ProviderConfig* provider = config.get_provider(*id);
    // The id can only be judged after loading, so an unreadable file is reported as a failed load
    // even when the id is wrong too.
    if (!provider) return invalid(request, "provider not found: " + *id);
    return Response::ok(request.id, config::to_json(*provider));
  });
}

Response cmd_add_provider(const Request& request, const std::stop_token& cancel) {
  if (!request.params) return invalid(request, "missing params");
  const json* value = member(request, "provider");
  if (!value) return invalid(request, "missing params.provider");
  // Read before the configuration is loaded, so a malformed entry never reaches the store.
  auto provider = config::provider_config_from_json(*value);
  if (!provider) return invalid(request, "invalid provider: " + provider.error());
  return change_config(
      request, cancel,
      [&](config::AppConfig& config) -> std::optional<Response> {
        // Moving out of the captured value is sound because the change is called at most once per
        // request. A refused duplicate ends the change before the save.
        if (!config.add_provider(std::move(*provider))) {
          return invalid(request, "provider with this id already exists");
        }
        return std::nullopt;
      },
      [&](const config::AppConfig&) { return ok_text(request); });
}

// Changes only the key, the URL and the model list; an absent member keeps its old value. A
// request with just an id therefore rewrites the file unchanged and answers the current entry.
Response cmd_edit_provider(const Request& request, const std::stop_token& cancel) {
  if (!request.params) return invalid(request, "missing params");
  auto id = base::string_param(request, "id");
  if (!id) return invalid(request, "missing params.id");
  const auto api_key = base::string_param(request, "api_key");
  const auto base_url = base::string_param(request, "base_url");
  // Empty means "leave the models alone". An array that reads as an empty list is still a value,
  // so [] clears the provider's models.
  std::optional<std::vector<config::ModelConfig>> models;
  if (const json* value = member(request, "models"); value && value->is_array()) {
    // A list that does not read as models is ignored, as documented.
    if (auto read = config::model_configs_from_json(*value)) models = std::move(*read);
  }
  // Carries the changed entry from the change to the answer. The pointer found inside the change
  // is local to it, and a copy spares a second lookup.
  config::ProviderConfig edited;
  return change_config(
      request, cancel,
      [&](config::AppConfig& config) -> std::optional<Response> {
        // The mutable lookup gives access to the entry inside the loaded configuration, so the
        // assignments below are what the save writes.
        config::ProviderConfig* provider = config.get_provider_mut(*id);
        if (!provider) return invalid(request, "provider not found: " + *id);
        if (api_key) provider->api_key = *api_key;
        if (base_url) provider->base_url = *base_url;
        if (models) provider->models = std::move(*models);
        edited = *provider;
        return std::nullopt;
      },
      [&](const config::AppConfig&) { return Response::ok(request.id, config::to_json(edited)); });
}

// Removing an unknown id is an error and leaves the file untouched, so repeating a successful
// removal answers "provider not found".
Response cmd_remove_provider(const Request& request, const std::stop_token& cancel) {
  auto id = base::string_param(request, "id");
  if (!id) return invalid(request, "missing params.id");
  return change_config(
      request, cancel,
      [&](config::AppConfig& config) -> std::optional<Response> {
        if (!config.remove_provider(*id)) return invalid(request, "provider not found: " + *id);
        return std::nullopt;
      },
      [&](const config::AppConfig&) { return ok_text(request); });
}

Response cmd_get_language(const Request& request, const std::stop_token& cancel) {
  return get_text(request, cancel, &config::AppConfig::language);
}

Response cmd_set_language(const Request& request, const std::stop_token& cancel) {
  return set_text(request, cancel, "language", &config::AppConfig::language);
}

Response cmd_get_system_prompt(const Request& request, const std::stop_token& cancel) {
  return get_text(request, cancel, &config::AppConfig::system_prompt);
}

// The request's member is "prompt" although the field is system_prompt; the error for a missing
// value names the former.
Response cmd_set_system_prompt(const Request& request, const std::stop_token& cancel) {
  return set_text(request, cancel, "prompt", &config::AppConfig::system_prompt);
}

// Answers the built-in text alone, whatever the configuration holds, and so needs neither the file
// nor the token.
Response cmd_get_default_system_prompt(const Request& request, const std::stop_token& /*cancel*/) {
  return Response::ok(request.id, std::string(config::default_system_prompt()));
}

Response cmd_get_skills_root(const Request& request, const std::stop_token& cancel) {
  return get_text(request, cancel, &config::AppConfig::skills_root);
}

Response cmd_set_skills_root(const Request& request, const std::stop_token& cancel) {
  return set_text(request, cancel, "path", &config::AppConfig::skills_root);
}

Response cmd_get_channel(const Request& request, const std::stop_token& cancel) {
  auto name = base::string_param(request, "name");
  if (!name) return invalid(request, "missing params.name");
  return read_config(request, cancel, [&](const config::AppConfig& config) {
    // Works on a copy, with all channels empty when the configuration has no channel section, so
    // asking for a known name then answers null instead of failing.
    config::ChannelsConfig channels = config.channels.value_or(config::ChannelsConfig{});
    const std::optional<json>* slot = channel_slot(channels, *name);
    if (!slot) return invalid(request, "unknown channel: " + *name);
    return Response::ok(request.id, slot->value_or(json(nullptr)));
  });
}

Response cmd_set_channel(const Request& request, const std::stop_token& cancel) {
  if (!request.params) return invalid(request, "missing params");
  auto name = base::string_param(request, "name");
  if (!name) return invalid(request, "missing params.name");
  // Any JSON value is accepted as the channel's settings; its content is not examined here.
  const json* value = member(request, "config");
  if (!value) return invalid(request, "missing params.config");
  return change_config(
      request, cancel,
      [&](config::AppConfig& config) -> std::optional<Response> {
        // Starting from the existing section keeps the other channels: setting "feishu" leaves a
        // stored "wecom" as it was. A missing section is created by the first set.
        config::ChannelsConfig channels = config.channels.value_or(config::ChannelsConfig{});
        std::optional<json>* slot = channel_slot(channels, *name);
        if (!slot) return invalid(request, "unknown channel: " + *name);
        *slot = *value;
        // The edit was made on a copy, so it has to be put back or the save would write the old
        // section. An unknown name returns before this point.
        config.channels = std::move(channels);
        return std::nullopt;
      },
      [&](const config::AppConfig&) { return ok_text(request); });
}

}  // namespace tessaron::core::config_methods
