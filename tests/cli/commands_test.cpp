// The four command groups (config, session, skills, agent) through the
// command line and a recording dispatch seam: which request each command
// line sends, and which it refuses.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cli/agent_commands.h"
#include "cli/app.h"
#include "cli/config_commands.h"
#include "cli/session_commands.h"
#include "cli/skills_commands.h"
#include "cli/unsigned_arg.h"
#include "support/temp_dir.h"

namespace tessaron::cli {
namespace commands_test {

using nlohmann::json;

// Each entry pairs a group's name with the function that adds its commands, and run() hands the
// whole array to the command line. A group left out here would be unknown to the tests that go
// through run().
constexpr std::array<CommandGroup, 4> kGroups{{{"config", add_config_commands},
                                               {"session", add_session_commands},
                                               {"skills", add_skills_commands},
                                               {"agent", add_agent_commands}}};

// One request as it reached a dispatch callback in run(). The tests compare these records rather
// than the effect of a command, since nothing behind the callbacks is carried out.
struct Sent {
  std::string method;
  // A request without params holds nothing here, which is not the same as an empty object: config
  // load, for example, is expected to carry {}.
  std::optional<json> params;
  // Tells which of the two OneShot callbacks got the request: false for the plain one, true for
  // the one that is given an output sender.
  bool streaming = false;
};

// What one command line left behind. Tests that name a status expect 0, 1 or 2, so the initial -1
// cannot pass for a result.
struct Outcome {
  int status = -1;
  std::vector<Sent> sent;
  std::string out;
  std::string err;
};

// Runs one command line inside the test process with a fresh console and returns what came of it.
// A request reaches one of the two callbacks, which adds a Sent and answers at once; the console
// text is copied out after the call returns. The callbacks refer to result, so it must outlive
// that call. With whole_tree left at false, a line that names a group first gets a tree with that
// group alone.
Outcome run(const std::vector<std::string>& argv, bool whole_tree = false) {
  Outcome result;
  CapturedConsole console;
  // The first callback answers requests that take a plain response, the second the streaming ones.
  // Each gives its own fixed output, so the printed text also shows which road a request took.
  OneShot oneshot(
      [&](base::Request request) {
        result.sent.push_back({request.method, request.params, false});
        return base::Response::ok(std::nullopt, "ok");
      },
      [&](const base::Request& request, const core::chat::OutputSender& output, std::stop_token,
          const core::chat::ToolRpcBroker&, core::RuntimeProfile, const core::chat::BeforeAnswer&) {
        result.sent.push_back({request.method, request.params, true});
        output.send("{\"event\":\"done\"}");
        return core::chat::AgentOutcome{};
      },
      console);
  // args holds bare pointers into the strings of argv, so argv must stay alive and unchanged until
  // run_command_line returns. The first entry stands for the program name, and the words of the
  // test follow from index 1.
  std::vector<const char*> args{"tessaron"};
  for (const std::string& a : argv) args.push_back(a.c_str());
  // Designated initializers must follow the order in which CommandLineSetup declares its members.
  // The stdio entry returns 0 and records nothing, so a line that wrongly ended there would show
  // status 0 with an empty sent list.
  const CommandLineSetup setup{.oneshot = &oneshot,
                               .run_stdio = [] { return 0; },
                               .groups = kGroups,
                               .whole_tree = whole_tree};
  result.status = run_command_line(args, setup, console);
  result.out = console.out_text;
  result.err = console.err_text;
  return result;
}

// 2^64 - 1, or 18446744073709551615.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The accepted text is one or more ASCII digits and nothing else: no sign, space, base prefix or
// exponent. Overflow gives no value instead of wrapping round or stopping at the maximum.
TEST(ParseDecimalU64, DecimalDigitsOnlyUpToTheLargestValue) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // Leading zeros carry no meaning: 010 is ten, not octal eight, and a long run of zeros before
  // the maximum still fits, so the length of the text cannot decide overflow. 18446744073709551616
  // is one too many, and 99999999999999999999 has the same twenty digits as the maximum yet is
  // refused. The last row is a digit in Unicode but two non-ASCII bytes in UTF-8.
  const Case cases[] = {
      {"0", 0},
      {"010", 10},
      {"00000000000000000000018446744073709551615", kMax},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"0x10", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  // The quotes around the text make an empty string or a stray space visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.value) << "'" << c.text << "'";
}

// Every sub-command with only its required arguments and with all of them,
// checked against the command tables: method, params, road.
TEST(CommandGroups, EachCommandLineSendsItsRequest) {
  test::TempDir dir("cli-commands");
  // The three files hold an object, an array and a string at the top level. Rows below send an
  // array as a config and a plain string as a provider, which shows that the command line forwards
  // the parsed JSON and leaves its shape to the receiver of the request.
  test::write_file(dir / "object.json", "{\"default_provider\": \"p\", \"providers\": []}");
  test::write_file(dir / "array.json", "[{\"role\": \"user\", \"content\": \"hi\"}]");
  test::write_file(dir / "string.json", "\"just text\"");
  const std::string object_file = (dir / "object.json").string();
  const std::string array_file = (dir / "array.json").string();
  const std::string string_file = (dir / "string.json").string();
  // The expected values are built by hand instead of being read back from the files. In a braced
  // list, pairs that begin with a string become the members of an object, while json::array keeps
  // the outer list of messages an array.
  const json object = {{"default_provider", "p"}, {"providers", json::array()}};
  const json array = json::array({{{"role", "user"}, {"content", "hi"}}});

  struct Case {
    std::vector<std::string> argv;
    std::string method;
    // By the pair rule of the JSON library, {{"name", "n"}} becomes the object {"name": "n"}. A
    // command without options needs json::object() in its row, because {} would make a null value,
    // which is not equal to an empty object.
    json params;
    bool streaming = false;
  };
  // An option that is not typed leaves its key out, while one typed with an empty value is sent as
  // an empty string. Hyphens in option names become underscores in the keys, and numbers lose
  // their typed form, so --per-page 010 arrives as 10. The context window 4294967296 is 2^32, one
  // more than 32 bits can hold, and the largest 64-bit value must pass unchanged too.
  const Case cases[] = {
      // skills
      {{"skills", "discover"}, "skills.discover", json::object()},
      {{"skills", "discover", "--user-dir", "u", "--project-dir", ""},
       "skills.discover",
       {{"user_dir", "u"}, {"project_dir", ""}}},
      {{"skills", "get", "n"}, "skills.get", {{"name", "n"}}},
      {{"skills", "get", "n", "--project-dir", "p", "--user-dir", "u"},
       "skills.get",
       {{"name", "n"}, {"user_dir", "u"}, {"project_dir", "p"}}},
      // config
      {{"config", "load"}, "config.load", json::object()},
      {{"config", "load", "--config-path", ""}, "config.load", {{"config_path", ""}}},
      {{"config", "save", "--file", object_file}, "config.save", {{"config", object}}},
      {{"config", "save", "--file", array_file, "--config-path", "c"},
       "config.save",
       {{"config", array}, {"config_path", "c"}}},
      {{"config", "path"}, "config.path", json::object()},
      {{"config", "path", "--config-path", "X"}, "config.path", {{"config_path", "X"}}},
      {{"config", "get-default", "--config-path", "c"},
       "config.get-default",
       {{"config_path", "c"}}},
      {{"config", "set-default"}, "config.set-default", json::object()},
      {{"config", "set-default", "--provider", "p", "--model", "", "--config-path", "c"},
       "config.set-default",
       {{"provider", "p"}, {"model", ""}, {"config_path", "c"}}},
      {{"config", "get-provider", "id1"}, "config.get-provider", {{"id", "id1"}}},
      {{"config", "add-provider", "--file", string_file},
       "config.add-provider",
       {{"provider", "just text"}}},
      {{"config", "add-provider", "--file", object_file, "--config-path", "c"},
       "config.add-provider",
       {{"provider", object}, {"config_path", "c"}}},
      {{"config", "edit-provider", "id1"}, "config.edit-provider", {{"id", "id1"}}},
      {{"config", "edit-provider", "id1", "--api-key", "k", "--base-url", "u", "--config-path",
        "c"},
       "config.edit-provider",
       {{"id", "id1"}, {"api_key", "k"}, {"base_url", "u"}, {"config_path", "c"}}},
      {{"config", "remove-provider", "id1", "--config-path", "c"},
       "config.remove-provider",
       {{"id", "id1"}, {"config_path", "c"}}},
      // session
      {{"session", "list"}, "session.list", json::object()},
      {{"session", "list", "--page", "0", "--per-page", "010", "--sessions-dir", "d"},
       "session.list",
       {{"page", 0u}, {"per_page", 10u}, {"sessions_dir", "d"}}},
      {{"session", "load", "s"}, "session.load", {{"session_id", "s"}}},
      {{"session", "load", "s", "--offset", "3"},
       "session.load",
       {{"session_id", "s"}, {"offset", 3u}}},
      {{"session", "load", "s", "--offset", "1", "--limit", "18446744073709551615",
        "--sessions-dir", ""},
       "session.load",
       {{"session_id", "s"}, {"offset", 1u}, {"limit", kMax}, {"sessions_dir", ""}}},
      {{"session", "exists", "s"}, "session.exists", {{"session_id", "s"}}},
      // After "--" a value may begin with a hyphen.
      {{"session", "exists", "--", "-abc"}, "session.exists", {{"session_id", "-abc"}}},
      {{"session", "delete", "--sessions-dir", "d", "--", "-"},
       "session.delete",
       {{"session_id", "-"}, {"sessions_dir", "d"}}},
      {{"config", "get-provider", "--", "-5"}, "config.get-provider", {{"id", "-5"}}},
      {{"skills", "get", "--", "--user-dir"}, "skills.get", {{"name", "--user-dir"}}},
      {{"session", "delete", "s", "--sessions-dir", "d"},
       "session.delete",
       {{"session_id", "s"}, {"sessions_dir", "d"}}},
      {{"session", "load-compaction", "s"}, "session.load-compaction", {{"session_id", "s"}}},
      {{"session", "save-compaction", "s", "--summary", "", "--covered-message-count", "4"},
       "session.save-compaction",
       {{"session_id", "s"}, {"summary", ""}, {"covered_message_count", 4u}}},
      {{"session", "append", "s", "--file", array_file},
       "session.append",
       {{"session_id", "s"}, {"message", array}}},
      {{"session", "append-all", "s", "--file", object_file, "--sessions-dir", "d"},
       "session.append-all",
       {{"session_id", "s"}, {"messages", object}, {"sessions_dir", "d"}}},
      {{"session", "edit-message", "s", "--index", "2", "--file", string_file},
       "session.edit-message",
       {{"session_id", "s"}, {"index", 2u}, {"message", "just text"}}},
      {{"session", "delete-message", "s", "--index", "0"},
       "session.delete-message",
       {{"session_id", "s"}, {"index", 0u}}},
      {{"session", "fork", "s", "--from-index", "18446744073709551615"},
       "session.fork",
       {{"session_id", "s"}, {"from_index", kMax}}},
      // agent
      {{"agent", "compact", "--session-id", "s"}, "agent.compact", {{"session_id", "s"}}, true},
      {{"agent",           "compact",   "--session-id",     "s",
        "--provider-type", "anthropic", "--api-key",        "k",
        "--model",         "",          "--base-url",       "u",
        "--provider-id",   "p",         "--sessions-dir",   "d",
        "--config-path",   "c",         "--context-window", "4294967296"},
       "agent.compact",
       {{"session_id", "s"},
        {"provider_type", "anthropic"},
        {"api_key", "k"},
        {"model", ""},
        {"base_url", "u"},
        {"provider_id", "p"},
        {"sessions_dir", "d"},
        {"config_path", "c"},
        {"context_window", 4294967296u}},
       true},
      {{"agent", "chat", "--message", "hi"}, "agent.chat", {{"message", "hi"}}, true},
      {{"agent",         "chat", "--message",       "",  "--provider-type", "openai",
        "--api-key",     "k",    "--model",         "m", "--base-url",      "u",
        "--provider-id", "p",    "--system-prompt", "",  "--config-path",   "c",
        "--session-id",  "s",    "--sessions-dir",  "d"},
       "agent.chat",
       {{"message", ""},
        {"provider_type", "openai"},
        {"api_key", "k"},
        {"model", "m"},
        {"base_url", "u"},
        {"provider_id", "p"},
        {"system_prompt", ""},
        {"config_path", "c"},
        {"session_id", "s"},
        {"sessions_dir", "d"}},
       true},
  };
  for (const Case& c : cases) {
    const std::string name = testing::PrintToString(c.argv);
    const Outcome r = run(c.argv);
    EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
    // Ends the test unless exactly one request was recorded, since the checks below index sent[0].
    ASSERT_EQ(r.sent.size(), 1u) << name;
    EXPECT_EQ(r.sent[0].method, c.method) << name;
    EXPECT_EQ(r.sent[0].streaming, c.streaming) << name;
    // Even a command without arguments must send params. The next check dereferences the optional,
    // so a missing value has to end the test here.
    ASSERT_TRUE(r.sent[0].params) << name;
    // Objects are compared by key, so the order of the options does not matter: skills get with
    // --project-dir typed before --user-dir matches a row that lists user_dir first.
    EXPECT_EQ(*r.sent[0].params, c.params) << name;
    // The comparison above treats a signed 3 and an unsigned 3 as equal, and it converts when one
    // side is a floating-point number. This loop therefore checks the stored kind, so that a value
    // such as 18446744073709551615 is known to have kept its exact unsigned form.
    for (const auto& [key, value] : r.sent[0].params->items()) {
      if (value.is_number()) {
        EXPECT_TRUE(value.is_number_unsigned()) << name << " " << key;
      }
    }
    // Neither callback supplies a line end, so the one expected here has to come from the command
    // line code.
    EXPECT_EQ(r.out, c.streaming ? "{\"event\":\"done\"}\n" : "ok\n") << name;
  }
}

// Usage errors end with 2 before anything is sent.
TEST(CommandGroups, UsageErrorsSendNothing) {
  // The words -x, -5 and -1 are refused as positionals, although the table above accepts such
  // values after "--". The edit-message row lacks --index and names a file this test does not
  // create; it must still give 2, not the 1 of an unreadable file, so a missing option is reported
  // before the file matters. The agent commands take different options: --context-window belongs
  // to compact and --system-prompt to chat. An option given twice is refused rather than letting
  // the last one win.
  const std::vector<std::vector<std::string>> cases = {
      {"skills", "get"},
      {"skills", "get", "-x"},
      {"skills", "discover", "extra"},
      {"config", "save"},
      {"config", "get-provider"},
      {"config", "get-provider", "-5"},
      {"config", "get-provider", "a", "b"},
      {"config", "edit-provider", "id", "--models", "m"},
      {"config", "load", "-V"},
      {"config", "path", "-c", "x"},
      {"config", "load", "--file", "x"},
      {"config", "path", "--config-path"},
      {"session", "load"},
      {"session", "load", "-x"},
      {"session", "exists", "-1"},
      {"session", "save-compaction", "s", "--summary", "x"},
      {"session", "save-compaction", "s", "--covered-message-count", "1"},
      {"session", "edit-message", "s", "--file", "f"},
      {"session", "append", "s"},
      {"session", "fork", "s"},
      {"session", "delete-message", "s", "--index", "-1"},
      {"session", "list", "--page", "18446744073709551616"},
      {"session", "list", "--page", "+5"},
      {"session", "list", "--per-page", "0x10"},
      {"session", "list", "--page", " 5"},
      {"session", "list", "--page", ""},
      {"session", "load", "s", "--offset", "1.5"},
      {"session", "list", "--page", "1", "--page", "2"},
      {"agent", "compact"},
      {"agent", "compact", "--session-id", "s", "--context-window", "-1"},
      {"agent", "compact", "--session-id", "s", "--system-prompt", "x"},
      {"agent", "chat"},
      {"agent", "chat", "--message", "hi", "--context-window", "5"},
      {"agent", "chat", "--message", "hi", "positional"},
      {"agent", "chat", "-V"},
  };
  for (const auto& argv : cases) {
    const std::string name = testing::PrintToString(argv);
    const Outcome r = run(argv);
    // Status 2 says that the line itself was refused; a line that parses but whose file fails
    // gives 1 in the next test. The message must exist, but its wording is left open here.
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_TRUE(r.sent.empty()) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_NE(r.err, "") << name;
  }
}

// A --file that fails stops the command with 1 before any request; the
// path is named exactly as typed, even when other arguments are bad too.
TEST(CommandGroups, FileFailuresSendNothing) {
  test::TempDir dir("cli-files");
  test::write_file(dir / "empty.json", "");
  // The byte E9 followed by a quote is not valid UTF-8. The table expects this to be reported as a
  // file that cannot be read, while the empty file is read and then fails as JSON.
  test::write_file(dir / "latin1.json", "\"caf\xe9\"");
  const std::string empty = (dir / "empty.json").string();
  const std::string latin1 = (dir / "latin1.json").string();
  struct Case {
    std::vector<std::string> argv;
    std::string err_prefix;
  };
  // The first row gives the whole message; the others stop where the detailed reason begins. The
  // edit-message row has an empty session id and a path with a leading "./", and both the file
  // error and the "./" must come through.
  const Case cases[] = {
      {{"config", "save", "--file", "no/such.json"},
       "error: cannot read file no/such.json: No such file or directory\n"},
      {{"config", "add-provider", "--file", empty}, "error: invalid JSON in " + empty + ": "},
      {{"session", "append", "s", "--file", latin1}, "error: cannot read file " + latin1 + ": "},
      {{"session", "edit-message", "", "--index", "0", "--file", "./missing"},
       "error: cannot read file ./missing: "},
      {{"session", "append-all", "s", "--file", empty}, "error: invalid JSON in " + empty + ": "},
  };
  for (const Case& c : cases) {
    const std::string name = testing::PrintToString(c.argv);
    const Outcome r = run(c.argv);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(r.sent.empty()) << name;
    // rfind with start 0 can match at the very beginning alone, so a result of 0 means that the
    // message starts with the prefix.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << name << ": " << r.err;
  }
}

// A group alone prints its help on standard error (2); `help` in the group
// and `help GROUP` print it on standard output (0).
TEST(CommandGroups, GroupHelp) {
  const char* groups[] = {"config", "session", "skills", "agent"};
  for (const char* group : groups) {
    // The text of the bare group is the reference for both help forms, so the three must agree
    // byte for byte while the stream and the status differ. This also means that standard error
    // holds the help page and nothing more.
    const Outcome alone = run({group});
    EXPECT_EQ(alone.status, 2) << group;
    EXPECT_EQ(alone.out, "") << group;
    // Guards the equalities below, which three empty texts would satisfy as well.
    EXPECT_NE(alone.err.find("Usage:"), std::string::npos) << group << ": " << alone.err;
    EXPECT_TRUE(alone.sent.empty());
    const Outcome inner = run({group, "help"});
    const Outcome outer = run({"help", group});
    EXPECT_EQ(inner.status, 0) << group;
    EXPECT_EQ(outer.status, 0) << group;
    EXPECT_EQ(inner.out, alone.err) << group;
    EXPECT_EQ(outer.out, alone.err) << group;
  }
}

// `text` appears in `help` after the position `from`; returns where.
std::size_t expect_after(const std::string& help, const std::string& text, std::size_t from,
                         const std::string& page) {
  // The search is case-sensitive and matches any substring, so a short name can also be found
  // inside a longer word.
  const std::size_t at = help.find(text, from);
  EXPECT_NE(at, std::string::npos) << page << ": '" << text << "' missing or out of order\n"
                                   << help;
  // The result is the position just past the match, so the next text must start after this one
  // ends: a four-letter text found at 10 gives 14. When the text is missing, from comes back
  // unchanged, and the remaining texts are still checked from the last good position.
  return at == std::string::npos ? from : at + text.size();
}

// Checks each page through an ordered chain of fragments instead of its full text, so the spacing
// and wording between the fragments may change freely.
TEST(CommandGroups, HelpPagesListTheirSubCommandsAndOptionsInOrder) {
  struct Page {
    std::vector<std::string> argv;
    std::vector<std::string> in_order;
    // Fragments that must not occur anywhere on the page. The default lets a row leave the list
    // out.
    std::vector<std::string> absent = {};
  };
  // A sub-command's name is followed by its description, which keeps similar names apart: after
  // append comes its description, and then append-all. The absent lists catch what a substring
  // search would let through. "Model name" on the agent compact page would also match the chat
  // wording "Model name (overrides config default)", so "overrides" must not appear there.
  const Page pages[] = {
      {{"--help"},
       {"config", "Configuration management", "session", "Session management", "skills",
        "Skills management", "agent", "Agent interaction"}},
      {{"config", "--help"},
       {"load", "Print full configuration", "save", "Import configuration from a JSON file", "path",
        "Print config file path", "get-default", "Print default provider and model", "set-default",
        "Set default provider and/or model", "get-provider", "Show a specific provider",
        "add-provider", "Add a provider from a JSON file", "edit-provider",
        "Edit a provider's fields", "remove-provider", "Remove a provider"}},
      {{"config", "load", "--help"}, {"--config-path CONFIG_PATH", "Custom config file path"}},
      {{"config", "save", "--help"},
       {"--file FILE", "JSON file containing the configuration", "--config-path CONFIG_PATH"},
       {"Custom config file path"}},
      {{"config", "set-default", "--help"},
       {"--provider PROVIDER", "--model MODEL", "--config-path CONFIG_PATH"},
       {"Custom config file path"}},
      {{"config", "add-provider", "--help"},
       {"--file FILE", "JSON file containing the provider definition", "--config-path"}},
      {{"config", "edit-provider", "--help"},
       {"<ID>", "Provider ID", "--api-key API_KEY", "--base-url BASE_URL",
        "--config-path CONFIG_PATH"},
       {"--model", "Custom config file path"}},
      {{"session", "--help"},
       {"list",
        "List all sessions",
        "load",
        "Load messages from a session",
        "exists",
        "Check if a session exists",
        "delete",
        "Delete a session",
        "load-compaction",
        "Load compaction summary for a session",
        "save-compaction",
        "Save compaction summary for a session",
        "append",
        "Append a single message to a session",
        "append-all",
        "Append multiple messages to a session",
        "edit-message",
        "Edit a message and truncate subsequent messages",
        "delete-message",
        "Delete a message and all subsequent messages",
        "fork",
        "Fork a session from a specific message"}},
      {{"session", "list", "--help"},
       {"--page PAGE", "--per-page PER_PAGE", "--sessions-dir SESSIONS_DIR"}},
      {{"session", "load", "--help"},
       {"<SESSION_ID>", "Session ID", "--offset OFFSET", "--limit LIMIT",
        "--sessions-dir SESSIONS_DIR"}},
      {{"session", "save-compaction", "--help"},
       {"--summary SUMMARY", "Summary text", "--covered-message-count COVERED_MESSAGE_COUNT",
        "Number of messages covered by the summary", "--sessions-dir"}},
      {{"session", "append", "--help"},
       {"--file FILE", "JSON file containing the message", "--sessions-dir"}},
      {{"session", "append-all", "--help"},
       {"--file FILE", "JSON file containing an array of messages", "--sessions-dir"}},
      {{"session", "edit-message", "--help"},
       {"--index INDEX", "Message index", "--file FILE", "JSON file containing the new message",
        "--sessions-dir"}},
      {{"session", "delete-message", "--help"},
       {"<SESSION_ID>", "--index INDEX", "Message index", "--sessions-dir"}},
      {{"session", "fork", "--help"},
       {"<SESSION_ID>", "Source session ID", "--from-index FROM_INDEX",
        "Fork from this message index", "--sessions-dir SESSIONS_DIR"}},
      {{"skills", "--help"},
       {"discover", "Discover all available skills", "get", "Get a specific skill's full content"}},
      {{"skills", "get", "--help"},
       {"<NAME>", "Skill name", "--user-dir USER_DIR", "--project-dir PROJECT_DIR"}},
      {{"agent", "--help"},
       {"compact", "Manually trigger compaction on a session", "chat",
        "Send a message and receive streaming response"}},
      {{"agent", "compact", "--help"},
       {"--session-id SESSION_ID", "Session ID", "--provider-type PROVIDER_TYPE",
        "Provider type (inline mode)", "--api-key API_KEY", "API key (inline mode)",
        "--model MODEL", "Model name", "--base-url BASE_URL", "API base URL",
        "--provider-id PROVIDER_ID", "Provider ID from config", "--sessions-dir SESSIONS_DIR",
        "Custom sessions directory", "--config-path CONFIG_PATH", "Custom config file path",
        "--context-window CONTEXT_WINDOW", "Context window size"},
       {"auto-generated", "overrides", "--system-prompt"}},
      {{"agent", "chat", "--help"},
       {"--message MESSAGE", "The message to send", "--provider-type PROVIDER_TYPE",
        "Provider type (inline mode): anthropic, openai, google, openrouter, openai-compatible, "
        "ostgrove",
        "--api-key API_KEY", "--model MODEL", "Model name (overrides config default)",
        "--base-url BASE_URL", "API base URL (inline mode)", "--provider-id PROVIDER_ID",
        "--system-prompt SYSTEM_PROMPT", "System prompt", "--config-path CONFIG_PATH",
        "--session-id SESSION_ID", "Session ID (auto-generated if not provided)",
        "--sessions-dir SESSIONS_DIR"},
       {"--context-window"}},
  };
  for (const Page& page : pages) {
    const std::string name = testing::PrintToString(page.argv);
    const Outcome r = run(page.argv);
    EXPECT_EQ(r.status, 0) << name;
    std::size_t at = 0;
    // at moves forward through the page, which turns separate searches into a check of order.
    for (const std::string& text : page.in_order) at = expect_after(r.out, text, at, name);
    // These searches start at the beginning of the page, however far at has come.
    for (const std::string& text : page.absent) {
      EXPECT_EQ(r.out.find(text), std::string::npos) << name << ": '" << text << "'\n" << r.out;
    }
  }
}

// A command line that names a group first gets a tree with that group alone;
// what it prints, sends and ends with is exactly what the whole tree gives.
TEST(CommandGroups, OneGroupAnswersAsTheWholeTree) {
  // No expected result is written here, since the whole tree supplies it; the tests above fix
  // statuses and texts for some of these lines. The delicate rows put a word where it could be
  // read in more than one role: stdio or config after a group, stdio as the value of --message,
  // help as a session id, agent as a skill name, and "--" or "++" between words. Two rows carry
  // the byte FF, which never occurs in valid UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      // help
      {"agent"},
      {"config"},
      {"session"},
      {"skills"},
      {"agent", "--help"},
      {"agent", "-h"},
      {"agent", "help"},
      {"agent", "help", "chat"},
      {"agent", "chat", "--help"},
      {"agent", "chat", "--help", "--message", "x"},
      {"agent", "help", "chat", "extra"},
      {"agent", "help", "nosuch"},
      {"agent", "help", "stdio"},
      {"agent", "help", "help"},
      {"config", "help", "load"},
      {"session", "save-compaction", "--help"},
      {"skills", "get", "-h"},
      // usage errors
      {"agent", "frobnicate"},
      {"agent", "stdio"},
      {"agent", "version"},
      {"agent", "ping"},
      {"agent", "config"},
      {"agent", "agent"},
      {"session", "agent", "list"},
      {"agent", "chat", "chat"},
      {"agent", "-V"},
      {"agent", "--version"},
      {"agent", "chat", "-V"},
      {"agent", "chat", "--message"},
      {"agent", "chat", "--message", "hi", "--nosuch"},
      {"agent", "compact", "--session-id", "s", "--context-window", "x"},
      {"session", "list", "--page", "-1"},
      {"session", "load"},
      {"agent", "chat", "--message", "\xff"},
      {"agent", "\xff"},
      {"agent", "--", "stdio"},
      {"agent", "--", "chat"},
      {"agent", "++", "version"},
      {"agent", "++", "--help"},
      {"agent", "++", "-V"},
      {"agent", "++", "help"},
      {"agent", "chat", "++", "agent"},
      // commands that run
      {"agent", "chat", "--message", "hi"},
      {"agent", "chat", "--message", "stdio"},
      {"agent", "compact", "--session-id", "s", "--context-window", "7"},
      {"session", "list"},
      {"session", "load", "help"},
      {"config", "path", "--config-path", "X"},
      {"skills", "get", "agent"},
      {"skills", "discover", "--user-dir", "--"},
  };
  for (const auto& argv : cases) {
    const std::string name = testing::PrintToString(argv);
    // Each run builds its own console and callbacks, so the second sees nothing left by the first.
    // The whole tree is the reference, and the tree with one group has to match it.
    const Outcome whole = run(argv, true);
    const Outcome one = run(argv);
    EXPECT_EQ(one.status, whole.status) << name;
    EXPECT_EQ(one.out, whole.out) << name;
    EXPECT_EQ(one.err, whole.err) << name;
    // The loop below indexes both lists with the same i, so unequal lengths must end the test
    // first. Two empty lists pass, as with the help rows.
    ASSERT_EQ(one.sent.size(), whole.sent.size()) << name;
    for (std::size_t i = 0; i < one.sent.size(); ++i) {
      EXPECT_EQ(one.sent[i].method, whole.sent[i].method) << name;
      // Compares the optionals themselves, so params absent on both sides count as equal.
      EXPECT_EQ(one.sent[i].params, whole.sent[i].params) << name;
      EXPECT_EQ(one.sent[i].streaming, whole.sent[i].streaming) << name;
    }
  }
}

}  // namespace commands_test
}  // namespace tessaron::cli
