#pragma once

// The command line of the `tessaron` executable: the root command, its
// top-level commands and the groups that attach their sub-command trees.
//
//   tessaron stdio | version | ping | config ... | session ... | skills ... | agent ...
//
// A group registers its tree in a function that adds the one command its
// CommandGroup names; the entry lists the groups in help order:
//
//   void add_skills_commands(CLI::App& root, const CommandContext& context) {
//     CLI::App* skills = root.add_subcommand("skills", "Skills management");
//     CLI::App* discover = skills->add_subcommand("discover", "Discover all available skills");
//     auto user_dir = std::make_shared<std::optional<std::string>>();
//     discover->add_option("--user-dir", *user_dir);
//     context.on_run(*discover, [user_dir, &oneshot = context.oneshot] {
//       return oneshot.dispatch("skills.discover", ...);
//     });
//   }
//   constexpr CommandGroup kGroups[] = {..., {"skills", &add_skills_commands}, ...};
//
// A command line whose first argument names a group builds the root with that
// group alone, and prints what the whole tree would print.
//
// Every command that has sub-commands gets a `help [COMMAND]...` sub-command
// after the groups are added, and the root a `-V`/`--version` flag. A command
// without a run action (the root, a group) given without a sub-command
// prints its help on standard error and ends with 2. Parser failures (CLI11's
// own exit codes) end with 2, help and version with 0.

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "cli/oneshot.h"

namespace CLI {
class App;
}

namespace tessaron::cli {

// What a chosen command runs once the whole command line has parsed;
// returns the exit status.
using CommandAction = std::function<int()>;

// Handed to each group while the tree is built.
class CommandContext {
 public:
  // `args` is the command line being parsed (args[0] the program name).
  CommandContext(const OneShot& oneshot, CommandAction& chosen,
                 std::span<const char* const> args = {});

  // Makes `action` what runs when `command` is the command chosen on the
  // command line. The action must only capture what outlives the parse
  // (shared option values, `oneshot`).
  void on_run(CLI::App& command, CommandAction action) const;

  // The arguments after the first "--" of the command line, which end the
  // options: each is a value whatever its first character. Shared, so a
  // check made during the parse may hold it.
  std::shared_ptr<const std::set<std::string, std::less<>>> after_end_of_options() const {
    return after_end_of_options_;
  }

  const OneShot& oneshot;

 private:
  CommandAction& chosen_;
  std::shared_ptr<const std::set<std::string, std::less<>>> after_end_of_options_;
};

// One group of commands under the root.
struct CommandGroup {
  // The name of the one command `add` creates under the root.
  std::string_view name;
  // Adds the command `name` and its sub-command tree under `root`, nothing
  // else; run_command_line fails with 1 ("error: ...") when it adds anything
  // else.
  void (*add)(CLI::App& root, const CommandContext& context);
};

// What the entry hands the command line.
struct CommandLineSetup {
  const OneShot* oneshot = nullptr;  // required
  // Runs `tessaron stdio`; returns its exit status.
  CommandAction run_stdio;
  // The groups, in help order, added after stdio, version and ping.
  std::span<const CommandGroup> groups;
  // Set by an entry that ends the process as soon as the command returns:
  // the command tree is then left for the exit to reclaim rather than taken
  // apart node by node.
  bool leave_tree_at_exit = false;
  // Builds every group whatever the command line names (the output is the
  // same; tests compare the two).
  bool whole_tree = false;
};

// Parses `args` (args[0] is the program name), runs the chosen command and
// returns the exit status. `stdio`, `version`, `ping`, `-V` and `--version`
// given alone run without building the command tree, and a command line
// whose args[1] is a group's name builds only that group (unless a later
// argument is the name of another command under the root), each with the
// output of the whole tree. Help and usage errors are written to `console`
// (help asked for to standard output, usage errors and help for a missing
// sub-command to standard error). An argument that is not valid UTF-8 is a
// usage error. Never throws.
int run_command_line(std::span<const char* const> args, const CommandLineSetup& setup,
                     Console& console);

}  // namespace tessaron::cli
