#include "cli/app.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cli/golden.h"

namespace tessaron::cli {
namespace app_test {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// A group with one command, to show how groups hang under the root.
void add_test_group(CLI::App& root, const CommandContext& context) {
  CLI::App* group = root.add_subcommand("things", "Thing management");
  CLI::App* get = group->add_subcommand("get", "Get a thing");
  auto name = std::make_shared<std::string>();
  get->add_option("NAME", *name, "Thing name")->required();
  context.on_run(*get, [name, &oneshot = context.oneshot] {
    return oneshot.dispatch("things.get", {{"name", *name}});
  });
}

// The groups whose add function ran, in order.
std::vector<std::string> built_groups;

void add_recorded_things(CLI::App& root, const CommandContext& context) {
  built_groups.push_back("things");
  add_test_group(root, context);
}

void add_recorded_others(CLI::App& root, const CommandContext&) {
  built_groups.push_back("others");
  root.add_subcommand("others", "Other management")->add_subcommand("list", "List others");
}

constexpr CommandGroup kThings[] = {{"things", add_test_group}};

class CommandLineTest : public ::testing::Test {
 protected:
  Outcome run(std::vector<const char*> args, std::span<const CommandGroup> groups = kThings,
              bool whole_tree = false) {
    args.insert(args.begin(), "tessaron");
    CapturedConsole console;
    console.out_errno = out_errno_;
    OneShot oneshot(
        [this](base::Request request) {
          methods_.push_back(request.method);
          if (request.method == "version") return base::Response::ok(request.id, "0.2.1");
          if (request.method == "ping") return base::Response::ok(request.id, "pong");
          return base::Response::err(request.id, -1, "unknown method: " + request.method);
        },
        {}, console);
    CommandLineSetup setup{&oneshot, [this] { return ++stdio_runs_, 0; }, groups};
    setup.whole_tree = whole_tree;
    Outcome outcome;
    outcome.status = run_command_line(args, setup, console);
    outcome.out = console.out_text;
    outcome.err = console.err_text;
    return outcome;
  }

