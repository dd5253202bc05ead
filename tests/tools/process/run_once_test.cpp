#include "tools/process/run_once.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "support/eventually.h"
#include "support/failing_child_ops.h"
#include "support/process_gone.h"
#include "tools/process/process_log.h"
#include "tools/process/run_fixture.h"

namespace tessaron::tools::process {
namespace process_run_once_test {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using test::text_of;

class RunOnce : public ::testing::Test, protected test::RunFixture {
 protected:
  ProcessRun sh(std::string script, double timeout = 20) {
    return {
        .program = "sh", .args = {"-c", std::move(script)}, .cwd = cwd(), .timeout_secs = timeout};
  }

  ToolResult run(const ProcessRun& input, std::optional<std::stop_token> cancel = std::nullopt,
                 UpdateCallback on_update = {}) {
    return execute_run_process_once(input, services(), cancel, on_update);
  }

  std::shared_ptr<base::log::RecordingSink> sink_ = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped_{sink_};
};

TEST_F(RunOnce, EndingsGiveTheirTexts) {
  struct Case {
    std::string name;
    ProcessRun input;
    std::string want;
    bool is_error;
  };
  const Case cases[] = {
      {"exit 0 with output", sh("echo hi; echo there >&2"), "hi\nthere\n", false},
      {"exit 0, silent", sh("true"), "(no output)", false},
      {"exit 3 with stderr", sh("printf 'boom\\nanother\\n' >&2; exit 3"),
       "boom\nanother\n\n[Exit code: 3]", true},
      {"killed by a signal", sh("echo partial; kill -9 $$"),
       "partial\n\n[Process killed by signal]", true},
      {"invalid UTF-8", sh("printf '\\377'"), "\xEF\xBF\xBD", false},
      {"stdin is the null device", sh("cat; echo end"), "end\n", false},
      {"missing program",
       {.program = "no-such-program-h14x", .cwd = cwd(), .timeout_secs = 5},
       "Error: No such file or directory",
       true},
      {"missing directory",
       {.program = "true", .cwd = cwd() + "/nope", .timeout_secs = 5},
       "Error: No such file or directory",
       true},
      {"silence time-out", sh("sleep 30", 0.25), "Command timed out after 0.25s", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult result = run(c.input);
    EXPECT_EQ(text_of(result), c.want);
    EXPECT_EQ(result.is_error, c.is_error);
  }
}

TEST_F(RunOnce, ArgumentsPairsAndDirectoryReachTheChild) {
  python().shell_env = {{"H14X_A", "shell"}, {"H14X_B", "shell"}};
  ProcessRun input = sh("printf '%s|%s|%s|%s|' \"$0\" \"$1\" \"$H14X_A\" \"$H14X_B\"; pwd");
  input.args.push_back("a b");
  input.args.push_back("");
  input.env = {{"H14X_B", "call"}};
  EXPECT_EQ(text_of(run(input)), "a b||shell|call|" + cwd() + "\n");
}

TEST_F(RunOnce, TimeOutEndsAChildThatIgnoresTermAndItsBackgroundJob) {
  // Ignored signals are inherited: the job and the foreground sleep ignore
  // SIGTERM too, so only the kill of the whole group ends them; each would
  // sleep ten minutes without it. The job's id is printed once the trap is
  // set and the job started; a machine too busy to get that far before the
  // time-out runs again with a longer one.
  const struct {
    double seconds;
    const char* text;
  } timeouts[] = {{0.5, "0.5"}, {5.5, "5.5"}, {50.5, "50.5"}};
  for (const auto& timeout : timeouts) {
    SCOPED_TRACE(timeout.text);
    std::string first_view;
    const ToolResult result =
        run(sh("trap '' TERM; sleep 600 & echo $!; sleep 600", timeout.seconds), std::nullopt,
            [&](ToolResult view) {
              if (first_view.empty()) first_view = text_of(view);
            });
    EXPECT_EQ(text_of(result), "Command timed out after " + std::string(timeout.text) + "s");
    if (first_view.empty()) continue;
    const pid_t job = std::stoi(first_view);
    if (!tessaron::test::eventually([job] { return tessaron::test::process_gone(job); })) {
      ADD_FAILURE() << "the background job survived";
      ::kill(job, SIGKILL);
    }
    return;
  }
  ADD_FAILURE() << "the child printed nothing before any time-out";
}

TEST_F(RunOnce, OutputRestartsTheTimeOut) {
  // Five outputs 0.5 s apart outlast the 2 s silence limit whatever the
  // machine's speed, and each pause stays 1.5 s inside it.
  const ToolResult result = run(sh("for i in 1 2 3 4 5; do echo $i; sleep 0.5; done", 2));
  EXPECT_EQ(text_of(result), "1\n2\n3\n4\n5\n");
  EXPECT_FALSE(result.is_error);
}

TEST_F(RunOnce, ADaemonHoldingThePipesDoesNotHoldTheResult) {
  services().drain_after_exit = milliseconds(300);
  const auto start = Clock::now();
  // The daemon holds the pipes for ten minutes; the result comes well
  // before, by a margin no loaded machine crosses.
  const ToolResult result = run(sh("setsid sleep 600 & echo $!; exit 0"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(result.is_error);
  const pid_t daemon = std::stoi(text_of(result));
  ::kill(daemon, SIGKILL);

  // A descendant that never stops writing: the exit is still seen, and the
  // descendant dies of SIGPIPE once the pipes are closed. The shell exits
  // once the descendant has written a megabyte, far more than the pipe
  // holds: by then the run has read more than the 100 lines it keeps,
  // whatever the drain after the exit gets to read.
  const auto flood_start = Clock::now();
  const ToolResult flood =
      run(sh("(yes | head -c 1000000; : >flooding; exec yes) & "
             "while [ ! -e flooding ]; do sleep 0.01; done; exit 0"));
  EXPECT_LT(Clock::now() - flood_start, std::chrono::seconds(30));
  EXPECT_FALSE(flood.is_error);
  EXPECT_TRUE(text_of(flood).starts_with("[... ")) << text_of(flood).substr(0, 100);
}

TEST_F(RunOnce, ViewsComeMoreThan100msApartAndOnceAfterTheLoop) {
  std::vector<std::pair<Clock::time_point, std::string>> views;
  const auto start = Clock::now();
  const ToolResult result = run(sh("i=0; while [ $i -lt 40 ]; do echo $i; i=$((i+1)); sleep 0.02; "
                                   "done"),
                                std::nullopt, [&](ToolResult view) {
                                  EXPECT_FALSE(view.is_error);
                                  views.emplace_back(Clock::now(), text_of(view));
                                });
  ASSERT_GE(views.size(), 2u);
  EXPECT_GT(views.front().first - start, milliseconds(100));
  for (std::size_t i = 1; i + 1 < views.size(); ++i) {
    EXPECT_GT(views[i].first - views[i - 1].first, milliseconds(100)) << i;
  }
  EXPECT_EQ(views.back().second, text_of(result));

  views.clear();
  run(sh("sleep 0.2"), std::nullopt,
      [&](ToolResult view) { views.emplace_back(Clock::now(), text_of(view)); });
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].second, "");

  views.clear();
  run({.program = "no-such-program-h14x", .cwd = cwd(), .timeout_secs = 5}, std::nullopt,
      [&](ToolResult view) { views.emplace_back(Clock::now(), text_of(view)); });
  EXPECT_TRUE(views.empty());
}

TEST_F(RunOnce, Cancellation) {
  std::stop_source before;
  before.request_stop();
  auto start = Clock::now();
  // Ten minutes without the cancel; bounds no loaded machine reaches.
  EXPECT_EQ(text_of(run(sh("sleep 600"), before.get_token())), "Command cancelled");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  bool spawned = false;
  for (const auto& line : sink_->lines_of(kRunProcessLogTarget)) {
    spawned |= line.message == "run_process command spawn done";
  }
  EXPECT_TRUE(spawned) << "a cancelled token still lets the child start";

  std::stop_source during;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(200));
    during.request_stop();
  });
  start = Clock::now();
  EXPECT_EQ(text_of(run(sh("sleep 600"), during.get_token())), "Command cancelled");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

std::vector<std::string> names(const base::log::Fields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name);
  return out;
}

