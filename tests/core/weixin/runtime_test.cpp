// The long-poll state machine: the state reader, answer classification, one
// step per status and answer, simulated and scripted runs, login results.

#include "core/weixin/runtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "base/log.h"

namespace tessaron::core::weixin {
namespace weixin_runtime_test {

using nlohmann::json;

// The highest value of the failure counter. Rows that start from it show that one more failure
// leaves the count there instead of wrapping it to 0.
constexpr std::uint32_t kMaxFailures = std::numeric_limits<std::uint32_t>::max();

// Two direct messages the default configuration admits around one it refuses
// (no sender), with a new cursor and time limit.
const char* const kGoodAnswer = R"({
  "ret": 0, "get_updates_buf": " c2 ", "longpolling_timeout_ms": 40000,
  "msgs": [
    {"from_user_id": "u1", "message_id": "m1", "item_list": [{"type": 1, "text_item": {"text": "hi"}}]},
    {"message_id": "m2"},
    {"from_user_id": "u2", "message_id": "m3"}
  ]})";

// Joins kind and action into one string, such as "retry_scheduled/retry", so that comparing two
// lists checks the number and order of events along with their content.
std::vector<std::string> actions_of(const std::vector<WeixinRuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(std::string(to_text(e.kind)) + "/" + e.action);
  return out;
}

// Every event carries the state after the step, and a message exactly when
// it reports one.
void expect_events_carry(const WeixinPollOnceResult& result) {
  // An empty event list passes without a check, so a test that needs certain events has to compare
  // the list itself.
  for (const auto& e : result.events) {
    EXPECT_EQ(e.status, result.state.status);
    EXPECT_EQ(e.cursor, result.state.cursor);
    EXPECT_EQ(e.timeout_ms, result.state.timeout_ms);
    EXPECT_EQ(e.consecutive_failures, result.state.consecutive_failures);
    EXPECT_EQ(e.message.has_value(), e.kind == RuntimeEventKind::kMessageReceived);
  }
}

