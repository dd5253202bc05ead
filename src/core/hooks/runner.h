#pragma once

// The hook runner: runs the command hooks of one event as shell commands,
// one after another, with the event's JSON payload on their standard input,
// reports each run to a notifier and folds their answers into one outcome.
//
// The hook command protocol. The payload arrives on standard input as
// compact JSON, and standard input is closed after it; a hook need not read
// it (the rest is dropped once it closes its end). Exit status 0 with
// nothing on standard output changes nothing; a JSON answer on standard
// output can stop the run and replace the tool input:
//   {"continue": false, "reason": "...", "toolInput": {...},
//    "systemMessage": "..."}
// (or the same four as an array, in that order). Any other output is shown
// as feedback; standard error as a warning. A non-zero exit is a failed run
// whose output is ignored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/spawn.h"
#include "core/hooks/discovery.h"
#include "core/hooks/hooks_file.h"

namespace tessaron::core::hooks {

// The aggregate of one run of the runner.
struct HookExecutionOutcome {
  bool blocked = false;
  std::optional<std::string> reason;            // with `blocked`
  std::optional<nlohmann::json> updated_input;  // the first "toolInput" any hook gave
};

// What a hook command may print on standard output. JSON null counts as
// absent.
struct HookCommandResponse {
  std::optional<bool> continue_run;           // "continue"
  std::optional<std::string> reason;          // "reason"
  std::optional<nlohmann::json> tool_input;   // "toolInput"
  std::optional<std::string> system_message;  // "systemMessage"
};

// Reads a whole (trimmed) output text as a response: an object (other keys
// ignored; one of the four keys twice or of the wrong type fails) or an
// array of at most four values taken in the order above. Anything else
// fails.
base::Result<HookCommandResponse> parse_hook_command_response(std::string_view text);

enum class HookOutputEntryKind { kFeedback, kWarning, kError };
// "feedback", "warning", "error".
std::string_view to_text(HookOutputEntryKind kind);
std::optional<HookOutputEntryKind> output_entry_kind_from_text(std::string_view text);

struct HookOutputEntry {
  HookOutputEntryKind kind = HookOutputEntryKind::kFeedback;
  std::string text;

  friend bool operator==(const HookOutputEntry&, const HookOutputEntry&) = default;
};

// A command that ran to exit status 0.
struct HookCommandSuccess {
  HookCommandResponse response;          // all absent when nothing usable was printed
  std::vector<HookOutputEntry> entries;  // feedback of unreadable output, then stderr's warning
};
// Failure carries its message ("hook command timed out", ...).
using HookCommandResult = base::Result<HookCommandSuccess, std::string>;

enum class HookRunStatus { kRunning, kCompleted, kFailed, kBlocked };
// "running", "completed", "failed", "blocked".
std::string_view to_text(HookRunStatus status);
std::optional<HookRunStatus> run_status_from_text(std::string_view text);

// The record of one execution of one entry.
struct HookRunSummary {
  std::string id;  // "hook-" and a fresh UUID v4
  std::string key;
  HookEventName event_name = HookEventName::kPreToolUse;
  HookHandlerType handler_type = HookHandlerType::kCommand;
  std::string source_path;
  HookSource source = HookSource::kUser;
  std::int64_t display_order = 0;
  HookRunStatus status = HookRunStatus::kRunning;
  std::optional<std::string> status_message;
  std::int64_t started_at = 0;  // Unix milliseconds
  std::optional<std::int64_t> completed_at;
  std::optional<std::int64_t> duration_ms;
  std::vector<HookOutputEntry> entries;
};

// A generic object (keys sorted), absent members left out; "entries" is a
// list of {"kind", "text"}.
nlohmann::json to_json(const HookRunSummary& summary);

// What the notifier receives: one kStarted before an entry's command starts
// and one kCompleted after its result is folded in.
struct HookRuntimeEvent {
  enum class Kind { kStarted, kCompleted };
  Kind kind = Kind::kStarted;
  HookRunSummary run;
};
// The notification record of either kind: {"run": summary}.
nlohmann::json to_json(const HookRuntimeEvent& event);

// Called on the runner's thread; must not block. Runs of different tool calls
// call it from different threads at the same time.
using HookNotifier = std::function<void(const HookRuntimeEvent&)>;

// Runs, in list order and one at a time, each entry that is of `event`,
// enabled, trusted or not requiring trust, a command handler, and matches
// `subject`; every other entry is passed over without a trace. Each command
// gets `payload` (the same for all) and runs in `cwd` when given. The first
// hook that blocks (a "continue": false answer, except for PostToolUse) ends
// the run; the outcome's replacement input is the first "toolInput" given.
// Never fails: a hook's failure is reported in its summary only. Reads
// `entries` only, so one list may serve many runs on many threads at once.
// `stop` is the chat's cancel: it ends the running command at once (its
// group killed, "hook command cancelled") and no further entry runs.
// `clock` gives the summaries' wall-clock times.
HookExecutionOutcome run_hooks_for_event(std::span<const HookDiscoveryEntry> entries,
                                         HookEventName event,
                                         const std::optional<std::string>& subject,
                                         const std::optional<std::string>& cwd,
                                         const nlohmann::json& payload, const HookNotifier& notify,
                                         std::stop_token stop,
                                         const base::Clock& clock = base::real_clock());

// How long a command may run, from its start: 10 s without a timeout, 1 s for
// 0, otherwise the timeout in seconds up to 300 s.
std::chrono::seconds hook_time_limit(std::optional<std::uint64_t> timeout);

// The bytes of standard output and of standard error kept per command; the
// rest is read and dropped.
inline constexpr std::size_t kHookOutputLimit = 1024 * 1024;

// Runs one command: "sh -c <command>" leading a process group of its own, in
// `cwd` when given, environment inherited. The time limit starts at the spawn
// and covers feeding the payload (as stdin becomes writable, while both
// outputs are drained), the exit and reading both outputs to their end. A
// command that closes its input before taking the whole payload (a broken
// pipe) just gets no more of it: its exit and output decide as for any
// command. On time-out, on `stop` (the chat's cancel) or any other failed
// payload write the whole group is killed and reaped (Child::end: one the
// kernel cannot end yet is left to the reaper, and the run answers all the
// same). Failures:
// "failed to spawn hook command: {}", "failed to write hook payload: {}",
// "hook command timed out", "hook command cancelled",
// "hook command exited with status {code|unknown}",
// "failed waiting for hook command: {}" (a read of an output or the wait
// failed; the group is killed). The payload is written with invalid UTF-8
// replaced, so "failed to serialize hook payload: {}" cannot occur. `ops`
// watches and reaps the shell. Blocking; thread-safe.
HookCommandResult execute_hook_command(std::string_view command,
                                       std::optional<std::uint64_t> timeout,
                                       const std::optional<std::string>& cwd,
                                       const nlohmann::json& payload, std::stop_token stop,
                                       base::ChildOps& ops = base::posix_child_ops());

// "sh" "-c" `command`, in `cwd` when given. The caller adds the pipes and
// the process group.
base::SpawnOptions shell_command(std::string_view command, const std::optional<std::string>& cwd);

// The clock's wall time in milliseconds since the Unix epoch: 0 before the
// epoch, the largest i64 beyond its range.
std::int64_t unix_ms(const base::Clock& clock = base::real_clock());

}  // namespace tessaron::core::hooks
