#pragma once

// The `agent` group: `compact` and `chat`, each one "agent." request through
// OneShot::dispatch_streaming, whose lines are printed once the run has
// ended; the status is 0 whatever they say, but 1 when what the request
// made could not be stored.
//
//   tessaron agent compact --session-id ID [--provider-type T] [--api-key K]
//       [--model M] [--base-url U] [--provider-id P] [--sessions-dir D]
//       [--config-path C] [--context-window N]
//   tessaron agent chat --message TEXT [--provider-type T] [--api-key K]
//       [--model M] [--base-url U] [--provider-id P] [--system-prompt S]
//       [--config-path C] [--session-id ID] [--sessions-dir D]
//
// `--api-key` shows the key in the process list and the shell history; the
// configuration file, saved with mode 0600, is the place for keys.

#include "cli/app.h"

namespace tessaron::cli {

// The add function of the "agent" CommandGroup: adds `agent` and its
// sub-commands under `root`.
void add_agent_commands(CLI::App& root, const CommandContext& context);

}  // namespace tessaron::cli
