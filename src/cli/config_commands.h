#pragma once

// The `config` group: nine sub-commands, each one "config." request through
// OneShot::dispatch. `--config-path` comes last in each; `save` and
// `add-provider` read their `--file` first and send its JSON unchanged.
//
//   tessaron config load | save --file FILE | path | get-default
//                 | set-default [--provider P] [--model M]
//                 | get-provider <ID> | add-provider --file FILE
//                 | edit-provider <ID> [--api-key K] [--base-url U]
//                 | remove-provider <ID>        [--config-path CONFIG_PATH]
//
// `--api-key` shows the key in the process list and the shell history; the
// configuration file, saved with mode 0600, is the place for keys.

#include "cli/app.h"

namespace tessaron::cli {

// The add function of the "config" CommandGroup: adds `config` and its
// sub-commands under `root`.
void add_config_commands(CLI::App& root, const CommandContext& context);

}  // namespace tessaron::cli
