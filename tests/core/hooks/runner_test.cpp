/*
 * Tests which hooks are chosen for an event, how their commands run and how exit and output are
 * judged. entry() builds a trusted command entry, and run() passes entries to run_hooks_for_event
 * with a Recorder as notifier, so a test can compare the returned outcome with the reported runs.
 * The HookCommand tests call execute_hook_command directly, with child operations that can be made
 * to fail. The commands run as real shell processes, so the tests wait for files and conditions
 * with generous limits instead of counting on exact timing.
 */
#include "core/hooks/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/eventually.h"
#include "support/failing_child_ops.h"
#include "support/process_gone.h"
#include "support/temp_dir.h"

namespace tessaron::core::hooks {
namespace hooks_runner_test {

namespace fs = std::filesystem;
using test::read_file;
using Kind = HookRuntimeEvent::Kind;

// The entry applies as built: trusted, for the given event and, by default, without a matcher. Its
// enabled flag and handler type are left at their defaults, which must mean an enabled command
// handler.
HookDiscoveryEntry entry(std::string command, HookEventName event = HookEventName::kPreToolUse,
                         std::optional<std::string> matcher = std::nullopt,
                         std::optional<std::uint64_t> timeout = std::nullopt) {
  // Shared by all calls and not locked, so entries must be built on one thread; the concurrent
  // tests build theirs before starting any other.
  static std::int64_t order = 0;
  HookDiscoveryEntry e;
  // Copied here and moved into the metadata below, so this line has to come first.
  e.handler.command = command;
  e.handler.timeout = timeout;
  // Uses the number before it is raised below, so key and display_order of one entry agree: the
  // first entry made ends in ":0" and has order 0.
  e.metadata.key = "/p/.tessaron/hooks.json:x:0:" + std::to_string(order);
  e.metadata.event_name = event;
  e.metadata.matcher = std::move(matcher);
  e.metadata.command = std::move(command);
  e.metadata.timeout_sec = timeout;
  e.metadata.source_path = "/p/.tessaron/hooks.json";
  e.metadata.source = HookSource::kProject;
  e.metadata.display_order = order++;
  e.metadata.trust_status = HookTrustStatus::kTrusted;
  return e;
}

// Keeps every notification; safe from many threads.
class Recorder {
 public:
  // The callback holds a pointer to this Recorder, which must therefore outlive every run that
  // uses it. Tests with threads declare it before them, so the threads are joined first.
  HookNotifier notifier() {
    return [this](const HookRuntimeEvent& event) {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    };
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads still add
  // events.
  std::vector<HookRuntimeEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The summaries of the completed runs, in order.
  std::vector<HookRunSummary> completed() const {
    std::vector<HookRunSummary> runs;
    // events() takes the lock itself. Holding mu_ around this call would deadlock, as std::mutex
    // cannot be locked twice by one thread.
    for (const HookRuntimeEvent& e : events()) {
      if (e.kind == Kind::kCompleted) runs.push_back(e.run);
    }
    return runs;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<HookRuntimeEvent> events_;
};

// completed holds the kCompleted part of events, so one hook that ran gives one summary and two
// events.
struct RunResult {
  HookExecutionOutcome outcome;
  std::vector<HookRunSummary> completed;
  std::vector<HookRuntimeEvent> events;
};

RunResult run(const std::vector<HookDiscoveryEntry>& entries,
              HookEventName event = HookEventName::kPreToolUse,
              std::optional<std::string> subject = "run_process",
              const nlohmann::json& payload = {{"tool_name", "run_process"}},
              std::optional<std::string> cwd = std::nullopt) {
  Recorder recorder;
  RunResult r;
  // The runner takes cwd before the payload, while run() takes it last so that tests can leave it
  // out. The empty stop token can never ask for a stop, so these runs cannot be cancelled.
  r.outcome = run_hooks_for_event(entries, event, subject, cwd, payload, recorder.notifier(), {});
  r.completed = recorder.completed();
  r.events = recorder.events();
  return r;
}

// A hook command that takes its payload first.
std::string after_reading(const std::string& command) { return "cat >/dev/null; " + command; }

// A compact JSON text printed by the hook, quoted for sh.
std::string print(const std::string& text) { return "printf '%s\\n' '" + text + "'"; }

class HookRunnerTest : public ::testing::Test {
 protected:
  // The path goes unquoted into shell commands, so neither the directory nor the name may hold a
  // space or a character special to the shell.
  std::string marker(const std::string& name) const { return (dir_ / name).string(); }
  test::TempDir dir_{"hooks-runner"};
};

// An entry that does not apply must give no event, no outcome and no side effect. The cases also
// fix the matcher's rules: it is case-sensitive, it fails when the event has no subject, and an
// empty one matches nothing, although an entry with no matcher at all applies.
TEST_F(HookRunnerTest, EntriesThatDoNotApplyLeaveNoTrace) {
  struct Case {
    const char* name;
    HookEventName run_event;
    std::optional<std::string> subject;
    // Spoils one property of an entry that would otherwise apply.
    std::function<void(HookDiscoveryEntry&)> change;
  };
  const Case cases[] = {
      {"other event", HookEventName::kPostToolUse, "run_process", [](auto&) {}},
      {"disabled", HookEventName::kPreToolUse, "run_process",
       [](auto& e) { e.metadata.enabled = false; }},
      {"untrusted", HookEventName::kPreToolUse, "run_process",
       [](auto& e) { e.metadata.trust_status = HookTrustStatus::kUntrusted; }},
      {"modified", HookEventName::kPreToolUse, "run_process",
       [](auto& e) { e.metadata.trust_status = HookTrustStatus::kModified; }},
      {"prompt handler", HookEventName::kPreToolUse, "run_process",
       [](auto& e) {
         // Trust is waived as well, so only the handler type can be what keeps this entry from
         // running.
         e.metadata.handler_type = HookHandlerType::kPrompt;
         e.metadata.requires_trust = false;
         e.handler.type = HookHandlerType::kPrompt;
       }},
      {"matcher in other case", HookEventName::kPreToolUse, "Run_Process",
       [](auto& e) { e.metadata.matcher = "run_process"; }},
      {"matcher without subject", HookEventName::kUserPromptSubmit, std::nullopt,
       [](auto& e) {
         // Set to the event being run, so what excludes the entry is its matcher having no subject
         // to match and not a different event.
         e.metadata.event_name = HookEventName::kUserPromptSubmit;
         e.metadata.matcher = "anything";
       }},
      {"empty matcher", HookEventName::kPreToolUse, "run_process",
       [](auto& e) { e.metadata.matcher = ""; }},
  };
  for (const Case& c : cases) {
    HookDiscoveryEntry e = entry("touch " + marker("ran"));
    c.change(e);
    const RunResult r = run({e}, c.run_event, c.subject);
    EXPECT_TRUE(r.events.empty()) << c.name;
    EXPECT_FALSE(r.outcome.blocked) << c.name;
    EXPECT_FALSE(r.outcome.reason) << c.name;
    EXPECT_FALSE(r.outcome.updated_input) << c.name;
    EXPECT_FALSE(fs::exists(marker("ran"))) << c.name;
  }
  // The same entry, applying: it runs.
  HookDiscoveryEntry e = entry("touch " + marker("ran"), HookEventName::kSessionStart, "resume");
  // Shows that the command does create the file; without this, the checks above would also pass
  // for a command that could not work.
  EXPECT_EQ(run({e}, HookEventName::kSessionStart, "resume").completed.size(), 1u);
  EXPECT_TRUE(fs::exists(marker("ran")));
}

TEST_F(HookRunnerTest, EachExecutionIsReportedStartedThenCompleted) {
  HookDiscoveryEntry e = entry(after_reading("true"));
  e.metadata.status_message = "checking the call";
  Recorder recorder;
  // This clock stands still at 1'700'000'000'000 ms, so both times below are equal and the
  // duration is exactly 0.
  base::FakeClock clock;
  const HookExecutionOutcome outcome = run_hooks_for_event(
      {&e, 1}, HookEventName::kPreToolUse, "x", std::nullopt, {}, recorder.notifier(), {}, clock);
  EXPECT_FALSE(outcome.blocked);
  const std::vector<HookRuntimeEvent> events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::kStarted);
  EXPECT_EQ(events[1].kind, Kind::kCompleted);

  const HookRunSummary& started = events[0].run;
  const HookRunSummary& done = events[1].run;
  EXPECT_EQ(started.id, done.id);
  EXPECT_EQ(started.id.rfind("hook-", 0), 0u);
  // Five characters for "hook-" and 36 for the generated part.
  EXPECT_EQ(started.id.size(), 5u + 36u);
  // Comparing the whole object also proves that a started run carries no completed_at and no
  // duration_ms yet.
  EXPECT_EQ(to_json(started), nlohmann::json({{"display_order", e.metadata.display_order},
                                              {"entries", nlohmann::json::array()},
                                              {"event_name", "PreToolUse"},
                                              {"handler_type", "command"},
                                              {"id", started.id},
                                              {"key", e.metadata.key},
                                              {"source", "project"},
                                              {"source_path", "/p/.tessaron/hooks.json"},
                                              {"started_at", 1'700'000'000'000},
                                              {"status", "running"},
                                              {"status_message", "checking the call"}}));
  // A completed summary is the started one with a new status and two added members; the id,
  // started_at and the configured message carry over.
  nlohmann::json expected_done = to_json(started);
  expected_done["status"] = "completed";
  expected_done["completed_at"] = 1'700'000'000'000;
  expected_done["duration_ms"] = 0;
  EXPECT_EQ(to_json(done), expected_done);

  // The event's kind is not in its JSON, so a reader tells start from end by the status of the
  // run.
  EXPECT_EQ(to_json(events[1]), nlohmann::json({{"run", expected_done}}));

  // A second execution of the same entry gets a fresh id.
  const RunResult again = run({e});
  ASSERT_EQ(again.completed.size(), 1u);
  EXPECT_NE(again.completed[0].id, done.id);
  // This run uses the default clock and not the fake one, so only a lower bound can be checked.
  EXPECT_GE(*again.completed[0].duration_ms, 0);
}

// Output that is a well-formed response decides the result; other text becomes feedback, without
// its trailing newlines. A bad exit overrides both: with status 2 the printed block counts for
// nothing and only the error is kept.
TEST_F(HookRunnerTest, OutputDecidesStatusEntriesAndBlock) {
  using E = HookOutputEntry;
  constexpr auto kFeedback = HookOutputEntryKind::kFeedback;
  constexpr auto kWarning = HookOutputEntryKind::kWarning;
  constexpr auto kError = HookOutputEntryKind::kError;
  struct Case {
    const char* name;
    std::string command;
    HookEventName event;
    HookRunStatus status;
    std::vector<E> entries;
    std::optional<std::string> reason;  // outcome blocked with this reason
  };
  const auto pre = HookEventName::kPreToolUse;
  // An array is read by position: [false,"from array"] is continue, then reason. The array of five
  // is no response and stays text, as does an object that repeats a listed key or gives it a wrong
  // type, while unlisted keys are ignored. The same refusal blocks under PreToolUse but not under
  // PostToolUse, where the run simply completes. In the UTF-8 case the byte 0xFF becomes U+FFFD,
  // and the expected literal is split so that "b" is not read as another hex digit.
  const Case cases[] = {
      {"nothing", "true", pre, HookRunStatus::kCompleted, {}, {}},
      {"plain text",
       "echo hello; echo; echo",
       pre,
       HookRunStatus::kCompleted,
       {{kFeedback, "hello"}},
       {}},
      {"block without reason",
       print(R"({"continue":false})"),
       pre,
       HookRunStatus::kBlocked,
       {},
       "blocked by hook"},
      {"block with reason",
       print(R"({"reason":"not here","continue":false})"),
       pre,
       HookRunStatus::kBlocked,
       {},
       "not here"},
      {"block under PostToolUse",
       print(R"({"continue":false,"reason":"late"})"),
       HookEventName::kPostToolUse,
       HookRunStatus::kCompleted,
       {},
       {}},
      {"array of two",
       print(R"([false,"from array"])"),
       HookEventName::kSessionStart,
       HookRunStatus::kBlocked,
       {},
       "from array"},
      {"array of five",
       print(R"([true,null,null,null,1])"),
       pre,
       HookRunStatus::kCompleted,
       {{kFeedback, "[true,null,null,null,1]"}},
       {}},
      {"JSON then text",
       print(R"({"continue":false} and more)"),
       pre,
       HookRunStatus::kCompleted,
       {{kFeedback, R"({"continue":false} and more)"}},
       {}},
      {"listed key twice",
       print(R"({"reason":"a","reason":"b"})"),
       pre,
       HookRunStatus::kCompleted,
       {{kFeedback, R"({"reason":"a","reason":"b"})"}},
       {}},
      {"wrong type",
       print(R"({"continue":"no"})"),
       pre,
       HookRunStatus::kCompleted,
       {{kFeedback, R"({"continue":"no"})"}},
       {}},
      {"a bare string",
       print(R"("stop")"),
       pre,
       HookRunStatus::kCompleted,
       {{kFeedback, R"("stop")"}},
       {}},
      {"nulls are absent",
       print(R"({"continue":null,"reason":null,"other":[1,1]})"),
       pre,
       HookRunStatus::kCompleted,
       {},
       {}},
      {"system message and stderr",
       print(R"({"systemMessage":"note"})") + "; echo ' oops ' >&2",
       pre,
       HookRunStatus::kCompleted,
       {{kFeedback, "note"}, {kWarning, "oops"}},
       {}},
      {"invalid UTF-8",
       "printf 'a\\377b'",
       pre,
       HookRunStatus::kCompleted,
       {{kFeedback,
         "a\xEF\xBF\xBD"
         "b"}},
       {}},
      {"exit 2 with a block",
       print(R"({"continue":false})") + "; exit 2",
       pre,
       HookRunStatus::kFailed,
       {{kError, "hook command exited with status 2"}},
       {}},
      {"killed by a signal",
       "kill -9 $$",
       pre,
       HookRunStatus::kFailed,
       {{kError, "hook command exited with status unknown"}},
       {}},
  };
  for (const Case& c : cases) {
    // Reading the payload first keeps a broken pipe out of these cases, so only exit and output
    // matter.
    HookDiscoveryEntry e = entry(after_reading(c.command), c.event);
    e.metadata.status_message = "configured";
    const RunResult r = run({e}, c.event);
    ASSERT_EQ(r.completed.size(), 1u) << c.name;
    const HookRunSummary& s = r.completed[0];
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.entries, c.entries) << c.name;
    EXPECT_EQ(r.outcome.blocked, c.reason.has_value()) << c.name;
    EXPECT_EQ(r.outcome.reason, c.reason) << c.name;
    // The configured message stands unless the run has something to say: a block replaces it with
    // its reason, a failure with its error. "blocked by hook" is thus expected both as reason and
    // as message.
    std::optional<std::string> message = "configured";
    if (c.reason) message = c.reason;
    // Relies on each failed case listing its error entry first.
    if (c.status == HookRunStatus::kFailed) message = c.entries[0].text;
    EXPECT_EQ(s.status_message, message) << c.name;
  }
}

TEST_F(HookRunnerTest, ABlockEndsTheRunAndAFailureDoesNot) {
  const std::vector<HookDiscoveryEntry> entries = {
      entry(after_reading("exit 3")),
      entry(after_reading(print(R"({"continue":false,"reason":"stop"})"))),
      entry("touch " + marker("after-block")),
  };
  const RunResult r = run(entries);
  // Two events each for the failed and the blocking hook; the third entry, after the block, is not
  // even reported as started.
  ASSERT_EQ(r.events.size(), 4u);
  ASSERT_EQ(r.completed.size(), 2u);
  EXPECT_EQ(r.completed[0].status, HookRunStatus::kFailed);
  EXPECT_EQ(r.completed[1].status, HookRunStatus::kBlocked);
  EXPECT_EQ(r.outcome.reason, "stop");
  EXPECT_FALSE(fs::exists(marker("after-block")));
}

TEST_F(HookRunnerTest, TheFirstToolInputWinsAndEveryHookGetsTheSamePayload) {
  const nlohmann::json payload = {{"tool_input", {{"path", "a/b"}}}, {"tool_name", "write"}};
  // Each hook saves its standard input to a file, so the two payloads can be compared byte for
  // byte. Both must run, so neither answer blocks.
  RunResult r = run({entry("cat >" + marker("in1") + "; " + print(R"({"toolInput":{"n":1}})"),
                           HookEventName::kPostToolUse),
                     entry("cat >" + marker("in2") + "; " + print(R"({"toolInput":{"n":2}})"),
                           HookEventName::kPostToolUse)},
                    HookEventName::kPostToolUse, "write", payload);
  // The second hook's {"n":2} is ignored because a replacement is already set.
  EXPECT_EQ(r.outcome.updated_input, nlohmann::json({{"n", 1}}));
  // The payload is the compact JSON text with nothing after it, not even a newline.
  EXPECT_EQ(read_file(marker("in1")), payload.dump());
  EXPECT_EQ(read_file(marker("in2")), payload.dump());

  // A blocking hook's replacement counts too; a null one is absent.
  r = run({entry(after_reading(print(R"({"toolInput":null})"))),
           entry(after_reading(print(R"({"continue":false,"toolInput":[3]})")))});
  EXPECT_TRUE(r.outcome.blocked);
  // The first hook's null did not take the place of a replacement, so [3] from the second is the
  // first real one, and it is kept along with the block.
  EXPECT_EQ(r.outcome.updated_input, nlohmann::json::array({3}));
}

TEST_F(HookRunnerTest, ALargePayloadArrivesWhole) {
  // Far more than a pipe holds, so the payload can arrive only through many writes while the hook
  // reads.
  const nlohmann::json payload = {{"data", std::string(4 * 1024 * 1024, 'x')}};
  // json.loads raises on a text that was cut short, which would fail the hook. The length comes
  // back as the reason of a block, the one value of a hook's answer that run() returns directly.
  const std::string reader =
      "python3 -c 'import json,sys; d=sys.stdin.read(); json.loads(d); "
      "print(json.dumps({\"continue\": False, \"reason\": str(len(d))}))'";
  // Sixty seconds in place of the default ten leave a busy machine time to start Python and move
  // the data.
  const RunResult r = run({entry(reader, HookEventName::kPreToolUse, std::nullopt, 60)},
                          HookEventName::kPreToolUse, "x", payload);
  ASSERT_EQ(r.completed.size(), 1u);
  EXPECT_EQ(r.completed[0].status, HookRunStatus::kBlocked) << r.completed[0].entries.size();
  // Four MiB of x plus the 11 characters of {"data":""} make 4194315. All of it is ASCII, so
  // Python's count of characters equals the count of bytes.
  EXPECT_EQ(r.outcome.reason, std::to_string(payload.dump().size()));
}

// The hook fills its output pipe while the payload fills its input pipe. A runner that wrote
// everything before reading would wait for the hook, and the hook for the runner, until the time
// limit.
TEST_F(HookRunnerTest, AHookThatPrintsBeforeReadingCannotDeadlockTheWrite) {
  const nlohmann::json payload = {{"data", std::string(4 * 1024 * 1024, 'x')}};
  for (const char* size : {"1048576", "2097152"}) {
    // tr turns the zero bytes into letters so that the output is plain text. cat starts only once
    // that output has been taken, so the whole payload waits until then.
    const std::string command =
        std::string("head -c ") + size + " /dev/zero | tr '\\0' a; cat >" + marker("got");
    const RunResult r = run({entry(command, HookEventName::kPreToolUse, std::nullopt, 60)},
                            HookEventName::kPreToolUse, "x", payload);
    ASSERT_EQ(r.completed.size(), 1u) << size;
    const HookRunSummary& s = r.completed[0];
    EXPECT_EQ(s.status, HookRunStatus::kCompleted) << size;
    ASSERT_EQ(s.entries.size(), 1u) << size;
    EXPECT_EQ(s.entries[0].kind, HookOutputEntryKind::kFeedback) << size;
    // The feedback is cut at the limit, which can be no more than 1048576 or the shorter output
    // would not fill it. What lies beyond must still be read and thrown away, or the hook could
    // block while printing.
    EXPECT_EQ(s.entries[0].text, std::string(kHookOutputLimit, 'a')) << size;
    // Shows that cutting the output did not cut the input: the hook still received every byte.
    EXPECT_EQ(fs::file_size(marker("got")), payload.dump().size()) << size;
  }
}

// Whether the pipe breaks under the payload depends on its size and on who
// runs first; the verdict must not. A megabyte is more than any pipe holds,
// so the hook surely exits before taking it all; a few bytes may be written
// before or after.
TEST_F(HookRunnerTest, AHookThatDoesNotReadItsInputIsJudgedByItsExitAndOutput) {
  struct Case {
    const char* name;
    std::string command;
    HookRunStatus status;
    std::optional<std::string> message;
  };
  // Unlike most hooks in these tests, none of these reads its input; "exec 0<&-" even closes it
  // before answering.
  const std::vector<Case> cases = {
      {"answers continue false", print(R"({"continue":false})"), HookRunStatus::kBlocked,
       "blocked by hook"},
      {"closes its input, then refuses",
       "exec 0<&-; " + print(R"({"continue":false,"reason":"no"})"), HookRunStatus::kBlocked, "no"},
      {"exits 0 without a word", "exit 0", HookRunStatus::kCompleted, std::nullopt},
      {"refuses, but exits 3", print(R"({"continue":false})") + "; exit 3", HookRunStatus::kFailed,
       "hook command exited with status 3"},
  };
  for (const std::size_t size : {std::size_t{1024 * 1024}, std::size_t{8}}) {
    const nlohmann::json payload = {{"prompt", std::string(size, 'x')}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", payload of " + std::to_string(size));
      const RunResult r = run({entry(c.command, HookEventName::kUserPromptSubmit)},
                              HookEventName::kUserPromptSubmit, std::nullopt, payload);
      ASSERT_EQ(r.completed.size(), 1u);
      EXPECT_EQ(r.completed[0].status, c.status);
      // The entries have no configured message, so a run that merely completes has none at all.
      EXPECT_EQ(r.completed[0].status_message, c.message);
      EXPECT_EQ(r.outcome.blocked, c.status == HookRunStatus::kBlocked);
    }
  }
}

// Only a closed input is the hook's own choice; any other failed write of the
// payload fails the hook, whose output then counts for nothing.
TEST(HookCommand, OnlyABrokenPipeLetsTheHookDecide) {
  // This command reads its whole input and refuses, so any difference between the cases comes from
  // the write error put in below.
  const std::string refuse = "cat >/dev/null; printf '%s' '{\"continue\":false}'";
  struct Case {
    const char* name;
    int write_error;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"broken pipe", EPIPE, std::nullopt},
      {"input/output error", EIO, "failed to write hook payload: Input/output error"},
      {"no space", ENOSPC, "failed to write hook payload: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FailingChildOps ops;
    ops.write_error = c.write_error;
    // The error is injected on the runner's side, so the verdict rests on the errno alone and not
    // on what the hook did with its input.
    const HookCommandResult result =
        execute_hook_command(refuse, 60, std::nullopt, {{"prompt", "hi"}}, {}, ops);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      // After EPIPE the output is still parsed, and the refusal the hook printed is the answer.
      EXPECT_EQ(result->response.continue_run, false);
    }
  }
}

