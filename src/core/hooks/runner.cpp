/*
 * Runs the command hooks of one event in list order and folds their answers into one outcome. For
 * a selected entry the runner announces the start, lets the shell command run to its end, parses
 * its standard output as a response, folds the result into the summary and the outcome, then
 * announces the completion. A failed command marks its own summary and the loop goes on; a
 * blocking answer or a cancel ends the loop. The running command is bound by one deadline and one
 * stop token from spawn to reap. State lives in locals of the calls, so nothing carries over
 * between runs.
 */
#include "core/hooks/runner.h"

#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "base/json_write.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "base/uuid.h"

namespace tessaron::core::hooks {
namespace {

using base::Err;
using base::JsonValue;

constexpr std::string_view kLogTarget = "tessaron_cli_core::hooks";
// Indexed by the enumerator's numeric value, as is the table below: both must keep the order of
// their enums, and the loops that read text back repeat the table sizes as 3 and 4.
constexpr std::string_view kEntryKinds[] = {"feedback", "warning", "error"};
constexpr std::string_view kRunStatuses[] = {"running", "completed", "failed", "blocked"};

// One of the four response fields from `value`; null leaves it absent.
base::Result<void> read_response_field(int index, JsonValue value, HookCommandResponse& out) {
  // Checked before the type, so {"continue": null} reads as absent instead of failing as a
  // non-boolean.
  if (value.is_null()) return {};
  // The index is a key's place in the declared list or an element's place in the array. Both forms
  // share this numbering: 0 continue, 1 reason, 2 toolInput, 3 systemMessage.
  switch (index) {
    case 0: {
      auto flag = base::read_bool(value);
      if (!flag) return Err(std::move(flag).error());
      out.continue_run = *flag;
      return {};
    }
    case 1:
    case 3: {
      auto text = base::read_string(value);
      if (!text) return Err(std::move(text).error());
      (index == 1 ? out.reason : out.system_message) = std::move(*text);
      return {};
    }
    // Index 2, the tool input: it may be of whatever JSON type, so there is no type check and no
    // failure.
    default:
      out.tool_input = value.to_json();
      return {};
  }
}

// Both outputs as they are read: kept up to the limit, the rest dropped.
void keep(std::string& kept, const std::string& data) {
  // The guard also keeps the subtraction from wrapping. With 1048570 bytes kept and 100 arriving,
  // 6 are appended and 94 dropped; later chunks are dropped whole.
  if (kept.size() < kHookOutputLimit) {
    kept.append(data, 0, std::min(data.size(), kHookOutputLimit - kept.size()));
  }
}

// Kills the whole group (a shell's background jobs too) while the leader is
// still unreaped, so the group id cannot have been reused, then reaps it
// within the grace; one the kernel cannot end yet is left to the reaper.
void kill_group(base::Child& child) { static_cast<void>(child.end()); }

// Output is raw bytes and may have been cut inside a character at the limit, so it is decoded with
// replacement before it is trimmed.
std::string clean_text(std::string_view bytes) {
  return std::string(base::trim_unicode(base::decode_utf8_lossy(bytes)));
}

// Turns one command's result into the final state of its summary and merges it into the outcome
// shared by the whole run. The outcome is changed by successful results alone.
void fold(const HookCommandResult& result, HookEventName event, HookRunSummary& summary,
          HookExecutionOutcome& outcome) {
  // The error text replaces the configured status message. The outcome stays untouched, so a hook
  // that fails or times out does not block, and the next entry still runs.
  if (!result) {
    summary.entries = {{HookOutputEntryKind::kError, result.error()}};
    summary.status_message = result.error();
    summary.status = HookRunStatus::kFailed;
    return;
  }
  const HookCommandResponse& response = result->response;
  summary.entries.clear();
  // The hook's own message goes in ahead of the entries made from its raw output and standard
  // error.
  if (response.system_message) {
    summary.entries.push_back({HookOutputEntryKind::kFeedback, *response.system_message});
  }
  summary.entries.insert(summary.entries.end(), result->entries.begin(), result->entries.end());
  summary.status = HookRunStatus::kCompleted;
  // An absent "continue" does not compare equal to false, so a hook blocks just by saying so
  // explicitly. For PostToolUse the answer is ignored, its reason included, and the run counts as
  // completed.
  if (event != HookEventName::kPostToolUse && response.continue_run == false) {
    const std::string reason = response.reason.value_or("blocked by hook");
    outcome.blocked = true;
    outcome.reason = reason;
    summary.status_message = reason;
    summary.status = HookRunStatus::kBlocked;
  }
  // The first replacement wins: if the hooks give none, {"a":1} and {"a":2} in turn, the outcome
  // holds {"a":1}. The input given by a blocking hook is recorded too.
  if (!outcome.updated_input) outcome.updated_input = response.tool_input;
}

bool selected(const HookDiscoveryEntry& entry, HookEventName event,
              const std::optional<std::string>& subject) {
  // The type is tested on the metadata and on the handler itself, because the summary reports the
  // former while the command to run is taken from the latter.
  const HookMetadata& m = entry.metadata;
  return m.event_name == event && m.enabled &&
         (!m.requires_trust || m.trust_status == HookTrustStatus::kTrusted) &&
         m.handler_type == HookHandlerType::kCommand && entry.matches(subject) &&
         entry.handler.type == HookHandlerType::kCommand;
}

}  // namespace

base::Result<HookCommandResponse> parse_hook_command_response(std::string_view text) {
  auto document = base::parse_strict_json(text);
  if (!document) return Err(std::move(document).error());
  const JsonValue root = document->root();
  HookCommandResponse response;
  if (root.is_object()) {
    // The order matters: the index returned by a claim is the case number used by the field
    // reader.
    base::DeclaredKeys keys{"continue", "reason", "toolInput", "systemMessage"};
    for (const base::JsonMember& m : root.members()) {
      // Claiming a key also detects a repeated one, which fails the whole response instead of
      // letting one of the two values win.
      auto index = keys.claim(m);
      if (!index) return Err(std::move(index).error());
      if (*index == decltype(keys)::kUndeclared) continue;
      if (auto read = read_response_field(*index, m.value, response); !read) {
        return Err(m.value.located(read.error()));
      }
    }
    return response;
  }
  // A shorter array leaves the remaining fields absent: [false, "no"] blocks with the reason "no",
  // and [] changes nothing.
  if (root.is_array()) {
    int index = 0;
    for (JsonValue element : root.elements()) {
      // Reached at a fifth element, after four were read, so a wrong type among those four is
      // reported ahead of the excess length.
      if (index == 4) return Err(base::invalid_length(root.size(), "fewer elements in array"));
      if (auto read = read_response_field(index, element, response); !read) {
        return Err(element.located(read.error()));
      }
      ++index;
    }
    return response;
  }
  // Valid JSON of another kind, such as 42 or a quoted string, ends here; the caller then shows
  // the text as feedback.
  return Err(root.located(base::invalid_type(root.describe(), "struct HookCommandResponse")));
}

std::string_view to_text(HookOutputEntryKind kind) { return kEntryKinds[static_cast<int>(kind)]; }

std::optional<HookOutputEntryKind> output_entry_kind_from_text(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    if (kEntryKinds[i] == text) return static_cast<HookOutputEntryKind>(i);
  }
  return std::nullopt;
}

