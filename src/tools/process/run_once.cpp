/*
 * Runs one child process from request to ToolResult, on the calling thread. The request is first
 * resolved into a program, arguments and environment; the child is then spawned, and a single pump
 * delivers its output and its end as events into two tail buffers, from which the answer is built.
 * Two loops share that pump: one lasts until exit, silence, cancellation or a wait failure, the
 * other drains what is still held open after an exit. The steps behind them must keep their order:
 * the group is signalled before the child is reaped, and the exit status is read only after a
 * successful reap.
 */
#include "tools/process/run_once.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>

#include "base/log.h"
#include "base/spawn.h"
#include "base/text.h"
#include "tools/process/process_log.h"
#include "tools/process/process_output.h"
#include "tools/process/python_rewrite.h"
#include "tools/process/target.h"

namespace tessaron::tools::process {
namespace {

namespace log = base::log;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr milliseconds kViewSpacing{100};
constexpr std::size_t kReadSize = 1024;

// The silence time-out as a timer length; none when it is too long to
// expire within any deadline the steady clock can hold.
std::optional<SteadyClock::duration> silence_limit(double seconds) {
  // NaN and both infinities give no limit, which callers turn into kNoDeadline.
  if (!std::isfinite(seconds)) return std::nullopt;
  // A negative value becomes a limit of zero; 2.5 seconds becomes 2.5e9 nanoseconds.
  const double nanos = std::max(seconds, 0.0) * 1e9;
  // A signed 64-bit count of nanoseconds ends near 9.22e18. Stopping at 9.0e18 keeps the cast
  // below in range and leaves about 0.22e18, roughly seven years, for the clock reading that is
  // added to the limit later.
  if (nanos >= 9.0e18) return std::nullopt;
  return std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double, std::nano>(nanos));
}

// Keeps the names and drops the values, so this log field does not reveal what a variable holds.
std::string names_of(const EnvPairs& pairs) {
  std::vector<std::string> names;
  names.reserve(pairs.size());
  for (const auto& pair : pairs) names.push_back(pair.first);
  return log_list(names);
}

}  // namespace

// Counts on the clock passed in and shares silence_limit with the spawn and silence deadlines, so
// a time-out too long for one is too long for all of them.
base::SteadyTime call_deadline(double timeout_secs, const base::Clock& clock) {
  const auto limit = silence_limit(timeout_secs);
  if (!limit) return base::kNoDeadline;
  return base::deadline_after(clock, *limit);
}

namespace {

// Log lines of one run: every line names the program; most the child's id
// and the time since the run began.
class RunLog {
 public:
  // The start is taken here, before the target is resolved, so the elapsed times include the
  // resolution as well as the child's own run.
  RunLog(const base::Clock& clock, std::string program)
      : clock_(clock), start_(clock.now()), program_(std::move(program)) {}

