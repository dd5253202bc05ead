// The router and the set-up of a chat: refusals in their order, the
// parameters, the tools offered, the hooks and the user message.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ai/message.h"
#include "core/chat/chat_harness.h"
#include "core/chat/chat_params.h"
#include "tools/process/process_services.h"

namespace tessaron::core::chat {
namespace chat_handler_setup_test {

using nlohmann::json;
using test::ChatHarness;
using test::error_line;

// Runs whole chat requests through a ChatHarness and checks the lines that come back and what the
// run left behind: model requests, hook calls, tool calls and files. A test queues the model's
// replies on h.server before it calls h.run, and a test that expects no model call queues none.
// Hook calls and server requests add up over the runs of one harness, so later checks clear them,
// index them or build a new harness. The last two tests call the parameter reader and the default
// tool table directly. Expected reader errors come from ai::messages_from_json itself, so the rows
// don't copy its wording.
std::string reader_error(const json& messages) {
  auto read = ai::messages_from_json(messages);
  EXPECT_FALSE(read);
  return read ? "" : "invalid params.messages: " + read.error();
}

// Rows with two faults pin the order of the checks. Without provider_type and with null messages,
// for example, the answer names provider_type, so that check runs before the messages are read.
// The code tells the kind of refusal: -1 for an unknown method, -2 for parameters, -3 for a
// failure of the session store.
TEST(ChatSetup, RefusalsInTheirOrder) {
  ChatHarness h;
  // The pending deletion makes the store refuse both reading and writing "gone". The last two rows
  // use it to fail at two different steps: a plain message needs the stored history and fails on
  // the load, while a given messages list gets past the load and fails on storing the user
  // message.
  h.deletion->pending.insert("gone");
  struct Row {
    std::string name;
    std::string method;
    // Without a value the request carries no params at all, which is answered differently from
    // params of the wrong type: "missing params" against "missing params.message or
    // params.messages".
    std::optional<json> params;
    RuntimeProfile profile;
    std::string expected;
    bool not_stored = false;  // what the caller is told
  };
  const json bad_messages = json::array({{{"role", "robot"}}});
  // In h.params a key with a leading "-" takes that member out of the harness's defaults, and the
  // other keys are added to them. {"-session_id", nullptr} therefore gives a request without a
  // session_id, not one with a null session_id.
  const std::vector<Row> rows = {
      {"unknown method", "agent.stop", h.params({{"message", "hi"}}), kUnrestrictedProfile,
       error_line(-1, "unknown agent method: agent.stop")},
      {"compaction request", "agent.compact",
       h.params({{"message", "hi"}, {"-session_id", nullptr}}), kUnrestrictedProfile,
       error_line(-2, "missing params.session_id")},
      {"no params", "agent.start", std::nullopt, kUnrestrictedProfile,
       error_line(-2, "missing params")},
      {"message not a string", "agent.start", json{{"message", 5}}, kUnrestrictedProfile,
       error_line(-2, "missing params.message or params.messages")},
      {"params not an object", "agent.chat", json::array(), kUnrestrictedProfile,
       error_line(-2, "missing params.message or params.messages")},
      {"provider before messages", "agent.start",
       h.params({{"-provider_type", nullptr}, {"messages", nullptr}}), kUnrestrictedProfile,
       error_line(-2, "inline mode requires params.provider_type")},
      {"cloud cwd before messages, named agent.start", "agent.chat",
       h.params({{"-cwd", nullptr}, {"messages", nullptr}}), kCloudProfile,
       error_line(-2, "cloud profile requires params.cwd for agent.start")},
      {"cloud sessions_dir outside the default store", "agent.chat",
       h.params({{"message", "hi"}, {"sessions_dir", (h.dir / "elsewhere").string()}}),
       kCloudProfile,
       error_line(-2,
                  "params.sessions_dir must lie inside the default sessions directory in "
                  "cloud profile")},
      {"cloud sessions_dir climbing out of the default store", "agent.start",
       h.params({{"message", "hi"}, {"sessions_dir", (h.sessions_dir() / "../..").string()}}),
       kCloudProfile,
       error_line(-2,
                  "params.sessions_dir must lie inside the default sessions directory in "
                  "cloud profile")},
      {"cloud images_dir outside the default store", "agent.compact",
       h.params({{"images_dir", "/"}}), kCloudProfile,
       error_line(-2,
                  "params.images_dir must lie inside the default images directory in cloud "
                  "profile")},
      {"messages null", "agent.start", h.params({{"message", "hi"}, {"messages", nullptr}}),
       kUnrestrictedProfile, error_line(-2, reader_error(nullptr))},
      {"messages element invalid", "agent.start", h.params({{"messages", bad_messages}}),
       kUnrestrictedProfile, error_line(-2, reader_error(bad_messages))},
      {"history unreadable", "agent.chat", h.params({{"message", "hi"}, {"session_id", "gone"}}),
       kUnrestrictedProfile,
       error_line(-3, "failed to load session history: Session 'gone' is pending deletion")},
      {"user message not stored", "agent.start",
       h.params({{"message", "hi"}, {"messages", json::array()}, {"session_id", "gone"}}),
       kUnrestrictedProfile,
       error_line(-3, "failed to persist user message: Session 'gone' is pending deletion"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> lines = h.run(row.method, row.params, "1", row.profile);
    // A refusal is the whole answer: no event line may come before or after it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], row.expected);
    EXPECT_EQ(h.outcome.not_stored, row.not_stored);
  }
  // Checked once for all rows, since the requests add up: a single row that got as far as the
  // model would show here.
  EXPECT_TRUE(h.server.requests().empty());
}

// A NUL byte in a path parameter, and under the cloud profile a
// configuration file outside the default directory, are refused before the
// configuration template, the store or anything else is made.
TEST(ChatSetup, PathParametersAreRefusedBeforeAnythingIsCreated) {
  ChatHarness h;
  const std::filesystem::path elsewhere = h.dir / "cfg";
  // The directory itself exists, but "new" below it doesn't, so a configuration template written
  // too early would show up as a new entry in the snapshot.
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(h.dir / ".tessaron");
  // The link makes a path that begins inside the default directory but ends in cfg. A check that
  // compares only the text of the paths would let it through.
  std::filesystem::create_directory_symlink(elsewhere, h.dir / ".tessaron" / "out");
  // Built by count, because a string made from the literal "\0" would end at the NUL and be empty.
  const std::string nul(1, '\0');
  struct Row {
    std::string name;
    std::string method;
    json params;
    RuntimeProfile profile;
    std::string message;
  };
  std::vector<Row> rows;
  const std::vector<std::pair<std::string, std::vector<std::string>>> methods = {
      {"agent.chat", {"config_path", "cwd", "workspace", "sessions_dir", "images_dir"}},
      {"agent.start", {"config_path", "cwd", "workspace", "sessions_dir", "images_dir"}},
      {"agent.compact", {"config_path", "sessions_dir", "images_dir"}},
  };
  for (const auto& [method, params] : methods) {
    for (const std::string& param : params) {
      // The NUL check holds under both profiles, unlike the rows further down, which are refused
      // under the cloud profile only. That gives (5 + 5 + 3) * 2 = 26 rows here.
      for (RuntimeProfile profile : {kUnrestrictedProfile, kCloudProfile}) {
        // The NUL sits in the middle of the path on purpose: a system call that takes a C string
        // would stop there and work on ".../cfg/new" instead of the path that was sent.
        rows.push_back({method + " " + param + " with a NUL byte",
                        method,
                        {{param, (h.dir / "cfg" / "new").string() + nul + "/config.toml"}},
                        profile,
                        "invalid params." + param + ": contains a NUL byte"});
      }
    }
  }
  // Three routes to the same forbidden place. The first is plainly outside; the other two begin
  // with the default directory and leave it through the link or through "..", so both have to be
  // resolved before the comparison.
  const std::pair<const char*, std::filesystem::path> outside[] = {
      {"outside", elsewhere / "new" / "dir" / "config.toml"},
      {"through a link", h.dir / ".tessaron" / "out" / "new" / "config.toml"},
      {"climbing out", h.dir / ".tessaron" / ".." / "cfg" / "new" / "config.toml"},
  };
  for (const char* method : {"agent.chat", "agent.compact"}) {
    for (const auto& [way, path] : outside) {
      rows.push_back({std::string(method) + " config_path " + way,
                      method,
                      {{"config_path", path.string()}},
                      kCloudProfile,
                      "params.config_path must lie inside the default configuration directory "
                      "in cloud profile"});
    }
    // The runtime's own hooks file: a template written there breaks hooks.list.
    rows.push_back({std::string(method) + " config_path the user hooks file",
                    method,
                    {{"config_path", (h.dir / ".tessaron" / "hooks.json").string()}},
                    kCloudProfile,
                    "params.config_path must name a configuration file, not the runtime's own "
                    "\"hooks.json\", in cloud profile"});
  }
  // Taken after the set-up above and before the first run, so any difference at the end comes from
  // a refused request. The comparison covers all rows together and doesn't tell which one wrote
  // something.
  const auto before = tessaron::test::tree_snapshot(h.dir.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without api_key the provider comes from the configuration file.
    json extra = row.params;
    // With a message present, the refusal for a missing message can't answer in place of the path
    // check.
    extra["message"] = "hi";
    extra["-api_key"] = nullptr;
    const auto lines = h.run(row.method, h.params(extra), "1", row.profile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], error_line(-2, row.message));
  }
  EXPECT_EQ(tessaron::test::tree_snapshot(h.dir.path()), before);
  EXPECT_TRUE(h.server.requests().empty());
}

// A blocking hook ends the request with a single -3 line, before anything is stored and before the
// model is called. The text is the hook's reason, or "blocked by hook" when it gives none.
TEST(ChatSetup, BlockingHooks) {
  struct Row {
    std::string name;
    hooks::HookEventName event;
    std::optional<std::string> reason;
    std::string message;
    // Session start runs before prompt submit. A block at session start leaves one call; a block
    // at prompt submit comes after a session start that passed, hence two.
    std::size_t hook_runs;
  };
  const std::vector<Row> rows = {
      {"session start without reason", hooks::HookEventName::kSessionStart, std::nullopt,
       "blocked by hook", 1},
      {"session start with reason", hooks::HookEventName::kSessionStart, "not today", "not today",
       1},
      {"prompt submit", hooks::HookEventName::kUserPromptSubmit, std::nullopt, "blocked by hook",
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new harness for each row, so the hook calls count from zero and the blocking outcome of
    // one row can't stop the next.
    ChatHarness h;
    h.hook_entries.resize(1);
    h.hook_outcomes[row.event] = {true, row.reason, std::nullopt};
    const auto lines = h.run("agent.start", h.params({{"message", "hi"}}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], error_line(-3, row.message));
    EXPECT_EQ(h.hook_calls.size(), row.hook_runs);
    // For the prompt row this also pins the order: the user message may be written only after the
    // prompt hook has let it pass.
    EXPECT_FALSE(std::filesystem::exists(h.store().file_path("s1")));
    EXPECT_TRUE(h.server.requests().empty());
  }
}

TEST(ChatSetup, HookPayloadsAndSources) {
  ChatHarness h;
  h.hook_entries.resize(1);
  h.server.push(test::anthropic_reply({{"text", "one"}}));
  h.run("agent.chat", h.params({{"message", "hi"}, {"config_path", "/etc/x.toml"}}));
  // Stops the test here if a call is missing, because both entries are indexed below.
  ASSERT_EQ(h.hook_calls.size(), 2u);
  const std::string cwd = h.dir.path().string();
  EXPECT_EQ(h.hook_calls[0].event, hooks::HookEventName::kSessionStart);
  EXPECT_EQ(h.hook_calls[0].subject, "startup");
  // The whole payload is compared, so adding, dropping or renaming a member for hook scripts
  // breaks this test.
  EXPECT_EQ(h.hook_calls[0].payload, json({{"cwd", cwd},
                                           {"hook_event_name", "SessionStart"},
                                           {"model", "m"},
                                           {"session_id", "s1"},
                                           {"source", "startup"}}));
  EXPECT_EQ(h.hook_calls[1].event, hooks::HookEventName::kUserPromptSubmit);
  // Only session start has a subject here, the same word as its "source"; the prompt event has
  // none, and the prompt travels in the payload.
  EXPECT_EQ(h.hook_calls[1].subject, std::nullopt);
  EXPECT_EQ(h.hook_calls[1].payload, json({{"cwd", cwd},
                                           {"hook_event_name", "UserPromptSubmit"},
                                           {"model", "m"},
                                           {"prompt", "hi"},
                                           {"session_id", "s1"}}));
  // One entry for two hook events: the hooks are looked up once for the chat, with the config_path
  // of the request.
  EXPECT_EQ(h.discovered_with, std::vector<std::optional<std::string>>{"/etc/x.toml"});

  // A stored history, or a given (even empty) one, resumes; the given list
  // alone runs no prompt hook and adds no user message.
  for (const json& extra :
       {json{{"message", "again"}}, json{{"messages", json::array()}, {"session_id", "fresh"}}}) {
    // Leaves only this pass's calls to count. The first pass resumes because the run above stored
    // "hi" and "one" under s1; the second resumes although "fresh" has no log, because a messages
    // list was given.
    h.hook_calls.clear();
    h.server.push(test::anthropic_reply({{"text", "two"}}));
    h.run("agent.chat", h.params(extra));
    ASSERT_FALSE(h.hook_calls.empty());
    EXPECT_EQ(h.hook_calls[0].subject, "resume");
    EXPECT_EQ(h.hook_calls.size(), extra.contains("message") ? 2u : 1u);
  }
  // The last request belongs to the pass with the empty messages list, so that pass has to stay
  // last in the loop. Its empty array reaches the model unchanged.
  const json last = json::parse(h.server.requests().back().body);
  EXPECT_EQ(last["messages"], json::array());
}

TEST(ChatSetup, HookLinesComeBeforeTheRun) {
  ChatHarness h;
  h.hook_entries.resize(1);
  h.notify_hook_runs = true;
  h.server.push(test::anthropic_reply({{"text", "ok"}}));
  const auto names = ChatHarness::events(h.run("agent.chat", h.params({{"message", "hi"}})));
  // Only the first three names are compared: one "hook.started" each for session start and prompt
  // submit, then the start of the run. What follows is left open.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"hook.started", "hook.started", "agent_start"}));
}

TEST(ChatSetup, ToolHookChain) {
  // The capability block comes first: a disabled tool never reaches the
  // PreToolUse hooks. An allowed call passes both hook stages.
  ChatHarness h;
  h.hook_entries.resize(1);
  // A tool_use block lists its input as JSON text, then the call id and the tool name. The first
  // reply calls a tool that is allowed, the second the one that blocked_tool_names forbids.
  h.server.push(test::anthropic_reply({{"tool_use", "{}", "c1", "read"}}, "tool_use"));
  h.server.push(test::anthropic_reply({{"tool_use", "{}", "c2", "write"}}, "tool_use"));
  const auto lines =
      h.run("agent.chat", h.params({{"message", "hi"}, {"blocked_tool_names", {"write"}}}));
  // The harness keeps its tools in the order of the built-in list, so 0 is read and 1 is write.
  EXPECT_EQ(h.builtins[0]->calls(), 1);
  EXPECT_EQ(h.builtins[1]->calls(), 0);
  std::vector<std::pair<hooks::HookEventName, std::optional<std::string>>> tool_hooks;
  for (const test::HookCall& call : h.hook_calls) {
    // Drops the session start and prompt calls, which the same hook entry records too.
    if (call.event == hooks::HookEventName::kPreToolUse ||
        call.event == hooks::HookEventName::kPostToolUse) {
      tool_hooks.emplace_back(call.event, call.subject);
    }
  }
  // Both belong to read, one before and one after the call. A third entry would mean that the
  // blocked write had reached the hooks.
  EXPECT_EQ(tool_hooks.size(), 2u);
  EXPECT_EQ(tool_hooks[0],
            std::make_pair(hooks::HookEventName::kPreToolUse, std::optional<std::string>("read")));
  EXPECT_EQ(tool_hooks[1].first, hooks::HookEventName::kPostToolUse);
  std::optional<json> blocked;
  for (const std::string& line : lines) {
    const json event = json::parse(line);
    if (event.value("event", "") == "tool_blocked") blocked = event["data"];
  }
  ASSERT_TRUE(blocked);
  EXPECT_EQ((*blocked)["name"], "write");
  // Tells the client that the refusal came from the block list and not from a hook.
  EXPECT_EQ((*blocked)["source"], "policy_deny");
}

TEST(ChatSetup, ToolsOffered) {
  const std::vector<std::string> builtins = {
      "read", "write",       "edit",           "glob",       "grep",
      "ls",   "run_process", "python_execute", "web_search", "web_fetch"};
  // Each entry tests one rule: a name that is no built-in, an entry without a name, a built-in the
  // cloud profile withholds, and a built-in allowed everywhere. Unrestricted, three of the four
  // are offered, as the nameless one is dropped; under the cloud profile only read is left.
  const json declared = json::array({{{"name", "lookup"}},
                                     {{"description", "no name"}},
                                     {{"name", "python_execute"}},
                                     {{"name", "read"}}});
  struct Row {
    std::string name;
    json tools;  // null: left out
    RuntimeProfile profile;
    std::vector<std::string> offered;
  };
  std::vector<std::string> cloud_builtins = builtins;
  // The cloud profile offers the same tools in the same order, less python_execute.
  std::erase(cloud_builtins, "python_execute");
  // An absent tools member and one that isn't an array both mean the full built-in set, while an
  // empty array is a real choice and offers nothing.
  const std::vector<Row> rows = {
      {"absent", nullptr, kUnrestrictedProfile, builtins},
      {"object", json::object(), kUnrestrictedProfile, builtins},
      {"empty array", json::array(), kUnrestrictedProfile, {}},
      {"declared", declared, kUnrestrictedProfile, {"lookup", "python_execute", "read"}},
      {"cloud built-ins", nullptr, kCloudProfile, cloud_builtins},
      {"cloud declared", declared, kCloudProfile, {"read"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChatHarness h;
    h.server.push(test::anthropic_reply({{"text", "ok"}}));
    json extra{{"message", "hi"}};
    if (!row.tools.is_null()) extra["tools"] = row.tools;
    const auto lines = h.run("agent.chat", h.params(extra), "1", row.profile);
    EXPECT_EQ(test::ChatHarness::events(lines).back(), "done");
    // Compares the order as well as the names: built-ins in table order, declared tools in the
    // order of the request.
    EXPECT_EQ(h.offered_tools(), row.offered);
  }
}

// The cloud profile uses cloud_run_process when that slot is filled and falls back to run_process
// when it is empty; the unrestricted profile keeps to run_process even when both are there.
TEST(ChatSetup, CloudRunProcessComesFromItsOwnConstructor) {
  struct Row {
    const char* name;
    RuntimeProfile profile;
    bool cloud_slot;  // cloud_run_process filled
    int plain_calls;
    int cloud_calls;
  };
  const std::vector<Row> rows = {
      {"unrestricted", kUnrestrictedProfile, true, 1, 0},
      {"cloud", kCloudProfile, true, 0, 1},
      {"cloud without a cloud constructor", kCloudProfile, false, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChatHarness h;
    std::atomic<int> plain = 0;
    std::atomic<int> cloud = 0;
    // Index 6 is run_process in the built-in order. Both constructors return this same tool, so
    // the chat runs alike either way and only the counters tell which one was called.
    auto tool = h.builtins[6];
    h.services.builtin_tools.run_process = [&plain, tool](const std::filesystem::path&) {
      ++plain;
      return tool;
    };
    if (row.cloud_slot) {
      h.services.builtin_tools.cloud_run_process = [&cloud, tool](const std::filesystem::path&) {
        ++cloud;
        return tool;
      };
    }
    h.server.push(test::anthropic_reply({{"text", "ok"}}));
    const auto lines = h.run("agent.chat", h.params({{"message", "hi"}}), "1", row.profile);
    EXPECT_EQ(test::ChatHarness::events(lines).back(), "done");
    // The exact counts also show that the tool is built once for each chat and that the other
    // constructor isn't called at all.
    EXPECT_EQ(plain, row.plain_calls);
    EXPECT_EQ(cloud, row.cloud_calls);
  }
}

TEST(ChatSetup, CloudProfileRunsNoHooks) {
  ChatHarness h;
  h.hook_entries.resize(1);
  // This outcome would end the chat at its first hook, as in BlockingHooks, so reaching the
  // response proves that the hook didn't run.
  h.hook_outcomes[hooks::HookEventName::kSessionStart] = {true, "blocked", std::nullopt};
  h.server.push(test::anthropic_reply({{"text", "ok"}}));
  // Inside the default directory and not named hooks.json, so the cloud profile accepts it. With a
  // path given, a hook lookup would have left an entry in discovered_with.
  const std::string config = (h.dir / ".tessaron" / "other.toml").string();
  const auto lines = h.run("agent.start", h.params({{"message", "hi"}, {"config_path", config}}),
                           "1", kCloudProfile);
  EXPECT_EQ(test::ChatHarness::events(lines).back(), "");  // the response
  EXPECT_TRUE(h.discovered_with.empty());
  EXPECT_TRUE(h.hook_calls.empty());
}

TEST(ChatSetup, GuardedToolsUnderCloudProfile) {
  // The profile guard sits around every tool: a path outside the workspace
  // never reaches the tool.
  ChatHarness h;
  h.server.push(test::anthropic_reply(
      {{"tool_use", R"({"file_path":"/etc/passwd"})", "c1", "read"}}, "tool_use"));
  // The refusal goes back to the model as a tool result, so the chat goes on and needs a second
  // reply to finish.
  h.server.push(test::anthropic_reply({{"text", "ok"}}));
  const auto lines = h.run("agent.chat", h.params({{"message", "hi"}}), "1", kCloudProfile);
  EXPECT_EQ(h.builtins[0]->calls(), 0);
  // Starts false so that a run without any tool_end line fails at the end, instead of passing
  // because the checks in the loop were never reached.
  bool refused = false;
  for (const std::string& line : lines) {
    const json event = json::parse(line);
    if (event["event"] == "tool_end") {
      refused = event["data"]["result"]["is_error"] == true;
      EXPECT_NE(event["data"]["result"].dump().find("outside cloud workspace"), std::string::npos);
    }
  }
  EXPECT_TRUE(refused);
}

// A stored message may name its image by a plain path; a cloud chat never
// reads such a file (the model is told the image is not available), the
// unrestricted one sends it to the model.
TEST(ChatSetup, CloudChatNeverReadsAPlainPathImage) {
  ChatHarness h;
  const std::filesystem::path secret = h.dir / "outside.png";
  // Three bytes give four base64 characters without padding, so "ABC" becomes "QUJD". That is the
  // text to look for in the request bodies, and the file need not be a real PNG.
  tessaron::test::write_file(secret, "ABC");
  tessaron::test::write_file(
      h.sessions_dir() / "s1.jsonl",
      R"({"ts":"t","message":{"role":"user","content":[{"type":"image","source":{"type":"file_ref","media_type":"image/png","ref":")" +
          secret.string() + "\"}}]}}\n");
  h.server.push(test::anthropic_reply({{"text", "ok"}}));
  // Without persistence the log stays as written above, so the second run reads the very same line
  // and only the profile differs.
  h.run("agent.chat", h.params({{"message", "hi"}, {"persist_session", false}}), "1",
        kCloudProfile);
  ASSERT_EQ(h.server.requests().size(), 1u);
  EXPECT_EQ(h.server.requests()[0].body.find("QUJD"), std::string::npos);  // "ABC"
  EXPECT_NE(h.server.requests()[0].body.find("[image no longer available]"), std::string::npos);

  h.server.push(test::anthropic_reply({{"text", "ok"}}));
  h.run("agent.chat", h.params({{"message", "hi"}, {"persist_session", false}}));
  // The count includes the cloud run's request, so the unrestricted one is at index 1.
  ASSERT_EQ(h.server.requests().size(), 2u);
  EXPECT_NE(h.server.requests()[1].body.find("QUJD"), std::string::npos);
}

// A session a crash left with a cut line, whose image file is gone, still
// carries a chat: the model gets every message that reads, the image as a
// text block, and the new turn is stored after them.
TEST(ChatSetup, AChatGoesOnOverACutLineAndAMissingImage) {
  ChatHarness h;
  // A reference in the store's own form to an image file that this test doesn't create.
  const std::string missing = "tessaron-image://s1/" + std::string(64, 'a') + ".png";
  // The second record stops inside a string and has no line end, like a write that was cut short.
  // It can't be parsed, and the next append finds the file ending in the middle of a line.
  tessaron::test::write_file(
      h.sessions_dir() / "s1.jsonl",
      R"({"ts":"t","message":{"role":"user","content":[{"type":"text","text":"earlier"},{"type":"image","source":{"type":"file_ref","media_type":"image/png","ref":")" +
          missing + "\"}}]}}\n" +
          R"({"ts":"t","message":{"role":"assistant","content":[{"type":"text","text":"seen)");
  h.server.push(test::anthropic_reply({{"text", "ok"}}));
  const auto lines = h.run("agent.chat", h.params({{"message", "again"}}));
  EXPECT_EQ(json::parse(lines.back())["event"], "done");
  ASSERT_EQ(h.server.requests().size(), 1u);
  const json sent = json::parse(h.server.requests()[0].body)["messages"];
  // "earlier" and "again". The cut assistant line is left out, so the model gets two user messages
  // in a row.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].dump().find("earlier"), std::string::npos);
  EXPECT_NE(sent[0].dump().find("[image no longer available]"), std::string::npos);
  EXPECT_NE(sent[1].dump().find("again"), std::string::npos);
  auto stored = h.store().load("s1");
  ASSERT_TRUE(stored) << stored.error().text();
  // "earlier", "again" and the reply "ok". The new turn has to begin on a line of its own: joined
  // to the cut line, "again" would be unreadable too and only two messages would load.
  EXPECT_EQ(stored->size(), 3u);
}

TEST(ChatSetup, NewSessionIdAndPersistence) {
  ChatHarness h;
  h.hook_entries.resize(1);
  h.server.push(test::anthropic_reply({{"text", "hello"}}));
  const auto lines = h.run("agent.chat", h.params({{"message", "hi"}, {"-session_id", nullptr}}));
  const json done = json::parse(lines.back());
  ASSERT_EQ(done["event"], "done");
  const std::string id = done["data"]["session_id"];
  // The form of a random UUID, version 4, in lower case: the third group begins with the version
  // digit 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The id has to be made before the first hook runs, because the hooks, the done event and the
  // log all carry the same one.
  for (const auto& call : h.hook_calls) EXPECT_EQ(call.payload["session_id"], id);
  auto stored = h.store().load(id);
  ASSERT_TRUE(stored);
  // The user message and the reply.
  EXPECT_EQ(stored->size(), 2u);

  // Nothing at all is stored without persistence, yet the chat closes as
  // usual; "" is a session id like any other.
  h.server.push(test::anthropic_reply({{"text", "hello"}}));
  const auto quiet = h.run(
      "agent.start", h.params({{"message", "hi"}, {"persist_session", false}, {"session_id", ""}}));
  // agent.start closes with a response line after its events, so the event that carries the
  // session id is the last but one.
  EXPECT_EQ(json::parse(quiet[quiet.size() - 2])["data"]["session_id"], "");
  // The response still holds both messages, although none of them was written to disk.
  EXPECT_EQ(json::parse(quiet.back())["result"]["messages"].size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(h.store().file_path("")));
}

TEST(ChatSetup, TurnLimitZeroMakesNoModelCall) {
  ChatHarness h;
  // Zero is taken as a limit of no turns and not as "use the default". The chat still closes with
  // a regular done event that gives the reason.
  const auto lines = h.run("agent.chat", h.params({{"message", "hi"}, {"max_turns", 0}}));
  EXPECT_EQ(lines.back(),
            R"({"data":{"end_reason":"max_turns","session_id":"s1"},"event":"done","id":"1"})");
  EXPECT_TRUE(h.server.requests().empty());
}

TEST(ChatParameters, ReadAsListed) {
  struct Row {
    json params;
    std::uint32_t max_turns;
    std::uint32_t context_window;
  };
  // The two numbers treat large values differently. max_turns takes an integer from 0 to
  // 4294967295 and falls back to 64 for anything else, so 4294967296 gives 64. context_window
  // keeps the low 32 bits of a non-negative integer: 4294967297 - 4294967296 = 1, and
  // 18446744073709551615 gives 4294967295. Negative numbers, floats such as 5.0, strings and null
  // give the default for both.
  const std::vector<Row> rows = {
      {json::object(), 64, 128000},
      {{{"max_turns", 0}, {"context_window", 0}}, 0, 0},
      {{{"max_turns", 4294967295u}, {"context_window", 4294967297u}}, 4294967295u, 1},
      {{{"max_turns", -1}, {"context_window", -1}}, 64, 128000},
      {{{"max_turns", 4294967296u}, {"context_window", 1.0}}, 64, 128000},
      {{{"max_turns", 5.0}, {"context_window", "7"}}, 64, 128000},
      {{{"max_turns", "3"}, {"context_window", nullptr}}, 64, 128000},
      {json::parse(R"({"max_turns":7,"context_window":18446744073709551615})"), 7, 4294967295u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.params.dump());
    const ChatParams p = read_chat_params(row.params);
    EXPECT_EQ(p.max_turns, row.max_turns);
    EXPECT_EQ(p.context_window, row.context_window);
  }

  const ChatParams defaults = read_chat_params(json::object());
  EXPECT_FALSE(defaults.session_id || defaults.message || defaults.cwd || defaults.workspace);
  EXPECT_TRUE(defaults.compaction_enabled && defaults.persist_session);
  EXPECT_FALSE(defaults.enable_auto_extend_max_turns);
  EXPECT_EQ(defaults.blocked_tool_profile_name, "interactive-chat");
  EXPECT_FALSE(defaults.fallback.fallback_empty_reply);

  // Mixes valid and wrongly typed members in one object, to show that a bad member falls back by
  // itself and leaves its neighbours as sent.
  const ChatParams p = read_chat_params(json::parse(R"({
      "session_id": "", "message": "m", "compaction_enabled": false, "persist_session": 0,
      "enable_auto_extend_max_turns": true, "blocked_tool_names": ["a", 1, null, "b", "a"],
      "blocked_tool_profile_name": 5, "fallback_empty_reply": "",
      "fallback_max_turns_reply": null, "fallback_blocked_explicit_reply": "denied"})"));
  // An empty string counts as given; only an absent session_id leaves the field without a value.
  EXPECT_EQ(p.session_id, "");
  EXPECT_FALSE(p.compaction_enabled);
  // The number 0 isn't a boolean, so it doesn't turn persistence off and the default stays.
  EXPECT_TRUE(p.persist_session);
  EXPECT_TRUE(p.enable_auto_extend_max_turns);
  // The elements 1 and null are skipped without spoiling the list, and the second "a" merges with
  // the first in the set.
  EXPECT_EQ(p.blocked_tool_names, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(p.blocked_tool_profile_name, "interactive-chat");
  // An empty text is a set fallback, whereas the null in the next member counts as not set.
  EXPECT_EQ(p.fallback.fallback_empty_reply, "");
  EXPECT_EQ(p.fallback.fallback_max_turns_reply, std::nullopt);
  EXPECT_EQ(p.fallback.fallback_blocked_explicit_reply, "denied");
}

}  // namespace chat_handler_setup_test
}  // namespace tessaron::core::chat

namespace tessaron::core::chat {
namespace chat_handler_setup_test {

// Builds each tool through its slot and compares its name with the slot's place, so two swapped
// constructors would show.
TEST(ChatSetup, DefaultBuiltinConstructorsInTableOrder) {
  const BuiltinToolConstructors made =
      default_builtin_tools(std::make_shared<tools::process::ProcessServices>());
  std::vector<std::string> names;
  for (const ToolConstructor* slot :
       {&made.read, &made.write, &made.edit, &made.glob, &made.grep, &made.ls, &made.run_process,
        &made.python_execute, &made.web_search, &made.web_fetch}) {
    // The default table leaves python_execute empty, and "-" marks that place. The test for an
    // empty slot comes first because an empty slot can't be called; code that uses this table has
    // to check as well.
    names.push_back(*slot ? (*slot)("/tmp")->name() : "-");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "glob", "grep", "ls",
                                             "run_process", "-", "web_search", "web_fetch"}));
}

}  // namespace chat_handler_setup_test
}  // namespace tessaron::core::chat
