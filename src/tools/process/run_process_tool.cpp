/*
 * Turns a model's JSON call into a checked RunProcessRequest and runs it through the process
 * pipeline. execute refuses bad arguments first, then takes hold of the working folder, and only
 * then opens the checkpoint around the run, so a call refused early starts no process and reaches
 * no checkpoint. The methods that describe the tool supply the schema and guidance from which a
 * model builds such a call. place_wait reads the same mode and time-out on its own, without the
 * checks, so its defaults have to stay in step with those of the run.
 */
#include "tools/process/run_process_tool.h"

#include <utility>

#include "base/never_destroyed.h"
#include "base/text.h"
#include "tools/backup/run_checkpoint.h"
#include "tools/process/pipeline.h"
#include "tools/process/process_folder.h"
#include "tools/process/process_log.h"
#include "tools/process/target.h"
#include "tools/process/tool_args.h"
#include "tools/util/nul_check.h"

namespace tessaron::tools::process {
namespace {

using nlohmann::json;

// Both defaults are in seconds and are shared by read_arguments and place_wait, so the wait for
// the folder and the run itself start from the same figure.
constexpr double kDirectTimeoutSecs = 120;
constexpr double kTerminalTimeoutSecs = 15;

// What a call whose arguments are no object is read as.
const base::NeverDestroyed<json> kNoArguments(json::object());

// The checked arguments of one call, or the text of the first failed check.
base::Result<RunProcessRequest, std::string> read_arguments(const json& given,
                                                            const std::string& default_cwd) {
  // Both branches are const lvalues, so args refers to an existing object and nothing is copied. A
  // null, array or string call becomes {} and ends at the missing mode below.
  const json& args = given.is_object() ? given : *kNoArguments;
  RunProcessRequest request;

  // A program that is absent or not a string is no error at this point: request.program keeps its
  // initial value. It is read before the mode, so a terminal request carries it too.
  if (auto it = args.find("program"); it != args.end() && it->is_string()) {
    request.program = it->get<std::string>();
  }

  const auto mode = args.find("mode");
  if (mode == args.end() || !mode->is_string()) {
    return base::Err(std::string("Missing required parameter: mode"));
  }
  const auto& mode_text = mode->get_ref<const std::string&>();
  // The match is exact, without trimming or case folding: "Terminal" or "direct " is refused, and
  // the message quotes the text as received.
  if (mode_text == "terminal") {
    request.terminal = true;
  } else if (mode_text != "direct") {
    return base::Err("Parameter mode must be one of: direct, terminal. Got: " + mode_text);
  }

  if (!request.terminal) {
    // An absent args means an empty argument list, but an explicit null is refused because it is
    // not an array.
    if (auto it = args.find("args"); it != args.end()) {
      if (!it->is_array())
        return base::Err(std::string("Parameter args must be an array of strings"));
      for (const auto& item : *it) {
        // Items are not converted: ["log", "-n", 3] is refused for its number, while ["log", "-n",
        // "3"] passes. The items already copied go away with the local request.
        if (!item.is_string()) {
          return base::Err(std::string("Parameter args must be an array of strings"));
        }
        request.args.push_back(item.get<std::string>());
      }
    }
  } else {
    const auto command = args.find("command");
    // contains tests for the member, not its value, so "args": null is refused here as well. The
    // test comes first, so a call with both args and a valid command fails rather than having its
    // args dropped.
    if (args.contains("args") || command == args.end() || !command->is_string()) {
      return base::Err(std::string(kTerminalRequiresCommand));
    }
    const auto& line = command->get_ref<const std::string&>();
    // Trimming serves the test only. A command of blanks and tabs is refused, while "  ls | wc -l
    // " is passed on with its outer spaces intact.
    if (base::trim_unicode(line).empty()) return base::Err(std::string(kTerminalRequiresNonEmpty));
    // A terminal request carries its whole command line as the single element of args;
    // request.terminal tells it apart from a direct call with one argument.
    request.args.push_back(line);
  }

  auto env = read_env_argument(args);
  if (!env) return base::Err(std::move(env).error());
  request.env = std::move(*env);
  request.cwd = read_cwd_argument(args, default_cwd);
  // The default depends on request.terminal, so this has to come after the mode is read. Without a
  // timeout, a terminal call gets 15 and a direct call 120.
  request.timeout_secs =
      read_timeout_argument(args, request.terminal ? kTerminalTimeoutSecs : kDirectTimeoutSecs);
  return request;
}

json string_property(std::string_view description) {
  // nlohmann reads a braced list as an object when each element is itself a pair that begins with
  // a string, and as an array otherwise. The schema below relies on this too: {"direct",
  // "terminal"} becomes an array.
  return {{"type", "string"}, {"description", description}};
}

}  // namespace

RunProcessTool::RunProcessTool(std::string cwd, std::optional<std::string> workspace,
                               std::optional<std::string> runtime_cwd,
                               std::shared_ptr<const ProcessServices> services)
    : cwd_(std::move(cwd)),
      workspace_(std::move(workspace)),
      runtime_cwd_(std::move(runtime_cwd)),
      services_(std::move(services)) {}

// Callable on an rvalue only, as in std::move(tool).with_backup(manager). The result is a new tool
// built from this one, which is left moved-from; a null manager leaves the tool without a
// checkpoint session.
RunProcessTool RunProcessTool::with_backup(std::shared_ptr<backup::BackupManager> manager) && {
  backup_ = std::move(manager);
  // *this is an lvalue even in an rvalue-qualified method, so without std::move the members would
  // be copied.
  return std::move(*this);
}

std::string RunProcessTool::name() const { return "run_process"; }

std::string RunProcessTool::description() const {
  return "Execute local commands with structured argv across macOS and Linux. Use this tool for "
         "command execution, environment inspection, git operations, Python workflows, package "
         "installation, and repository search when a normal executable should be called "
         "directly. Prefer mode=direct for programs such as python, uv, git, bun, or rg. Use "
         "mode=terminal only when the command requires shell syntax such as pipes, redirects, "
         "globs, command chaining, or shell builtins.";
}

// The schema can require only mode, since whether program or command applies depends on its value.
// read_arguments checks what depends on the mode, so a change to a parameter has to be made in
// both places.
json RunProcessTool::parameters() const {
  return {
      {"type", "object"},
      {"required", {"mode"}},
      {"properties",
       {{"program", string_property("Executable to run in direct mode, for example python, uv, "
                                    "git, bun, or rg. Set this only when mode=direct.")},
        {"args",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description",
           "Arguments for direct mode only. Pass one argv item per array element "
           "without shell quoting."}}},
        {"command",
         string_property("Shell command string for terminal mode only. Use this when the command "
                         "needs shell syntax such as pipes, redirects, globs, command chaining, "
                         "or shell builtins.")},
        {"mode",
         {{"type", "string"},
          {"enum", {"direct", "terminal"}},
          {"description",
           "Execution mode. direct runs a program directly and is the default "
           "choice for normal executables. terminal auto-selects a shell for one "
           "command string and is intended only for shell syntax."}}},
        {"cwd", string_property("Optional working directory for this process")},
        {"timeout", {{"type", "number"}, {"description", "Timeout in seconds (default: 120)"}}},
        {"env",
         {{"type", "object"},
          {"additionalProperties", {{"type", "string"}}},
          {"description", "Optional environment variable overrides"}}}}}};
}

