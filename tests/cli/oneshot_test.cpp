/*
 * Checks the path from one command to console text and a status. The printing, file and parameter
 * helpers are called directly. The OneShot tests pass in lambdas as the plain and the streaming
 * handler, so a request goes from dispatch or dispatch_streaming to a lambda, and what it answers
 * or sends ends up in a CapturedConsole. A handler that a test has no use for is passed as an
 * empty value. Each test builds its own console, but text from several dispatches on one console
 * adds up there.
 */
#include "cli/oneshot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tessaron::cli {
namespace oneshot_test {

using nlohmann::json;

// Strings are printed raw with a line break added, while other values go through a JSON dump
// indented by two spaces. An error leaves the output stream empty and gives status 1. Both streams
// are compared in each row, so text sent to the wrong one fails.
TEST(PrintResponse, EachKindOfAnswer) {
  struct Case {
    const char* name;
    base::Response response;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"string with a line break", base::Response::ok(std::nullopt, "a\nb"), 0, "a\nb\n", ""},
      {"string needing escapes stays raw", base::Response::ok(std::nullopt, "say \"hi\"\t\\"), 0,
       "say \"hi\"\t\\\n", ""},
      {"null", base::Response::ok(std::nullopt, json(nullptr)), 0, "null\n", ""},
      {"true", base::Response::ok(std::nullopt, json(true)), 0, "true\n", ""},
      {"number", base::Response::ok(std::nullopt, json(-1.5)), 0, "-1.5\n", ""},
      {"empty object", base::Response::ok(std::nullopt, json::object()), 0, "{}\n", ""},
      {"empty array", base::Response::ok(std::nullopt, json::array()), 0, "[]\n", ""},
      {"nested, keys sorted, empties inline",
       base::Response::ok(std::nullopt, json{{"z", json::array()}, {"a", {{"k", 1}}}}), 0,
       "{\n  \"a\": {\n    \"k\": 1\n  },\n  \"z\": []\n}\n", ""},
      {"invalid UTF-8 is replaced", base::Response::ok(std::nullopt, json{{"k", "\xff"}}), 0,
       "{\n  \"k\": \"\xEF\xBF\xBD\"\n}\n", ""},
      {"no result", base::Response{}, 0, "", ""},
      {"error shows only the message", base::Response::err(std::nullopt, -3, "boom"), 1, "",
       "error: boom\n"},
  };
  // A fresh console per row keeps the text of one case out of the next comparison.
  for (const Case& c : cases) {
    CapturedConsole console;
    EXPECT_EQ(print_response(c.response, console), c.status) << c.name;
    EXPECT_EQ(console.out_text, c.out) << c.name;
    EXPECT_EQ(console.err_text, c.err) << c.name;
  }
}

TEST(PrintResponse, OutputThatCannotBeWrittenIsAFailure) {
  CapturedConsole console;
  // The response itself is a success, so status 1 can come only from the failed write. The error
  // stream still works and carries the system's text for EPIPE.
  console.out_errno = EPIPE;
  EXPECT_EQ(print_response(base::Response::ok(std::nullopt, "0.2.1"), console), 1);
  EXPECT_EQ(console.err_text, "error: cannot write output: Broken pipe\n");
}

TEST(ReadJsonFile, ValuesAndFailures) {
  test::TempDir dir("cli-json");
  test::write_file(dir / "ok.json", " {\"b\": [1, 2], \"a\": null}\n");
  test::write_file(dir / "empty.json", "");
  // A complete value followed by other text must fail too, so a parser that stops after the first
  // value is not enough.
  test::write_file(dir / "trailing.json", "{} x");
  test::write_file(dir / "bad.json", "{\"a\":");
  // A lone 0xE9 byte is not valid UTF-8. The table below expects this to be reported as a file
  // that cannot be read, not as invalid JSON.
  test::write_file(dir / "latin1.json", "\"caf\xe9\"");
  // The trailing slash lets base serve both as a prefix for the file names and, on its own, as the
  // path of the directory case.
  const std::string base = dir.path().string() + "/";

  auto ok = read_json_file(base + "ok.json");
  ASSERT_TRUE(ok) << ok.error();
  // Objects compare by key, so the order of "a" and "b" in the file has no influence.
  EXPECT_EQ(*ok, json({{"a", nullptr}, {"b", {1, 2}}}));

  struct Failure {
    std::string path;
    // A prefix ending in ": " is followed by a reason whose wording is left open. Without that
    // ending it is the whole message.
    std::string prefix;
  };
  const Failure failures[] = {
      {base + "missing.json",
       "cannot read file " + base + "missing.json: No such file or directory"},
      {base, "cannot read file " + base + ": Is a directory"},
      {base + "latin1.json", "cannot read file " + base + "latin1.json: "},
      {base + "empty.json", "invalid JSON in " + base + "empty.json: "},
      {base + "trailing.json", "invalid JSON in " + base + "trailing.json: "},
      {base + "bad.json", "invalid JSON in " + base + "bad.json: "},
  };
  for (const Failure& f : failures) {
    auto value = read_json_file(f.path);
    ASSERT_FALSE(value) << f.path;
    // rfind with position 0 can match only at the start, so a result of 0 means the error begins
    // with the prefix.
    EXPECT_EQ(value.error().rfind(f.prefix, 0), 0u) << value.error();
    if (f.prefix.ends_with(": ")) {
      EXPECT_GT(value.error().size(), f.prefix.size()) << "a reason follows: " << value.error();
    } else {
      EXPECT_EQ(value.error(), f.prefix);
    }
  }
}

