/*
 * Runs temporary Python source as at most two processes: an installation of the requested
 * packages, if there are any, then the code itself. execute turns the JSON arguments into a
 * PythonCall, takes hold of the working folder, opens a checkpoint and sends both runs through one
 * local function, so that they share folder, environment and probe wait. A failed installation
 * skips the code but still finishes the checkpoint. The remaining methods supply the schema, the
 * prompt texts and the folder rules.
 */
#include "tools/python_runtime/python_execute_tool.h"

#include <utility>

#include "base/never_destroyed.h"
#include "base/text.h"
#include "tools/backup/run_checkpoint.h"
#include "tools/process/pipeline.h"
#include "tools/process/process_folder.h"
#include "tools/process/tool_args.h"
#include "tools/util/nul_check.h"

namespace tessaron::tools::python_runtime {
namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "tessaron_tools::python_execute";
// Shared by read_arguments and place_wait, so both fall back to the same limit. The schema's
// timeout text also says 120 and has to change with it.
constexpr double kDefaultTimeoutSecs = 120;

// The arguments after the checks. The runs are built from this record and not from the raw JSON.
struct PythonCall {
  std::string code;
  std::vector<std::string> packages;
  std::vector<std::string> args;
  std::string cwd;
  process::EnvPairs env;
  double timeout_secs = kDefaultTimeoutSecs;
};

// The strings of the array member `name`: absent gives none.
base::Result<std::vector<std::string>, std::string> string_list(const json& args,
                                                                const std::string& name) {
  std::vector<std::string> out;
  const auto it = args.find(name);
  if (it == args.end()) return out;
  // A member that is present but null is refused here; only a missing one counts as an empty list.
  if (!it->is_array()) return base::Err("Parameter " + name + " must be an array of strings");
  for (const auto& item : *it) {
    // The type test must come first, because get_ref throws on a value that is not a string.
    // Trimming serves the test alone: "  " is refused, while " a " is stored with its spaces.
    if (!item.is_string() || base::trim_unicode(item.get_ref<const std::string&>()).empty()) {
      return base::Err("Parameter " + name + " must be an array of non-empty strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The checked arguments, or the text of the first failed check.
base::Result<PythonCall, std::string> read_arguments(const json& given,
                                                     const std::string& default_cwd) {
  // Arguments that are not an object are read as an empty one, so the lookups below stay valid and
  // the call ends with the missing code error. The object is static because args refers to it.
  static const base::NeverDestroyed<json> kEmpty(json::object());
  const json& args = given.is_object() ? given : *kEmpty;
  PythonCall call;

  const auto code = args.find("code");
  if (code == args.end() || !code->is_string() ||
      base::trim_unicode(code->get_ref<const std::string&>()).empty()) {
    return base::Err(std::string("Missing required parameter: code"));
  }
  call.code = code->get<std::string>();

  auto packages = string_list(args, "packages");
  if (!packages) return base::Err(std::move(packages).error());
  call.packages = std::move(*packages);
  auto argv = string_list(args, "args");
  if (!argv) return base::Err(std::move(argv).error());
  call.args = std::move(*argv);

  auto env = process::read_env_argument(args);
  if (!env) return base::Err(std::move(env).error());
  call.env = std::move(*env);
  // The working directory and the time-out come back as plain values, so neither can refuse the
  // call here.
  call.cwd = process::read_cwd_argument(args, default_cwd);
  call.timeout_secs = process::read_timeout_argument(args, kDefaultTimeoutSecs);
  return call;
}

json string_property(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

json string_array_property(std::string_view description) {
  // The double braces matter: a list of pairs becomes an object, whereas {"type", "string"} alone
  // would become an array of two strings.
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

}  // namespace

ToolResult prefix_error(std::string_view prefix, const ToolResult& result) {
  std::string joined;
  // A flag is used instead of testing joined for emptiness, because a first text may itself be
  // empty: "" and "x" must give a line feed and then "x".
  bool first = true;
  for (const auto& block : result.content) {
    const auto* text = std::get_if<ToolContent::Text>(&block.value);
    if (!text) continue;
    if (!first) joined += '\n';
    joined += text->text;
    first = false;
  }
  return ToolResult::error(std::string(prefix) + ":\n" + joined);
}

PythonExecuteTool::PythonExecuteTool(std::string cwd, std::optional<std::string> workspace,
                                     std::optional<std::string> runtime_cwd,
                                     std::shared_ptr<const process::ProcessServices> services)
    : cwd_(std::move(cwd)),
      workspace_(std::move(workspace)),
      runtime_cwd_(std::move(runtime_cwd)),
      services_(std::move(services)) {}

PythonExecuteTool PythonExecuteTool::with_backup(
    std::shared_ptr<backup::BackupManager> manager) && {
  // The whole tool is moved into the return value, so the object this was called on should not be
  // used afterwards.
  backup_ = std::move(manager);
  return std::move(*this);
}

std::string PythonExecuteTool::name() const { return "python_execute"; }

std::string PythonExecuteTool::description() const {
  return "Execute ad hoc Python source in the Tessaron managed Python runtime without shell "
         "quoting, venv activation, or platform-specific command composition. Use this for "
         "temporary Python code, document/spreadsheet generation, data processing, and Python "
         "imports that need one-off PyPI packages.";
}

json PythonExecuteTool::parameters() const {
  return {
      {"type", "object"},
      {"required", {"code"}},
      {"properties",
       {{"code", string_property("Python source code to execute inside the managed runtime")},
        {"packages", string_array_property("Optional one-off PyPI package names or requirement "
                                           "specifiers needed by this temporary code")},
        {"args", string_array_property(
                     "Optional script arguments exposed through sys.argv after the -c code "
                     "argument")},
        {"cwd", string_property("Optional working directory for execution and generated files")},
        {"timeout",
         {{"type", "number"},
          {"description",
           "Timeout in seconds for package installation and Python execution (default: 120)"}}},
        {"env",
         {{"type", "object"},
          {"additionalProperties", {{"type", "string"}}},
          {"description", "Optional environment variable overrides"}}}}}};
}

std::vector<std::string> PythonExecuteTool::tags() const {
  return {"python", "code", "execute_code", "packages", "docx", "xlsx", "windows"};
}

std::optional<std::string> PythonExecuteTool::prompt_snippet() const {
  return "Use python_execute for temporary Python code. Put source in code, list only one-off "
         "PyPI dependencies in packages, and set cwd when generated files belong in a specific "
         "directory.";
}

std::optional<std::vector<std::string>> PythonExecuteTool::prompt_guidelines() const {
  return std::vector<std::string>{
      "Use python_execute instead of run_process for temporary Python code, document "
      "generation, spreadsheets, PDFs, data scripts, and imports that may need one-off PyPI "
      "packages.",
      "Put Python source in code. Do not wrap it in shell syntax, uv -c, python -c, or cd <dir> "
      "&& ...",
      "Declare only the temporary code's required PyPI dependencies in packages; Tessaron "
      "installs them into the same managed runtime before executing code.",
      "Do not use packages for persistent Agent, Skill, or workspace dependency setup; use the "
      "existing script, CLI, or project package command through run_process.",
      "Use cwd when generated files should be written relative to a specific directory.",
      "Use args only for sys.argv-style script arguments.",
  };
}

const ToolPlaces& PythonExecuteTool::places() const { return process::process_places(); }

PlaceWait PythonExecuteTool::place_wait(const json& arguments) const {
  // The time-out is read with the same function as in read_arguments, which keeps this wait in
  // line with the run. Arguments that are not an object have no member to read and take the
  // default.
  return process::process_place_wait(
      arguments.is_object() ? process::read_timeout_argument(arguments, kDefaultTimeoutSecs)
                            : kDefaultTimeoutSecs);
}

ToolResult PythonExecuteTool::unreachable(const json& /*arguments*/,
                                          const std::string& reason) const {
  return process::process_folder_unreachable(reason);
}

ToolResult PythonExecuteTool::execute(const json& arguments, const ToolContext& context) const {
  // This comes before anything is started, since process arguments and environment entries are
  // NUL-terminated strings and a NUL inside one would cut it short.
  if (auto refusal = util::spawn_argument_refusal(name(), arguments)) {
    return ToolResult::error(std::move(*refusal));
  }
  auto call = read_arguments(arguments, cwd_);
  if (!call) return ToolResult::error(std::move(call).error());
  // Must stay ahead of the first use of *services_ below. Coming after the argument checks, it
  // lets a malformed call get its own error text first.
  if (!services_) return ToolResult::error("Error: no process services are available");
  // Both runs (the installation, the code) start in the folder judged.
  std::shared_ptr<base::FileTarget> folder;
  // folder is declared at function scope so that whatever is stored in it lives until both runs
  // are over. A failure already carries a finished tool result, returned before any checkpoint
  // exists.
  auto held = process::hold_process_folder(*this, arguments, cwd_, context, folder);
  if (!held) return std::move(held).error();

  // The manager is passed on only with a workspace, since otherwise there is no directory to
  // snapshot. No early return follows this line, so both outcomes reach finish.
  backup::RunCheckpoint checkpoint(workspace_ ? backup_ : nullptr, "python_execute", kLogTarget,
                                   /*log_skip=*/false);

  // The installation and the run wait for the runtimes' probes once in
  // all, within the call's time-out and cancellation.
  process::ProbeWait probes(*services_->clock,
                            process::call_deadline(call->timeout_secs, *services_->clock),
                            context.cancel.value_or(std::stop_token{}));
  // The installation runs through the pipeline's usual steps; the Python
  // run keeps its argument vector exactly ("-c" CODE ARG...).
  auto run = [&](std::string program, std::vector<std::string> args, bool exact_argv,
                 const std::optional<std::stop_token>& cancel,
                 const process::UpdateCallback& on_update) {
    process::RunProcessRequest request;
    request.program = std::move(program);
    request.args = std::move(args);
    request.cwd = call->cwd;
    request.cwd_fd = *held;
    request.env = call->env;
    request.workspace = workspace_;
    request.runtime_cwd = runtime_cwd_;
    // The limit applies to each run on its own: with 120 seconds, an installation and the code may
    // take about 240 together. The probe wait has a single deadline for both.
    request.timeout_secs = call->timeout_secs;
    request.exact_argv = exact_argv;
    request.session = context.session;
    // A pointer to the local object above, so the second run continues with the same wait instead
    // of starting a new one.
    request.probe_wait = &probes;
    return process::execute_run_process(request, *services_, cancel, on_update);
  };

  ToolResult result;
  bool installed = true;
  if (!call->packages.empty()) {
    std::vector<std::string> install{"pip", "install"};
    // Each requirement stays a separate argument and needs no shell quoting: "requests" and
    // "numpy<2" give pip, install, requests, numpy<2.
    install.insert(install.end(), call->packages.begin(), call->packages.end());
    // The copied token shares its stop state with the original, so cancelling the call also
    // reaches the installation.
    const std::optional<std::stop_token> cancel_copy = context.cancel;
    ToolResult installation = run("uv", std::move(install), false, cancel_copy, {});
    if (installation.is_error) {
      result = prefix_error("Package installation failed", installation);
      // Recorded instead of returning, so that the checkpoint below is still finished.
      installed = false;
    }
  }
  if (installed) {
    // Python stops reading its own options at -c, so what follows the code goes to the script:
    // arguments "a" and "--b" give sys.argv as ["-c", "a", "--b"].
    std::vector<std::string> argv{"-c", call->code};
    argv.insert(argv.end(), call->args.begin(), call->args.end());
    result = run("python", std::move(argv), true, context.cancel, context.on_update);
  }

  // Also runs after a failed installation, which may have changed files before it stopped.
  checkpoint.finish(result);
  return result;
}

}  // namespace tessaron::tools::python_runtime
