#pragma once

// The "config." request methods: reading and changing the user
// configuration file over the JSON Lines protocol.
//
//   "config.load"                    -> the whole configuration
//   "config.save"         {config}   -> "ok" (the file replaced, not read)
//   "config.path"                    -> the file's path (not touched)
//   "config.get-default"             -> {"model", "provider"}
//   "config.set-default"  {provider?, model?} -> the new defaults
//   "config.get-provider" {id}       -> the provider
//   "config.add-provider" {provider} -> "ok"
//   "config.edit-provider" {id, api_key?, base_url?, models?} -> the provider
//   "config.remove-provider" {id}    -> "ok"
//   "config.get-language" / "config.get-system-prompt" /
//   "config.get-skills-root"         -> the text, or null
//   "config.set-language" {language} / "config.set-system-prompt" {prompt} /
//   "config.set-skills-root" {path}  -> the text given
//   "config.get-default-system-prompt" -> the built-in prompt (no file)
//   "config.get-channel"  {name}     -> the channel's value, or null
//   "config.set-channel"  {name, config} -> "ok"
//
// Every method but "config.get-default-system-prompt" reads the file named
// by the string "config_path", else the default file; a parameter of
// another JSON type than the one listed counts as absent. Every method that
// reads the file creates it from the template when it is missing. A method
// that writes holds config::config_mutex() from its load to its save
// ("config.save" too), so concurrent changes are not lost. A failed load or
// save is -3 with the bare ConfigError text ("IO error: ..."). A load or save
// waits for another process that holds the file's lock at most
// config::kConfigLockWait ("IO error: lock <path>: timed out waiting for
// another process that holds the lock"), and `cancel` ends that wait: -3
// "request cancelled".
// Blocking; thread-safe; never throws (apart from std::bad_alloc).

#include <stop_token>

#include "base/protocol.h"

namespace tessaron::core::config_methods {

// Routes one "config." request by its exact name; any other name is -1
// "unknown config method: {method}".
base::Response handle(const base::Request& request, std::stop_token cancel);

base::Response cmd_load(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_save(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_path(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_get_default(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_set_default(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_get_provider(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_add_provider(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_edit_provider(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_remove_provider(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_get_language(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_set_language(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_get_system_prompt(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_set_system_prompt(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_get_default_system_prompt(const base::Request& request,
                                             const std::stop_token& cancel);
base::Response cmd_get_skills_root(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_set_skills_root(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_get_channel(const base::Request& request, const std::stop_token& cancel);
base::Response cmd_set_channel(const base::Request& request, const std::stop_token& cancel);

}  // namespace tessaron::core::config_methods