std::vector<std::string> RunProcessTool::tags() const {
  return {"process", "command", "argv", "python", "uv", "git", "windows"};
}

std::optional<std::string> RunProcessTool::prompt_snippet() const {
  return "Use run_process for existing scripts, Agent/Skill or workspace dependency setup, CLI "
         "tools, command execution, and environment inspection. Start with mode=direct for "
         "regular programs and use mode=terminal only when the command needs shell syntax. Use "
         "python_execute for temporary Python code with one-off packages.";
}

// This is advice to the model, but the rule against args in terminal mode is also enforced by
// read_arguments.
std::optional<std::vector<std::string>> RunProcessTool::prompt_guidelines() const {
  return std::vector<std::string>{
      "Use run_process whenever the user wants command execution, environment inspection, git "
      "operations, repository search, or persistent package installation.",
      "Use python_execute instead of run_process for temporary Python code, document "
      "generation, spreadsheets, PDFs, data scripts, and imports that may need one-off PyPI "
      "packages.",
      "Use run_process for existing Python scripts, project CLIs, non-Python processes, "
      "Agent/Skill dependency setup, and workspace dependency-management commands tied to a "
      "project file such as pyproject.toml.",
      "Start with mode=direct for normal programs and subcommands.",
      "Use mode=terminal only when the command needs shell syntax such as pipes, redirects, "
      "globs, command chaining, or shell builtins.",
      "In mode=terminal, put the full shell command in command as a string and do not pass "
      "args.",
      "In mode=direct, put the executable in program and each argument in its own args item.",
      "Keep args literal. Pass argv items without shell quoting and do not repeat program as "
      "args[0].",
      "Prefer Python first: use program='python' or 'uv' before JavaScript wrappers or shell "
      "adapters.",
      "When JavaScript tooling is required inside Tessaron, prefer Bun. Use program='bun' with "
      "args like ['run', 'compile.js'], ['run', 'build'], or ['add', 'pptxgenjs'].",
      "For explicit Python package commands, use program='uv' with args like ['pip', "
      "'install', 'opencv-python'] so the command stays aligned with the managed runtime.",
      "Use uv for project Python package operations, including package installation and sync "
      "after editing pyproject.toml.",
      "If an existing script or CLI fails because a Python dependency is missing, install that "
      "persistent project, Agent, Skill, or workspace dependency with run_process before "
      "rerunning the script.",
      "When using program='python', the tool automatically detects and uses the managed .venv "
      "if it exists. Use 'python' for the managed environment.",
  };
}

