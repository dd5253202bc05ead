#include "cli/app.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/version.h"

namespace tessaron::cli {
namespace {

constexpr std::string_view kAbout = "Tessaron CLI \u2014 AI agent runtime";

// The help page of `command` itself (CLI::App::help() would show that of a
// sub-command chosen below it, such as "help").
std::string help_text(const CLI::App& command) {
  std::string path = command.get_name();
  for (const CLI::App* up = command.get_parent(); up != nullptr; up = up->get_parent()) {
    path = up->get_name() + " " + path;
  }
  return command.get_formatter()->make_help(&command, path, CLI::AppFormatMode::Normal);
}

// The "Usage: ..." line of a command's help.
std::string usage_line(const CLI::App& command) {
  std::istringstream help(command.help());
  std::string line;
  while (std::getline(help, line)) {
    if (line.rfind("Usage:", 0) == 0) return line;
  }
  return "Usage: " + command.get_name();
}

std::string usage_error(const CLI::App& command, std::string_view what) {
  return "error: " + std::string(what) + "\n\n" + usage_line(command) +
         "\n\nFor more information, try '--help'.\n";
}

// The command that was chosen deepest in the tree.
CLI::App* deepest_chosen(CLI::App& root) {
  CLI::App* command = &root;
  while (true) {
    const std::vector<CLI::App*> chosen = command->get_subcommands();
    if (chosen.empty()) return command;
    command = chosen.front();
  }
}

// Gives every command that has sub-commands a "help" sub-command that prints
// its own help, or that of the sub-command path it is given, and allows at
// most one sub-command at each level.
void add_help_commands(CLI::App& command, const CommandContext& context, Console& console) {
  std::vector<CLI::App*> children = command.get_subcommands({});
  if (children.empty()) return;
  command.require_subcommand(0, 1);
  for (CLI::App* child : children) add_help_commands(*child, context, console);
  CLI::App* help =
      command.add_subcommand("help", "Print this help or the help of the given sub-command(s)");
  auto path = std::make_shared<std::vector<std::string>>();
  help->add_option("COMMAND", *path, "The sub-command whose help to print");
  context.on_run(*help, [&command, path, &console]() -> int {
    CLI::App* target = &command;
    for (const std::string& name : *path) {
      CLI::App* next = nullptr;
      try {
        next = target->get_subcommand(name);
      } catch (const CLI::Error&) {
      }
      if (next == nullptr) {
        (void)console.err("error: unrecognized sub-command '" + name + "'\n");
        return kExitUsage;
      }
      target = next;
    }
    return print_out(console, help_text(*target));
  });
}

std::string version_flag_text() { return std::string("tessaron ") + base::kVersion; }

// The root's commands that belong to no group, in help order.
struct PlainCommand {
  std::string_view name;
  const char* help;
};
constexpr std::string_view kStdio = "stdio";
constexpr PlainCommand kPlainCommands[] = {
    {kStdio, "Enter stdio mode (JSON Lines over stdin/stdout)"},
    {"version", "Print version and exit"},
    {"ping", "Respond with pong (connectivity check)"},
};

bool is_plain_command(std::string_view arg) {
  return std::ranges::find(kPlainCommands, arg, &PlainCommand::name) != std::end(kPlainCommands);
}

// The command lines that need no tree: one of the commands without options,
// alone. They print what the parsed command would print (the version flag as
// CLI11 prints it); nullopt for any other command line.
std::optional<int> run_without_tree(std::span<const char* const> args,
                                    const CommandLineSetup& setup, Console& console) {
  if (args.size() != 2) return std::nullopt;
  const std::string_view only = args[1];
  if (only == kStdio) return setup.run_stdio();
  if (is_plain_command(only)) return setup.oneshot->dispatch(std::string(only), nullptr);
  if (only == "-V" || only == "--version") return print_out(console, version_flag_text() + "\n");
  return std::nullopt;
}

// The group to build alone for `args`: the one args[1] names; nullptr when
// the command line needs the whole tree. While it parses, CLI11 looks an
// argument up among the sub-commands of every command above the current one,
// up to the root; a command line that names another of the root's commands
// after the group gets the whole tree, so that those look-ups find what they
// always find.
const CommandGroup* group_alone(std::span<const char* const> args, const CommandLineSetup& setup) {
  if (setup.whole_tree || args.size() < 2) return nullptr;
  const std::string_view first = args[1];
  const auto named = std::ranges::find(setup.groups, first, &CommandGroup::name);
  if (named == setup.groups.end()) return nullptr;
  for (const std::string_view arg : args.subspan(2)) {
    if (arg == first) continue;
    if (is_plain_command(arg) ||
        std::ranges::find(setup.groups, arg, &CommandGroup::name) != setup.groups.end()) {
      return nullptr;
    }
  }
  return &*named;
}

// Adds `group`, checking that it added exactly the command of its name.
void add_group(CLI::App& root, const CommandGroup& group, const CommandContext& context) {
  const std::size_t before = root.get_subcommands({}).size();
  group.add(root, context);
  const std::vector<CLI::App*> after = root.get_subcommands({});
  if (after.size() != before + 1 || after.back()->get_name() != group.name) {
    throw std::logic_error("the command group '" + std::string(group.name) +
                           "' must add the one command of that name");
  }
}

// Deletes the tree unless the process is about to end (see
// CommandLineSetup::leave_tree_at_exit).
struct TreeDeleter {
  bool leave = false;
  void operator()(CLI::App* root) const {
    if (!leave) delete root;
  }
};

int parse_and_run(std::span<const char* const> args, const CommandLineSetup& setup,
                  Console& console) {
  if (auto status = run_without_tree(args, setup, console)) return *status;
  CommandAction chosen;
  const CommandContext context(*setup.oneshot, chosen, args);
  const std::unique_ptr<CLI::App, TreeDeleter> tree(new CLI::App(std::string(kAbout), "tessaron"),
                                                    TreeDeleter{setup.leave_tree_at_exit});
  CLI::App& root = *tree;
  root.set_version_flag("-V,--version", version_flag_text());
  root.failure_message(
      [](const CLI::App* app, const CLI::Error& e) { return usage_error(*app, e.what()); });

  if (const CommandGroup* only = group_alone(args, setup)) {
    add_group(root, *only, context);
  } else {
    for (const PlainCommand& plain : kPlainCommands) {
      CLI::App* command = root.add_subcommand(std::string(plain.name), plain.help);
      if (plain.name == kStdio) {
        context.on_run(*command, setup.run_stdio);
      } else {
        context.on_run(*command, [&oneshot = *setup.oneshot, name = std::string(plain.name)] {
          return oneshot.dispatch(name, nullptr);
        });
      }
    }
    for (const CommandGroup& group : setup.groups) add_group(root, group, context);
  }
  add_help_commands(root, context, console);

  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!base::is_valid_utf8(args[i])) {
      (void)console.err(usage_error(root, "invalid UTF-8 was detected in one or more arguments"));
      return kExitUsage;
    }
  }