std::string_view to_text(HookRunStatus status) { return kRunStatuses[static_cast<int>(status)]; }

std::optional<HookRunStatus> run_status_from_text(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (kRunStatuses[i] == text) return static_cast<HookRunStatus>(i);
  }
  return std::nullopt;
}

nlohmann::json to_json(const HookRunSummary& s) {
  nlohmann::json entries = nlohmann::json::array();
  for (const HookOutputEntry& e : s.entries) {
    entries.push_back({{"kind", to_text(e.kind)}, {"text", e.text}});
  }
  nlohmann::json out = {
      {"id", s.id},
      {"key", s.key},
      {"event_name", to_text(s.event_name)},
      {"handler_type", to_text(s.handler_type)},
      {"source_path", s.source_path},
      {"source", to_text(s.source)},
      {"display_order", s.display_order},
      {"status", to_text(s.status)},
      {"started_at", s.started_at},
      {"entries", std::move(entries)},
  };
  // These three are left out when unset, which is how a started record, with no completion time or
  // duration yet, differs from a completed one.
  if (s.status_message) out["status_message"] = *s.status_message;
  if (s.completed_at) out["completed_at"] = *s.completed_at;
  if (s.duration_ms) out["duration_ms"] = *s.duration_ms;
  return out;
}

nlohmann::json to_json(const HookRuntimeEvent& event) { return {{"run", to_json(event.run)}}; }

