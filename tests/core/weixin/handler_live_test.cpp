// The four live methods against a loopback server standing in for the
// gateway.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/protocol.h"
#include "core/weixin/handler.h"
#include "support/loopback_server.h"

namespace tessaron::core::weixin {
namespace weixin_handler_live_test {

using nlohmann::json;
using namespace std::chrono_literals;
using test::json_reply;
using test::LoopbackServer;
using test::Reply;

// Goes into the config of the requests made through call(), and is the text the fixture's
// destructor looks for in the log. Its 15 characters matter to the excerpt case further down.
constexpr const char* kToken = "secret-token-31";

// Keeps the order of the events, so comparing the list also fails on an extra, missing or swapped
// one.
std::vector<std::string> actions_of(const json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["action"].get<std::string>());
  return out;
}

// Gives each test its own server and a recording log sink. The members are built in the order
// logs_, scoped_, server_ and destroyed in reverse, so the sink is in place before the server
// starts and outlives it.
class WeixinLiveTest : public ::testing::Test {
 protected:
  // scoped_ is built from logs_, so logs_ has to stay declared before it.
  WeixinLiveTest() : logs_(std::make_shared<base::log::RecordingSink>()), scoped_(logs_) {}

  // Runs after the test body while the members are still alive, so each test on this fixture gets
  // the check without asking for it. It sees what the sink still holds, which is the lines since
  // the last logs_->clear().
  ~WeixinLiveTest() override {
    // No line, at any level, carries the token.
    for (const auto& line : logs_->lines()) {
      EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
      for (const auto& field : line.fields) {
        EXPECT_EQ(field.value.find(kToken), std::string::npos) << field.name;
      }
    }
  }

  // Calls `method` with `params` plus a config on `base_url`.
  base::Response call(const std::string& method, json params, std::string base_url = {},
                      std::stop_token cancel = {}) {
    // Replaces any config already in `params`. An empty base_url stands for the fixture's own
    // server, so a test names one just to aim elsewhere.
    params["config"] = {{"baseUrl", base_url.empty() ? server_.url("/") : base_url},
                        {"token", kToken}};
    return handle_weixin_request(
        base::Request{.id = "1", .method = method, .params = std::move(params)}, cancel);
  }

  json result_of(const base::Response& response) {
    // The text after << is evaluated just when the check fails, which is when there is no result
    // and the error can be read. The check does not stop the test: the caller goes on with a null
    // value and fails at its own expectations.
    EXPECT_TRUE(response.result) << response.error->message;
    return response.result.value_or(json());
  }