std::string field(const base::log::Line& line, std::string_view name) {
  for (const auto& f : line.fields) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

TEST_F(RunOnce, LogLinesOfEachEnding) {
  using Level = base::log::Level;
  using Names = std::vector<std::string>;
  ProcessRun failing = sh("printf 'boom\\nanother\\n' >&2; exit 3");
  failing.env = {{"PATH", "/usr/bin:/bin"}, {"UV_DEFAULT_INDEX", "https://u:secret@idx/simple"}};
  run(failing);
  auto lines = sink_->lines_of(kRunProcessLogTarget);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "run_process command spawn start");
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(names(lines[0].fields),
            (Names{"phase", "program", "elapsed_ms", "args", "cwd", "timeout_secs",
                   "environment_keys", "environment_summary"}));
  EXPECT_EQ(field(lines[0], "phase"), "spawn_start");
  EXPECT_EQ(field(lines[0], "timeout_secs"), "20");
  EXPECT_EQ(field(lines[0], "environment_keys"), R"(["PATH", "UV_DEFAULT_INDEX"])");
  EXPECT_EQ(field(lines[0], "environment_summary"),
            R"(PATH(len=13, head=["/usr/bin", "/bin"]); UV_DEFAULT_INDEX=https://***@idx/simple)");
  EXPECT_EQ(lines[1].message, "run_process command spawn done");
  EXPECT_EQ(names(lines[1].fields), (Names{"phase", "program", "pid", "elapsed_ms"}));
  EXPECT_EQ(lines[2].message, "run_process command wait done");
  EXPECT_EQ(names(lines[2].fields), (Names{"phase", "program", "pid", "elapsed_ms", "status",
                                           "stdout_len", "stderr_len", "first_stderr_ms"}));
  EXPECT_EQ(field(lines[2], "status"), "3");
  EXPECT_EQ(field(lines[2], "stderr_len"), "13");
  EXPECT_EQ(field(lines[2], "stdout_len"), "0");
  EXPECT_EQ(lines[3].message, "run_process command exited with error");
  EXPECT_EQ(lines[3].level, Level::Warn);
  EXPECT_EQ(field(lines[3], "phase"), "process_error");
  EXPECT_EQ(field(lines[3], "message"), "boom");

  sink_->clear();
  run(sh("kill -9 $$"));
  lines = sink_->lines_of(kRunProcessLogTarget);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(field(lines[2], "status"), "<absent>");
  EXPECT_EQ(field(lines[3], "message"), "process exited with code -1");

  sink_->clear();
  run(sh("sleep 30", 0.2));
  lines = sink_->lines_of(kRunProcessLogTarget);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].message, "run_process command interrupted");
  EXPECT_EQ(names(lines[2].fields),
            (Names{"phase", "program", "pid", "elapsed_ms", "timeout_secs"}));
  EXPECT_EQ(field(lines[2], "phase"), "timeout");
  EXPECT_EQ(lines[3].message, "run_process command interrupt cleanup done");
  EXPECT_EQ(field(lines[3], "phase"), "interrupt_cleanup_done");

  sink_->clear();
  std::stop_source stop;
  stop.request_stop();
  run(sh("sleep 30"), stop.get_token());
  lines = sink_->lines_of(kRunProcessLogTarget);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(field(lines[2], "phase"), "cancelled");

  sink_->clear();
  run({.program = "no-such-program-h14x", .cwd = cwd(), .timeout_secs = 5});
  lines = sink_->lines_of(kRunProcessLogTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].message, "run_process command failed to start");
  EXPECT_EQ(names(lines[1].fields), (Names{"phase", "program", "elapsed_ms", "error"}));
  EXPECT_EQ(field(lines[1], "error"), "No such file or directory");
}