HookExecutionOutcome run_hooks_for_event(std::span<const HookDiscoveryEntry> entries,
                                         HookEventName event,
                                         const std::optional<std::string>& subject,
                                         const std::optional<std::string>& cwd,
                                         const nlohmann::json& payload, const HookNotifier& notify,
                                         std::stop_token stop, const base::Clock& clock) {
  HookExecutionOutcome outcome;
  for (const HookDiscoveryEntry& entry : entries) {
    // A cancelled chat runs no further hook.
    if (stop.stop_requested()) break;
    if (!selected(entry, event, subject)) continue;
    const HookMetadata& m = entry.metadata;
    HookRunSummary summary;
    summary.started_at = unix_ms(clock);
    summary.id = "hook-" + base::new_uuid_v4();
    summary.key = m.key;
    summary.event_name = event;
    summary.handler_type = m.handler_type;
    summary.source_path = m.source_path;
    summary.source = m.source;
    summary.display_order = m.display_order;
    // The configured message is what the start notification shows; folding may replace it with the
    // error or the blocking reason.
    summary.status_message = m.status_message;
    // The event gets a copy, with the status still at its default of running, and the summary goes
    // on being filled in below.
    if (notify) notify({HookRuntimeEvent::Kind::kStarted, summary});

    // Blocks until the command has ended. The payload is the original one even when an earlier
    // hook gave a replacement input, so hooks do not see each other's changes.
    const HookCommandResult result =
        execute_hook_command(entry.handler.command, entry.handler.timeout, cwd, payload, stop);
    summary.completed_at = unix_ms(clock);
    // Plain difference: a wall clock that stepped back gives a negative one.
    summary.duration_ms = *summary.completed_at - summary.started_at;
    // Must come before the completed notification, which would otherwise report a hook that is
    // still running and has no entries.
    fold(result, event, summary, outcome);
    base::log::debug(kLogTarget, "hook finished",
                     {{"key", summary.key}, {"status", std::string(to_text(summary.status))}});
    // The summary is moved away here, so the log line above has to read it first.
    if (notify) notify({HookRuntimeEvent::Kind::kCompleted, std::move(summary)});
    if (outcome.blocked) break;
  }
  return outcome;
}

std::chrono::seconds hook_time_limit(std::optional<std::uint64_t> timeout) {
  if (!timeout) return std::chrono::seconds(10);
  if (*timeout == 0) return std::chrono::seconds(1);
  // Clamped while still unsigned, so a huge value cannot turn negative in the signed seconds: 45
  // stays 45, 100000 becomes 300.
  return std::chrono::seconds(std::min<std::uint64_t>(*timeout, 300));
}

