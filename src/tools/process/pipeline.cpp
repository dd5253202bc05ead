/*
 * Turns a request into one concrete command and runs it, once or once per package index.
 * execute_run_process settles the program and arguments first, because the package index service
 * classifies the command in its final form. An install or lock command with an index choice goes
 * through run_package_attempts, which sets the index in the child's environment and reports each
 * outcome to the service; everything else is a single run. A note about a move to bun is added
 * last, to whatever result came out.
 */
#include "tools/process/pipeline.h"

#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "tools/process/bun_rewrite.h"
#include "tools/process/process_log.h"
#include "tools/process/python_rewrite.h"
#include "tools/process/target.h"

namespace tessaron::tools::process {
namespace {

namespace log = base::log;

struct IndexAttempt {
  std::string source_id;
  std::string index_url;
};

// A failure without a class, or with one not listed such as "semantic", ends the attempts, because
// the cause is not taken to lie with the index.
bool is_retried_failure_class(const std::optional<std::string>& failure_class) {
  if (!failure_class) return false;
  for (std::string_view retried : {"dns", "tls", "server", "network", "timeout"}) {
    if (*failure_class == retried) return true;
  }
  return false;
}

// The selected index comes first, then the fall-backs in their given order: A selected with B and
// C behind it gives A, B, C. Without a selected URL the list is B, C, and it may be empty.
std::vector<IndexAttempt> attempts_of(const PythonPackageCommandPolicy& policy) {
  std::vector<IndexAttempt> attempts;
  if (policy.selected_index_url) {
    attempts.push_back({policy.selected_source_id.value_or("unknown"), *policy.selected_index_url});
  }
  for (const auto& candidate : policy.fallback_candidates) {
    attempts.push_back({candidate.id, candidate.index_url});
  }
  return attempts;
}

std::string joined_texts(const ToolResult& result) {
  std::string out;
  // A flag rather than a test for empty output, so that an empty first text still gets its
  // separating newline.
  bool first = true;
  for (const auto& block : result.content) {
    if (const auto* text = std::get_if<ToolContent::Text>(&block.value)) {
      if (!first) out += "\n";
      out += text->text;
      first = false;
    }
  }
  return out;
}

// Runs a package command once per index attempt (see execute_run_process).
ToolResult run_package_attempts(ProcessRun run, PythonPackageCommandKind kind,
                                const std::vector<IndexAttempt>& attempts,
                                const ProcessServices& services,
                                const std::optional<std::stop_token>& cancel,
                                const UpdateCallback& on_update) {
  PackageIndexService& index = *services.package_index;
  // Only an install walks the list: with three attempts it may run three times, a lock command
  // once, against the first. The list must not be empty, as a lock command reads its first entry
  // regardless.
  const std::size_t max_attempts = kind == PythonPackageCommandKind::kInstall ? attempts.size() : 1;
  const EnvPairs call_env = run.env;
  ToolResult result;
  for (std::size_t n = 1; n <= max_attempts; ++n) {
    const IndexAttempt& attempt = attempts[n - 1];
    log::Fields fields{{"program", run.program},
                       {"args", log_list(run.args)},
                       {"cwd", run.cwd},
                       {"kind", std::string(to_text(kind))},
                       {"source_id", attempt.source_id},
                       {"index_url", redact_url_userinfo(attempt.index_url)},
                       {"attempt", std::to_string(n)},
                       {"max_attempts", std::to_string(max_attempts)}};
    log::info(kRunProcessLogTarget, "python-package:index-selected", fields);

    // Starts again from the call's own pairs, so the previous attempt's index does not pile up in
    // the environment.
    run.env = call_env;
    // Appended last because a later pair replaces an earlier one, so this index wins over a value
    // the call set itself.
    run.env.emplace_back("UV_DEFAULT_INDEX", attempt.index_url);
    result = execute_run_process_once(run, services, cancel, on_update);

    if (!result.is_error) {
      index.record_python_package_command_result(run.cwd, run.workspace, kind, attempt.source_id,
                                                 attempt.index_url, true, std::nullopt);
      return result;
    }
    const std::optional<std::string> failure_class =
        index.classify_uv_failure(joined_texts(result));
    if (failure_class) fields.push_back({"failure_class", *failure_class});
    // The fields can be moved out here, since each attempt builds its own.
    log::warn(kRunProcessLogTarget, "python-package:index-result", std::move(fields));
    index.record_python_package_command_result(run.cwd, run.workspace, kind, attempt.source_id,
                                               attempt.index_url, false, failure_class);
    // Read after the run, so a cancellation that arrived during it also prevents the next attempt.
    // The outcome has been recorded by then.
    const bool cancelled = cancel && cancel->stop_requested();
    if (kind != PythonPackageCommandKind::kInstall || n >= max_attempts || cancelled ||
        !is_retried_failure_class(failure_class)) {
      return result;
    }
  }
  // Reached only when there were no attempts at all, since the last one always returns inside the
  // loop.
  return result;
}

}  // namespace

ToolResult prepend_run_process_note(ToolResult result, std::string_view note) {
  for (auto& block : result.content) {
    if (auto* text = std::get_if<ToolContent::Text>(&block.value)) {
      text->text = std::string(note) + "\n\n" + text->text;
      return result;
    }
  }
  result.content.insert(result.content.begin(), ToolContent::text(std::string(note)));
  return result;
}

ToolResult execute_run_process(const RunProcessRequest& request, const ProcessServices& services,
                               const std::optional<std::stop_token>& cancel,
                               const UpdateCallback& on_update) {
  // A terminal request clears exact_argv, so the two modes never hold together and a terminal call
  // always has its arguments validated below.
  ProcessRun run{.cwd = request.cwd,
                 .cwd_fd = request.cwd_fd,
                 .env = request.env,
                 .workspace = request.workspace,
                 .runtime_cwd = request.runtime_cwd,
                 .timeout_secs = request.timeout_secs,
                 .terminal = request.terminal,
                 .exact_argv = request.exact_argv && !request.terminal,
                 .session = request.session,
                 .probe_wait = request.probe_wait};
  // However many of the call's steps need the runtimes' probes, the call
  // waits for them once, within its own time-out and cancellation.
  std::optional<ProbeWait> own_wait;
  // own_wait is declared outside this block because run.probe_wait points into it until the
  // function returns.
  if (run.probe_wait == nullptr) {
    run.probe_wait =
        &own_wait.emplace(*services.clock, call_deadline(request.timeout_secs, *services.clock),
                          cancel.value_or(std::stop_token{}));
  }
  // Stays empty for exact and terminal calls, which therefore never get a note.
  std::optional<BunCommandRewrite> bun;

  if (run.exact_argv) {
    if (!request.program) return ToolResult::error(std::string(kDirectProgramRequired));
    run.program = *request.program;
    run.args = request.args;
  } else {
    ProgramAndArgs command;
    if (request.terminal) {
      if (auto valid = validate_terminal_args(request.args); !valid) {
        return ToolResult::error(std::move(valid).error());
      }
      command = {"terminal", request.args};
    } else {
      auto inferred = infer_direct_program_and_args(request.program, request.args);
      if (!inferred) return ToolResult::error(std::move(inferred).error());
      command = std::move(*inferred);
      // A detection supplied with the services is used as it stands, with no waiting and no "not
      // known yet" error; otherwise the cache is asked within the call's wait.
      if (services.runtimes) {
        bun = rewrite_direct_command_to_bun(command.program, command.args, *services.runtimes);
      } else {
        auto decided = rewrite_direct_command_to_bun(command.program, command.args,
                                                     services.runtimes_cache, run.probe_wait);
        // Which program runs is not known: nothing runs.
        if (!decided) {
          return ToolResult::error(
              probe_cut_error(*run.probe_wait, request.timeout_secs, std::move(decided).error()));
        }
        bun = std::move(*decided);
      }
      // Copied, not moved, because `bun` is still needed at the end for its note.
      if (bun) command = {bun->program, bun->args};
    }
    // Each step works on the output of the one before, and package classification further down
    // sees only the final form, so these rewrites must come first.
    command = rewrite_direct_pip_like_command(command.program, command.args);
    command = rewrite_direct_uv_run_python_command(command.program, command.args);
    std::vector<std::string> normalized =
        normalized_run_process_args(command.program, command.args);
    // Compared and logged while `command` is still whole; its program is moved out just below.
    if (normalized != command.args) {
      log::warn(kRunProcessLogTarget, "run_process stripped duplicated executable from args",
                {{"program", command.program},
                 {"original_args", log_list(command.args)},
                 {"normalized_args", log_list(normalized)}});
    }
    run.program = std::move(command.program);
    run.args = std::move(normalized);
  }

  ToolResult result;
  // Stays false when there is no service, no install or lock command, no policy or no index to
  // try; the plain run below then takes over.
  bool ran = false;
  if (!request.terminal && services.package_index) {
    const auto kind =
        services.package_index->classify_python_package_process(run.program, run.args);
    if (kind == PythonPackageCommandKind::kInstall || kind == PythonPackageCommandKind::kLock) {
      const auto policy = services.package_index->resolve_python_package_policy(
          run.cwd, run.workspace, *kind, cancel.value_or(std::stop_token{}));
      if (policy) {
        const std::vector<IndexAttempt> attempts = attempts_of(*policy);
        if (!attempts.empty()) {
          result = run_package_attempts(run, *kind, attempts, services, cancel, on_update);
          ran = true;
        }
      }
    }
  }
  if (!ran) result = execute_run_process_once(run, services, cancel, on_update);

  // Done once after all attempts, and for failed results too, so the reader learns that a
  // different program ran.
  if (bun) return prepend_run_process_note(std::move(result), bun->note);
  return result;
}

}  // namespace tessaron::tools::process