TEST_F(HookRunnerTest, TheTimeLimitKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  // A limit of 0 is raised to one second, so the sleep is cut off after about that long.
  RunResult r = run({entry("sleep 600", HookEventName::kPreToolUse, std::nullopt, 0)});
  ASSERT_EQ(r.completed.size(), 1u);
  EXPECT_EQ(r.completed[0].status_message, "hook command timed out");
  // Far below the ten minutes the command would take, whatever the
  // machine's load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // The shell exits at once, but its background job keeps the output open.
  // The limit leaves a busy machine time to start the job before the group
  // is killed.
  r = run({entry("cat >/dev/null; sleep 30 & echo $! >" + marker("pid") + "; echo ok",
                 HookEventName::kPreToolUse, std::nullopt, 5)});
  // The background sleep would hold the output for 30 seconds, so the limit of 5 is what ends this
  // run. The "ok" already printed does not save it.
  ASSERT_EQ(r.completed.size(), 1u);
  EXPECT_EQ(r.completed[0].status_message, "hook command timed out");
  // The job's own id, written by the shell from $!, so the check below is about the background
  // process and not the shell.
  const pid_t pid = std::stoi(read_file(marker("pid")));
  // A killed process may linger as a zombie until its new parent reaps it.
  EXPECT_TRUE(tessaron::test::eventually([pid] { return tessaron::test::process_gone(pid); }));
}