  std::vector<std::string> methods_;
  int stdio_runs_ = 0;
  int out_errno_ = 0;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(CommandLineTest, Goldens) {
  const test::Golden cases[] = {
      {"version flag", {"--version"}, 0, "tessaron 0.2.1\n", nullptr, ""},
      {"short version flag", {"-V"}, 0, "tessaron 0.2.1\n", nullptr, ""},
      {"version command", {"version"}, 0, "0.2.1\n", nullptr, ""},
      {"ping command", {"ping"}, 0, "pong\n", nullptr, ""},
      {"root help", {"--help"}, 0, nullptr, "Tessaron CLI \u2014 AI agent runtime", ""},
      {"help command", {"help"}, 0, nullptr, "Respond with pong (connectivity check)", ""},
      {"help of a command", {"help", "things"}, 0, nullptr, "Get a thing", ""},
      {"group help flag", {"things", "--help"}, 0, nullptr, "Get a thing", ""},
      {"group help command", {"things", "help", "get"}, 0, nullptr, "Thing name", ""},
      {"no command", {}, 2, "", nullptr, "Enter stdio mode (JSON Lines over stdin/stdout)"},
      {"group without command", {"things"}, 2, "", nullptr, "Get a thing"},
      {"version below the root", {"version", "-V"}, 2, "", nullptr, "error: "},
      {"unknown command", {"frobnicate"}, 2, "", nullptr, "error: "},
      {"two commands", {"version", "ping"}, 2, "", nullptr, "error: "},
      {"missing argument", {"things", "get"}, 2, "", nullptr, "error: "},
      {"invalid UTF-8 command", {"\xff"}, 2, "", nullptr, "invalid UTF-8"},
      {"invalid UTF-8 extra argument", {"ping", "\xff"}, 2, "", nullptr, "invalid UTF-8"},
      {"error answer",
       {"things", "get", "x"},
       1,
       "",
       nullptr,
       "error: unknown method: things.get\n"},
  };
  for (const test::Golden& c : cases) {
    const Outcome outcome = run(c.args);
    test::expect_golden(c, outcome.status, outcome.out, outcome.err);
  }
  EXPECT_EQ(methods_, (std::vector<std::string>{"version", "ping", "things.get"}))
      << "only commands that parsed send a request";
}

TEST_F(CommandLineTest, UsageErrorsShowTheUsageLine) {
  const Outcome outcome = run({"frobnicate"});
  EXPECT_TRUE(contains(outcome.err, "Usage:")) << outcome.err;
}

TEST_F(CommandLineTest, StdioRunsTheServer) {
  EXPECT_EQ(run({"stdio"}).status, 0);
  EXPECT_EQ(stdio_runs_, 1);
  EXPECT_TRUE(methods_.empty());
}

TEST_F(CommandLineTest, UnwritableOutputEndsWithOne) {
  out_errno_ = EPIPE;
  for (const char* command : {"version", "ping"}) {
    const Outcome outcome = run({command});
    EXPECT_EQ(outcome.status, 1) << command;
    EXPECT_EQ(outcome.err, "error: cannot write output: Broken pipe\n") << command;
  }
  // Help and version, also as CLI11 prints them, report the failed write.
  const std::vector<std::vector<const char*>> asked = {
      {"--version"}, {"-V"}, {"--help"}, {"-h"}, {"help"}, {"things", "--help"}, {"help", "things"},
  };
  for (const auto& args : asked) {
    const std::string name =
        testing::PrintToString(std::vector<std::string>(args.begin(), args.end()));
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 1) << name;
    EXPECT_EQ(outcome.err, "error: cannot write output: Broken pipe\n") << name;
  }
}

// Only the group the first argument names is built, unless a later argument
// names another of the root's commands.
TEST_F(CommandLineTest, BuildsTheGroupTheCommandLineNames) {
  const CommandGroup groups[] = {{"things", add_recorded_things}, {"others", add_recorded_others}};
  const std::vector<std::string> all = {"things", "others"};
  const std::vector<std::string> things = {"things"};
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> built;
    bool whole_tree = false;
  };
  const Case cases[] = {
      {{"things", "get", "x"}, things},
      {{"others"}, {"others"}},
      {{"things", "--help"}, things},
      {{"things", "help", "get"}, things},
      {{"things", "get", "things"}, things},
      {{"things", "get", "help"}, things},
      {{"things", "\xff"}, things},
      {{"things", "get", "x"}, all, true},
      {{}, all},
      {{"--help"}, all},
      {{"help", "things"}, all},
      {{"-V", "things"}, all},
      {{"Things"}, all},
      {{"thing"}, all},
      {{"version", "things"}, all},
      {{"ping", "x"}, all},
      {{"things", "get", "others"}, all},
      {{"things", "--", "stdio"}, all},
      {{"things", "get", "version"}, all},
      {{"things", "ping"}, all},
      {{"stdio"}, {}},
      {{"version"}, {}},
  };
  for (const Case& c : cases) {
    built_groups.clear();
    (void)run(c.args, groups, c.whole_tree);
    EXPECT_EQ(built_groups, c.built) << testing::PrintToString(c.args) << " whole " << c.whole_tree;
  }
}

// A group whose add function creates a command of another name fails the
// command line, whether it is built alone or with the others.
TEST_F(CommandLineTest, GroupMustAddTheCommandOfItsName) {
  const CommandGroup groups[] = {{"things", add_recorded_others}, {"others", add_recorded_things}};
  for (const bool whole_tree : {false, true}) {
    const Outcome outcome = run({"things", "get", "x"}, groups, whole_tree);
    EXPECT_EQ(outcome.status, 1) << whole_tree;
    EXPECT_EQ(outcome.err,
              "error: the command group 'things' must add the one command of that name\n")
        << whole_tree;
    EXPECT_EQ(outcome.out, "") << whole_tree;
  }
  EXPECT_TRUE(methods_.empty());
}

}  // namespace app_test
}  // namespace tessaron::cli
