// The built program, run as a user or a host runs it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/golden.h"
#include "cli/program.h"
#include "core/chat/anthropic_sse.h"
#include "support/loopback_server.h"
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

TEST(Program, ClosedOutputIsAnErrorNotASignal) {
  // The reader is gone before the program starts.
  const Outcome closed = run("python3", {"-c",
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

TEST(Program, StdioScenarios) {
  for (const char* scenario : {"pipelined", "lines", "invalid_utf8", "eof_idle", "eof_running",
                               "descriptors", "log_filter", "lock", "config_refused"}) {
    test::TempDir dir("stdio");
    const Outcome r =
        run("python3", {TESSARON_STDIO_CLIENT, TESSARON_BINARY, scenario, dir.path().string()});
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
  const Outcome r =
      run("python3", {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "client_tool", dir.path().string()},
          {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The host's answer went back to the model as the tool's result.
  EXPECT_NE(requests[1].body.find("found it"), std::string::npos) << requests[1].body;
}

// Input ends while a tool.execute and a chat's built-in run_process each run
// a child with a grandchild: the stop ends them all before the exit.
TEST(Program, NoChildOutlivesTheStop) {
  using core::chat::test::anthropic_reply;
  test::LoopbackServer model;
  model.push(anthropic_reply({{.type = "tool_use",
                               .text = R"({"mode":"direct","program":"sh",)"
                                       R"("args":["child.sh","chat.pids"]})",
                               .id = "toolu_1",
                               .name = "run_process"}},
                             "tool_use"));
  test::TempDir dir("stdio");
  const Outcome r = run(
      "python3", {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "children_at_stop", dir.path().string()},
      {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// No libcrypto that loads: the requests that need it fail with an error
// naming it; the server answers every other request and ends cleanly.
TEST(Program, StdioWithABrokenLibcrypto) {
  test::LoopbackServer model;
  test::TempDir dir("stdio");
  const Outcome r = run(
      "python3", {TESSARON_STDIO_CLIENT, TESSARON_BINARY, "broken_libcrypto", dir.path().string()},
      {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(model.requests().empty());
}

// A sanitized build reserves its shadow memory up front (no RLIMIT_AS) and
// ends the process where memory runs out instead of throwing std::bad_alloc.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

Outcome stdio_scenario(const char* scenario, const test::TempDir& dir) {
  return run("python3", {TESSARON_STDIO_CLIENT, TESSARON_BINARY, scenario, dir.path().string()},
             {{"TESSARON_STDIO_SANITIZED", kSanitized ? "1" : "0"}});
}

// What the server reads and did not write, and what a model asks for, never
// hangs it or takes its memory: every request is answered within a minute,
// under a memory bound (RLIMIT_AS, or a resident-size limit for a sanitized
// build), and the server ends cleanly.
TEST(Program, NothingFromOutsideHangsOrExhaustsTheServer) {
  struct Case {
    const char* fault;
    const char* scenario;
  };
  const Case cases[] = {
      {"a venv's pyvenv.cfg or a stored image that is no regular file", "outside_files"},
      {"a page that never ends, asked for 10^13 bytes", "web_fetch_endless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    test::TempDir dir("stdio");
    const Outcome r = stdio_scenario(c.scenario, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// A 300 MiB line with the address space bounded to the server's size plus
// 768 MiB, then a version request: both are answered, the server ends
// cleanly, and its lock is released.
TEST(Program, ALineMemoryCannotHoldDoesNotWedgeTheServer) {
  if (kSanitized) {
    GTEST_SKIP() << "a sanitized build ends the process when memory runs out, instead of "
                    "throwing std::bad_alloc; the line reader's and the server's own tests "
                    "drop such a line through their memory seam";
  }
  test::TempDir dir("stdio");
  const Outcome r = stdio_scenario("huge_line", dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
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