  std::uint64_t elapsed_ms() const {
    const auto ms = std::chrono::duration_cast<milliseconds>(clock_.now() - start_).count();
    // A negative difference cast to an unsigned type would become a huge number, so it is reported
    // as 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }

  // The name begins as the requested one and is replaced once the target is resolved, so later
  // lines name what is really started.
  void set_program(std::string program) { program_ = std::move(program); }
  void set_pid(pid_t pid) { pid_ = std::to_string(pid); }

  // Fields: phase, program, [pid], elapsed_ms, then `more`.
  void write(log::Level level, std::string_view message, std::string_view phase,
             log::Fields more = {}) const {
    // Returns before copying the common fields when the level is off; the caller's `more` has been
    // built by then whatever the level.
    if (!log::enabled(level, kRunProcessLogTarget)) return;
    log::Fields fields{{"phase", std::string(phase)}, {"program", program_}};
    if (!pid_.empty()) fields.push_back({"pid", pid_});
    fields.push_back({"elapsed_ms", std::to_string(elapsed_ms())});
    for (auto& field : more) fields.push_back(std::move(field));
    log::write(level, kRunProcessLogTarget, message, std::move(fields));
  }

 private:
  // Held by reference: the clock must outlive this object.
  const base::Clock& clock_;
  base::SteadyTime start_;
  std::string program_;
  // Empty until the spawn has succeeded; lines written before that carry no pid field.
  std::string pid_;
};

// "Tessaron <note>." before the first text block of `result`, as the
// pipeline's notes are given.
void add_note(ToolResult& result, const std::string& note) {
  // The note must come without subject or full stop: "used X" becomes "Tessaron used X."
  const std::string sentence = "Tessaron " + note + ".";
  for (auto& block : result.content) {
    if (auto* text = std::get_if<ToolContent::Text>(&block.value)) {
      text->text = sentence + "\n\n" + text->text;
      return;
    }
  }
  // Reached when no block holds text: the note then becomes a first block of its own.
  result.content.insert(result.content.begin(), ToolContent::text(sentence));
}

// Success is a ToolResult with empty content, which is what the caller tests, so an error returned
// from here must carry content. `target` is already overwritten when the later Python check fails,
// so it is to be used only after success.
ToolResult resolve_target(const ProcessRun& run, const ProcessServices& services,
                          std::stop_token stop, ResolvedProcessTarget& target) {
  if (!services.python) return ToolResult::error("Error: no Python runtime service is available");
  // Declared outside the branch because `probes` may point into it until the end of the function.
  std::optional<ProbeWait> own_wait;
  ProbeWait* probes = run.probe_wait;
  if (probes == nullptr) {
    probes =
        &own_wait.emplace(*services.clock, call_deadline(run.timeout_secs, *services.clock), stop);
  }
  ProcessTargetRequest request{.args = run.args,
                               .cwd = run.cwd,
                               .env = run.env,
                               .workspace = run.workspace,
                               .runtime_cwd = run.runtime_cwd,
                               .program = run.program,
                               .terminal = run.terminal,
                               .exact_argv = run.exact_argv,
                               .session = run.session,
                               .probe_wait = probes,
                               .start_limit = silence_limit(run.timeout_secs)};
  // An exception from the resolution becomes an error result here instead of leaving the run; the
  // Python check below stands outside this block.
  try {
    auto resolved = resolve_process_target(
        request, TargetDeps{*services.python, *services.runtime_env}, std::move(stop));
    if (!resolved) {
      // The wait is asked only after the resolution failed, so a failure caused by running out of
      // time is reported as a time-out or a cancellation.
      return ToolResult::error(
          probe_cut_error(*probes, run.timeout_secs, std::move(resolved).error()));
    }
    target = std::move(*resolved);
    target.note = probes->noted();
  } catch (const std::exception& e) {
    return ToolResult::error(std::string("resolve_process_target join failed: ") + e.what());
  } catch (...) {
    return ToolResult::error("resolve_process_target join failed: unknown error");
  }
  // Judges the resolved program rather than the requested one: a bare name that was resolved to an
  // interpreter's path is checked as that path.
  if (auto valid = validate_python_process_target(target.program, run.cwd); !valid) {
    return ToolResult::error(std::move(valid).error());
  }
  return {};
}

}  // namespace

std::string format_seconds(double seconds) {
  // Without a precision, to_chars writes the shortest digits that read back the same. In fixed
  // form the largest finite double takes 309 digits and the smallest ones about 326 characters, so
  // either fits with its sign.
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(seconds);
  return std::string(buffer, end);
}

std::string probe_cut_error(const ProbeWait& probes, double timeout_secs, std::string error) {
  const auto cut = probes.cut();
  if (cut == base::WaitStatus::Cancelled) return "Command cancelled";
  if (cut == base::WaitStatus::TimedOut) {
    return "Command timed out after " + format_seconds(timeout_secs) + "s: " + error;
  }
  return error;
}

std::string process_error_message(std::optional<int> exit_code, std::string_view stderr_text) {
  const std::string_view trimmed = base::trim_unicode(stderr_text);
  if (trimmed.empty()) return "process exited with code " + std::to_string(exit_code.value_or(-1));
  // Without a line feed, find gives npos and substr takes the whole text. "\nboom\r\nat x" is
  // trimmed to start at "boom", cut to "boom\r", and gives "boom".
  std::string_view line = trimmed.substr(0, trimmed.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string summarize_environment(const std::optional<EnvPairs>& pairs) {
  if (!pairs) return "none";
  std::string out;
  auto add = [&out](const std::string& item) {
    if (!out.empty()) out += "; ";
    out += item;
  };
  for (const auto& [name, value] : *pairs) {
    if (name == "PATH") {
      std::vector<std::string> head;
      std::size_t start = 0;
      // Takes at most four entries. `start` never passes the end of the value, since it is one
      // past a separator that was found; an empty PATH gives one empty entry, and a trailing
      // separator an empty last one if fewer than four came before it.
      while (head.size() < 4) {
        const std::size_t end = value.find(kPathListSeparator, start);
        head.push_back(value.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      add("PATH(len=" + std::to_string(value.size()) + ", head=" + log_list(head) + ")");
    } else if (name == "VIRTUAL_ENV" || name == "UV_CACHE_DIR" || name == "UV_DEFAULT_INDEX" ||
               name == "TESSARON_PYTHON_RUNTIME_ROOT") {
      add(name + "=" + redact_url_userinfo(value));
    }
  }
  return out.empty() ? "keys-only" : out;
}

ToolResult execute_run_process_once(const ProcessRun& run, const ProcessServices& services,
                                    const std::optional<std::stop_token>& cancel,
                                    const UpdateCallback& on_update) {
  // Serves the log times, the spacing of views and the run's own probe wait; the spawn, silence
  // and drain deadlines read SteadyClock directly.
  const base::Clock& clock = *services.clock;
  // A default token never reports a stop, so a call without one needs no separate path.
  const std::stop_token stop = cancel.value_or(std::stop_token{});
  RunLog run_log(clock, run.program);

  ResolvedProcessTarget target;
  if (ToolResult failed = resolve_target(run, services, stop, target); !failed.content.empty()) {
    return failed;
  }
  run_log.set_program(target.program);
  const std::string timeout_text = format_seconds(run.timeout_secs);
  run_log.write(log::Level::Info, "run_process command spawn start", "spawn_start",
                {{"args", log_list(target.args)},
                 {"cwd", run.cwd},
                 {"timeout_secs", timeout_text},
                 {"environment_keys", names_of(target.env)},
                 {"environment_summary", summarize_environment(target.env)}});

  // The start waits for the exec within the run's time-out and cancel: a
  // program, a folder or a PATH entry on a mount that never answers ends
  // the run as a child that hangs does.
  const auto start_limit = silence_limit(run.timeout_secs);
  const base::WaitBounds start_bounds(
      start_limit ? SteadyClock::now() + *start_limit : base::kNoDeadline, stop);
  // The group of its own is what lets the group kill further down reach the child's descendants
  // without hitting this process.
  auto spawned = base::Child::spawn({.program = target.program,
                                     .args = target.args,
                                     .cwd = run.cwd,
                                     .cwd_fd = run.cwd_fd,
                                     .env = target.env,
                                     .new_process_group = true,
                                     .stdin_mode = base::StdinMode::kNull,
                                     .ops = services.child_ops},
                                    start_bounds);
  if (!spawned) {
    const int code = spawned.error().code;
    // The start itself may fail with these same codes, for example ETIMEDOUT from a network mount.
    // A code counts as an interruption only when the stop was requested or the deadline has
    // passed; otherwise it is reported as a spawn error.
    const bool cut_by_stop = code == ECANCELED && stop.stop_requested();
    const bool cut_by_limit = code == ETIMEDOUT && SteadyClock::now() >= start_bounds.deadline();
    if (cut_by_stop || cut_by_limit) {
      run_log.write(log::Level::Warn, "run_process command interrupted",
                    cut_by_stop ? "cancelled" : "timeout", {{"timeout_secs", timeout_text}});
      return ToolResult::error(cut_by_stop ? "Command cancelled"
                                           : "Command timed out after " + timeout_text + "s");
    }
    const std::string error = spawned.error().message();
    run_log.write(log::Level::Warn, "run_process command failed to start", "spawn_error",
                  {{"error", error}});
    return ToolResult::error("Error: " + error);
  }
  base::Child child = std::move(*spawned);
  run_log.set_pid(child.pid());
  run_log.write(log::Level::Info, "run_process command spawn done", "spawn_done");

  OutputTail out;
  OutputTail err;
  // Both stay empty for a stream that wrote nothing, and the closing log line then omits the
  // field.
  std::optional<std::uint64_t> first_out_ms;
  std::optional<std::uint64_t> first_err_ms;
  // A failed read ends that pipe's reading; the run goes on to its end and
  // then reports the failure instead of the output.
  std::optional<base::OsError> out_failure;
  std::optional<base::OsError> err_failure;
  // Takes an event of the pipes; false for any other event.
  auto take = [&](const base::PumpEvent& event) {
    using Kind = base::PumpEvent::Kind;
    switch (event.kind) {
      case Kind::kStdout:
      case Kind::kStderr: {
        const bool is_out = event.kind == Kind::kStdout;
        auto& first = is_out ? first_out_ms : first_err_ms;
        if (!first) first = run_log.elapsed_ms();
        (is_out ? out : err).append(event.data);
        return true;
      }
      case Kind::kStdoutFailed:
        out_failure = event.error;
        return true;
      case Kind::kStderrFailed:
        err_failure = event.error;
        return true;
      // Exit, stop, deadline and a failed wait fall through to here, which is how both loops learn
      // that reading is over.
      default:
        return false;
    }
  };

  const auto silence = silence_limit(run.timeout_secs);
  // A time-out too long to expire is the caller's own choice of limit.
  auto silence_deadline = [&]() -> base::SteadyTime {
    if (!silence) return base::kNoDeadline;
    return SteadyClock::now() + *silence;
  };

  enum class Ending { kExit, kWaitError, kTimeout, kCancel };
  Ending ending = Ending::kExit;
  base::OsError wait_error;
  base::ChildPump pump(child, stop, {}, kReadSize);
  base::SteadyTime last_view = clock.now();
  using Kind = base::PumpEvent::Kind;
  base::SteadyTime deadline = silence_deadline();
  for (;;) {
    const base::PumpEvent event = pump.next(deadline);
    if (take(event)) {
      // A failed read is not output: it neither extends the silence deadline nor sends a view.
      if (event.kind != Kind::kStdout && event.kind != Kind::kStderr) continue;
      // Each piece of output restarts the full limit: with 120 seconds, output at second 100 moves
      // the deadline to second 220, so a child that keeps writing is not timed out.
      deadline = silence_deadline();
      // Output that arrives too soon after a view is not lost: it shows in the next view or in the
      // final one after the loops.
      if (on_update && clock.now() - last_view > kViewSpacing) {
        on_update(output_view(out, err));
        // Read after the callback returns, so the time a slow callback takes does not count
        // towards the spacing.
        last_view = clock.now();
      }
      continue;
    }
    // An event that matches none of these three tests is taken as the child's exit, the initial
    // value of `ending`.
    if (event.kind == Kind::kStopped) ending = Ending::kCancel;
    if (event.kind == Kind::kDeadline) ending = Ending::kTimeout;
    if (event.kind == Kind::kWaitFailed) {
      ending = Ending::kWaitError;
      wait_error = event.error;
    }
    break;
  }

  if (ending == Ending::kExit && pump.output_open()) {
    // What the child left behind may hold the pipes for ever; read a while.
    const auto drain_until = SteadyClock::now() + services.drain_after_exit;
    // The drain deadline is fixed and not renewed by output, so a left-behind process that keeps
    // writing cannot prolong it. A stop or deadline event here just ends the reading: the child
    // has already exited, and its own result stands.
    for (;;) {
      const base::PumpEvent event = pump.next(drain_until);
      if (take(event)) continue;
      if (event.kind == Kind::kWaitFailed) {
        ending = Ending::kWaitError;
        wait_error = event.error;
      }
      break;
    }
  }
  if (on_update) on_update(output_view(out, err));
  // Still held after the drain: what the child left behind in its group is
  // attached to this call by its pipes, and ends with it (while the child
  // is unreaped, so that the group's id is still its own). A job that let
  // go of the pipes (a daemon, output redirected) is left alone.
  if (ending == Ending::kExit && pump.output_open()) child.signal_group(SIGKILL);

  std::optional<base::ExitStatus> reaped;
  if (ending == Ending::kExit) {
    // It has exited: the reap cannot wait.
    auto waited = child.wait(base::ChildWait(deadline, stop));
    if (waited) {
      reaped = *waited;
    } else {
      // Falls into the wait-error branch below, so a failed reap is answered like a failed wait.
      ending = Ending::kWaitError;
      wait_error = waited.error();
    }
  }
  if (ending == Ending::kWaitError) {
    // The child, unless it is no longer ours, is killed with its group and
    // reaped when `child` goes.
    run_log.write(log::Level::Warn, "run_process command wait error", "wait_error",
                  {{"error", wait_error.message()}});
    return ToolResult::error("Error: " + wait_error.message());
  }
  if (ending != Ending::kExit) {
    const bool cancelled = ending == Ending::kCancel;
    run_log.write(log::Level::Warn, "run_process command interrupted",
                  cancelled ? "cancelled" : "timeout", {{"timeout_secs", timeout_text}});
    // Killed and reaped within the grace; one the kernel cannot end yet
    // (stuck on a mount that never answers) is left to the reaper, and the
    // call is answered all the same.
    const base::Child::Ended ended = child.end();
    run_log.write(log::Level::Warn, "run_process command interrupt cleanup done",
                  "interrupt_cleanup_done", {{"reaped", ended.unreaped() ? "false" : "true"}});
    ToolResult interrupted = ToolResult::error(
        cancelled ? "Command cancelled" : "Command timed out after " + timeout_text + "s");
    if (target.note) add_note(interrupted, *target.note);
    return interrupted;
  }

  // When both pipes failed, only the stdout failure is reported.
  if (out_failure) return ToolResult::error("Error reading stdout: " + out_failure->message());
  if (err_failure) return ToolResult::error("Error reading stderr: " + err_failure->message());
  // `reaped` holds a value here: the other endings have returned above, and a failed reap was
  // turned into one of them.
  const base::ExitStatus status = *reaped;
  const std::optional<int> code = status.code();
  log::Fields done{};
  if (code) done.push_back({"status", std::to_string(*code)});
  done.push_back({"stdout_len", std::to_string(out.decoded_bytes())});
  done.push_back({"stderr_len", std::to_string(err.decoded_bytes())});
  if (first_out_ms) done.push_back({"first_stdout_ms", std::to_string(*first_out_ms)});
  if (first_err_ms) done.push_back({"first_stderr_ms", std::to_string(*first_err_ms)});
  run_log.write(log::Level::Info, "run_process command wait done", "wait_done", std::move(done));
  // Affects the log only; a failing child still gets its output through finalize_output below.
  if (!status.success()) {
    log::Fields failed{};
    if (code) failed.push_back({"status", std::to_string(*code)});
    failed.push_back({"message", process_error_message(code, decode_process_output(err.head()))});
    run_log.write(log::Level::Warn, "run_process command exited with error", "process_error",
                  std::move(failed));
  }
  ToolResult result = finalize_output(out, err, code, status.success());
  if (target.note) add_note(result, *target.note);
  return result;
}

}  // namespace tessaron::tools::process