HookCommandResult execute_hook_command(std::string_view command,
                                       std::optional<std::uint64_t> timeout,
                                       const std::optional<std::string>& cwd,
                                       const nlohmann::json& payload, std::stop_token stop,
                                       base::ChildOps& ops) {
  base::SpawnOptions options = shell_command(command, cwd);
  // Gives the shell its own group, so that ending it reaches the jobs it started and leaves this
  // process's group alone.
  options.new_process_group = true;
  options.ops = &ops;
  options.stdin_mode = base::StdinMode::kPipe;
  // Taken on the steady clock before the spawn, so a slow start uses up the hook's own time and a
  // change of the wall clock does not move the limit.
  const auto deadline = std::chrono::steady_clock::now() + hook_time_limit(timeout);
  // The start waits for the exec within the hook's limit and its cancel.
  auto spawned = base::Child::spawn(options, base::WaitBounds(deadline, stop));
  if (!spawned) {
    // The error code alone does not tell a cancel from a spawn that failed with the same code, so
    // the stop token is asked too. The timeout below is confirmed against the deadline in the same
    // way.
    if (spawned.error().code == ECANCELED && stop.stop_requested()) {
      return Err(std::string("hook command cancelled"));
    }
    if (spawned.error().code == ETIMEDOUT && std::chrono::steady_clock::now() >= deadline) {
      return Err(std::string("hook command timed out"));
    }
    return Err("failed to spawn hook command: " + spawned.error().message());
  }
  base::Child child = std::move(*spawned);

  // The payload goes out as the pipe takes it, in the same loop that drains
  // both outputs, so a hook that prints before reading cannot deadlock us.
  // A payload always holds at least one byte, so the pump writes it.
  base::ChildPump pump(child, stop, base::dump_lossy(payload));
  std::string out;
  std::string err;
  for (bool running = true; running;) {
    // The deadline is an absolute time, so a command that keeps printing does not extend its limit
    // by doing so.
    base::PumpEvent event = pump.next(deadline);
    // A hook may answer without reading its input (`echo '{"continue":false}'`):
    // the pipe then breaks under the payload, sooner or later depending on
    // its size and on who runs first. Its exit and output decide, as for any
    // hook, so that whether it blocks never rests on that race.
    if (pump.stdin_error() != 0 && pump.stdin_error() != EPIPE) {
      kill_group(child);
      return Err(std::string("failed to write hook payload: ") + std::strerror(pump.stdin_error()));
    }
    switch (event.kind) {
      case base::PumpEvent::Kind::kStdout:
        keep(out, event.data);
        break;
      case base::PumpEvent::Kind::kStderr:
        keep(err, event.data);
        break;
      // The exit alone does not end the loop, since output may still be waiting in the pipes; the
      // loop runs on until the pump reports that it is done.
      case base::PumpEvent::Kind::kExited:
        break;
      case base::PumpEvent::Kind::kStopped:
        kill_group(child);
        return Err(std::string("hook command cancelled"));
      case base::PumpEvent::Kind::kDeadline:
        kill_group(child);
        return Err(std::string("hook command timed out"));
      case base::PumpEvent::Kind::kDone:
        running = false;
        break;
      // Whatever was read so far may be incomplete, so it is discarded with the command instead of
      // being parsed as an answer.
      case base::PumpEvent::Kind::kStdoutFailed:
      case base::PumpEvent::Kind::kStderrFailed:
      case base::PumpEvent::Kind::kWaitFailed:
        kill_group(child);
        return Err("failed waiting for hook command: " + event.error.message());
    }
  }
  // It has exited: the reap cannot wait.
  const auto waited = child.wait(base::ChildWait(deadline, stop));
  if (!waited) return Err("failed waiting for hook command: " + waited.error().message());
  const base::ExitStatus status = *waited;
  // Output of a failed command is not looked at: a hook that prints {"continue":false} and exits
  // with 1 is reported as failed and does not block.
  if (!status.success()) {
    const std::optional<int> code = status.code();
    return Err("hook command exited with status " +
               (code ? std::to_string(*code) : std::string("unknown")));
  }

  HookCommandSuccess success;
  const std::string out_text = clean_text(out);
  const std::string err_text = clean_text(err);
  if (!out_text.empty()) {
    // An unparsable answer is not a failure. Plain text such as "3 files checked" becomes
    // feedback, and so does {"continue":"no"}, whose wrong type rejects the whole object, so it
    // does not block.
    auto response = parse_hook_command_response(out_text);
    if (response) {
      success.response = std::move(*response);
    } else {
      success.entries.push_back({HookOutputEntryKind::kFeedback, out_text});
    }
  }
  if (!err_text.empty()) success.entries.push_back({HookOutputEntryKind::kWarning, err_text});
  return success;
}

base::SpawnOptions shell_command(std::string_view command, const std::optional<std::string>& cwd) {
  base::SpawnOptions options;
  options.program = "sh";
  // The command is passed as one argument, unquoted and unsplit; pipes, variables and quotes in it
  // are for the shell to interpret.
  options.args = {"-c", std::string(command)};
  if (cwd) options.cwd = *cwd;
  return options;
}

std::int64_t unix_ms(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  // A clock set before the epoch gives 0, so a start time is not negative, though a duration may
  // be.
  if (since.count() < 0) return 0;
  // The clock counts in an i64 of units no larger than a millisecond, so the
  // milliseconds always fit.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace tessaron::core::hooks