// The path is relative so that the message can be seen to repeat it as given, not made absolute.
TEST(ReadJsonFile, FailureIsReportedAndNothingIsSent) {
  CapturedConsole console;
  int calls = 0;
  // The comma expression counts the call and then returns an empty response, so calls would reveal
  // a request sent despite the unreadable file.
  OneShot oneshot([&](base::Request) { return ++calls, base::Response{}; }, {}, console);
  EXPECT_FALSE(oneshot.read_json_file_or_report("relative/missing.json"));
  EXPECT_EQ(console.err_text,
            "error: cannot read file relative/missing.json: No such file or directory\n");
  EXPECT_EQ(calls, 0);
}

// No value leaves the parameters untouched, a given one replaces an existing member, and null
// parameters turn into an object that holds just the new member.
TEST(ParamsHelpers, SetOnlyWhenGiven) {
  EXPECT_EQ(params_with_config_path(json{{"a", 1}}, std::nullopt), json({{"a", 1}}));
  EXPECT_EQ(params_with_config_path(json{{"config_path", "old"}}, "new"),
            json({{"config_path", "new"}}));
  EXPECT_EQ(params_with_sessions_dir(json::object(), "/s"), json({{"sessions_dir", "/s"}}));
  EXPECT_EQ(params_with_sessions_dir(json(nullptr), "/s"), json({{"sessions_dir", "/s"}}));
}

TEST(Dispatch, SendsOneRequestWithoutIdAndPrintsTheAnswer) {
  CapturedConsole console;
  std::vector<base::Request> seen;
  OneShot oneshot(
      [&](base::Request request) {
        // Stores a copy, because the requests are examined after both dispatches have returned.
        seen.push_back(request);
        return base::Response::ok(request.id, "pong");
      },
      {}, console);
  EXPECT_EQ(oneshot.dispatch("ping", nullptr), 0);
  EXPECT_EQ(oneshot.dispatch("skills.discover", json::object()), 0);
  // Must be an ASSERT: with fewer requests the indexing below would run past the end of the
  // vector.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "ping");
  EXPECT_FALSE(seen[0].id);
  EXPECT_FALSE(seen[0].params) << "null params are left out";
  ASSERT_TRUE(seen[1].params);
  EXPECT_EQ(*seen[1].params, json::object()) << "an empty object is sent as it is";
  EXPECT_EQ(console.out_text, "pong\npong\n");
}