  std::shared_ptr<base::log::RecordingSink> logs_;
  base::log::ScopedSink scoped_;
  LoopbackServer server_;
};

TEST_F(WeixinLiveTest, PollWithTwoAdmittedMessages) {
  server_.push(json_reply(R"({"ret":0,"get_updates_buf":"c1","longpolling_timeout_ms":30000,
    "msgs":[{"from_user_id":"u1","item_list":[{"type":1,"text_item":{"text":"a"}}]},
            {"from_user_id":"u2","item_list":[{"type":1,"text_item":{"text":"b"}}]}]})"));
  // Without a "state" in the parameters the poll starts from a fresh one: empty cursor, no
  // failures and a 35000 ms limit.
  json result = result_of(call("weixin.poll-live-once", json::object()));

  EXPECT_EQ(
      actions_of(result["events"]),
      (std::vector<std::string>{"fetch_updates", "connected", "emit_message", "emit_message"}));
  // Index 3 is the second message, after fetch_updates, connected and the first one, so this also
  // fixes the order of delivery.
  EXPECT_EQ(result["events"][3]["message"]["text"], "b");
  // The gateway's 30000 applies to the next poll. The request just made, checked below, still went
  // out with 35000.
  EXPECT_EQ(result["state"], json::parse(R"({"consecutive_failures":0,"cursor":"c1",
                                             "status":"connected","timeout_ms":30000})"));
  // The request as built, without what the transport adds.
  EXPECT_EQ(result["request"], (json{{"endpoint", "ilink/bot/getupdates"},
                                     {"payload", {{"get_updates_buf", ""}}},
                                     {"timeout_ms", 35000},
                                     {"token", kToken}}));

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/ilink/bot/getupdates");
  // Comparing the raw text works because the JSON library writes object keys in sorted order.
  // base_info is in the body sent but not in the request reported above.
  EXPECT_EQ(seen[0].body, R"({"base_info":{"channel_version":"2.2.0"},"get_updates_buf":""})");
  // Comparing the whole list also fails if the header is sent twice.
  EXPECT_EQ(seen[0].header_values("Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kToken});
}

TEST_F(WeixinLiveTest, PollFoldsGatewayErrorsAndBadAnswers) {
  struct Case {
    const char* body;
    std::vector<std::string> actions;
    const char* state;
  };
  // Three ways an answer can be bad. A nonzero ret counts a failure yet takes over the cursor "x";
  // errcode -14 asks for a new login and counts none; an answer that is not an object counts as a
  // failed exchange, so it has no fetch_updates event and the cursor stays as it was.
  const Case cases[] = {
      {R"({"ret":1,"get_updates_buf":"x"})",
       {"fetch_updates", "retry"},
       R"({"consecutive_failures":1,"cursor":"x","status":"reconnecting","timeout_ms":35000})"},
      {R"({"errcode":-14})",
       {"fetch_updates", "wait_for_reauth"},
       R"({"consecutive_failures":0,"cursor":"","status":"degraded","timeout_ms":35000})"},
      {"[]",
       {"retry:params.response must be an object"},
       R"({"consecutive_failures":1,"cursor":"","status":"reconnecting","timeout_ms":35000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.push(json_reply(c.body));
    // No state is passed on, so the cases do not add up: each starts again from zero failures.
    json result = result_of(call("weixin.poll-live-once", json::object()));
    EXPECT_EQ(actions_of(result["events"]), c.actions);
    EXPECT_EQ(result["state"], json::parse(c.state));
  }
}

TEST_F(WeixinLiveTest, PollAgainstStalledGatewayEndsAtTheStateLimit) {
  // The gateway would answer in ten minutes; the poll ends at its 200 ms
  // limit, well within a bound no loaded machine reaches.
  server_.push({.status = 200, .pieces = {"{}"}, .head_delay = 10min});
  // The steady clock does not jump when the system time is set, so the bound below measures real
  // waiting.
  const auto started = std::chrono::steady_clock::now();
  // A limit that comes with the state is kept as given. The 200 stands in the resulting state too,
  // although a limit sent by the gateway would be raised to 1000.
  json result = result_of(call("weixin.poll-live-once", {{"state",
                                                          {{"status", "connected"},
                                                           {"cursor", "c"},
                                                           {"timeout_ms", 200},
                                                           {"consecutive_failures", 2}}}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // Stops the test here on any other count, since the next line indexes the first event.
  ASSERT_EQ(result["events"].size(), 1u);
  const std::string action = result["events"][0]["action"];
  // rfind with position 0 tests for a prefix; what follows it is the transport's own wording,
  // which is left open. The state came with two failures, and this third one reads backoff_retry
  // where a first failure reads retry.
  EXPECT_EQ(action.rfind("backoff_retry:iLink POST ilink/bot/getupdates failed: ", 0), 0u)
      << action;
  EXPECT_EQ(result["state"], json::parse(R"({"consecutive_failures":3,"cursor":"c",
                                             "status":"reconnecting","timeout_ms":200})"));
}

TEST_F(WeixinLiveTest, PollAgainstClosedPortIsAResult) {
  // Starting a server and letting it go out of scope yields a URL whose port was free a moment ago
  // and has no listener now, without a fixed port number.
  std::string closed;
  {
    LoopbackServer gone;
    closed = gone.url("/");
  }
  // A refused connection still comes back as a result with a scheduled retry, so the host keeps
  // polling from the returned state. The send methods answer a failed exchange with an error
  // instead.
  auto response = call("weixin.poll-live-once", json::object(), closed);
  json result = result_of(response);
  ASSERT_EQ(result["events"].size(), 1u);
  EXPECT_EQ(result["events"][0]["kind"], "retry_scheduled");
  const std::string action = result["events"][0]["action"];
  EXPECT_EQ(action.rfind("retry:iLink POST ilink/bot/getupdates failed: ", 0), 0u) << action;
  EXPECT_EQ(result["state"], json::parse(R"({"consecutive_failures":1,"cursor":"",
                                             "status":"reconnecting","timeout_ms":35000})"));
}

// Covers what is trimmed, what is left out and what is made up per message. The first send has
// blanks around its three texts; the second has a context_token of blanks alone, and its body then
// lacks that key altogether.
TEST_F(WeixinLiveTest, SendTextAsTheGatewaySeesIt) {
  server_.push(json_reply(R"({"ret":0})"));
  server_.push(json_reply(R"({"ret":0})"));
  json first =
      result_of(call("weixin.send-text-live",
                     {{"to", " u1 "}, {"text", "\t hello \n"}, {"context_token", " ctx "}}));
  json second = result_of(
      call("weixin.send-text-live", {{"to", "u2"}, {"text", "again"}, {"context_token", "  "}}));

  const std::string id1 = first["message_id"];
  const std::string id2 = second["message_id"];
  // The ids are made per send, so the expected bodies below splice them in rather than naming
  // fixed ones.
  EXPECT_NE(id1, id2);
  EXPECT_EQ(first["response"], json::parse(R"({"ret":0})"));
  // The id handed back to the caller is the one the gateway receives as client_id, so the two
  // sides can be matched.
  EXPECT_EQ(first["request"]["payload"]["msg"]["client_id"], id1);
  // base_info is added on the way out, as the bodies below show, and is not part of the request
  // reported to the caller.
  EXPECT_FALSE(first["request"]["payload"].contains("base_info"));

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/ilink/bot/sendmessage");
  EXPECT_EQ(
      seen[0].body,
      R"({"base_info":{"channel_version":"2.2.0"},"msg":{"client_id":")" + id1 +
          R"(","context_token":"ctx","from_user_id":"","item_list":[{"text_item":{"text":"hello"},"type":1}],"message_state":2,"message_type":2,"to_user_id":"u1"}})");
  EXPECT_EQ(
      seen[1].body,
      R"({"base_info":{"channel_version":"2.2.0"},"msg":{"client_id":")" + id2 +
          R"(","from_user_id":"","item_list":[{"text_item":{"text":"again"},"type":1}],"message_state":2,"message_type":2,"to_user_id":"u2"}})");
}

// An item that is present but null is sent on as it is. The upload shows the opposite treatment:
// its fields are picked one by one, so "filekey" is trimmed, the unknown "x" disappears and absent
// fields get fixed values, such as filesize 0.
TEST_F(WeixinLiveTest, SendMediaWithNullItemAndUploadUrl) {
  server_.push(json_reply(R"({"ret":0})"));
  server_.push(json_reply(R"({"upload_param":"p"})"));
  json media = result_of(call("weixin.send-media-live", {{"to", "u"}, {"item", nullptr}}));
  json upload = result_of(call("weixin.get-upload-url-live",
                               {{"upload", {{"filekey", " k "}, {"rawsize", 10}, {"x", 1}}}}));

  EXPECT_EQ(media["request"]["payload"]["msg"]["item_list"], json::parse("[null]"));
  // Counts the members so that an added one is noticed. There is no message_id here, unlike in the
  // answer to a text send.
  EXPECT_EQ(upload.size(), 2u);
  EXPECT_EQ(upload["response"], json::parse(R"({"upload_param":"p"})"));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/ilink/bot/getuploadurl");
  EXPECT_EQ(
      seen[1].body,
      R"({"aeskey":"","base_info":{"channel_version":"2.2.0"},"filekey":"k","filesize":0,"media_type":3,"no_need_thumb":true,"rawfilemd5":"","rawsize":10,"to_user_id":""})");
}

// Separates the two levels of failure. A 200 answer with a nonzero ret is handed to the caller as
// a result, to be judged there; an HTTP error status becomes an error response. The -2 in the
// gateway's body and the -2 of the error code are unrelated.
TEST_F(WeixinLiveTest, GatewayErrorCodeIsAResultAndHttpErrorIsNot) {
  server_.push(json_reply(R"({"ret":-2,"errmsg":"bad"})"));
  server_.push(json_reply(std::string(300, 'x'), 500));
  json answered = result_of(call("weixin.send-text-live", {{"to", "u"}, {"text", "t"}}));
  EXPECT_EQ(answered["response"], json::parse(R"({"ret":-2,"errmsg":"bad"})"));

  auto failed = call("weixin.send-media-live", {{"to", "u"}, {"item", {{"type", 2}}}});
  // Stops here if there is no error, since the lines below read through the optional.
  ASSERT_TRUE(failed.error);
  // An error response carries the id of its request, which call() sets to "1".
  EXPECT_EQ(failed.id, "1");
  EXPECT_EQ(failed.error->code, -2);
  EXPECT_EQ(
      failed.error->message,
      "iLink POST ilink/bot/sendmessage HTTP 500 Internal Server Error: " + std::string(200, 'x'));
}

// A state that is already connected, so a successful poll from it adds no "connected" event. The
// default limit equals the one a fresh state has.
json state_with(std::string cursor, std::uint64_t timeout_ms = 35000) {
  return {{"status", "connected"},
          {"cursor", std::move(cursor)},
          {"timeout_ms", timeout_ms},
          {"consecutive_failures", 0}};
}

// `count` copies of `element` joined by commas.
std::string repeated(std::string_view element, std::size_t count) {
  std::string out;
  // One byte more than needed, as n copies take n - 1 commas. It matters for the largest body:
  // 2097152 copies of "0" reserve 4 MiB at once instead of growing step by step.
  out.reserve((element.size() + 1) * count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out;
}

// Answers built to take memory out of all proportion, or to stop delivery
// for everyone, each against a connected state with cursor "c0": a cursor
// over its cap, or an answer too big to read, is a failed exchange that
// keeps the cursor; messages over their caps are left out, told and warned
// about, the others delivered; a cut emoji reads as U+FFFD.
TEST_F(WeixinLiveTest, HostileAnswersAreBoundedAndOneMessageHoldsUpNoOne) {
  struct Case {
    const char* name;
    std::string body;
    std::string first_action;  // after "fetch_updates" for a delivered answer
    std::size_t delivered;
    std::vector<std::string> texts;  // of the delivered messages, when given
    std::string cursor;
    int failures;
    bool warned;
  };
  const std::string retry = "retry:";
  // In the second case 20000 messages less the 1000 accepted leave 19000. The emoji is written as
  // a lone first half of a surrogate pair, an escape the raw string passes on untouched, and the
  // three bytes expected in its place are U+FFFD in UTF-8.
  const Case cases[] = {
      {"1 MiB cursor and 400 messages",
       R"({"ret":0,"get_updates_buf":")" + std::string(1 << 20, 'C') + R"(","msgs":[)" +
           repeated(R"({"from_user_id":"a"})", 400) + "]}",
       retry + "get_updates_buf of 1048576 bytes is longer than the 65536 accepted",
       0,
       {},
       "c0",
       1,
       false},
      {"many tiny admitted messages",
       R"({"ret":0,"msgs":[)" + repeated(R"({"from_user_id":"a"})", 20000) + "]}",
       "messages_left_out:19000",
       1000,
       {},
       "c0",
       0,
       true},
      {"4 MiB of refused elements",
       R"({"ret":0,"msgs":[)" + repeated("0", 2 << 20) + "]}",
       retry + "iLink POST ilink/bot/getupdates invalid json: too many values at line 1 column ",
       0,
       {},
       "c0",
       1,
       false},
      {"a cut emoji beside an innocent message",
       R"({"ret":0,"get_updates_buf":"c1","msgs":[
           {"from_user_id":"s1","item_list":[{"type":1,"text_item":{"text":"cut emoji \ud83d"}}]},
           {"from_user_id":"s2","item_list":[{"type":1,"text_item":{"text":"innocent"}}]}]})",
       "emit_message",
       2,
       {"cut emoji \xEF\xBF\xBD", "innocent"},
       "c1",
       0,
       false},
      {"an oversize message beside an innocent one",
       R"({"ret":0,"get_updates_buf":"c1","msgs":[{"from_user_id":"s1","pad":")" +
           std::string(1 << 20, 'p') +
           R"("},{"from_user_id":"s2","item_list":[{"type":1,"text_item":{"text":"innocent"}}]}]})",
       "messages_left_out:1",
       1,
       {"innocent"},
       "c1",
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the sink so that the warning count at the end of the loop belongs to this case
    // alone.
    logs_->clear();
    server_.push(json_reply(c.body));
    json result = result_of(call("weixin.poll-live-once", {{"state", state_with("c0")}}));
    const json& events = result["events"];
    // Guards events[0] below, which must exist before it is indexed.
    ASSERT_FALSE(events.empty());
    std::vector<std::string> texts;
    for (const auto& e : events) {
      // `events` is const, and a const lookup needs the key to exist. So this relies on events
      // without a message carrying a null "message" rather than leaving the key out.
      if (!e["message"].is_null()) texts.push_back(e["message"]["text"]);
      // Events carry the cursor the poll ends with, not the one it began with: in the "c1" cases
      // even the leading fetch_updates event has "c1".
      EXPECT_EQ(e["cursor"], c.cursor);
    }
    // A failed exchange yields its retry as the first event. A delivered answer begins with
    // fetch_updates and, from a connected state, goes straight on to the event of interest, hence
    // index 1.
    const std::string first = c.failures > 0 ? events[0]["action"] : events[1]["action"];
    EXPECT_TRUE(first.starts_with(c.first_action)) << first;
    // Messages without any item count as well: the bare {"from_user_id":"a"} is delivered too, so
    // `texts` has 1000 entries in that case.
    EXPECT_EQ(texts.size(), c.delivered);
    // An empty list in the table means that the texts are not compared, not that none are
    // expected.
    if (!c.texts.empty()) {
      EXPECT_EQ(texts, c.texts);
    }
    EXPECT_EQ(result["state"]["cursor"], c.cursor);
    EXPECT_EQ(result["state"]["consecutive_failures"], c.failures);
    // A poll warns once however much it leaves out: 19000 dropped messages still make one line.
    EXPECT_EQ(logs_->lines_of("tessaron_core::weixin").size(), c.warned ? 1u : 0u);
  }
}

