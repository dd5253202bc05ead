/*
 * Builds the `config` branch of the command line from a list of calls, each giving a sub-command's
 * name, help, request method and, where it needs one, a callback for its own arguments. The shared
 * helper adds the sub-command, runs the callback on a CommandRequest bound to it, and registers
 * the resulting action with `context.on_run`. Command name and request method are separate
 * strings, so renaming one leaves the other as it is.
 */
#include "cli/config_commands.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "cli/command_request.h"

namespace tessaron::cli {
namespace {

// One sub-command: `arguments` declares what comes before `--config-path`.
void add_config_command(CLI::App& config, const CommandContext& context, const std::string& name,
                        const std::string& help, const std::string& method,
                        const std::function<void(CommandRequest&)>& arguments = {}) {
  CLI::App* command = config.add_subcommand(name, help);
  CommandRequest request(*command, method, context);
  // Empty for `load`, `path` and `get-default`, which take nothing but `--config-path`; calling an
  // empty std::function would throw std::bad_function_call.
  if (arguments) arguments(request);
  request.config_path(name == "load" ? "Custom config file path" : "");
  context.on_run(*command, request.dispatch_action(context.oneshot));
}

// Serves both as the whole callback, for `get-provider` and `remove-provider`, and as the first
// step of the one for `edit-provider`, so all three declare the ID alike.
void provider_id(CommandRequest& request) { request.positional("id", "ID", "Provider ID"); }

}  // namespace

void add_config_commands(CLI::App& root, const CommandContext& context) {
  // `root` owns the new sub-command, so this reference is good for as long as `root` lives.
  CLI::App& config = *root.add_subcommand("config", "Configuration management");
  add_config_command(config, context, "load", "Print full configuration", "config.load");
  add_config_command(config, context, "save", "Import configuration from a JSON file",
                     "config.save", [](CommandRequest& request) {
                       request.file("config", "JSON file containing the configuration");
                     });
  add_config_command(config, context, "path", "Print config file path", "config.path");
  add_config_command(config, context, "get-default", "Print default provider and model",
                     "config.get-default");
  add_config_command(config, context, "set-default", "Set default provider and/or model",
                     "config.set-default", [](CommandRequest& request) {
                       request.text("--provider", "provider", "PROVIDER");
                       request.text("--model", "model", "MODEL");
                     });
  add_config_command(config, context, "get-provider", "Show a specific provider",
                     "config.get-provider", provider_id);
  add_config_command(config, context, "add-provider", "Add a provider from a JSON file",
                     "config.add-provider", [](CommandRequest& request) {
                       request.file("provider", "JSON file containing the provider definition");
                     });
  add_config_command(config, context, "edit-provider", "Edit a provider's fields",
                     "config.edit-provider", [](CommandRequest& request) {
                       provider_id(request);
                       request.text("--api-key", "api_key", "API_KEY");
                       request.text("--base-url", "base_url", "BASE_URL");
                     });
  add_config_command(config, context, "remove-provider", "Remove a provider",
                     "config.remove-provider", provider_id);
}

}  // namespace tessaron::cli
