#pragma once

// The `skills` group: `discover` and `get`, each one request through
// OneShot::dispatch ("skills.discover", "skills.get").
//
//   tessaron skills discover [--user-dir USER_DIR] [--project-dir PROJECT_DIR]
//   tessaron skills get <NAME> [--user-dir USER_DIR] [--project-dir PROJECT_DIR]

#include "cli/app.h"

namespace tessaron::cli {

// The add function of the "skills" CommandGroup: adds `skills` and its
// sub-commands under `root`.
void add_skills_commands(CLI::App& root, const CommandContext& context);

}  // namespace tessaron::cli
