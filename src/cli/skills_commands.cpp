/*
 * Builds the `skills` branch with its two sub-commands, which share the two directory options.
 * Each gets its own CommandRequest, and its action is registered once the arguments are declared.
 */
#include "cli/skills_commands.h"

#include <CLI/CLI.hpp>

#include "cli/command_request.h"

namespace tessaron::cli {
namespace {

// Called for both sub-commands, so `discover` and `get` accept the same directories under the same
// keys; `get` declares its skill name first.
void add_skill_dirs(CommandRequest& request) {
  request.text("--user-dir", "user_dir", "USER_DIR");
  request.text("--project-dir", "project_dir", "PROJECT_DIR");
}

}  // namespace

void add_skills_commands(CLI::App& root, const CommandContext& context) {
  CLI::App* skills = root.add_subcommand("skills", "Skills management");

  CLI::App* discover = skills->add_subcommand("discover", "Discover all available skills");
  CommandRequest discover_request(*discover, "skills.discover", context);
  add_skill_dirs(discover_request);
  context.on_run(*discover, discover_request.dispatch_action(context.oneshot));

  CLI::App* get = skills->add_subcommand("get", "Get a specific skill's full content");
  CommandRequest get_request(*get, "skills.get", context);
  get_request.positional("name", "NAME", "Skill name");
  add_skill_dirs(get_request);
  context.on_run(*get, get_request.dispatch_action(context.oneshot));
}

}  // namespace tessaron::cli