// A gateway that answers one cursor with the same batch over the message
// caps every time: the first poll delivers what fits, tells the host how
// many were left out and moves to the batch's cursor, so the next poll asks
// for what comes after it (before, the cursor stayed and the channel
// retried that batch for good).
TEST_F(WeixinLiveTest, AnOverCapBatchDoesNotStallDelivery) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t pad;  // bytes of padding per message
    std::size_t delivered;
  };
  // Each case passes a different cap by one. The first exceeds the count of 1000. The second has
  // few messages, each small enough to be accepted by itself, but their sizes add up: 16 of them,
  // about 16 MB, fit and the 17th does not.
  const Case cases[] = {
      {"1,001 messages", 1001, 0, 1000},
      {"17 messages of 1 MB", 17, 1000000, 16},
  };
  // The server lives as long as the test and its list of requests keeps growing, so the number to
  // wait for is carried over from case to case.
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->clear();
    const std::string message =
        R"({"from_user_id":"a","pad":")" + std::string(c.pad, 'p') + R"("})";
    const std::string batch =
        R"({"ret":0,"get_updates_buf":"c1","msgs":[)" + repeated(message, c.count) + "]}";
    // Pushed twice because the second poll gets the same batch again, whatever cursor it sends.
    server_.push(json_reply(batch));
    server_.push(json_reply(batch));

    json first = result_of(call("weixin.poll-live-once", {{"state", state_with("c0")}}));
    std::size_t delivered = 0;
    std::vector<std::string> notices;
    for (const auto& e : first["events"]) {
      if (e["kind"] == "message_received") ++delivered;
      const std::string action = e["action"];
      // The notice to the host is an ordinary event told apart by its action, so it must not be
      // counted as a message.
      if (action.starts_with("messages_left_out")) notices.push_back(action);
    }
    EXPECT_EQ(delivered, c.delivered);
    // Exactly one notice, with the number left out: 1001 - 1000 and 17 - 16 both give 1.
    EXPECT_EQ(notices, std::vector<std::string>{"messages_left_out:" +
                                                std::to_string(c.count - c.delivered)});
    // Leaving messages out is not a failure: the count stays 0, the status stays connected and the
    // cursor moves to "c1".
    EXPECT_EQ(first["state"], json::parse(R"({"consecutive_failures":0,"cursor":"c1",
                                              "status":"connected","timeout_ms":35000})"));
    // Read before the second poll, which gets the same batch and would add a warning of its own.
    const auto warnings = logs_->lines_of("tessaron_core::weixin");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "gateway messages left out");

    // Feeds the returned state back unchanged, as a host does between polls, since the handler is
    // given its cursor through the parameters.
    json second = result_of(call("weixin.poll-live-once", {{"state", first["state"]}}));
    requests += 2;
    // Has to hold before back() is called on the list below, so it stops the test otherwise.
    ASSERT_TRUE(server_.wait_for_requests(requests));
    EXPECT_EQ(server_.requests().back().body,
              R"({"base_info":{"channel_version":"2.2.0"},"get_updates_buf":"c1"})");
    EXPECT_EQ(second["state"]["cursor"], "c1");
  }
}