// A row holds either the expected state or the expected error text. All four fields are required,
// and unknown keys are ignored.
TEST(WeixinStateReaderTest, ReadsOrRefusesWithTheReason) {
  struct Case {
    const char* name;
    const char* input;
    std::optional<WeixinRuntimeState> state;
    const char* error;
  };
  // The reader checks types and integer ranges, not whether the values make sense together:
  // connected with 5 failures and a limit of 0 is accepted. The largest u32 and u64 values pass,
  // while 4294967296, one more than a u32 holds, is refused. With several fields absent the error
  // names status. An array is refused even when its values stand in field order.
  const Case cases[] = {
      {"full", R"({"status":"degraded","cursor":"c","timeout_ms":18446744073709551615,
                   "consecutive_failures":4294967295,"extra":[1]})",
       WeixinRuntimeState{RuntimeStatus::kDegraded, "c", std::numeric_limits<std::uint64_t>::max(),
                          kMaxFailures},
       ""},
      {"any combination", R"({"status":"connected","cursor":"","timeout_ms":0,
                              "consecutive_failures":5})",
       WeixinRuntimeState{RuntimeStatus::kConnected, "", 0, 5}, ""},
      {"all missing", "{}", std::nullopt, "missing field `status`"},
      {"status missing", R"({"cursor":"","timeout_ms":1,"consecutive_failures":0})", std::nullopt,
       "missing field `status`"},
      {"cursor missing", R"({"status":"connecting","timeout_ms":1,"consecutive_failures":0})",
       std::nullopt, "missing field `cursor`"},
      {"timeout missing", R"({"status":"connecting","cursor":"","consecutive_failures":0})",
       std::nullopt, "missing field `timeout_ms`"},
      {"failures missing", R"({"status":"connecting","cursor":"","timeout_ms":1})", std::nullopt,
       "missing field `consecutive_failures`"},
      {"failures above u32",
       R"({"status":"connecting","cursor":"","timeout_ms":1,"consecutive_failures":4294967296})",
       std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"negative timeout",
       R"({"status":"connecting","cursor":"","timeout_ms":-1,"consecutive_failures":0})",
       std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"fractional timeout",
       R"({"status":"connecting","cursor":"","timeout_ms":1.5,"consecutive_failures":0})",
       std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {"status in capitals",
       R"({"status":"CONNECTED","cursor":"","timeout_ms":1,"consecutive_failures":0})",
       std::nullopt,
       "unknown variant `CONNECTED`, expected one of `connecting`, `connected`, `reconnecting`, "
       "`degraded`"},
      {"cursor a number",
       R"({"status":"connected","cursor":5,"timeout_ms":1,"consecutive_failures":0})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {"null", "null", std::nullopt, "invalid type: null, expected struct WeixinRuntimeState"},
      {"array", R"(["connected","",1,0])", std::nullopt,
       "invalid type: sequence, expected struct WeixinRuntimeState"},
      {"number", "7", std::nullopt,
       "invalid type: integer `7`, expected struct WeixinRuntimeState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_runtime_state(json::parse(c.input));
    if (c.state) {
      // The assertion has to stop the test here, since the next lines dereference the result,
      // which holds no state after a refusal.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.state);
      // The written form reads back to the same state.
      EXPECT_EQ(*read_runtime_state(json(*read)), *c.state);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Parsing alone, without the state machine: what class an answer falls into and which values are
// taken from it.
TEST(WeixinUpdatesTest, ClassifiesAnswers) {
  struct Case {
    const char* input;
    UpdatesStatus status;
    std::optional<std::int64_t> error_code;
    const char* cursor;
    std::optional<std::uint64_t> timeout_ms;
    std::size_t messages;
  };
  const auto ok = UpdatesStatus::kOk;
  const auto expired = UpdatesStatus::kSessionExpired;
  const auto retry = UpdatesStatus::kRetryableError;
  // A -14 in either ret or errcode means an expired session; otherwise a nonzero integer in either
  // means a retry. The reported code is errcode if that is a usable integer, else ret: ret -14
  // with errcode 5 is expired with code 5. Strings, floats and integers beyond the signed 64-bit
  // range count as absent, so ret "1" leaves the answer ok. The time limit is reported as sent, up
  // to the largest u64, and the cursor is trimmed. Elements of msgs are counted even when they are
  // not objects, as in [5, null].
  const Case cases[] = {
      {"{}", ok, std::nullopt, "", std::nullopt, 0},
      {R"({"ret":0,"errcode":-14})", expired, -14, "", std::nullopt, 0},
      {R"({"ret":-14})", expired, -14, "", std::nullopt, 0},
      {R"({"ret":-14,"errcode":5})", expired, 5, "", std::nullopt, 0},
      {R"({"ret":1})", retry, 1, "", std::nullopt, 0},
      {R"({"ret":-1,"errcode":2})", retry, 2, "", std::nullopt, 0},
      {R"({"ret":"1"})", ok, std::nullopt, "", std::nullopt, 0},
      {R"({"ret":1.5,"errcode":-14.0})", ok, std::nullopt, "", std::nullopt, 0},
      {R"({"ret":9223372036854775808})", ok, std::nullopt, "", std::nullopt, 0},
      {R"({"ret":9223372036854775807})", retry, std::numeric_limits<std::int64_t>::max(), "",
       std::nullopt, 0},
      {R"({"errcode":-9223372036854775808})", retry, std::numeric_limits<std::int64_t>::min(), "",
       std::nullopt, 0},
      {R"({"longpolling_timeout_ms":-5})", ok, std::nullopt, "", std::nullopt, 0},
      {R"({"longpolling_timeout_ms":1.5})", ok, std::nullopt, "", std::nullopt, 0},
      {R"({"longpolling_timeout_ms":"40000"})", ok, std::nullopt, "", std::nullopt, 0},
      {R"({"longpolling_timeout_ms":40000})", ok, std::nullopt, "", 40000, 0},
      {R"({"longpolling_timeout_ms":18446744073709551615})", ok, std::nullopt, "",
       std::numeric_limits<std::uint64_t>::max(), 0},
      {R"({"get_updates_buf":" \t "})", ok, std::nullopt, "", std::nullopt, 0},
      {R"({"get_updates_buf":" abc "})", ok, std::nullopt, "abc", std::nullopt, 0},
      // Cursor and time limit are read for the error classes too; msgs is not.
      {R"({"ret":1,"get_updates_buf":"x","longpolling_timeout_ms":5,"msgs":[{"from_user_id":"u"}]})",
       retry, 1, "x", 5, 0},
      {R"({"msgs":{"from_user_id":"u"}})", ok, std::nullopt, "", std::nullopt, 0},
      {kGoodAnswer, ok, std::nullopt, "c2", 40000, 3},
      {R"({"msgs":[5, null]})", ok, std::nullopt, "", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = parse_updates_response(json::parse(c.input), WeixinConfig{});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->error_code, c.error_code);
    EXPECT_EQ(result->next_cursor, c.cursor);
    EXPECT_EQ(result->timeout_ms, c.timeout_ms);
    EXPECT_EQ(result->messages.size(), c.messages);
  }
}

// {"msgs": [...]} of `count` copies of `message`.
json answer_of(std::size_t count, const json& message, json answer = json::object()) {
  // Setting a fresh array first makes a count of 0 give an empty msgs array rather than no key.
  // Other keys already in the given answer, such as ret or a cursor, are kept.
  answer["msgs"] = json::array();
  for (std::size_t i = 0; i < count; ++i) answer["msgs"].push_back(message);
  return answer;
}

// A direct message from `sender` whose compact JSON is exactly `bytes` long.
json message_of_size(const std::string& sender, std::size_t bytes) {
  // The message is measured with an empty pad and then filled up. Each 'p' takes one byte and
  // needs no escaping, so the length comes out exact: for sender "u" the bare form has 29 bytes,
  // and a size of 1000000 needs a pad of 999971. The requested size must not be below the bare
  // length, or the unsigned subtraction wraps round.
  json message{{"from_user_id", sender}, {"pad", ""}};
  const std::size_t bare = base::compact_json_length(message);
  message["pad"] = std::string(bytes - bare, 'p');
  return message;
}

// A cursor over its cap fails the answer as a whole, with a text that names
// the cap; at the cap it passes. Messages over their caps are left out and
// counted, the first ones that fit delivered in order. The cursor counts for
// every class, the messages only where they are read (class ok).
TEST(WeixinUpdatesTest, AnswersOverTheCaps) {
  struct Case {
    const char* name;
    json answer;
    std::string error;  // empty: accepted
    std::size_t messages;
    std::uint64_t left_out;
  };
  // Exactly as long as the cap, so adding a single "c" makes the shortest cursor that is refused.
  const std::string at_cap(kMaxCursorBytes, 'c');
  const json tiny = json{{"from_user_id", "u"}};
  const json mib = message_of_size("u", kMaxMessageBytes);
  // Puts one message a byte over its own cap in front of 16 that are exactly at it. The oversize
  // one must use up none of the total size, or the last of the others would no longer fit.
  json oversize_first = answer_of(16, mib);
  oversize_first["msgs"].insert(oversize_first["msgs"].begin(),
                                message_of_size("big", kMaxMessageBytes + 1));
  const json mb = message_of_size("u", 1000000);
  // Sixteen messages of 1000000 bytes fit and the seventeenth goes over the total. The tiny one
  // after it shows that reading goes on past a message that does not fit.
  json small_after_full = answer_of(17, mb);
  small_after_full["msgs"].push_back(tiny);
  // The cursor is trimmed before it is measured, so blanks around one at the cap do no harm. A
  // cursor that is too long decides the outcome even when there are too many messages as well.
  // Elements that can never be delivered, here the number 0, still take up places under the count
  // cap: with 5 over, 5 are left out.
  const Case cases[] = {
      {"cursor at the cap", json{{"get_updates_buf", at_cap}}, "", 0, 0},
      {"cursor at the cap with blanks around", json{{"get_updates_buf", "  " + at_cap + " "}}, "",
       0, 0},
      {"cursor one byte over", json{{"get_updates_buf", at_cap + "c"}},
       "get_updates_buf of 65537 bytes is longer than the 65536 accepted", 0, 0},
      {"cursor over in an error answer", json{{"ret", 1}, {"get_updates_buf", at_cap + "c"}},
       "get_updates_buf of 65537 bytes is longer than the 65536 accepted", 0, 0},
      {"cursor over beside too many messages",
       answer_of(kMaxMessagesPerAnswer + 1, tiny, json{{"get_updates_buf", at_cap + "c"}}),
       "get_updates_buf of 65537 bytes is longer than the 65536 accepted", 0, 0},
      {"messages at the cap", answer_of(kMaxMessagesPerAnswer, tiny), "", kMaxMessagesPerAnswer, 0},
      {"one message over", answer_of(kMaxMessagesPerAnswer + 1, tiny), "", kMaxMessagesPerAnswer,
       1},
      {"refused elements count too", answer_of(kMaxMessagesPerAnswer + 5, 0), "",
       kMaxMessagesPerAnswer, 5},
      {"messages not read in an error answer",
       answer_of(kMaxMessagesPerAnswer + 1, 0, json{{"ret", 1}}), "", 0, 0},
      {"messages over the total size", answer_of(17, mb), "", 16, 1},
      {"messages at the total size", answer_of(16, mib), "", 16, 0},
      {"an oversize message makes room for the others", oversize_first, "", 16, 1},
      {"a small message after the total is reached still fits", small_after_full, "", 17, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_updates_response(c.answer, WeixinConfig{});
    // Success is turned into an empty string, so one comparison covers accepted and refused rows
    // and still prints the error text on a mismatch.
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
    if (result) {
      EXPECT_EQ(result->messages.size(), c.messages);
      EXPECT_EQ(result->messages_left_out, c.left_out);
      // The key is written only for a count above zero; an answer read in full has no such key in
      // its JSON.
      EXPECT_EQ(json(*result).contains("messages_left_out"), c.left_out > 0);
    }
    // One step on the same answer fails alike, so the host keeps its state;
    // otherwise it delivers what fits and tells how many were left out.
    auto step = poll_once(WeixinRuntimeState{RuntimeStatus::kConnected, "c0", 35000, 0}, c.answer,
                          WeixinConfig{});
    EXPECT_EQ(step ? std::string() : step.error(), c.error);
    // Only class ok delivers messages and gives a notice. For a retryable answer the step also
    // succeeds, but it has neither, so the comparison below does not apply.
    if (step && result && result->status == UpdatesStatus::kOk) {
      std::vector<std::string> notices;
      std::size_t emitted = 0;
      for (const auto& e : step->events) {
        if (e.action.starts_with("messages_left_out")) notices.push_back(e.action);
        if (e.kind == RuntimeEventKind::kMessageReceived) ++emitted;
      }
      // The emitted events are compared with the admitted messages, not with all that were read: a
      // number in msgs is listed in the parsed result but gives no event.
      EXPECT_EQ(emitted, std::count_if(result->messages.begin(), result->messages.end(),
                                       [](const auto& m) { return m.allow; }));
      // Either no notice at all or exactly one that carries the full count, however many messages
      // were left out.
      EXPECT_EQ(notices, c.left_out == 0 ? std::vector<std::string>{}
                                         : std::vector<std::string>{"messages_left_out:" +
                                                                    std::to_string(c.left_out)});
    }
  }
}

// Messages left out are warned about once per answer, with counts only,
// never content; the others are delivered in order, after the event that
// tells the host how many were left out.
TEST(WeixinUpdatesTest, MessagesLeftOutAreToldAndTheRestDelivered) {
  // The recording sink has to be installed before the step runs, or the warning checked at the end
  // would not be captured. The test keeps its own pointer to read the lines from.
  auto logs = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped(logs);
  // Starts from an empty msgs array and adds three messages by hand: one a byte over the cap, one
  // exactly at it and one small. Their different senders show which ones came through.
  json answer = answer_of(0, nullptr);
  answer["get_updates_buf"] = "c1";
  answer["msgs"].push_back(message_of_size("big", kMaxMessageBytes + 1));
  answer["msgs"].push_back(message_of_size("edge", kMaxMessageBytes));
  answer["msgs"].push_back(json{{"from_user_id", "innocent"}});

  auto step = poll_once(WeixinRuntimeState{}, answer, WeixinConfig{});
  ASSERT_TRUE(step) << step.error();
  std::vector<std::string> actions;
  std::vector<std::string> senders;
  for (const auto& e : step->events) {
    actions.push_back(e.action);
    if (e.message) senders.push_back(e.message->sender_id);
    // The cursor moves on to "c1" even though a message was left out, and every event already
    // carries the new value.
    EXPECT_EQ(e.cursor, "c1");
  }
  // The notice stands between the status change and the messages, so a host reading the events in
  // order learns of the gap first.
  EXPECT_EQ(actions, (std::vector<std::string>{"connected", "messages_left_out:1", "emit_message",
                                               "emit_message"}));
  EXPECT_EQ(senders, (std::vector<std::string>{"edge", "innocent"}));
  EXPECT_EQ(step->state, (WeixinRuntimeState{RuntimeStatus::kConnected, "c1", 35000, 0}));

  const auto lines = logs->lines_of("tessaron_core::weixin");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].message, "gateway messages left out");
  // The warning splits the number left out by cause: 0 for the count, 1 for a single message's
  // size and 0 for the total size make up the 1 in left_out, out of 3 received.
  EXPECT_EQ(lines[0].fields, (base::log::Fields{{"left_out", "1"},
                                                {"of", "3"},
                                                {"over_count", "0"},
                                                {"over_message_bytes", "1"},
                                                {"over_total_bytes", "0"}}));
}

// Whatever time limit the gateway names enters the state held to 1 s .. 5
// min; an absent or unusable one leaves the state's. A stored state outside
// the range still makes a request inside it.
TEST(WeixinPollOnceTest, TheTimeLimitIsHeldToARange) {
  struct Case {
    const char* answer;
    std::uint64_t state;  // the state's time limit after the step
  };
  // Limits below 1000 are raised to it and those above 300000 lowered: 1 becomes 1000 and 300001
  // becomes 300000. This holds for a retryable answer too. A limit of -1 does not count as a
  // value, so the default of 35000 stays, just as with an empty answer.
  const Case cases[] = {
      {R"({"longpolling_timeout_ms":0})", 1000},
      {R"({"longpolling_timeout_ms":1})", 1000},
      {R"({"longpolling_timeout_ms":1000})", 1000},
      {R"({"longpolling_timeout_ms":40000})", 40000},
      {R"({"longpolling_timeout_ms":300000})", 300000},
      {R"({"longpolling_timeout_ms":300001})", 300000},
      {R"({"longpolling_timeout_ms":18446744073709551615})", 300000},
      {R"({"ret":1,"longpolling_timeout_ms":0})", 1000},
      {R"({"longpolling_timeout_ms":-1})", 35000},
      {"{}", 35000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto step = poll_once(WeixinRuntimeState{}, json::parse(c.answer), WeixinConfig{});
    ASSERT_TRUE(step) << step.error();
    EXPECT_EQ(step->state.timeout_ms, c.state);
    expect_events_carry(*step);
    // The state's limit is already within the range here, so the request must carry the same
    // number.
    EXPECT_EQ(build_updates_request(step->state, WeixinConfig{}).timeout_ms, c.state);
  }

  // These limits are set on the state directly, as a stored state could hold them, and so never
  // went through a step. The request builder must apply the range itself: 999 is sent as 1000.
  const std::pair<std::uint64_t, std::uint64_t> stored[] = {
      {0, 1000}, {999, 1000}, {35000, 35000}, {std::numeric_limits<std::uint64_t>::max(), 300000}};
  for (const auto& [limit, sent] : stored) {
    WeixinRuntimeState state;
    state.timeout_ms = limit;
    EXPECT_EQ(build_updates_request(state, WeixinConfig{}).timeout_ms, sent) << limit;
  }
}

// A message that is not admitted stays in the parsed list with its reason; filtering is left to
// poll_once.
TEST(WeixinUpdatesTest, ListsEveryMessageAndRefusesNonObjects) {
  auto result = parse_updates_response(json::parse(kGoodAnswer), WeixinConfig{});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->messages.size(), 3u);
  EXPECT_TRUE(result->messages[0].allow);
  EXPECT_EQ(result->messages[0].text, "hi");
  EXPECT_EQ(result->messages[1].skip_reason, "missing_sender_id");
  EXPECT_EQ(result->messages[2].sender_id, "u2");

  // The third input is a JSON string that contains braces, not an object, and is refused with the
  // same text as an array, null or a number.
  for (const char* input : {"[]", "null", "\"{}\"", "5"}) {
    auto refused = parse_updates_response(json::parse(input), WeixinConfig{});
    ASSERT_FALSE(refused) << input;
    EXPECT_EQ(refused.error(), "params.response must be an object");
  }
}

// Absent values are written as null and an absent cursor as an empty string, so these five keys
// are there in each case. The limit of 9 shows that parsing reports the gateway's number without
// holding it to the range.
TEST(WeixinUpdatesTest, WritesEveryKeyWithNulls) {
  auto ok = parse_updates_response(json::parse("{}"), WeixinConfig{});
  EXPECT_EQ(
      json(*ok).dump(),
      R"({"error_code":null,"messages":[],"next_cursor":"","status":"ok","timeout_ms":null})");
  auto expired = parse_updates_response(json::parse(R"({"ret":-14,"longpolling_timeout_ms":9})"),
                                        WeixinConfig{});
  EXPECT_EQ(
      json(*expired).dump(),
      R"({"error_code":-14,"messages":[],"next_cursor":"","status":"session_expired","timeout_ms":9})");
}

// The state machine, row by row: a step from (status, failures) on one kind
// of answer. The state starts with cursor "c0" and time limit 35000.
TEST(WeixinPollOnceTest, StateMachineMatrix) {
  const auto connecting = RuntimeStatus::kConnecting;
  const auto connected = RuntimeStatus::kConnected;
  const auto reconnecting = RuntimeStatus::kReconnecting;
  const auto degraded = RuntimeStatus::kDegraded;
  const char* const idle = "{}";
  const char* const good = kGoodAnswer;
  const char* const expired = R"({"errcode":-14})";
  const char* const retryable = R"({"ret":1})";
  const std::vector<std::string> emit_two = {"message_received/emit_message",
                                             "message_received/emit_message"};
  // Prepends the event for entering the connected state. Rows that start out connected leave it
  // out, because a good answer then changes no status.
  auto with_connected = [](std::vector<std::string> rest) {
    rest.insert(rest.begin(), "status_changed/connected");
    return rest;
  };

  struct Case {
    RuntimeStatus status;
    std::uint32_t failures;
    const char* answer;
    RuntimeStatus next;
    std::uint32_t next_failures;
    std::vector<std::string> events;
  };
  // A good answer resets the failure count. An expired session resets it as well, moves to
  // degraded, and reports the event again even if the state was degraded before. A retryable
  // answer adds one, and the new count picks the action: 1 to 2 still gives retry, 2 to 3 gives
  // backoff_retry. At the maximum the count stays where it is.
  const Case cases[] = {
      {connecting, 0, idle, connected, 0, with_connected({"status_changed/idle"})},
      {connected, 0, idle, connected, 0, {"status_changed/idle"}},
      {reconnecting, 2, idle, connected, 0, with_connected({"status_changed/idle"})},
      {degraded, 0, idle, connected, 0, with_connected({"status_changed/idle"})},
      {connecting, 0, good, connected, 0, with_connected(emit_two)},
      {connected, 5, good, connected, 0, emit_two},
      {reconnecting, kMaxFailures, good, connected, 0, with_connected(emit_two)},
      {degraded, 0, good, connected, 0, with_connected(emit_two)},
      {connecting, 0, expired, degraded, 0, {"session_expired/wait_for_reauth"}},
      {connected, 1, expired, degraded, 0, {"session_expired/wait_for_reauth"}},
      {reconnecting, 7, expired, degraded, 0, {"session_expired/wait_for_reauth"}},
      {degraded, 0, expired, degraded, 0, {"session_expired/wait_for_reauth"}},
      {connecting, 0, retryable, reconnecting, 1, {"retry_scheduled/retry"}},
      {connected, 1, retryable, reconnecting, 2, {"retry_scheduled/retry"}},
      {reconnecting, 2, retryable, reconnecting, 3, {"retry_scheduled/backoff_retry"}},
      {degraded, 3, retryable, reconnecting, 4, {"retry_scheduled/backoff_retry"}},
      {reconnecting,
       kMaxFailures - 1,
       retryable,
       reconnecting,
       kMaxFailures,
       {"retry_scheduled/backoff_retry"}},
      {reconnecting,
       kMaxFailures,
       retryable,
       reconnecting,
       kMaxFailures,
       {"retry_scheduled/backoff_retry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.status)) + " F=" + std::to_string(c.failures) + " " +
                 c.answer);
    WeixinRuntimeState state{c.status, "c0", 35000, c.failures};
    auto result = poll_once(state, json::parse(c.answer), WeixinConfig{});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->state.status, c.next);
    EXPECT_EQ(result->state.consecutive_failures, c.next_failures);
    // This compares pointers, not text. It works because the rows with the good answer hold the
    // very pointer stored in good; a row with its own copy of the text would not match.
    const bool moves = c.answer == good;
    // Only the good answer names a cursor and a limit. The others leave both as they were, so an
    // absent cursor must not wipe out "c0".
    EXPECT_EQ(result->state.cursor, moves ? "c2" : "c0");
    EXPECT_EQ(result->state.timeout_ms, moves ? 40000u : 35000u);
    EXPECT_EQ(actions_of(result->events), c.events);
    expect_events_carry(*result);
  }
}

// The allowlist admits u2 only, so of the three messages in the answer just the last is emitted.
TEST(WeixinPollOnceTest, EmitsAdmittedMessagesInOrder) {
  WeixinConfig config;
  config.dm_policy = DmPolicy::kAllowlist;
  config.allow_from = {"u2"};
  auto result = poll_once(WeixinRuntimeState{}, json::parse(kGoodAnswer), config);
  ASSERT_TRUE(result);
  // The size is asserted first because the lines below index the second event; the first is the
  // change to connected.
  ASSERT_EQ(result->events.size(), 2u);
  EXPECT_EQ(result->events[1].message->sender_id, "u2");
  // The event keeps the message as the gateway sent it, here the third element of msgs.
  EXPECT_EQ(result->events[1].message->raw_message, json::parse(kGoodAnswer)["msgs"][2]);

  // All refused: the idle event, no message event.
  config.allow_from.clear();
  // With the allowlist emptied nobody is admitted. What was emitted decides on the idle event, not
  // what arrived: the answer still has three messages.
  auto refused = poll_once(WeixinRuntimeState{}, json::parse(kGoodAnswer), config);
  EXPECT_EQ(actions_of(refused->events),
            (std::vector<std::string>{"status_changed/connected", "status_changed/idle"}));

  auto bad = poll_once(WeixinRuntimeState{}, json::array(), config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "params.response must be an object");
}

// Feeds each step's state into the next, so the failure count builds up over real steps instead of
// being set by hand.
TEST(WeixinPollOnceTest, RetryableRunThenRecovery) {
  WeixinRuntimeState state{RuntimeStatus::kConnected, "", 35000, 0};
  std::vector<std::string> actions;
  std::vector<std::uint32_t> counts;
  for (const char* answer : {R"({"ret":1})", R"({"ret":1})", R"({"ret":1})", "{}"}) {
    auto step = poll_once(state, json::parse(answer), WeixinConfig{});
    ASSERT_TRUE(step);
    state = step->state;
    // Takes the first event of the step. In the last step that is connected, which comes before
    // idle.
    actions.push_back(step->events.front().action);
    counts.push_back(state.consecutive_failures);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"retry", "retry", "backoff_retry", "connected"}));
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 2, 3, 0}));
}

