// The built program, run as a user or a host runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/golden.h"
#include "cli/program.h"
#include "core/chat/anthropic_sse.h"
#include "support/loopback_server.h"
#include "support/python.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace tessaron::cli {
namespace binary_test {

using test::Outcome;

Outcome run(const std::string& program, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env = {}) {
  return test::run_program(program, std::move(args), std::move(env));
}

Outcome tessaron(std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
  return run(TESSARON_BINARY, std::move(args), std::move(env));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Program, Goldens) {
  const test::Golden cases[] = {
      {"no argument", {}, 2, "", nullptr, "Respond with pong (connectivity check)"},
      {"help flag", {"--help"}, 0, nullptr, "Tessaron CLI \u2014 AI agent runtime", ""},
      {"help command", {"help"}, 0, nullptr, "Enter stdio mode (JSON Lines over stdin/stdout)", ""},
      {"short version flag", {"-V"}, 0, "tessaron 0.2.1\n", nullptr, ""},
      {"version flag", {"--version"}, 0, "tessaron 0.2.1\n", nullptr, ""},
      {"version command", {"version"}, 0, "0.2.1\n", nullptr, ""},
      {"ping command", {"ping"}, 0, "pong\n", nullptr, ""},
      {"version flag below the root", {"version", "-V"}, 2, "", nullptr, "error: "},
      {"unknown command", {"nope"}, 2, "", nullptr, "error: "},
      {"invalid UTF-8 command", {"\xff"}, 2, "", nullptr, "invalid UTF-8"},
      {"invalid UTF-8 extra argument", {"ping", "\xff"}, 2, "", nullptr, "invalid UTF-8"},
  };
  for (const test::Golden& c : cases) {
    const Outcome r = tessaron({c.args.begin(), c.args.end()});
    test::expect_golden(c, r.status, r.out, r.err);
  }
}

TEST(Program, OneShotCommandsLogNothing) {
  const Outcome r = tessaron({"ping"}, {{"TESSARON_LOG", "trace"}});
  EXPECT_EQ(r.out, "pong\n");
  EXPECT_EQ(r.err, "");
}

// A terminal user learns what happened to their own files: a copy of the
// configuration's old text that is set aside is named on standard error,
// while the answer stays on standard output.
TEST(Program, OneShotCommandsShowWarningsAboutTheUsersFiles) {
  test::TempDir dir("oneshot-warn");
  const std::filesystem::path config = dir / ".tessaron" / "config.toml";
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << "language = \"mine\"\n";
  // A copy without the record of a save: not provably the file's.
  std::ofstream(config.string() + ".before-save") << "language = \"copy\"\n";
  const Outcome r =
      tessaron({"config", "get-default"}, {{"HOME", dir.path().string()}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"model\"")) << r.out;
  EXPECT_TRUE(contains(r.err,
                       " WARN the copy left by an interrupted save is not of the file's "
                       "current text: the file is kept and the copy set aside"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "copy=" + config.string() + ".before-save.set-aside-")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(config.string() + ".before-save"));
  // Nothing else of the log.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(Program, ClosedOutputIsAnErrorNotASignal) {
  // The reader is gone before the program starts.
  const Outcome closed =
      run(test::kPython, {"-c",
                          "import os, subprocess, sys\n"
                          "r, w = os.pipe(); os.close(r)\n"
                          "p = subprocess.run([sys.argv[1], 'version'], stdout=w, "
                          "stderr=subprocess.PIPE)\n"
                          "sys.stdout.write('%d\\n' % p.returncode)\n"
                          "sys.stdout.write(p.stderr.decode())\n",
                          TESSARON_BINARY});
  EXPECT_EQ(closed.out, "1\nerror: cannot write output: Broken pipe\n");
  // The reader may or may not be gone by the time of the write.
  const Outcome piped =
      run("bash", {"-c", "\"$0\" version | head -c0; echo ${PIPESTATUS[0]}", TESSARON_BINARY});
  EXPECT_TRUE(piped.out == "0\n" || piped.out == "1\n") << piped.out << piped.err;
}

// Help and version fail as every command does when standard output is a
// full disk: exit 1 and the reason on standard error.
TEST(Program, FullOutputIsReportedByEveryPrintingCommand) {
  for (const char* args : {"version", "ping", "--version", "-V", "--help", "help", "session --help",
                           "session help exists", "config path"}) {
    SCOPED_TRACE(args);
    const Outcome r = run(
        "bash", {"-c", "\"$0\" " + std::string(args) + " >/dev/full; echo $?", TESSARON_BINARY});
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.err, "error: cannot write output: No space left on device\n");
  }
}