// A time limit of 0 or of the largest integer from the gateway is held to
// the range, so the next poll still reaches the gateway and cannot hang.
TEST_F(WeixinLiveTest, AGatewayTimeLimitOutsideTheRangeIsHeldToIt) {
  struct Case {
    // Kept as text because it is pasted into the JSON body as it stands; the largest value is the
    // maximum of an unsigned 64-bit integer.
    const char* limit;
    std::uint64_t held;
  };
  // 0 and 1 are raised to the lower end, 1000 ms, and the largest integer is lowered to the upper
  // end, 300000 ms or five minutes.
  const Case cases[] = {{"0", 1000}, {"1", 1000}, {"18446744073709551615", 300000}};
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    server_.push(json_reply(std::string(R"({"ret":0,"longpolling_timeout_ms":)") + c.limit + "}"));
    json first = result_of(call("weixin.poll-live-once", json::object()));
    EXPECT_EQ(first["state"]["timeout_ms"], c.held);

    // This answer names no limit, so the one the second request uses can only come from the state.
    server_.push(json_reply(R"({"ret":0})"));
    json second = result_of(call("weixin.poll-live-once", {{"state", first["state"]}}));
    // The held value must reach the request itself, not just the state, since it bounds the wait.
    EXPECT_EQ(second["request"]["timeout_ms"], c.held);
    requests += 2;
    EXPECT_TRUE(server_.wait_for_requests(requests));
  }
}

