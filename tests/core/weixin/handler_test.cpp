// The weixin. methods that need no gateway: routing, the reading order of
// each method's parameters, every failure message, and the results.

#include "core/weixin/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/protocol.h"

namespace tessaron::core::weixin {
namespace weixin_handler_test {

using nlohmann::json;

// The defaults as compact JSON. The comparison is on text, so keys stand in sorted order, as
// nlohmann's default object type dumps them, and a stray space or a new config field fails the
// test. Direct messages start out "open" while groups start out "disabled", and both allow-lists
// are empty.
constexpr const char* kDefaultConfig =
    R"({"account_id":"","allow_from":[],"base_url":"https://ilink.weixin.qq.com",)"
    R"("cdn_base_url":"https://media.weixin.qq.com/c2c","default_agent_id":"","dm_policy":"open",)"
    R"("enabled":false,"group_allow_from":[],"group_policy":"disabled",)"
    R"("split_multiline_messages":false,"token":""})";
// The state a method starts from when params has no "state" key. The empty simulate-runtime and
// run-transport-sequence cases expect it twice, as "initial" and as "final_state", since with no
// steps nothing moves it.
constexpr const char* kInitialState =
    R"({"consecutive_failures":0,"cursor":"","status":"connecting","timeout_ms":35000})";
// Expected when "state" is present but null. Only an absent key falls back to the initial state;
// an explicit null is refused as a value of the wrong type.
constexpr const char* kNullState =
    "invalid params.state: invalid type: null, expected struct WeixinRuntimeState";

// Reads the request as the stdio server would get it: one line.
base::Response call(const std::string& method, const char* params) {
  // The request is spliced together as raw text, so the method name must need no JSON escaping and
  // params must itself be valid JSON. With nullptr the line is
  // {"id":"7","method":"weixin.poll-once"}, with no params key at all; with "null" it carries
  // "params":null. Tests rely on that difference.
  std::string line = R"({"id":"7","method":")" + method + "\"";
  if (params != nullptr) line += std::string(R"(,"params":)") + params;
  line += "}";
  auto request = base::read_request(line);
  EXPECT_TRUE(request) << request.error();
  return handle_weixin_request(*request);
}

// Pins that the check for params comes before any single parameter is read: these methods answer
// "missing params" for an absent key and for a literal null alike, not a message about their first
// parameter. For the same methods an empty object gets further, as the "{}" rows of the next test
// show.
TEST(WeixinHandlerTest, EveryMethodNeedsParamsButNormalizeConfig) {
  // Kept by hand: a new method that needs params is covered only once its name is added here.
  const char* const methods[] = {
      "weixin.parse-poll-result",      "weixin.build-updates-request",
      "weixin.parse-updates-response", "weixin.poll-once",
      "weixin.simulate-runtime",       "weixin.run-transport-sequence",
      "weixin.normalize-inbound",      "weixin.plan-batch",
      "weixin.poll-live-once",         "weixin.send-text-live",
      "weixin.send-media-live",        "weixin.get-upload-url-live",
  };
  for (const char* method : methods) {
    // The cast gives both list elements the type const char*, without which the braced list has no
    // single type to deduce. The nullptr entry makes call() leave the key out.
    for (const char* params : {static_cast<const char*>(nullptr), "null"}) {
      SCOPED_TRACE(std::string(method) + (params ? " null" : " absent"));
      auto response = call(method, params);
      EXPECT_EQ(response.id, "7");
      // ASSERT rather than EXPECT, because the next two lines dereference the error and must not
      // run when there is none.
      ASSERT_TRUE(response.error);
      EXPECT_EQ(response.error->code, -2);
      EXPECT_EQ(response.error->message, "missing params");
    }
  }
  // Each of these gives the plain defaults instead of an error: no params, params that are not an
  // object, an empty object, and a config that is a string, an array or null. Normalizing is
  // therefore a way for the host to ask for the defaults.
  for (const char* params : {static_cast<const char*>(nullptr), "null", "5", "{}",
                             R"({"config":"x"})", R"({"config":[1]})", R"({"config":null})"}) {
    SCOPED_TRACE(params ? params : "absent");
    auto response = call("weixin.normalize-config", params);
    ASSERT_TRUE(response.result);
    EXPECT_EQ(response.result->dump(), kDefaultConfig);
  }
}

// Rows that break two rules at once fix the reading order, because the parameter read first
// supplies the message. For {"state":null}, poll-once complains of the missing response, while
// run-transport-sequence complains of the state. plan-batch reads current, then entry, then
// policy; send-text-live reads to before text; send-media-live reads item before to. Swapping two
// reads inside a method changes the message its caller sees and fails here.
TEST(WeixinHandlerTest, AnswersOrRefusesInTheReadingOrder) {
  struct Case {
    const char* method;
    // Must not be null in this table, since the trace below appends it to a std::string. Absent
    // params are covered by the test above.
    const char* params;
    // Of the failures, -1 stands for a method name that is not known and -2 for parameters that
    // are missing or malformed.
    int code;              // 0: a result
    // A std::string, not a pointer, because some rows join kInitialState into the expected text at
    // run time.
    std::string expected;  // the message, or the result's compact JSON
  };
  // Worked values: a stored timeout_ms of 7 is requested as 1000 and the largest u64 as 300000,
  // yet the state itself is not rewritten: the scripted run with timeout_ms 5 requests 1000 and
  // still ends with 5. Its one error raises consecutive_failures from 2 to 3 and turns "connected"
  // into "reconnecting". A failure count of 4294967295 is read, one more is refused. Params that
  // are an array, such as [1,2], count as an object without keys. The rows for the live methods
  // all end in a refusal, so none gets as far as a gateway call.
  const Case cases[] = {
      // Routing: exact and case-sensitive.
      {"weixin.poll", "{}", -1, "unknown weixin method: weixin.poll"},
      {"Weixin.poll-once", "{}", -1, "unknown weixin method: Weixin.poll-once"},
      {"weixin.poll-once ", "{}", -1, "unknown weixin method: weixin.poll-once "},
      {"weixin.", "{}", -1, "unknown weixin method: weixin."},

      {"weixin.normalize-config", R"({"config":{"baseUrl":" https://a// ","dmPolicy":"pairing"}})",
       0,
       R"({"account_id":"","allow_from":[],"base_url":"https://a",)"
       R"("cdn_base_url":"https://media.weixin.qq.com/c2c","default_agent_id":"","dm_policy":"pairing",)"
       R"("enabled":false,"group_allow_from":[],"group_policy":"disabled",)"
       R"("split_multiline_messages":false,"token":""})"},

      {"weixin.build-updates-request", "{}", 0,
       R"({"endpoint":"ilink/bot/getupdates","payload":{"get_updates_buf":""},"timeout_ms":35000,"token":""})"},
      {"weixin.build-updates-request", "[1,2]", 0,
       R"({"endpoint":"ilink/bot/getupdates","payload":{"get_updates_buf":""},"timeout_ms":35000,"token":""})"},
      // A stored time limit outside 1 s .. 5 min is held to that range.
      {"weixin.build-updates-request",
       R"({"config":{"token":" t "},"state":{"status":"degraded","cursor":" c ","timeout_ms":7,"consecutive_failures":9}})",
       0,
       R"({"endpoint":"ilink/bot/getupdates","payload":{"get_updates_buf":" c "},"timeout_ms":1000,"token":"t"})"},
      {"weixin.build-updates-request",
       R"({"state":{"status":"connecting","cursor":"","timeout_ms":18446744073709551615,"consecutive_failures":4294967295}})",
       0,
       R"({"endpoint":"ilink/bot/getupdates","payload":{"get_updates_buf":""},"timeout_ms":300000,"token":""})"},
      {"weixin.build-updates-request",
       R"({"state":{"status":"connecting","cursor":"","timeout_ms":1,"consecutive_failures":4294967296}})",
       -2, "invalid params.state: invalid value: integer `4294967296`, expected u32"},
      {"weixin.build-updates-request", R"({"state":null})", -2, kNullState},
      {"weixin.build-updates-request", R"({"state":{"status":"idle"}})", -2,
       "invalid params.state: unknown variant `idle`, expected one of `connecting`, `connected`, "
       "`reconnecting`, `degraded`"},

      {"weixin.parse-updates-response", "{}", -2, "missing params.response"},
      {"weixin.parse-updates-response", R"({"response":[]})", -2,
       "params.response must be an object"},
      {"weixin.parse-updates-response", R"({"response":{"ret":-14,"errcode":5}})", 0,
       R"({"error_code":5,"messages":[],"next_cursor":"","status":"session_expired","timeout_ms":null})"},

      {"weixin.poll-once", R"({"state":null})", -2, "missing params.response"},
      {"weixin.poll-once", "[]", -2, "missing params.response"},
      {"weixin.poll-once", R"({"response":null})", -2, "params.response must be an object"},
      {"weixin.poll-once", R"({"response":{},"state":null})", -2, kNullState},
      {"weixin.poll-once", R"({"response":{}})", 0,
       R"({"events":[)"
       R"({"action":"connected","consecutive_failures":0,"cursor":"","kind":"status_changed","message":null,"status":"connected","timeout_ms":35000},)"
       R"({"action":"idle","consecutive_failures":0,"cursor":"","kind":"status_changed","message":null,"status":"connected","timeout_ms":35000}],)"
       R"("state":{"consecutive_failures":0,"cursor":"","status":"connected","timeout_ms":35000}})"},

      {"weixin.simulate-runtime", R"({"responses":{}})", -2, "missing params.responses"},
      {"weixin.simulate-runtime", "{}", -2, "missing params.responses"},
      {"weixin.simulate-runtime", R"({"responses":[]})", 0,
       std::string(R"({"final_state":)") + kInitialState + R"(,"initial":)" + kInitialState +
           R"(,"steps":[]})"},
      {"weixin.simulate-runtime", R"({"responses":[{},[],{}]})", -2,
       "params.response must be an object"},

      {"weixin.run-transport-sequence", "{}", -2, "missing params.sequence"},
      {"weixin.run-transport-sequence", R"({"sequence":{}})", -2, "missing params.sequence"},
      {"weixin.run-transport-sequence", R"({"state":null})", -2, kNullState},
      {"weixin.run-transport-sequence", R"({"sequence":["x"]})", -2,
       "sequence[0] must be an object"},
      {"weixin.run-transport-sequence", R"({"sequence":[{"response":1},{"error":5}]})", -2,
       "sequence[1] must include either response or error"},
      {"weixin.run-transport-sequence", R"({"sequence":[]})", 0,
       std::string(R"({"events":[],"final_state":)") + kInitialState + R"(,"initial":)" +
           kInitialState + R"(,"requests":[]})"},
      {"weixin.run-transport-sequence",
       R"({"config":{"token":"k"},"sequence":[{"error":" down "}],
           "state":{"status":"connected","cursor":"c","timeout_ms":5,"consecutive_failures":2}})",
       0,
       R"({"events":[{"action":"backoff_retry: down ","consecutive_failures":3,"cursor":"c","kind":"retry_scheduled","message":null,"status":"reconnecting","timeout_ms":5}],)"
       R"("final_state":{"consecutive_failures":3,"cursor":"c","status":"reconnecting","timeout_ms":5},)"
       R"("initial":{"consecutive_failures":2,"cursor":"c","status":"connected","timeout_ms":5},)"
       R"("requests":[{"endpoint":"ilink/bot/getupdates","payload":{"get_updates_buf":"c"},"timeout_ms":1000,"token":"k"}]})"},

