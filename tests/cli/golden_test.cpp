// The command groups as a user runs them: the built program with HOME, the
// configuration file and the sessions directory in a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "core/chat/anthropic_sse.h"
#include "support/child_limit.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tessaron::cli {
namespace golden_test {

using nlohmann::json;

// What one child process left behind. signalled is kept apart from status because a process killed
// by a signal has no exit code, which leaves status at -1.
struct Outcome {
  int status = -1;
  bool signalled = false;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for every test, so each has its own directory with a home and an
// empty store. run_program starts the child in that directory, which lets a test pass relative
// names and then look for the files through dir_.
class Golden : public testing::Test {
 protected:
  Golden() {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "empty");
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  Outcome run_program(const std::string& program, std::vector<std::string> args) const {
    base::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    // Relative names in the tests, such as missing.json and saved.toml, resolve in the temporary
    // directory because of this setting.
    options.cwd = dir_.path().string();
    // HOME leads the default configuration path into the temporary directory. With TESSARON_LOG at
    // trace, the tests that expect an empty standard error also show that no log text gets there.
    options.env = {{"HOME", path("home")}, {"TESSARON_LOG", "trace"}};
    auto done = base::run_and_collect(options, test::helper_limit(std::chrono::seconds(60)));
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded here and the next line leaves. The empty result has status -1, which no test
    // expects.
    EXPECT_TRUE(done) << program;
    if (!done) return {};
    return {done->status.code().value_or(-1), done->status.signal().has_value(), done->out,
            done->err};
  }

  Outcome tessaron(std::vector<std::string> args) const {
    return run_program(TESSARON_BINARY, std::move(args));
  }