// A failed exchange has no answer to read, so only the status and the count change. The error text
// is added to the action after a colon.
TEST(WeixinTransportErrorTest, FoldsFailureKeepingCursorAndLimit) {
  struct Case {
    RuntimeStatus status;
    std::uint32_t failures;
    std::uint32_t next_failures;
    const char* action;
  };
  // The same threshold as for a retryable answer: a new count of 1 or 2 gives retry, 3 or more
  // gives backoff_retry, and the maximum is not passed.
  const Case cases[] = {
      {RuntimeStatus::kConnecting, 0, 1, "retry:boom"},
      {RuntimeStatus::kConnected, 1, 2, "retry:boom"},
      {RuntimeStatus::kDegraded, 2, 3, "backoff_retry:boom"},
      {RuntimeStatus::kReconnecting, kMaxFailures, kMaxFailures, "backoff_retry:boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + std::to_string(c.failures));
    // The limit of 123 lies below the range that poll_once applies to a gateway's limit, and still
    // comes out unchanged: this path passes on what the state holds.
    auto result = apply_transport_error({c.status, "cur", 123, c.failures}, "boom");
    EXPECT_EQ(result.state,
              (WeixinRuntimeState{RuntimeStatus::kReconnecting, "cur", 123, c.next_failures}));
    EXPECT_EQ(actions_of(result.events),
              (std::vector<std::string>{std::string("retry_scheduled/") + c.action}));
    expect_events_carry(result);
  }
}

// Runs a list of answers from the default state and keeps one summary for each, with no transport
// involved.
TEST(WeixinSimulationTest, SummarisesEachStep) {
  std::vector<json> answers = {json::parse(R"({"get_updates_buf":"c1"})"),
                               json::parse(R"({"ret":1})"), json::parse(kGoodAnswer),
                               json::parse(R"({"errcode":-14})")};
  auto sim = simulate_runtime(answers, WeixinConfig{});
  ASSERT_TRUE(sim) << sim.error();
  EXPECT_EQ(sim->initial, WeixinRuntimeState{});
  // After the cursor and the time limit come the failure count, the number of emitted messages and
  // the action of the step's last event. Step 0 gives connected and then idle, so it shows idle.
  // Step 1 names no cursor and keeps "c1"; step 3 keeps "c2" and 40000 from the step before.
  const std::vector<WeixinRuntimeStep> expected = {
      {0, RuntimeStatus::kConnected, "c1", 35000, 0, 0, "idle"},
      {1, RuntimeStatus::kReconnecting, "c1", 35000, 1, 0, "retry"},
      {2, RuntimeStatus::kConnected, "c2", 40000, 0, 2, "emit_message"},
      {3, RuntimeStatus::kDegraded, "c2", 40000, 0, 0, "wait_for_reauth"},
  };
  EXPECT_EQ(sim->steps, expected);
  EXPECT_EQ(sim->final_state, (WeixinRuntimeState{RuntimeStatus::kDegraded, "c2", 40000, 0}));

  // With no answers the run succeeds, has no steps and ends in the state it began with.
  auto empty = simulate_runtime({}, WeixinConfig{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->steps.empty());
  EXPECT_EQ(empty->final_state, empty->initial);
  EXPECT_EQ(json(*empty).dump(),
            R"({"final_state":{"consecutive_failures":0,"cursor":"","status":"connecting",)"
            R"("timeout_ms":35000},"initial":{"consecutive_failures":0,"cursor":"",)"
            R"("status":"connecting","timeout_ms":35000},"steps":[]})");

  // One unusable answer fails the whole simulation, even between two good ones. A run over a
  // transport differs: there the same answer becomes a retry event and the run goes on.
  auto failed = simulate_runtime({json::object(), json::array(), json::object()}, WeixinConfig{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "params.response must be an object");
}

TEST(WeixinTransportStepTest, FoldsEveryOutcome) {
  struct Case {
    const char* name;
    // A step is either the JSON answer to hand back or a TransportFailure with its error text.
    TransportStep step;
    WeixinRuntimeState before;
    WeixinRuntimeState after;
    std::vector<std::string> events;
  };
  const WeixinRuntimeState initial{};
  // The fetch_updates event comes first only if the exchange gave a readable answer, an expired
  // session included. A failed post and an unusable answer both end in a single retry event with
  // the reason after the colon, and the cursor and limit stay. A limit of 5 also survives a good
  // answer that names none. In the last row the count goes from 4 back to 0, and as no element is
  // admitted the step ends with idle.
  const Case cases[] = {
      {"good answer, two admitted",
       json::parse(kGoodAnswer),
       initial,
       {RuntimeStatus::kConnected, "c2", 40000, 0},
       {"transport_requested/fetch_updates", "status_changed/connected",
        "message_received/emit_message", "message_received/emit_message"}},
      {"post failed on two failures",
       TransportFailure{"E"},
       {RuntimeStatus::kConnected, "c", 5, 2},
       {RuntimeStatus::kReconnecting, "c", 5, 3},
       {"retry_scheduled/backoff_retry:E"}},
      {"answer not an object",
       json::array(),
       initial,
       {RuntimeStatus::kReconnecting, "", 35000, 1},
       {"retry_scheduled/retry:params.response must be an object"}},
      {"expired",
       json::parse(R"({"ret":-14})"),
       {RuntimeStatus::kConnected, "c", 5, 0},
       {RuntimeStatus::kDegraded, "c", 5, 0},
       {"transport_requested/fetch_updates", "session_expired/wait_for_reauth"}},
      // A cursor over its cap is a failed exchange: the cursor stays for the
      // next poll to ask again.
      {"cursor over its cap",
       json{{"get_updates_buf", std::string(kMaxCursorBytes + 1, 'x')}},
       {RuntimeStatus::kConnected, "c", 5, 0},
       {RuntimeStatus::kReconnecting, "c", 5, 1},
       {"retry_scheduled/retry:get_updates_buf of 65537 bytes is longer than the 65536 accepted"}},
      // Messages over their caps are left out and the step moves on.
      {"messages over their cap",
       answer_of(kMaxMessagesPerAnswer + 1, 0, json{{"get_updates_buf", "c1"}}),
       {RuntimeStatus::kReconnecting, "c", 5, 4},
       {RuntimeStatus::kConnected, "c1", 5, 0},
       {"transport_requested/fetch_updates", "status_changed/connected",
        "status_changed/messages_left_out:1", "status_changed/idle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceTransport transport({c.step});
    WeixinRuntime runtime(c.before, WeixinConfig{});
    // The request is built from the runtime's state before the step, and the scripted transport
    // then answers with the row's single step.
    auto result = runtime.poll_once_with_transport_for_request(transport, runtime.build_request());
    EXPECT_EQ(result.state, c.after);
    // The runtime must take over the new state as well as return it, since its next request is
    // built from that.
    EXPECT_EQ(runtime.state(), c.after);
    EXPECT_EQ(actions_of(result.events), c.events);
    expect_events_carry(result);
  }
}

TEST(WeixinTransportStepTest, ScriptedRunCarriesCursorIntoNextRequest) {
  // Each scripted entry is an object with either a response or an error. The third one is
  // delivered as a response, yet fails because an array is not a usable answer.
  auto steps = parse_transport_sequence({
      json::parse(R"({"response":{"get_updates_buf":"c1","longpolling_timeout_ms":4000}})"),
      json::parse(R"({"error":"boom"})"),
      json::parse(R"({"response":[]})"),
      json::parse(R"({"response":{}})"),
  });
  ASSERT_TRUE(steps) << steps.error();
  SequenceTransport transport(std::move(*steps));
  WeixinConfig config;
  config.token = "tok";
  WeixinRuntime runtime(WeixinRuntimeState{}, config);
  // The run sends one request for each scripted step and goes on after failures, so two failed
  // exchanges in the middle do not end it.
  WeixinSequenceRun run = runtime.run_sequence(transport);

  ASSERT_EQ(run.requests.size(), 4u);
  // The cursor and limit each request should carry. The first goes out before any answer, with an
  // empty cursor and the default limit; the second has what the first answer named. The two
  // failures change neither, so the same pair is sent until the end.
  const std::vector<std::pair<std::string, std::uint64_t>> sent = {
      {"", 35000}, {"c1", 4000}, {"c1", 4000}, {"c1", 4000}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(run.requests[i].endpoint, "ilink/bot/getupdates");
    EXPECT_EQ(run.requests[i].token, "tok");
    EXPECT_EQ(run.requests[i].payload, (json{{"get_updates_buf", sent[i].first}})) << i;
    EXPECT_EQ(run.requests[i].timeout_ms, sent[i].second) << i;
  }
  // The two failed exchanges add only their retry events. They also leave the runtime
  // reconnecting, which is why connected is reported a second time in the last step.
  EXPECT_EQ(
      actions_of(run.events),
      (std::vector<std::string>{
          "transport_requested/fetch_updates", "status_changed/connected", "status_changed/idle",
          "retry_scheduled/retry:boom", "retry_scheduled/retry:params.response must be an object",
          "transport_requested/fetch_updates", "status_changed/connected", "status_changed/idle"}));
  // The last good answer clears the two failures counted before it.
  EXPECT_EQ(runtime.state(), (WeixinRuntimeState{RuntimeStatus::kConnected, "c1", 4000, 0}));

  // An empty script sends nothing, not even a first request, and gives no events.
  SequenceTransport empty({});
  WeixinSequenceRun none = runtime.run_sequence(empty);
  EXPECT_TRUE(none.requests.empty());
  EXPECT_TRUE(none.events.empty());
}

TEST(WeixinPollResultTest, ReadsLoginResults) {
  struct Case {
    const char* name;
    const char* input;
    std::optional<WeixinPollResult> result;
    const char* error;
  };
  // One text serves both cases, an absent bot id and an empty token, so it does not tell which of
  // the two was at fault.
  const char* const kMissing = "confirmed poll result missing ilink_bot_id or bot_token";
  // The status is trimmed but compared with its case: "Confirmed" counts as another status, so its
  // credentials are ignored and its desc becomes the message. A confirmed result needs a bot id
  // and a token, loses the trailing slashes of its base URL and ignores errmsg. A redirect reads
  // only the host. In other results the first usable text is the message: error_msg wins over
  // desc, while a blank errmsg and a numeric message are passed over.
  const Case cases[] = {
      {"confirmed, blanks around",
       R"({"status":" confirmed ","ilink_bot_id":" b ","bot_token":"t","baseurl":" https://x// ",
           "ilink_user_id":"u"})",
       WeixinPollResult{"confirmed", "b", "t", "https://x", "u", std::nullopt, std::nullopt}, ""},
      {"confirmed without baseurl",
       R"({"status":"confirmed","ilink_bot_id":"b","bot_token":"t","errmsg":"e"})",
       WeixinPollResult{"confirmed", "b", "t", " http://default ", std::nullopt, std::nullopt,
                        std::nullopt},
       ""},
      {"confirmed, empty token", R"({"status":"confirmed","ilink_bot_id":"b","bot_token":""})",
       std::nullopt, kMissing},
      {"confirmed, no bot id", R"({"status":"confirmed","bot_token":"t"})", std::nullopt, kMissing},
      {"capitalised is another status",
       R"({"status":"Confirmed","ilink_bot_id":"b","bot_token":"t","desc":"d"})",
       WeixinPollResult{"Confirmed", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, "d"},
       ""},
      {"redirect", R"({"status":"scaned_but_redirect","redirect_host":" h ","errmsg":"e"})",
       WeixinPollResult{"scaned_but_redirect", std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, "h", std::nullopt},
       ""},
      {"message order", R"({"status":"wait","error_msg":"x","desc":"y"})",
       WeixinPollResult{"wait", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, "x"},
       ""},
      {"blank message skipped", R"({"status":"wait","errmsg":"  ","message":5,"desc":"y"})",
       WeixinPollResult{"wait", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, "y"},
       ""},
      {"empty", "{}", WeixinPollResult{}, ""},
      {"not an object", "[]", std::nullopt, "params.response must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default base URL has blanks around it on purpose: a confirmed result without its own
    // gets it back exactly as passed, whereas one from the answer is trimmed.
    auto read = parse_poll_result(json::parse(c.input), " http://default ");
    if (c.result) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.result);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Absent values are written as null, so a reader finds all seven keys even when only the status
  // is set.
  EXPECT_EQ(json(WeixinPollResult{"wait"}).dump(),
            R"({"account_id":null,"base_url":null,"message":null,"redirect_host":null,)"
            R"("status":"wait","token":null,"user_id":null})");
}

}  // namespace weixin_runtime_test
}  // namespace tessaron::core::weixin