      {"weixin.normalize-inbound", "{}", -2, "missing params.message"},
      {"weixin.normalize-inbound", R"({"message":null})", 0,
       R"({"allow":false,"channel_ref":"","chat_type":"dm","context_token":null,"conversation_key":"",)"
       R"("effective_chat_id":"","has_media_items":false,"message_id":"","raw_message":null,)"
       R"("sender_id":"","skip_reason":"invalid_message","text":""})"},
      {"weixin.normalize-inbound",
       R"({"message":{"from_user_id":"u"},"config":{"dmPolicy":"disabled"}})", 0,
       R"({"allow":false,"channel_ref":"weixin:u","chat_type":"dm","context_token":null,"conversation_key":"u",)"
       R"("effective_chat_id":"u","has_media_items":false,"message_id":"generated-message-id","raw_message":{"from_user_id":"u"},)"
       R"("sender_id":"u","skip_reason":"dm_policy_disabled","text":""})"},

      {"weixin.plan-batch", "{}", -2, "missing params.entry"},
      {"weixin.plan-batch", R"({"current":null})", -2,
       "invalid params.current: invalid type: null, expected struct WeixinBatchState"},
      {"weixin.plan-batch", R"({"current":{"text":"a"},"entry":null})", -2,
       "invalid params.current: missing field `has_media`"},
      {"weixin.plan-batch", R"({"entry":null,"policy":null})", -2,
       "invalid params.entry: invalid type: null, expected struct WeixinBatchEntry"},
      {"weixin.plan-batch",
       R"({"entry":{"text":"","has_media":true,"message_id":"m","is_new_conv":false},"policy":null})",
       -2, "invalid params.policy: invalid type: null, expected struct WeixinBatchPolicy"},
      {"weixin.plan-batch",
       R"({"entry":{"text":"","has_media":true,"message_id":" m ","is_new_conv":false}})", 0,
       R"({"action":"schedule_expire","delay_ms":60000,"emit_pending_media":true,)"
       R"("state":{"has_media":true,"is_new_conv":false,"message_ids":[" m "],"text":""}})"},
      {"weixin.plan-batch",
       R"({"current":{"text":"a","has_media":false,"message_ids":[],"is_new_conv":false},
           "entry":["b",false,"",true],"policy":[5,6,true]})",
       0,
       R"({"action":"schedule_flush","delay_ms":5,"emit_pending_media":false,)"
       R"("state":{"has_media":false,"is_new_conv":true,"message_ids":[],"text":"a\nb"}})"},

      {"weixin.poll-live-once", R"({"state":null})", -2, kNullState},
      {"weixin.poll-live-once", R"({"state":{"status":"connected"}})", -2,
       "invalid params.state: missing field `cursor`"},

      {"weixin.send-text-live", "{}", -2, "missing params.to"},
      {"weixin.send-text-live", R"({"to":" \t ","text":"x"})", -2, "missing params.to"},
      {"weixin.send-text-live", R"({"to":5,"text":"x"})", -2, "missing params.to"},
      {"weixin.send-text-live", R"({"text":" "})", -2, "missing params.to"},
      {"weixin.send-text-live", R"({"to":"u","text":" \n "})", -2, "missing params.text"},
      {"weixin.send-text-live", R"({"to":"u","text":["x"]})", -2, "missing params.text"},

      {"weixin.send-media-live", "{}", -2, "missing params.item"},
      {"weixin.send-media-live", R"({"to":"u"})", -2, "missing params.item"},
      {"weixin.send-media-live", R"({"item":null})", -2, "missing params.to"},
      {"weixin.send-media-live", R"({"item":{},"to":"  "})", -2, "missing params.to"},

      {"weixin.get-upload-url-live", "{}", -2, "missing params.upload"},
      {"weixin.get-upload-url-live", R"({"upload":[]})", -2, "missing params.upload"},
      {"weixin.get-upload-url-live", R"({"upload":null})", -2, "missing params.upload"},

      {"weixin.parse-poll-result", "{}", -2, "missing params.response"},
      {"weixin.parse-poll-result", R"({"response":"x"})", -2, "params.response must be an object"},
      {"weixin.parse-poll-result", R"({"response":{"status":"confirmed","ilink_bot_id":"b"}})", -2,
       "confirmed poll result missing ilink_bot_id or bot_token"},
      {"weixin.parse-poll-result",
       R"({"response":{"status":"confirmed","ilink_bot_id":"b","bot_token":"t"},"base_url":" http://h/ "})",
       0,
       R"({"account_id":"b","base_url":" http://h/ ","message":null,"redirect_host":null,"status":"confirmed","token":"t","user_id":null})"},
      {"weixin.parse-poll-result",
       R"({"response":{"status":"confirmed","ilink_bot_id":"b","bot_token":"t"},"base_url":5})", 0,
       R"({"account_id":"b","base_url":"https://ilink.weixin.qq.com","message":null,"redirect_host":null,"status":"confirmed","token":"t","user_id":null})"},
  };
  // The rows are independent: each is a fresh request, and any state it needs travels in its own
  // params.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto response = call(c.method, c.params);
    // Checked for results and failures alike, because the host matches an answer to its request by
    // this id.
    EXPECT_EQ(response.id, "7");
    if (c.code == 0) {
      // The streamed part is evaluated only when the assertion fails, so the error is read just
      // when no result came, and its message then explains the failure. The other branch does the
      // same with the result.
      ASSERT_TRUE(response.result) << response.error->message;
      EXPECT_EQ(response.result->dump(), c.expected);
    } else {
      ASSERT_TRUE(response.error) << response.result->dump();
      EXPECT_EQ(response.error->code, c.code);
      EXPECT_EQ(response.error->message, c.expected);
    }
  }
}