  test::TempDir dir_{"cli-golden"};
};

// An empty prefix matches any text, so a caller that means no output at all needs a separate
// check.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

TEST_F(Golden, Commands) {
  // The files fail at three stages: latin1.json is not valid UTF-8 and counts as unreadable,
  // empty.json and bad.json are read but do not parse, and array.json parses but is refused as a
  // provider.
  test::write_file(dir_ / "empty.json", "");
  test::write_file(dir_ / "latin1.json", "{\"k\": \"caf\xe9\"}");
  test::write_file(dir_ / "bad.json", "{\"default_provider\": ");
  test::write_file(dir_ / "array.json", "[1]");
  const std::string empty = path("empty");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact
    std::string err;  // a prefix; "" means nothing at all
  };
  // Status 2 marks a line that was refused, 1 a command that failed. The last row differs:
  // compacting an empty session prints an error object on standard output and still ends with 0.
  const Case cases[] = {
      {{"config"}, 2, "", "Configuration management\n"},
      {{"session"}, 2, "", "Session management\n"},
      {{"skills"}, 2, "", "Skills management\n"},
      {{"agent"}, 2, "", "Agent interaction\n"},
      {{"config", "path", "--config-path", "X"}, 0, "X\n", ""},
      {{"config", "get-provider"}, 2, "", "error: "},
      {{"config", "get-provider", "-p"}, 2, "", "error: "},
      {{"config", "save", "--file", "missing.json", "--config-path", "saved.toml"},
       1,
       "",
       "error: cannot read file missing.json: No such file or directory\n"},
      {{"config", "save", "--file", "empty.json", "--config-path", "saved.toml"},
       1,
       "",
       "error: invalid JSON in empty.json: "},
      {{"config", "save", "--file", "latin1.json", "--config-path", "saved.toml"},
       1,
       "",
       "error: cannot read file latin1.json: "},
      {{"config", "save", "--file", "./bad.json", "--config-path", "saved.toml"},
       1,
       "",
       "error: invalid JSON in ./bad.json: "},
      {{"config", "add-provider", "--file", "array.json", "--config-path", "saved.toml"},
       1,
       "",
       "error: invalid provider: "},
      {{"session", "exists", "x", "--sessions-dir", empty}, 0, "false\n", ""},
      {{"session", "load", "-x"}, 2, "", "error: "},
      {{"session", "delete-message", "s", "--index", "-1"}, 2, "", "error: "},
      {{"session", "exists", "\xff", "--sessions-dir", empty}, 2, "", "error: "},
      {{"session", "list", "--sessions-dir", "\xff"}, 2, "", "error: "},
      {{"skills", "get"}, 2, "", "error: "},
      {{"agent", "compact", "--session-id", "nope", "--provider-type", "anthropic", "--api-key",
        "k", "--model", "m", "--sessions-dir", empty},
       0,
       "{\"error\":{\"code\":-2,\"message\":\"session is empty, nothing to compact\"},\"id\":null}"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    const std::string name = testing::PrintToString(c.args);
    const Outcome r = tessaron(c.args);
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_TRUE(starts_with(r.err, c.err)) << name << ": " << r.err;
    }
  }
  // The save and add-provider rows name saved.toml relative to the working directory, so one check
  // after the loop covers them together.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "saved.toml")) << "no failed command wrote a file";
}

TEST_F(Golden, HelpOnRequest) {
  const Outcome group_help = tessaron({"config", "help"});
  EXPECT_EQ(group_help.status, 0);
  EXPECT_NE(group_help.out.find("remove-provider"), std::string::npos) << group_help.out;
  EXPECT_EQ(group_help.err, "");
  const Outcome root_help = tessaron({"help", "session"});
  EXPECT_EQ(root_help.status, 0);
  EXPECT_NE(root_help.out.find("Fork a session from a specific message"), std::string::npos)
      << root_help.out;
  EXPECT_EQ(root_help.err, "");
}

TEST_F(Golden, LoadCreatesTheTemplateAndPrintsIndentedJson) {
  const Outcome r = tessaron({"config", "load"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Fixes the two-space indentation; accept then checks, without throwing, that the whole output
  // is one JSON value.
  EXPECT_TRUE(starts_with(r.out, "{\n  \"")) << r.out;
  EXPECT_TRUE(json::accept(r.out)) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "home" / ".tessaron" / "config.toml"));
}

TEST_F(Golden, ConfigurationFilesTheReaderRefuses) {
  struct Case {
    std::string name;
    std::string text;
    std::string err;  // exact
  };
  auto nested = [](std::size_t keys) {
    std::string text = "[channels]\nweixin.a";
    for (std::size_t i = 1; i < keys; ++i) text += ".a";
    return text + " = 1\n";
  };
  // The column does not depend on the depth of the input, because reading stops at a fixed point.
  // weixin takes columns 1 to 6 and the k-th ".a" ends at column 6 + 2k, so column 256 is the
  // 125th "a", which even the 1,000-level row reaches.
  const std::string too_deep =
      "error: Parse error: recursion limit exceeded at line 2 column 256\n";
  const Case cases[] = {
      {"1,000 levels", nested(1'000), too_deep},
      {"35,000 levels", nested(35'000), too_deep},
      {"500,000 levels", nested(500'000), too_deep},
      {"a character toml++ does not take", "[\u3042]\n", ""},
  };
  for (const Case& c : cases) {
    test::write_file(dir_ / "config.toml", c.text);
    const Outcome r = tessaron({"config", "load", "--config-path", path("config.toml")});
    // Very deep nesting must end in an ordinary error, not in a process killed for running out of
    // stack.
    EXPECT_FALSE(r.signalled) << c.name;
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // An empty err asks for the common prefix alone here, unlike in Commands, where it means
    // silence.
    if (c.err.empty()) {
      EXPECT_TRUE(starts_with(r.err, "error: Parse error: ")) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

TEST_F(Golden, EmptyStoresAndUnknownNames) {
  const std::string empty = path("empty");
  const Outcome list = tessaron({"session", "list", "--sessions-dir", empty});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "{\n  \"items\": [],\n  \"page\": 1,\n  \"per_page\": 20,\n  \"total\": 0\n}\n");

  const Outcome discover =
      tessaron({"skills", "discover", "--user-dir", empty, "--project-dir", empty});
  EXPECT_EQ(discover.status, 0) << discover.err;
  EXPECT_EQ(discover.out, "{\n  \"skills\": [],\n  \"total\": 0\n}\n");
  EXPECT_EQ(discover.err, "");

  const Outcome unknown =
      tessaron({"skills", "get", "nope", "--user-dir", empty, "--project-dir", empty});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_TRUE(starts_with(unknown.err, "error: ")) << unknown.err;

  // The largest index passes the parser; what it means is the method's.
  const Outcome fork = tessaron(
      {"session", "fork", "s", "--from-index", "18446744073709551615", "--sessions-dir", empty});
  // The store holds no session s, yet the fork succeeds and reports a new id.
  EXPECT_EQ(fork.status, 0) << fork.err;
  EXPECT_TRUE(json::parse(fork.out).contains("new_session_id")) << fork.out;
}

std::vector<json> json_lines(const std::string& text) {
  // A line that is not JSON, a blank one included, makes parse throw, which fails the calling
  // test.
  std::vector<json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(json::parse(line));
  return lines;
}

TEST_F(Golden, ChatPrintsTheRunsLinesAtTheEnd) {
  for (const int status : {200, 500}) {
    test::LoopbackServer server;
    if (status == 200) {
      server.push(core::chat::test::anthropic_reply({{"text", "pong"}}));
    } else {
      // Several replies are queued so that a client that tries again after a 500 can get the same
      // answer.
      for (int i = 0; i < 8; ++i) server.push({.status = 500, .pieces = {"{\"error\":{}}"}});
    }
    const Outcome r = tessaron({"agent", "chat", "--message", "hi", "--provider-type", "anthropic",
                                "--api-key", "k", "--model", "m", "--base-url", server.url(""),
                                "--sessions-dir", path("sessions")});
    EXPECT_EQ(r.status, 0) << status << r.err;
    const std::vector<json> lines = json_lines(r.out);
    ASSERT_FALSE(lines.empty()) << status;
    for (const json& line : lines) EXPECT_TRUE(line.at("id").is_null()) << line;
    // A failed run ends with its error line, and the status stays 0.
    EXPECT_EQ(lines.back().value("event", ""), status == 200 ? "done" : "error") << r.out;
    // Compares two truth values, so each text must be present for its own status and absent for
    // the other.
    EXPECT_EQ(r.out.find("pong") != std::string::npos, status == 200) << r.out;
    EXPECT_EQ(r.out.find("HTTP 500") != std::string::npos, status == 500) << r.out;
    // front() needs at least one request. The key typed on the command line must arrive in the
    // x-api-key header.
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().header_values("x-api-key"), std::vector<std::string>{"k"});
  }
}

TEST_F(Golden, OutputThatGoesAwayIsAnErrorNotASignal) {
  // bash takes the first word after the script as $0, here the program. head -c0 leaves without
  // reading, so the two race: the write may land before the pipe closes (0) or fail after it (1).
  // Death by SIGPIPE would show as 141, that is 128 + 13.
  const Outcome piped = run_program(
      "bash", {"-c", "\"$0\" config path --config-path X | head -c0; echo ${PIPESTATUS[0]}",
               TESSARON_BINARY});
  EXPECT_TRUE(piped.out == "0\n" || piped.out == "1\n") << piped.out << piped.err;
  // Closing standard output beforehand removes the race, so the status must be 1. echo prints it
  // on the output of bash, which is still open.
  const Outcome closed = run_program(
      "bash", {"-c", "\"$0\" config path --config-path X >&-; echo $?", TESSARON_BINARY});
  EXPECT_EQ(closed.out, "1\n") << closed.err;
  EXPECT_TRUE(starts_with(closed.err, "error: cannot write output: ")) << closed.err;
}

}  // namespace golden_test
}  // namespace tessaron::cli