// The server whose output is lost (a full disk, a host that closed its
// end of the pipe) says so once on standard error and ends with status 1,
// whether the loss comes while it reads or during its stop.
TEST(Program, StdioEndsWithOneWhenItsOutputIsLost) {
  test::TempDir dir("stdio-output");
  const std::string lines =
      "{\"id\":\"1\",\"method\":\"ping\"}\n{\"id\":\"2\",\"method\":\"session.list\"}\n";
  struct Row {
    const char* name;
    std::string script;
    const char* reason;
  };
  const Row rows[] = {
      {"a full disk", "printf '%s' \"$1\" | \"$0\" stdio >/dev/full; echo $?",
       "No space left on device"},
      // The reader is gone before the server starts.
      {"a closed pipe",
       "python3 -c 'import os, subprocess, sys\n"
       "r, w = os.pipe(); os.close(r)\n"
       "p = subprocess.run([sys.argv[1], \"stdio\"], input=sys.argv[2].encode(), stdout=w)\n"
       "print(p.returncode)' \"$0\" \"$1\"",
       "Broken pipe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = run("bash", {"-c", row.script, TESSARON_BINARY, lines},
                          {{"HOME", dir.path().string()},
                           {"TESSARON_LOCK_FILE", (dir / "lock").string()},
                           {"NO_COLOR", "1"}});
    EXPECT_EQ(r.out, "1\n") << r.err;
    const std::string logged =
        std::string("stdio server failed while writing output: ") + row.reason;
    std::size_t times = 0;
    for (std::size_t at = r.err.find(logged); at != std::string::npos;
         at = r.err.find(logged, at + 1)) {
      ++times;
    }
    EXPECT_EQ(times, 1u) << r.err;
  }
}

// After "--" every argument is a value, so a session id that begins with a
// hyphen (a host may make one) is reachable from the command line.
TEST(Program, ArgumentsAfterTheEndOfOptionsAreValues) {
  test::TempDir dir("end-of-options");
  const std::string sessions = (dir / "sessions").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {{"session", "exists", "--sessions-dir", sessions, "--", "-abc"}, 0, "false\n"},
      {{"session", "exists", "--sessions-dir", sessions, "--", "--help"}, 0, "false\n"},
      {{"session", "exists", "--sessions-dir", sessions, "--", "-"}, 0, "false\n"},
      {{"session", "exists", "--sessions-dir", sessions, "-abc"}, 2, ""},
      {{"session", "exists", "--sessions-dir", sessions, "-5"}, 2, ""},
      {{"skills", "get", "--", "-x"}, 1, ""},  // looked up, and not found
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = tessaron(c.args, {{"HOME", dir.path().c_str()}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status == 2) {
      EXPECT_TRUE(contains(r.err, "error: ")) << r.err;
    }
  }
}

TEST(Program, StdioScenarios) {
  for (const char* scenario : {"pipelined", "lines", "invalid_utf8", "eof_idle", "eof_running",
                               "descriptors", "log_filter", "lock", "config_refused"}) {
    test::TempDir dir("stdio");
    const Outcome r =
        run(test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY, scenario, dir.path().string()});
    EXPECT_EQ(r.status, 0) << scenario << "\n" << r.out << r.err;
  }
}