// Answers the host passes in are held to the same caps as the gateway's. A
// cursor over its cap: the pure methods refuse the answer (the host keeps its
// state), the scripted run folds it into a retry that keeps the cursor.
// Messages over theirs: every method delivers what fits, moves to the
// answer's cursor and tells how many were left out.
TEST(WeixinHandlerTest, HostGivenAnswersAreHeldToTheCaps) {
  // One byte over the cap of 65536, the smallest cursor that must be refused.
  const json long_cursor = {{"get_updates_buf", std::string(65537, 'c')}};
  json many = {{"get_updates_buf", "c1"}, {"msgs", json::array()}};
  // One message over the 1000 that are delivered, so exactly one is left out. The messages carry a
  // sender and nothing else, which is enough for them to be delivered.
  for (int i = 0; i < 1001; ++i) many["msgs"].push_back({{"from_user_id", "a"}});
  // The text names the actual and the accepted size. It is used whole as the error of the two pure
  // methods and again after "retry:" in the scripted run.
  const std::string cursor_error =
      "get_updates_buf of 65537 bytes is longer than the 65536 accepted";
  // The cursor "c0" differs from the "c1" of the answers, so a kept cursor can be told from a
  // moved one. The status is already "connected", which keeps a "connected" event out of the
  // poll-once result and fixes the indices checked below.
  const json state = json::parse(
      R"({"status":"connected","cursor":"c0","timeout_ms":35000,"consecutive_failures":0})");
  struct Case {
    const char* method;
    json params;
    // An empty text selects the other branch, where the results are checked.
    std::string error;                                  // -2 with this text, or
    // Each place is a JSON pointer into the result. Only chosen places are compared, since a full
    // expected text would have to list a thousand messages.
    std::vector<std::pair<const char*, json>> results;  // values at these places
  };
  // The indices follow from the event order. In poll-once, event 0 tells of the one message left
  // out and events 1 to 1000 are the messages. In the scripted run, event 0 is the retry for the
  // long cursor, then come the fetch, the return to "connected" and the notice at 1, 2 and 3, so
  // the messages fill 4 to 1003. The nested braces become JSON arrays here because their elements
  // are not pairs led by a string, which nlohmann would turn into an object.
  const Case cases[] = {
      {"weixin.poll-once", {{"response", long_cursor}, {"state", state}}, cursor_error, {}},
      {"weixin.parse-updates-response", {{"response", long_cursor}}, cursor_error, {}},
      {"weixin.poll-once",
       {{"response", many}, {"state", state}},
       "",
       {{"/events/0/action", "messages_left_out:1"},
        {"/events/1000/action", "emit_message"},
        {"/state/cursor", "c1"}}},
      {"weixin.parse-updates-response",
       {{"response", many}},
       "",
       {{"/messages_left_out", 1}, {"/messages/999/sender_id", "a"}, {"/next_cursor", "c1"}}},
      {"weixin.simulate-runtime",
       {{"responses", {json::object(), many}}},
       "",
       {{"/steps/1/emitted_messages", 1000}, {"/steps/1/cursor", "c1"}}},
      {"weixin.run-transport-sequence",
       {{"state", state}, {"sequence", {{{"response", long_cursor}}, {{"response", many}}}}},
       "",
       {{"/events/0/action", "retry:" + cursor_error},
        {"/events/0/cursor", "c0"},
        {"/events/1/action", "fetch_updates"},
        {"/events/2/action", "connected"},
        {"/events/3/action", "messages_left_out:1"},
        {"/events/1003/action", "emit_message"},
        {"/final_state/cursor", "c1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The dumped string is a temporary, but it lives until the end of this full expression, so the
    // pointer stays valid for the whole call.
    auto response = call(c.method, c.params.dump().c_str());
    if (!c.error.empty()) {
      ASSERT_TRUE(response.error);
      EXPECT_EQ(response.error->code, -2);
      EXPECT_EQ(response.error->message, c.error);
      // A refused request has no result, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(response.result) << response.error->message;
    for (const auto& [place, value] : c.results) {
      // A place that does not exist yields the null default instead of throwing. No expected value
      // is null, so a missing place shows up as an ordinary mismatch with the place in its
      // message.
      EXPECT_EQ(response.result->value(json::json_pointer(place), json()), value) << place;
    }
  }
}

}  // namespace weixin_handler_test
}  // namespace tessaron::core::weixin