TEST_F(RunOnce, ReadAndWaitFailuresEndTheRunWithTheirTexts) {
  using Ops = test::FailingChildOps;
  const std::string marker(Ops::kFailMarker);
  struct Case {
    std::string name;
    std::function<void(Ops&)> arrange;
    ProcessRun input;
    std::string want;
    bool wait_error_logged;
  };
  const Case cases[] = {
      {"stdout read fails", [](Ops& ops) { ops.read_error = EIO; },
       sh("echo partial; printf '" + marker + "'; exit 0"),
       "Error reading stdout: Input/output error", false},
      {"stderr read fails", [](Ops& ops) { ops.read_error = EIO; },
       sh("echo out; printf '" + marker + "' >&2"), "Error reading stderr: Input/output error",
       false},
      {"both fail: stdout is reported", [](Ops& ops) { ops.read_error = EIO; },
       sh("printf '" + marker + "' >&2; sleep 0.1; printf '" + marker + "'"),
       "Error reading stdout: Input/output error", false},
      {"the time-out still wins", [](Ops& ops) { ops.read_error = EIO; },
       sh("printf '" + marker + "'; sleep 30", 0.3), "Command timed out after 0.3s", false},
      {"interrupted reads are retried",
       [](Ops& ops) {
         ops.interrupted_reads = 4;
         ops.poll_failures = 2;
         ops.poll_error = EINTR;
       },
       sh("echo hi"), "hi\n", false},
      {"poll fails",
       [](Ops& ops) {
         ops.poll_failures = -1;
         ops.poll_error = EINVAL;
       },
       sh("sleep 30"), "Error: Invalid argument", true},
      {"the exit check fails", [](Ops& ops) { ops.waitid_error = ECHILD; }, sh("echo hi"),
       "Error: No child processes", true},
      {"the wait fails", [](Ops& ops) { ops.waitpid_error = ECHILD; }, sh("echo hi"),
       "Error: No child processes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ops ops;
    c.arrange(ops);
    services().child_ops = &ops;
    sink_->clear();
    const ToolResult result = run(c.input);
    EXPECT_EQ(text_of(result), c.want);
    EXPECT_EQ(result.is_error, c.want != "hi\n");
    EXPECT_LT(ops.polls.load(), 100) << "polled on until the time limit";
    const auto lines = sink_->lines_of(kRunProcessLogTarget);
    ASSERT_FALSE(lines.empty());
    if (c.wait_error_logged) {
      EXPECT_EQ(lines.back().message, "run_process command wait error");
      EXPECT_EQ(lines.back().level, base::log::Level::Warn);
      EXPECT_EQ(names(lines.back().fields),
                (std::vector<std::string>{"phase", "program", "pid", "elapsed_ms", "error"}));
      EXPECT_EQ(field(lines.back(), "phase"), "wait_error");
      EXPECT_EQ("Error: " + field(lines.back(), "error"), c.want);
      // A child still ours is killed, not left running.
      const pid_t pid = std::stoi(field(lines.back(), "pid"));
      EXPECT_TRUE(tessaron::test::eventually([pid] { return tessaron::test::process_gone(pid); }));
    } else {
      EXPECT_NE(lines.back().message, "run_process command wait error");
    }
  }
}

// Without /dev/null the child still runs, its input at its end; where not
// even a stand-in can be had, the error names /dev/null, not the program.
TEST_F(RunOnce, WithoutTheNullDeviceTheChildRunsWithItsInputAtItsEnd) {
  using Ops = test::FailingChildOps;
  struct Case {
    const char* name;
    int null_device_error;
    int pipe_error;
    std::string want;
  };
  const Case cases[] = {
      {"no /dev/null", ENOENT, 0, "hi\nend\n"},
      {"/dev/null refused", EACCES, 0, "hi\nend\n"},
      {"no stand-in either", ENOENT, EMFILE,
       "Error: cannot open /dev/null (No such file or directory), nor make a stand-in for it: "
       "Too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops ops;
    ops.null_device_error = c.null_device_error;
    ops.pipe_error = c.pipe_error;
    services().child_ops = &ops;
    // Where no descriptor ever comes free the start waits for room until
    // its time-out, then names what it lacked.
    const ToolResult result = run(sh("echo hi; cat; echo end", c.pipe_error != 0 ? 1 : 20));
    EXPECT_EQ(text_of(result), c.want);
    EXPECT_EQ(result.is_error, c.pipe_error != 0);
  }
}

TEST_F(RunOnce, ResolutionErrorsEndTheRunBeforeTheSpawn) {
  python().context = base::Err(std::string("no managed python here"));
  std::vector<ToolResult> views;
  const ToolResult result =
      run({.program = "python", .args = {"x.py"}, .cwd = cwd(), .timeout_secs = 5}, std::nullopt,
          [&](ToolResult view) { views.push_back(view); });
  EXPECT_EQ(result, ToolResult::error("no managed python here"));
  EXPECT_TRUE(views.empty());
  EXPECT_TRUE(sink_->lines_of(kRunProcessLogTarget).empty());
}

// A resolver whose resolution throws, as a failing background task would.
class ThrowingContext : public tessaron::test::FakePythonContext {
 public:
  base::Result<EnvPairs, std::string> resolve_shell_environment_with_runtime_cwd(
      const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
      std::stop_token, ProbeWait*) override {
    throw std::runtime_error("resolver broke");
  }
};

TEST_F(RunOnce, AnExceptionInResolutionBecomesItsResult) {
  services().python = std::make_shared<ThrowingContext>();
  EXPECT_EQ(run(sh("true")),
            ToolResult::error("resolve_process_target join failed: resolver broke"));
}

TEST(ProcessErrorMessage, FirstLineOrTheCode) {
  struct Case {
    std::optional<int> code;
    std::string stderr_text;
    std::string want;
  };
  const Case cases[] = {
      {3, "boom\nanother\n", "boom"},
      {3, "  \n boom\r\nx", "boom"},
      {3, "", "process exited with code 3"},
      {std::nullopt, " \n\t", "process exited with code -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(process_error_message(c.code, c.stderr_text), c.want);
}

TEST(SummarizeEnvironment, ListedNamesOnly) {
  struct Case {
    std::optional<EnvPairs> pairs;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "none"},
      {EnvPairs{}, "keys-only"},
      {EnvPairs{{"HOME", "/h"}, {"CI", "1"}}, "keys-only"},
      {EnvPairs{{"PATH", "/a:/b:/c:/d:/e"}}, R"(PATH(len=14, head=["/a", "/b", "/c", "/d"]))"},
      {EnvPairs{{"VIRTUAL_ENV", "/v"},
                {"HOME", "/h"},
                {"UV_CACHE_DIR", "/c"},
                {"TESSARON_PYTHON_RUNTIME_ROOT", "/r"},
                {"PATH", ""}},
       R"(VIRTUAL_ENV=/v; UV_CACHE_DIR=/c; TESSARON_PYTHON_RUNTIME_ROOT=/r; PATH(len=0, head=[""]))"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_environment(c.pairs), c.want);
}

TEST(FormatSeconds, ShortestPlainDecimal) {
  EXPECT_EQ(format_seconds(120), "120");
  EXPECT_EQ(format_seconds(2.5), "2.5");
  EXPECT_EQ(format_seconds(0.001), "0.001");
  EXPECT_EQ(format_seconds(1e20), "100000000000000000000");
}

TEST(RedactUrlUserinfo, HidesUserAndPassword) {
  EXPECT_EQ(redact_url_userinfo("--index-url=https://me:pw@host/simple x@y"),
            "--index-url=https://***@host/simple x@y");
  EXPECT_EQ(redact_url_userinfo("https://host/a@b"), "https://host/a@b");
  EXPECT_EQ(redact_url_userinfo("a http://u@h b https://v:w@k/"),
            "a http://***@h b https://***@k/");
}

}  // namespace process_run_once_test
}  // namespace tessaron::tools::process