// A chat cancelled while its hook runs (a hook that would run for ten
// minutes, under the longest limit a hook may have) ends that hook at once,
// its whole group with it, and runs no other.
TEST_F(HookRunnerTest, AChatsCancelEndsItsHookAtOnceAndRunsNoOther) {
  // The hook creates this file after it has written the job's id, so once the file exists the id
  // can be read.
  const std::string started = marker("started");
  const std::vector<HookDiscoveryEntry> entries = {
      entry("cat >/dev/null; sleep 600 & echo $! >" + marker("job") + "; : >" + started + "; wait",
            HookEventName::kPreToolUse, std::nullopt, 300),
      entry(": >" + marker("second"), HookEventName::kPreToolUse, std::nullopt, 300)};
  // The runner watches this source's token and not the one built into the jthread below, so the
  // stop has to be requested here explicitly.
  std::stop_source cancel;
  Recorder recorder;
  const auto start = std::chrono::steady_clock::now();
  {
    // The call blocks until its hooks are done, so it needs its own thread. The end of the block
    // joins it, and everything after that sees the finished run.
    std::jthread running([&] {
      static_cast<void>(run_hooks_for_event(entries, HookEventName::kPreToolUse, "run_process",
                                            std::nullopt, nlohmann::json::object(),
                                            recorder.notifier(), cancel.get_token()));
    });
    // Cancelling before the hook has started would test something else: the hook might not run at
    // all, and there would be no job to look for.
    ASSERT_TRUE(tessaron::test::eventually([&] { return fs::exists(started); }));
    cancel.request_stop();
  }
  // Far below the limit's five minutes, whatever the machine's load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const std::vector<HookRunSummary> completed = recorder.completed();
  // The cancelled hook still gets its completed event, so its started event is not left open,
  // while the second entry gives none.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].status_message, "hook command cancelled");
  EXPECT_FALSE(fs::exists(marker("second")));
  const pid_t job = std::stoi(read_file(marker("job")));
  EXPECT_TRUE(tessaron::test::eventually([job] { return tessaron::test::process_gone(job); }));
}