// request.cancel hands the live methods a stop: a wait on a gateway that
// answers nothing ends at once with -3 "request cancelled" (without the
// cancel the poll would wait its minute and answer a retry).
TEST_F(WeixinLiveTest, ACancelEndsTheWaitOnTheGateway) {
  struct Case {
    const char* method;
    json params;
  };
  const Case cases[] = {
      {"weixin.poll-live-once", {{"state", state_with("c0", 60000)}}},
      {"weixin.send-text-live", {{"to", "u"}, {"text", "t"}}},
      {"weixin.get-upload-url-live", {{"upload", json::object()}}},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The ten-minute delay keeps the answer away for the whole test, so what ends the wait is the
    // stop and not a reply.
    server_.push({.status = 200, .pieces = {"{}"}, .head_delay = 10min});
    std::stop_source cancel;
    // Declared outside the block so that it outlives the thread that fills it.
    base::Response response;
    {
      // The jthread joins at the end of the block, so `response` is fully written before it is
      // read below. The empty base URL selects the fixture's server.
      std::jthread caller([&] { response = call(c.method, c.params, {}, cancel.get_token()); });
      // Waits until the request has arrived, so the stop hits a call that is already waiting for
      // its answer rather than one that has not yet sent anything.
      EXPECT_TRUE(server_.wait_for_requests(++requests));
      cancel.request_stop();
    }
    // The poll is held to the same rule as the sends here: a cancel is an error, although its
    // other failures are folded into a result.
    ASSERT_TRUE(response.error) << response.result->dump();
    EXPECT_EQ(response.error->code, -3);
    EXPECT_EQ(response.error->message, "request cancelled");
  }
}