// What only some commands need (the signal watch, the WARN output) is set
// up once, before the first request that may reach the user's files or
// start children, and never for "ping" and "version".
TEST(Dispatch, PreparesOnceBeforeTheFirstRequestThatNeedsIt) {
  struct Row {
    const char* name;
    std::vector<std::string> methods;  // "agent." ones streamed
    // How many requests were answered when the preparation ran; -1: never.
    int prepared_after;
  };
  const Row rows[] = {
      {"version and ping alone", {"version", "ping", "version"}, -1},
      {"a plain request", {"ping", "config.load", "session.list"}, 1},
      {"a streamed one first", {"agent.chat", "config.load"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedConsole console;
    // Both handlers raise this counter, so its value during the preparation tells how many
    // requests came before it. For "ping", "config.load", "session.list" it is 1 after the ping,
    // the preparation records 1, and the last request adds no further entry.
    int answered = 0;
    // A list instead of a single number, so that a second preparation would show up as an extra
    // element.
    std::vector<int> prepared;
    OneShot oneshot(
        [&](base::Request request) { return ++answered, base::Response::ok(request.id, "ok"); },
        [&](const base::Request&, const core::chat::OutputSender&, std::stop_token,
            const core::chat::ToolRpcBroker&, core::RuntimeProfile,
            const core::chat::BeforeAnswer&) { return ++answered, core::chat::AgentOutcome{}; },
        console);
    // Registered before the first dispatch, since the row with "agent.chat" in front needs it at
    // once.
    oneshot.prepare_requests_with([&] { prepared.push_back(answered); });
    for (const std::string& method : row.methods) {
      if (method.starts_with("agent.")) {
        EXPECT_EQ(oneshot.dispatch_streaming(method, json::object()), 0);
      } else {
        EXPECT_EQ(oneshot.dispatch(method, nullptr), 0);
      }
    }
    // The braces build a list with one element, so a row with 0 expects the single entry 0, not an
    // empty list.
    EXPECT_EQ(prepared,
              row.prepared_after < 0 ? std::vector<int>{} : std::vector<int>{row.prepared_after});
  }
}

TEST(DispatchStreaming, PrintsEveryLineAfterTheHandlerAndItsWorkEnd) {
  CapturedConsole console;
  // Lives outside the handler on purpose: a jthread local to the handler would be joined before it
  // returned, and no line could arrive late.
  std::jthread late_writer;
  OneShot oneshot(
      {},
      [&](const base::Request& request, const core::chat::OutputSender& output, std::stop_token,
          const core::chat::ToolRpcBroker&, core::RuntimeProfile profile,
          const core::chat::BeforeAnswer&) -> core::chat::AgentOutcome {
        EXPECT_FALSE(request.id);
        EXPECT_EQ(profile, core::kUnrestrictedProfile);
        output.send("{\"n\":1}");
        // Work the handler leaves behind, still writing after it returns.
        late_writer = std::jthread([output] {
          // The pause lets the handler return first. The third line then appears only if
          // dispatch_streaming waits for the copy of the sender held by this thread.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          output.send("{\"n\":3}");
        });
        output.send("{\"n\":2}");
        return {};
      },
      console);
  EXPECT_EQ(oneshot.dispatch_streaming("agent.chat", json::object()), 0);
  EXPECT_EQ(console.out_text, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
}

TEST(DispatchStreaming, WorkThatNeverLetsGoIsCutOffAfterTheGrace) {
  CapturedConsole console;
  // OneShot gets this clock as its last argument, so the grace is measured on it and need not pass
  // in real time.
  base::FakeClock clock;
  clock.set_auto_advance(true);
  // Declared before the holder thread, so it is destroyed after that thread has been joined and
  // never while the thread may still wait on it.
  std::latch release(1);
  std::jthread holder;
  core::chat::OutputSender kept;
  OneShot oneshot(
      {},
      [&](const base::Request&, const core::chat::OutputSender& output, std::stop_token,
          const core::chat::ToolRpcBroker&, core::RuntimeProfile,
          const core::chat::BeforeAnswer&) -> core::chat::AgentOutcome {
        output.send("{\"n\":1}");
        holder = std::jthread([output, &release] {
          // Blocks until dispatch_streaming has returned, so the copied sender outlasts the grace
          // and the send below must report false.
          release.wait();
          EXPECT_FALSE(output.send("{\"late\":true}"));
        });
        return {};
      },
      console, clock);
  EXPECT_EQ(oneshot.dispatch_streaming("agent.start", nullptr), 0);
  EXPECT_EQ(console.out_text, "{\"n\":1}\n");
  // Without this the thread would wait forever and its join at the end of the test would hang.
  // Checks placed above must therefore not leave the test early, as an ASSERT would.
  release.count_down();
}

// The status follows what the handler hands back, not what the lines hold:
// a reply may quote the text of a failure to store.
TEST(DispatchStreaming, TheStatusTellsWhetherTheRequestStoredWhatItMade) {
  struct Row {
    const char* name;
    const char* line;
    // Handed back in the AgentOutcome, separately from the line. The last two rows both carry the
    // failure text, yet the flag alone moves the status from 1 to 0.
    bool not_stored;
    int status;
  };
  const Row rows[] = {
      {"stored", R"({"data":{"error":null},"event":"agent_end"})", false, 0},
      {"not stored",
       R"({"data":{"error":"failed to store the chat's messages: IO error"},"event":"agent_end"})",
       true, 1},
      {"a reply that quotes the text",
       R"({"data":{"error":"failed to store the chat's messages: x"},"event":"agent_end"})", false,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CapturedConsole console;
    OneShot oneshot(
        {},
        [&](const base::Request&, const core::chat::OutputSender& output, std::stop_token,
            const core::chat::ToolRpcBroker&, core::RuntimeProfile,
            const core::chat::BeforeAnswer&) {
          output.send(row.line);
          return core::chat::AgentOutcome{.not_stored = row.not_stored};
        },
        console);
    EXPECT_EQ(oneshot.dispatch_streaming("agent.chat", json::object()), row.status);
    // The line is printed unchanged whatever the status, with just a line break added.
    EXPECT_EQ(console.out_text, std::string(row.line) + "\n");
  }
}

}  // namespace oneshot_test
}  // namespace tessaron::cli