TEST(HookCommand, FailedReadsAndWaitsAreWaitFailures) {
  using Ops = test::FailingChildOps;
  // The first two commands print this text on the stream whose read is meant to fail, so stdout
  // and stderr are tested apart with the same arranged error.
  const std::string marker(Ops::kFailMarker);
  struct Case {
    const char* name;
    std::string command;
    std::function<void(Ops&)> arrange;
    std::string error;
  };
  // The commands themselves would succeed, so each error comes from what arrange sets. The text
  // after the colon is the system's message for that errno: ECHILD, for example, gives "No child
  // processes".
  const std::vector<Case> cases = {
      {"stdout read fails", "cat >/dev/null; printf '" + marker + "'",
       [](Ops& ops) { ops.read_error = EIO; },
       "failed waiting for hook command: Input/output error"},
      {"stderr read fails", "cat >/dev/null; printf '" + marker + "' >&2",
       [](Ops& ops) { ops.read_error = EIO; },
       "failed waiting for hook command: Input/output error"},
      {"poll fails", "cat >/dev/null",
       [](Ops& ops) {
         ops.poll_failures = -1;
         ops.poll_error = EINVAL;
       },
       "failed waiting for hook command: Invalid argument"},
      {"the wait fails", "cat >/dev/null", [](Ops& ops) { ops.waitpid_error = ECHILD; },
       "failed waiting for hook command: No child processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ops ops;
    c.arrange(ops);
    const HookCommandResult result =
        execute_hook_command(c.command, 60, std::nullopt, nlohmann::json::object(), {}, ops);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

// The limit is kept between 1 and 300 seconds. No value means ten seconds, which is not the same
// as zero: that is raised to one.
TEST(HookTimeLimit, DefaultsAndBounds) {
  using std::chrono::seconds;
  EXPECT_EQ(hook_time_limit(std::nullopt), seconds(10));
  EXPECT_EQ(hook_time_limit(0), seconds(1));
  EXPECT_EQ(hook_time_limit(1), seconds(1));
  EXPECT_EQ(hook_time_limit(300), seconds(300));
  EXPECT_EQ(hook_time_limit(301), seconds(300));
  // The bound must be applied while the value is unsigned. Turned into a signed 64-bit number
  // first, it would be -1 and end up at the lower bound.
  EXPECT_EQ(hook_time_limit(UINT64_MAX), seconds(300));
}

TEST_F(HookRunnerTest, RunsInTheWorkingDirectoryAndFailsToSpawnWithoutIt) {
  fs::create_directories(dir_ / "work");
  RunResult r = run({entry(after_reading("pwd"))}, HookEventName::kPreToolUse, "x", {},
                    (dir_ / "work").string());
  ASSERT_EQ(r.completed.size(), 1u);
  // canonical() resolves symbolic links, since the temporary directory may lie behind one and the
  // shell then prints the real path.
  EXPECT_EQ(r.completed[0].entries,
            (std::vector<HookOutputEntry>{
                {HookOutputEntryKind::kFeedback, fs::canonical(dir_ / "work").string()}}));

  r = run({entry("true"), entry("touch " + marker("next"))}, HookEventName::kPreToolUse, "x", {},
          (dir_ / "missing").string());
  // A hook that cannot be started counts as failed, and a failure does not end the run, so the
  // second entry is tried and reported too. The "No such file" in the message is the missing
  // directory, not the command.
  ASSERT_EQ(r.completed.size(), 2u);
  EXPECT_EQ(r.completed[0].status_message,
            "failed to spawn hook command: No such file or directory");
  EXPECT_EQ(r.completed[1].status, HookRunStatus::kFailed);
}

// A hook's cat ends only when every copy of its input's write end is closed. If the long-running
// hook had inherited one from a hook started beside it, that hook would hang until its limit.
TEST_F(HookRunnerTest, ConcurrentRunsDoNotHoldEachOthersPipes) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Recorder recorder;
  // Opening a fifo for reading waits until someone opens it for writing, so this hook stays alive
  // until the test lets it go.
  const std::vector<HookDiscoveryEntry> blocked = {
      entry("cat " + fifo.string(), HookEventName::kPreToolUse, std::nullopt, 60)};
  // Echoes its payload and then adds a word, so its output shows that it got its whole input and
  // saw the end of it.
  const std::vector<HookDiscoveryEntry> quick = {entry("cat; echo done")};
  std::atomic<int> finished = 0;
  // Sized in advance: each thread writes its own element, so no lock is needed.
  std::vector<HookExecutionOutcome> outcomes(10);
  {
    // Declared after everything the threads refer to, and joined at the end of this block before
    // the events are read.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      outcomes[0] = run_hooks_for_event(blocked, HookEventName::kPreToolUse, "x", std::nullopt,
                                        {{"n", 0}}, recorder.notifier(), {});
    });
    for (int i = 1; i < 10; ++i) {
      threads.emplace_back([&, i] {
        outcomes[i] = run_hooks_for_event(quick, HookEventName::kPreToolUse, "x", std::nullopt,
                                          {{"n", i}}, recorder.notifier(), {});
        // Counts returned calls, whether or not the hook did well; a hook that ran into its time
        // limit shows up in the status check below.
        ++finished;
      });
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished < 9 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An expectation and not an assertion, so that the test goes on to release the waiting hook
    // even when this fails.
    EXPECT_EQ(finished.load(), 9);
    // Only now let the first hook go (its reader is waiting in open()).
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < limit) {
      // With O_NONBLOCK, opening for writing fails at once while nobody has the fifo open for
      // reading, so it is tried again until the hook's cat is there. Without the flag, a hook that
      // did not come would block the test here.
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(fd, 0);
    // Nine bytes, newline included. Closing the descriptor afterwards gives cat its end of file,
    // so the hook can finish.
    EXPECT_EQ(::write(fd, "released\n", 9), 9);
    ::close(fd);
  }
  int completed = 0;
  for (const HookRuntimeEvent& e : recorder.events()) {
    if (e.kind != Kind::kCompleted) continue;
    ++completed;
    EXPECT_EQ(e.run.status, HookRunStatus::kCompleted);
    ASSERT_EQ(e.run.entries.size(), 1u);
    // The payload has no newline of its own, so a quick hook prints, for example, {"n":3}done on
    // one line. The final newline is gone from both texts.
    EXPECT_TRUE(e.run.entries[0].text == "released" || e.run.entries[0].text.ends_with("}done"))
        << e.run.entries[0].text;
  }
  // The held hook and the nine quick ones.
  EXPECT_EQ(completed, 10);
}

TEST(UnixMs, ClampsBeforeTheEpoch) {
  // Five seconds before the epoch would be -5000 ms, which is raised to 0; times after the epoch
  // pass through unchanged.
  EXPECT_EQ(unix_ms(base::FakeClock(base::SystemTime(std::chrono::seconds(-5)))), 0);
  EXPECT_EQ(unix_ms(base::FakeClock(base::SystemTime(std::chrono::milliseconds(1234)))), 1234);
}

}  // namespace hooks_runner_test
}  // namespace tessaron::core::hooks