const ToolPlaces& RunProcessTool::places() const { return process_places(); }

PlaceWait RunProcessTool::place_wait(const json& arguments) const {
  const json& args = arguments.is_object() ? arguments : *kNoArguments;
  const auto mode = args.find("mode");
  // A missing or unknown mode counts as direct here, because this method has no way to report an
  // error. For example, {"mode": "shell"} yields the 120 second default, although execute refuses
  // that call.
  const bool terminal = mode != args.end() && mode->is_string() && *mode == "terminal";
  return process_place_wait(
      read_timeout_argument(args, terminal ? kTerminalTimeoutSecs : kDirectTimeoutSecs));
}

ToolResult RunProcessTool::unreachable(const json& /*arguments*/, const std::string& reason) const {
  return process_folder_unreachable(reason);
}

ToolResult RunProcessTool::execute(const json& arguments, const ToolContext& context) const {
  // Runs on the raw arguments before anything is read from them. A C string ends at its first NUL,
  // so a program or argument holding one would reach the system cut short.
  if (auto refusal = util::spawn_argument_refusal(name(), arguments)) {
    return ToolResult::error(std::move(*refusal));
  }
  auto request = read_arguments(arguments, cwd_);
  if (!request) return ToolResult::error(std::move(request).error());
  if (!services_) return ToolResult::error("Error: no process services are available");
  // Declared outside the call so that what hold_process_folder stores in it stays owned until
  // execute returns, which covers the whole run.
  std::shared_ptr<base::FileTarget> folder;
  auto held = hold_process_folder(*this, arguments, cwd_, context, folder);
  if (!held) return std::move(held).error();
  request->cwd_fd = *held;
  request->workspace = workspace_;
  request->runtime_cwd = runtime_cwd_;

  // Without a workspace the checkpoint gets a null manager, even when one is attached. It is
  // constructed before the process starts, so that it can capture the state the command is about
  // to change.
  backup::RunCheckpoint checkpoint(workspace_ ? backup_ : nullptr, "run_process",
                                   kRunProcessLogTarget, /*log_skip=*/true);
  request->session = context.session;
  ToolResult result = execute_run_process(*request, *services_, context.cancel, context.on_update);
  // Reached for failed results as well as successful ones, since a command that fails may already
  // have changed files.
  checkpoint.finish(result);
  return result;
}

}  // namespace tessaron::tools::process
