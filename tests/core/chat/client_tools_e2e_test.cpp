// A whole agent run over a loopback model server with two client-executed
// tools and a fake host on the output channel.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_loop.h"
#include "core/chat/anthropic_sse.h"
#include "core/chat/client_tools.h"
#include "core/chat/events.h"
#include "core/chat/guarded_tool.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tessaron::core::chat {
namespace chat_client_tools_e2e_test {

using nlohmann::json;

// The same shape serves "tool.update" and "tool.respond". It carries no "is_error", and the final
// event for "r1" is still expected to show it as false.
json result_params(const std::string& id, const std::string& text) {
  return {{"request_id", id}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
}

TEST(ClientToolsEndToEnd, UpdatesRespondAndCancellation) {
  tessaron::test::LoopbackServer server;
  server.push(test::anthropic_reply({{"text", "Checking \u00e9"},
                                     {"tool_use", R"({"q":1})", "c1", "lookup"},
                                     {"tool_use", R"({"q":2})", "c2", "lookup"}},
                                    "tool_use"));
  server.push(test::anthropic_reply({{"text", "done"}}));

  // The broker and the run's event callback both write to this one channel, and the host thread is
  // its reader, so the host sees tool requests and run events in a single order.
  OutputChannel channel;
  OutputSender output = channel.sender();
  ToolRpcBroker broker(output);
  std::stop_source run_stop;
  const std::optional<std::string> chat_id = "chat-1";

  agent::ToolList tools;
  for (const json& declaration : {json{{"name", "lookup"}, {"description", "d"}}}) {
    std::shared_ptr<tools::Tool> bridge = build_bridge_rpc_tool(declaration, chat_id, broker);
    tools.push_back(std::make_shared<ProfileGuardedTool>(
        ToolExecutionGuard{".", std::nullopt, RuntimeProfile{0}}, bridge));
  }

  // The host: answers the call with {"q":1} after three updates, and
  // cancels the run once the call with {"q":2} has written its line.
  std::vector<std::string> lines;
  // Like `lines`, this is filled by the host thread alone and read here only after the join, which
  // is why neither has a lock.
  std::vector<std::string> responses;
  std::jthread host([&](std::stop_token stop) {
    // Maps a call's "q" to its request id, which the host learns only from the "tool.execute" line
    // and needs for every answer.
    std::map<int, std::string> ids;
    int updates_seen = 0;
    bool first_ended = false;
    // Both conditions matter: a stop before the first call ends could cost it its result "r1", and
    // one before the second call is announced would leave no pending request to cancel. The two
    // can come true in either order, so both branches below ask.
    auto cancel_when_ready = [&] {
      if (first_ended && ids.contains(2)) run_stop.request_stop();
    };
    while (std::optional<std::string> line = channel.receive(stop)) {
      lines.push_back(*line);
      const json event = json::parse(*line);
      // value() returns a copy, and binding it to a const reference keeps that copy alive for the
      // whole pass of the loop.
      const json& data = event.value("data", json());
      if (event["event"] == "tool.execute") {
        const int q = data["params"]["q"];
        ids[q] = data["request_id"];
        if (q == 1) {
          for (const char* text : {"u1", "u2", "u3"}) {
            base::Request update{"h", "tool.update", result_params(ids[1], text)};
            responses.push_back(handle_tool_update(update, broker).to_line());
          }
        }
        // The counter moves only on "tool_update" lines, since && skips it for others. After "u1"
        // and "u2" it stands at 1 and 2 and nothing is sent; "u3" makes it 3 and the result goes
        // out, so the result cannot overtake an update.
        cancel_when_ready();
      } else if (event["event"] == "tool_update" && ++updates_seen == 3) {
        base::Request respond{"h", "tool.respond", result_params(ids[1], "r1")};
        responses.push_back(handle_tool_respond(respond, broker).to_line());
      } else if (event["event"] == "tool_end" && data["input"]["q"] == 1) {
        first_ended = true;
        cancel_when_ready();
      } else if (event["event"] == "agent_end") {
        // The join after the run relies on this line being seen, as nothing closes the channel or
        // requests a stop before then.
        break;
      }
    }
  });

  agent::AgentLoopConfig config;
  ai::ProviderConfig settings;
  settings.api_key = "sk";
  settings.base_url = server.url("/");
  settings.model = "m";
  config.provider = ai::create_provider(settings);
  config.model = "m";
  config.system_prompt = "sys";
  config.messages = {ai::Message::User{ai::UserContent("go")}};
  config.tools = tools;
  config.cancel = run_stop.get_token();
  config.on_event = [&](agent::AgentEvent event) {
    send_json_line(output, serialize_event(chat_id, event));
  };
  auto run = agent::agent_loop(std::move(config));
  host.join();
  ASSERT_TRUE(run);
  // Neither the answered call nor the cancelled one may leave an entry behind in the broker.
  EXPECT_EQ(broker.pending_count(), 0u);

  std::vector<std::string> names;
  std::vector<json> updates;
  std::map<int, json> tool_ends;
  std::optional<std::string> cancelled_id;
  for (const std::string& line : lines) {
    const json event = json::parse(line);
    names.push_back(event["event"]);
    if (event["event"] == "tool_update") updates.push_back(event["data"]);
    // Keyed by "q", because the checks must not depend on which call ends first.
    if (event["event"] == "tool_end") tool_ends[event["data"]["input"]["q"]] = event["data"];
    if (event["event"] == "tool.cancel") cancelled_id = event["data"]["request_id"];
    EXPECT_EQ(event["id"], "chat-1");
  }
  ASSERT_EQ(updates.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[i]["input"], json({{"q", 1}}));
    EXPECT_EQ(updates[i]["result"]["content"][0]["text"], "u" + std::to_string(i + 1));
  }
  ASSERT_TRUE(cancelled_id);
  EXPECT_EQ(tool_ends[1]["result"],
            json::parse(R"({"content":[{"text":"r1","type":"text"}],"is_error":false})"));
  EXPECT_EQ(
      tool_ends[2]["result"],
      json::parse(
          R"({"content":[{"text":"Tool execution cancelled","type":"text"}],"is_error":true})"));
  EXPECT_EQ(names.back(), "agent_end");
  EXPECT_EQ(json::parse(lines.back())["data"]["reason"], "aborted");

  // Every event line is the canonical compact form with sorted keys, as a
  // host's JSON library would write it; response lines put "id" first.
  tessaron::test::TempDir dir("oracle");
  // Python parses each line and writes it again; a line such as {"b":1,"a":2} would come back as
  // {"a":2,"b":1} and count as a mismatch. With ensure_ascii off, the accented letter must stand
  // as raw UTF-8, not as an escape.
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  tessaron::test::write_file(dir / "lines.jsonl", all);
  const std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    line = line.rstrip('\\n')\n"
      "    if json.dumps(json.loads(line), sort_keys=True, separators=(',',':'), "
      "ensure_ascii=False) != line:\n"
      "        print('MISMATCH', line); sys.exit(1)\n";
  tessaron::test::write_file(dir / "oracle.py", script);
  const std::string command =
      "/usr/bin/python3 " + (dir / "oracle.py").string() + " " + (dir / "lines.jsonl").string();
  // The script exits with 1 at the first mismatch, so a zero status means every line matched. The
  // test needs an interpreter at this exact path.
  EXPECT_EQ(std::system(command.c_str()), 0);
  // Three updates and one final result, each acknowledged under the host's own request id "h".
  ASSERT_EQ(responses.size(), 4u);
  for (const std::string& response : responses) EXPECT_EQ(response, R"({"id":"h","result":"ok"})");
}

}  // namespace chat_client_tools_e2e_test
}  // namespace tessaron::core::chat
