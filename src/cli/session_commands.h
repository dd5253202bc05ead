#pragma once

// The `session` group: eleven sub-commands, each one "session." request
// through OneShot::dispatch. The session id is the first positional value;
// `--sessions-dir` comes last in each; counts and indexes are unsigned
// decimals (cli/unsigned_arg.h); `append`, `append-all` and `edit-message`
// read their `--file` first and send its JSON unchanged.
//
//   tessaron session list [--page N] [--per-page N]
//   tessaron session load <SESSION_ID> [--offset N] [--limit N]
//   tessaron session exists|delete|load-compaction <SESSION_ID>
//   tessaron session save-compaction <SESSION_ID> --summary S --covered-message-count N
//   tessaron session append|append-all <SESSION_ID> --file FILE
//   tessaron session edit-message <SESSION_ID> --index N --file FILE
//   tessaron session delete-message <SESSION_ID> --index N
//   tessaron session fork <SESSION_ID> --from-index N
//   ... [--sessions-dir SESSIONS_DIR]

#include "cli/app.h"

namespace tessaron::cli {

// The add function of the "session" CommandGroup: adds `session` and its
// sub-commands under `root`.
void add_session_commands(CLI::App& root, const CommandContext& context);

}  // namespace tessaron::cli