  std::ostringstream out;
  std::ostringstream err;
  try {
    root.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    const int code = root.exit(e, out, err);
    int printed = kExitOk;
    if (!out.str().empty()) {
      // Help or version asked for: a failed write of it is a failure.
      if (code == 0) {
        printed = print_out(console, out.str());
      } else {
        (void)console.out(out.str());
      }
    }
    if (!err.str().empty()) (void)console.err(err.str());
    if (code != 0) return kExitUsage;
    return printed;
  }
  if (!chosen) {
    (void)console.err(help_text(*deepest_chosen(root)));
    return kExitUsage;
  }
  return chosen();
}

}  // namespace

CommandContext::CommandContext(const OneShot& oneshot, CommandAction& chosen,
                               std::span<const char* const> args)
    : oneshot(oneshot), chosen_(chosen) {
  auto after = std::make_shared<std::set<std::string, std::less<>>>();
  const auto end =
      std::ranges::find(args.begin() + (args.empty() ? 0 : 1), args.end(), std::string_view("--"));
  if (end != args.end()) after->insert(end + 1, args.end());
  after_end_of_options_ = std::move(after);
}

void CommandContext::on_run(CLI::App& command, CommandAction action) const {
  command.callback([&chosen = chosen_, action = std::move(action)] { chosen = action; });
}

int run_command_line(std::span<const char* const> args, const CommandLineSetup& setup,
                     Console& console) {
  try {
    return parse_and_run(args, setup, console);
  } catch (const std::exception& e) {
    (void)console.err("error: " + std::string(e.what()) + "\n");
    return kExitFailure;
  }
}

}  // namespace tessaron::cli