// A gateway or proxy that echoes the Authorization header in its answer: the
// token never reaches a failure text, an event or (see the fixture) a log
// line, and an excerpt cut in the middle of it shows none of it.
TEST_F(WeixinLiveTest, NoFailureTextCarriesTheToken) {
  const std::string echo = std::string("denied: Authorization: Bearer ") + kToken;
  const std::string unauthorized = ": denied: Authorization: Bearer [redacted]";
  struct Case {
    const char* method;
    json params;
    int status;
    std::string body;
    std::string text;  // the error message, or the poll's retry action
  };
  // The second case fixes the order of masking and cutting. Its body is 195 x's and the
  // 15-character token, longer than the 200-character excerpt. Masking first and cutting then
  // leaves "[reda" after the x's; cutting first would leave "secre", which no longer matches the
  // token and would stay in the text.
  const Case cases[] = {
      {"weixin.send-text-live",
       {{"to", "u"}, {"text", "t"}},
       401,
       echo,
       "iLink POST ilink/bot/sendmessage HTTP 401 Unauthorized" + unauthorized},
      {"weixin.get-upload-url-live",
       {{"upload", json::object()}},
       500,
       std::string(195, 'x') + kToken,
       "iLink POST ilink/bot/getuploadurl HTTP 500 Internal Server Error: " +
           std::string(195, 'x') + "[reda"},
      {"weixin.poll-live-once", json::object(), 401, echo,
       "retry:iLink POST ilink/bot/getupdates HTTP 401 Unauthorized" + unauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    server_.push(json_reply(c.body, c.status));
    auto response = call(c.method, c.params);
    std::string text;
    // The same failure shows up in two places: the send and upload methods answer with error -2,
    // while the poll puts the text behind "retry:" in its first event.
    if (response.error) {
      EXPECT_EQ(response.error->code, -2);
      text = response.error->message;
    } else {
      text = (*response.result)["events"][0]["action"];
    }
    EXPECT_EQ(text, c.text);
  }
}

// A body may carry the token encoded: JSON-escaped, or percent-encoded in
// either letter case. None of its forms reaches the -2 text, the poll's
// retry action or the warning; and only what came from the gateway is
// searched, so a token that is one letter leaves the fixed words whole.
TEST_F(WeixinLiveTest, NoFailureTextCarriesTheTokenInAnyForm) {
  // Holds a slash, a plus and equals signs, so that its JSON-escaped and percent-encoded forms
  // really differ from the plain one.
  const std::string token = "tok3n/With+Slash==";
  const std::vector<std::string> forms = {
      token, R"(tok3n\/With+Slash==)", "tok3n%2FWith%2BSlash%3D%3D", "tok3n%2fWith%2bSlash%3d%3d"};
  struct Case {
    const char* name;
    std::string token;
    const char* method;
    json params;
    int status;
    std::string body;
    std::string text;  // the error message, or the poll's retry action
  };
  const json text_params = {{"to", "u"}, {"text", "t"}};
  // In the last two cases the token "T" also occurs in the fixed word "POST", which must stay
  // whole. In "Try later", which came from the gateway, it is masked and gives "[redacted]ry
  // later"; "oops" has no capital T and passes unchanged.
  const Case cases[] = {
      {"JSON-escaped", token, "weixin.send-text-live", text_params, 401,
       R"({"errmsg":"bad token tok3n\/With+Slash=="})",
       R"(iLink POST ilink/bot/sendmessage HTTP 401 Unauthorized: {"errmsg":"bad token [redacted]"})"},
      {"percent-encoded",
       token,
       "weixin.get-upload-url-live",
       {{"upload", json::object()}},
       401,
       "see ?token=tok3n%2FWith%2BSlash%3D%3D",
       "iLink POST ilink/bot/getuploadurl HTTP 401 Unauthorized: see ?token=[redacted]"},
      {"percent-encoded in lower case",
       token,
       "weixin.send-media-live",
       {{"to", "u"}, {"item", 1}},
       403,
       "token=tok3n%2fWith%2bSlash%3d%3d",
       "iLink POST ilink/bot/sendmessage HTTP 403 Forbidden: token=[redacted]"},
      {"poll, JSON-escaped", token, "weixin.poll-live-once", json::object(), 401,
       R"("tok3n\/With+Slash==")",
       R"(retry:iLink POST ilink/bot/getupdates HTTP 401 Unauthorized: "[redacted]")"},
      {"a one-letter token in the fixed words", "T", "weixin.poll-live-once", json::object(), 500,
       "Try later",
       "retry:iLink POST ilink/bot/getupdates HTTP 500 Internal Server Error: "
       "[redacted]ry later"},
      {"a one-letter token, sent", "T", "weixin.send-text-live", text_params, 500, "oops",
       "iLink POST ilink/bot/sendmessage HTTP 500 Internal Server Error: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check for exactly one warning below needs a sink without the lines of the case before.
    logs_->clear();
    server_.push(json_reply(c.body, c.status));
    json params = c.params;
    // Builds the config here instead of using call(), which would put kToken in place of the
    // case's own token.
    params["config"] = {{"baseUrl", server_.url("/")}, {"token", c.token}};
    auto response =
        handle_weixin_request(base::Request{.id = "1", .method = c.method, .params = params}, {});
    std::string text;
    if (response.error) {
      EXPECT_EQ(response.error->code, -2);
      text = response.error->message;
      // The warning carries the same text.
      const auto warnings = logs_->lines_of("tessaron_core::weixin");
      // Both counts are checked with ASSERT because the lines below index into these lists.
      ASSERT_EQ(warnings.size(), 1u);
      ASSERT_EQ(warnings[0].fields.size(), 2u);
      EXPECT_EQ(warnings[0].fields[1].name, "error");
      EXPECT_EQ(warnings[0].fields[1].value, text);
    } else {
      text = (*response.result)["events"][0]["action"];
    }
    EXPECT_EQ(text, c.text);
    // The forms are those of the long token, so searching for them says nothing in the one-letter
    // cases; there the exact comparison above does the work.
    if (c.token.size() > 1) {
      for (const std::string& form : forms) EXPECT_EQ(text.find(form), std::string::npos) << form;
    }
  }
}

}  // namespace weixin_handler_live_test
}  // namespace tessaron::core::weixin