TEST(Program, AgentStartWithAToolTheHostRuns) {
  using core::chat::test::anthropic_reply;
  test::LoopbackServer model;
  model.push(anthropic_reply(
      {{.type = "tool_use", .text = "{\"q\":\"x\"}", .id = "toolu_1", .name = "host_lookup"}},
      "tool_use"));
  model.push(anthropic_reply({{.type = "text", .text = "done"}}));
  test::TempDir dir("stdio");
  const Outcome r = run(
      test::kPython, {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "client_tool", dir.path().string()},
      {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The host's answer went back to the model as the tool's result.
  EXPECT_NE(requests[1].body.find("found it"), std::string::npos) << requests[1].body;
}

// The model's reply that runs the client's child script (a child that
// starts a grandchild and writes both ids to chat.pids) through run_process.
test::Reply run_child_script_reply() {
  return core::chat::test::anthropic_reply({{.type = "tool_use",
                                             .text = R"({"mode":"direct","program":"sh",)"
                                                     R"("args":["child.sh","chat.pids"]})",
                                             .id = "toolu_1",
                                             .name = "run_process"}},
                                           "tool_use");
}

// Input ends while a tool.execute and a chat's built-in run_process each run
// a child with a grandchild: the stop ends them all before the exit.
TEST(Program, NoChildOutlivesTheStop) {
  test::LoopbackServer model;
  model.push(run_child_script_reply());
  test::TempDir dir("stdio");
  const Outcome r =
      run(test::kPython,
          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "children_at_stop", dir.path().string()},
          {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Input ends while the chat's third tool call waits on the host: the
// session keeps the prompt and the two rounds that completed.
TEST(Program, TheStopKeepsTheCompletedRounds) {
  using core::chat::test::anthropic_reply;
  test::LoopbackServer model;
  // Each call asks another thing: a call repeated three times would end the
  // run before the third waits.
  for (const std::string n : {"1", "2", "3"}) {
    model.push(anthropic_reply({{.type = "tool_use",
                                 .text = "{\"q\":\"" + n + "\"}",
                                 .id = "toolu_" + n,
                                 .name = "host_lookup"}},
                               "tool_use"));
  }
  test::TempDir dir("stdio");
  const Outcome r =
      run(test::kPython,
          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "stop_keeps_rounds", dir.path().string()},
          {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(model.requests().size(), 3u);
}

// A model endpoint that answers 200 with a page (a login portal, a wrong
// base URL) fails the chat with an error naming the page, for every
// client, and the session keeps the user's message and no empty reply.
TEST(Program, AChatAnsweredWithAPageFailsAndStoresNoReply) {
  for (const char* type : {"anthropic", "openai-compatible", "google"}) {
    SCOPED_TRACE(type);
    test::LoopbackServer model;
    model.push({.headers = {{"Content-Type", "text/html"}},
                .pieces = {"<html><body>Sign in</body></html>"}});
    test::TempDir dir("page");
    const std::string sessions = (dir / "sessions").string();
    const Outcome r =
        tessaron({"agent", "chat", "--message", "hi", "--provider-type", type, "--api-key", "k",
                  "--model", "m", "--base-url", model.url(""), "--sessions-dir", sessions},
                 {{"HOME", dir.path().string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.out, "message_complete")) << r.out;
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_TRUE(contains(last, "\"event\":\"error\"")) << r.out;
    EXPECT_TRUE(contains(last,
                         "HTTP 200 with content type text/html, not an event stream: "
                         "<html><body>Sign in</body></html>"))
        << last;
    EXPECT_EQ(model.requests().size(), 1u) << "not retried";
    std::string records;
    for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
      if (entry.path().extension() == ".jsonl") records += test::read_file(entry.path());
    }
    EXPECT_TRUE(contains(records, "\"role\":\"user\"")) << records;
    EXPECT_FALSE(contains(records, "\"role\":\"assistant\"")) << records;
  }
}

// An interrupt, termination or hang-up signal ends every child the program
// started (with its grandchildren) and then the program, by that signal:
// for the server during a tool.execute (a SIGTERM after its orderly stop),
// and for a one-shot chat while the model's run_process runs. The client
// checks each descendant gone through its pidfd.
TEST(Program, ASignalEndsTheChildrenAndThenTheProgram) {
  struct Case {
    const char* scenario;
    const char* signal;
  };
  const Case cases[] = {
      {"signal_during_tool", "TERM"}, {"signal_during_tool", "INT"},  {"signal_during_tool", "HUP"},
      {"signal_during_chat", "INT"},  {"signal_during_chat", "TERM"}, {"signal_during_chat", "HUP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " SIG" + c.signal);
    test::LoopbackServer model;
    model.push(run_child_script_reply());
    test::TempDir dir("signal");
    const Outcome r = run(test::kPython,
                          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, c.scenario, dir.path().string()},
                          {{"TESSARON_MODEL_URL", model.url("")}, {"SIGNAL_NAME", c.signal}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// No libcrypto that loads: the requests that need it fail with an error
// naming it; the server answers every other request and ends cleanly.
TEST(Program, StdioWithABrokenLibcrypto) {
  test::LoopbackServer model;
  test::TempDir dir("stdio");
  const Outcome r =
      run(test::kPython,
          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "broken_libcrypto", dir.path().string()},
          {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(model.requests().empty());
}

// AddressSanitizer reserves its shadow memory up front: its server cannot
// run under RLIMIT_AS and is bounded by its resident size instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct StdioScenario {
  const char* name;      // what it sends the server
  const char* scenario;  // the client's name for it
};

// Each scenario in a directory of its own: the client checks every answer,
// and the server ends cleanly.
void expect_clean_ends(std::initializer_list<StdioScenario> scenarios) {
  for (const StdioScenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    test::TempDir dir("stdio");
    const Outcome r = run(test::kPython,
                          {TESSARON_STDIO_CLIENT, TESSARON_BINARY, s.scenario, dir.path().string()},
                          {{"TESSARON_STDIO_SANITIZED", kSanitized ? "1" : "0"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// What the server reads and did not write, and what a model asks for, never
// hangs it or takes its memory: every request is answered within a minute,
// under a memory bound (RLIMIT_AS, or a resident-size limit for a sanitized
// build), and the server ends cleanly.
TEST(Program, NothingFromOutsideHangsOrExhaustsTheServer) {
  expect_clean_ends({
      {"a venv's pyvenv.cfg or a stored image that is no regular file", "outside_files"},
      {"a page that never ends, asked for 10^13 bytes", "web_fetch_endless"},
  });
}

// What memory cannot hold, under RLIMIT_AS: each request is answered (with
// -3 "internal error: std::bad_alloc" when it must), the next one too, and
// the server ends cleanly and releases its lock.
TEST(Program, WhatMemoryCannotHoldDoesNotWedgeTheServer) {
  if (auto why = test::allocation_failure_ends_the_process()) {
    GTEST_SKIP() << *why
                 << "; the line reader's, the writer's and the server's own tests "
                    "inject the failure through their seams";
  }
  expect_clean_ends({
      {"a 300 MiB request line, the bound at its size plus 768 MiB", "huge_line"},
      {"session.load of a 100 MiB message, the bound at 3.5 and 5.5 times it", "huge_answer"},
  });
}

TEST(Program, LockFailuresAtStart) {
  test::TempDir dir("stdio-lock");
  const Outcome empty = tessaron({"stdio"}, {{"TESSARON_LOCK_FILE", ""}});
  EXPECT_EQ(empty.status, 42);
  EXPECT_TRUE(contains(empty.err,
                       "TESSARON_STARTUP_ERROR {\"details\":{\"lock_path\":\"\"},\"kind\":"
                       "\"lock_file_create_failed\",\"message\":\"cannot create lock file : "))
      << empty.err;
  const Outcome home =
      tessaron({"stdio"}, {{"TESSARON_LOCK_FILE", "\xff"}, {"HOME", dir.path().string()}});
  EXPECT_EQ(home.status, 0) << "an unusable variable falls back to the home: " << home.err;
  EXPECT_TRUE(std::filesystem::exists(dir / ".tessaron" / "tessaron.lock"));
}

}  // namespace binary_test
}  // namespace tessaron::cli
