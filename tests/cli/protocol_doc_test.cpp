// The example exchanges of docs/protocol.md and of the README, replayed
// against the built program by tests/cli/protocol_examples.py: a change of
// behaviour that forgets the documents fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "core/chat/anthropic_sse.h"
#include "support/loopback_server.h"
#include "support/python.h"
#include "support/temp_dir.h"

namespace tessaron::cli {
namespace protocol_doc_test {

using core::chat::test::anthropic_reply;

// What the model server answers in the examples that chat, in order; the
// guide says what the model replies in each.
struct ModelScript {
  const char* example;
  std::vector<test::Reply> replies;
  // Members every model request of the example holds exactly, as the guide
  // shows them (empty: not checked).
  nlohmann::json request_members = nlohmann::json::object();
};

std::vector<ModelScript> model_scripts() {
  const auto lookup_call = [] {
    return anthropic_reply(
        {{.type = "tool_use", .text = "{\"q\":\"x\"}", .id = "toolu_1", .name = "lookup"}},
        "tool_use");
  };
  std::vector<ModelScript> scripts;
  scripts.push_back({"agent-chat", {anthropic_reply({{.type = "text", .text = "Hello!"}})}});
  // The stored summary reaches the model in the history section of the
  // system prompt; the message it covers is still sent.
  scripts.push_back({"history-summary",
                     {anthropic_reply({{.type = "text", .text = "Hello!"}})},
                     {{"system",
                       "You are terse.\n\n<history_summary>\n"
                       "以下是更早对话的压缩摘要。它用于补充上下文，但优先级低于当前用户输入、最近"
                       "对话和更高优先级指令。"
                       "\n\nThe user is called Ada.\n</history_summary>"},
                      {"messages",
                       {{{"role", "user"}, {"content", "My name is Ada."}},
                        {{"role", "user"}, {"content", "Say hello"}}}}}});
  // The chat names a provider the example added to the configuration.
  scripts.push_back({"config-provider", {anthropic_reply({{.type = "text", .text = "Hello!"}})}});
  scripts.push_back(
      {"client-tool", {lookup_call(), anthropic_reply({{.type = "text", .text = "Found it."}})}});
  // Cancelled while the host holds the tool call: no second model call.
  scripts.push_back({"cancel", {lookup_call()}});
  // The model call is refused for good: a client error is not retried.
  scripts.push_back(
      {"agent-failed",
       {test::Reply{.status = 400,
                    .headers = {{"content-type", "application/json"}},
                    .pieces = {R"({"type":"error","error":{"type":"invalid_request_error",)"
                               R"("message":"model not found"}})"}}}});
  return scripts;
}

std::vector<std::string> example_names(const char* document) {
  const test::Outcome listed =
      test::run_program(test::kPython, {TESSARON_PROTOCOL_EXAMPLES, "list", document});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  std::vector<std::string> names;
  std::istringstream lines(listed.out);
  for (std::string name; std::getline(lines, name);) names.push_back(name);
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Replays one example with a model server scripted for it (none scripted:
// any model call fails the example).
void replay(const char* document, const std::string& name,
            const std::vector<ModelScript>& scripts) {
  test::LoopbackServer model;
  std::size_t scripted = 0;
  nlohmann::json request_members = nlohmann::json::object();
  for (const ModelScript& script : scripts) {
    if (script.example != name) continue;
    for (const test::Reply& reply : script.replies) model.push(reply);
    scripted = script.replies.size();
    request_members = script.request_members;
  }
  test::TempDir dir("protocol-doc");
  const test::Outcome r = test::run_program(
      test::kPython,
      {TESSARON_PROTOCOL_EXAMPLES, "run", TESSARON_BINARY, document, name, dir.path().string()},
      {{"TESSARON_MODEL_URL", model.url("")}});
  EXPECT_EQ(r.status, 0) << document << ": example " << name << "\n" << r.out << r.err;
  // Every scripted reply was asked for, and nothing more.
  const std::vector<test::CapturedRequest> requests = model.requests();
  EXPECT_EQ(requests.size(), scripted) << "example " << name;
  // The examples' provider, inline or configured, is api key "key" and
  // model "model-1": a chat that took its key or model from elsewhere fails.
  for (const test::CapturedRequest& request : requests) {
    EXPECT_EQ(request.header_values("x-api-key"), std::vector<std::string>{"key"})
        << "example " << name;
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("model") && body["model"] == "model-1")
        << "example " << name << ": " << request.body;
    for (const auto& [member, expected] : request_members.items()) {
      EXPECT_TRUE(body.is_object() && body.contains(member) && body[member] == expected)
          << "example " << name << ": " << member << " should be " << expected.dump() << " in "
          << request.body;
    }
  }
}

TEST(ProtocolGuide, HoldsTheExamplesAHostDeveloperNeeds) {
  EXPECT_TRUE(has(example_names(TESSARON_README), "first-exchange"));
  const std::vector<std::string> names = example_names(TESSARON_PROTOCOL_DOC);
  for (const char* required :
       {"ping", "session-list", "session-ids", "session-delete", "config-provider",
        "temporal-resolve", "tool-read", "permission", "grant-from-prompt", "rollback-by-beginning",
        "agent-chat", "agent-failed", "client-tool", "cancel", "session-append-tool",
        "hooks-trust"}) {
    EXPECT_TRUE(has(names, required)) << required;
  }
  // A script for an example the guide no longer has is stale.
  for (const ModelScript& script : model_scripts()) {
    EXPECT_TRUE(has(names, script.example)) << script.example;
  }
}

// The contents list every heading in order, so a section added without an
// entry (or an entry left behind by a renamed heading) fails, and so does a
// link to an anchor no heading has.
TEST(ProtocolGuide, ContentsAndLinksNameItsHeadings) {
  const test::Outcome checked = test::run_program(
      test::kPython, {TESSARON_PROTOCOL_EXAMPLES, "contents", TESSARON_PROTOCOL_DOC});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// The examples are replayed in a few shards, each a test of its own, so
// that CTest runs them side by side and no one test holds all of them
// within its time limit on a slow machine.
constexpr int kReplayShards = 6;

class ProtocolGuideReplay : public ::testing::TestWithParam<int> {};

TEST_P(ProtocolGuideReplay, EveryExampleReplaysAgainstTheProgram) {
  const std::vector<ModelScript> scripts = model_scripts();
  int index = 0;
  for (const char* document : {TESSARON_README, TESSARON_PROTOCOL_DOC}) {
    for (const std::string& name : example_names(document)) {
      if (index++ % kReplayShards == GetParam()) replay(document, name, scripts);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shard, ProtocolGuideReplay, ::testing::Range(0, kReplayShards));

}  // namespace protocol_doc_test
}  // namespace tessaron::cli
