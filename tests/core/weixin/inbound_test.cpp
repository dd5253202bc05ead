/*
 * Checks how one raw message becomes an envelope with ids, chat type, text, media flag and an
 * admission decision, and how a batch plan folds an entry into the waiting state and picks the
 * next timer. The inbound tests pass JSON messages to normalize_inbound, with either a default
 * config or one normalized from camelCase keys. The batch tests compare whole plans, then feed
 * JSON records to the readers and compare the value or the exact error text. Nothing is shared
 * between tests, so they can run in any order.
 */
#include "core/weixin/inbound.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/weixin/batch.h"

namespace tessaron::core::weixin {
namespace weixin_inbound_test {

using nlohmann::json;

// Going through the real normalizer lets rows use the host's spelling of the keys and its loose
// forms. An allowFrom of "x, u", for instance, becomes a list that admits the sender "u".
WeixinConfig config_of(const json& camel) { return normalize_config_value(camel); }

// A message that is not a JSON object is not an error for the caller: it comes back as a refused
// envelope that still holds the original value.
TEST(WeixinInboundTest, NonObjectIsInvalidMessage) {
  for (const json& value : {json::array({1, 2}), json(nullptr), json("m")}) {
    SCOPED_TRACE(value.dump());
    WeixinInboundEnvelope e = normalize_inbound(value, WeixinConfig{});
    // Starts from a default envelope and sets just two fields, so any other field that
    // normalize_inbound fills on this path breaks the comparison.
    WeixinInboundEnvelope expected;
    expected.skip_reason = "invalid_message";
    expected.raw_message = value;
    EXPECT_EQ(e, expected);
    // Here the id stays empty. The "generated-message-id" fallback applies only to objects whose
    // id is missing, blank or not a string.
    EXPECT_EQ(e.message_id, "");
  }
}

// The sender, the id and the text lose their outer spaces, while raw_message keeps them along with
// the unknown key "extra".
TEST(WeixinInboundTest, WholeEnvelopeWrittenWithNulls) {
  json message = json::parse(R"({"from_user_id":" u1 ","message_id":" m1 ","extra":1,
      "item_list":[{"type":1,"text_item":{"text":" hi "}}]})");
  // Assigning the envelope to a json runs its conversion, so this checks the written form. The
  // empty context_token and skip_reason must appear as null; leaving the keys out would fail.
  json written = normalize_inbound(message, WeixinConfig{});
  EXPECT_EQ(written, json::parse(R"({
    "sender_id":"u1","message_id":"m1","chat_type":"dm","effective_chat_id":"u1",
    "conversation_key":"u1","channel_ref":"weixin:u1","context_token":null,"text":"hi",
    "has_media_items":false,"allow":true,"skip_reason":null,
    "raw_message":{"from_user_id":" u1 ","message_id":" m1 ","extra":1,
      "item_list":[{"type":1,"text_item":{"text":" hi "}}]}})"));
}

// A room_id that is not blank makes a group chat and names it. Otherwise to_user_id names a group
// only if msg_type is the integer 1, the config has an account id, and to_user_id is not that
// account. In the remaining rows the chat is direct and named after the sender.
TEST(WeixinInboundTest, IdsChatsAndTokens) {
  // The account id matters here: without one, a message to "g" with msg_type 1 is taken as direct,
  // as the "empty account id" row shows.
  const json bot = {{"accountId", "bot"}, {"groupPolicy", "open"}};
  struct Case {
    const char* name;
    json config;
    json message;
    std::string message_id;
    ChatType chat;
    std::string chat_id;
    // The chat id with "weixin:" in front, or wholly empty when there is no chat id; a bare
    // "weixin:" would be wrong.
    std::string channel_ref;
    std::optional<std::string> context_token;
  };
  // Three rows differ in little but their outcome: to_user_id "g" with msg_type 1 gives group "g",
  // with 2 a direct chat with "u", and with 1.0 a direct chat too, because the number's kind
  // counts and not just its value.
  const Case cases[] = {
      {"numeric message id",
       bot,
       {{"from_user_id", "u"}, {"message_id", 7}},
       "generated-message-id",
       ChatType::kDm,
       "u",
       "weixin:u",
       std::nullopt},
      {"blank message id",
       bot,
       {{"from_user_id", "u"}, {"message_id", "  "}},
       "generated-message-id",
       ChatType::kDm,
       "u",
       "weixin:u",
       std::nullopt},
      {"room id",
       bot,
       {{"from_user_id", "u"}, {"room_id", " r@room "}, {"message_id", "m"}},
       "m",
       ChatType::kGroup,
       "r@room",
       "weixin:r@room",
       std::nullopt},
      {"blank room, other to_user_id, msg_type 1",
       bot,
       {{"from_user_id", "u"}, {"room_id", " "}, {"to_user_id", "g"}, {"msg_type", 1}},
       "generated-message-id",
       ChatType::kGroup,
       "g",
       "weixin:g",
       std::nullopt},
      {"msg_type 2 is direct",
       bot,
       {{"from_user_id", "u"}, {"to_user_id", "g"}, {"msg_type", 2}},
       "generated-message-id",
       ChatType::kDm,
       "u",
       "weixin:u",
       std::nullopt},
      {"msg_type 1.0 is direct",
       bot,
       {{"from_user_id", "u"}, {"to_user_id", "g"}, {"msg_type", json::parse("1.0")}},
       "generated-message-id",
       ChatType::kDm,
       "u",
       "weixin:u",
       std::nullopt},
      {"empty account id: direct",
       json::object(),
       {{"from_user_id", "u"}, {"to_user_id", "g"}, {"msg_type", 1}},
       "generated-message-id",
       ChatType::kDm,
       "u",
       "weixin:u",
       std::nullopt},
      {"to_user_id is the account: direct",
       bot,
       {{"from_user_id", "u"}, {"to_user_id", "bot"}, {"msg_type", 1}},
       "generated-message-id",
       ChatType::kDm,
       "u",
       "weixin:u",
       std::nullopt},
      {"no sender: empty chat and ref",
       bot,
       {{"context_token", " ct "}},
       "generated-message-id",
       ChatType::kDm,
       "",
       "",
       "ct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeixinInboundEnvelope e = normalize_inbound(c.message, config_of(c.config));
    EXPECT_EQ(e.message_id, c.message_id);
    EXPECT_EQ(e.chat_type, c.chat);
    EXPECT_EQ(e.effective_chat_id, c.chat_id);
    // The key is expected to equal the chat id in each row, so group members share one
    // conversation and a direct chat has one per sender.
    EXPECT_EQ(e.conversation_key, c.chat_id);
    EXPECT_EQ(e.channel_ref, c.channel_ref);
    EXPECT_EQ(e.context_token, c.context_token);
    // Compared with the untouched input, which guards against trimming being done in place.
    EXPECT_EQ(e.raw_message, c.message);
  }
}

// The text comes from the first item that yields one that is not blank, and the media flag is
// gathered on the side. In the first row the type 2 item sets the flag, the blank text is passed
// over, and " spoken " from the voice item becomes "spoken".
TEST(WeixinInboundTest, TextAndMediaFromItems) {
  // Takes JSON text rather than built values, so 1.0 is parsed as a floating-point number and
  // 18446744073709551615 as an unsigned one, the kinds these rows depend on.
  auto items = [](const char* list) {
    return json{{"from_user_id", "u"}, {"item_list", json::parse(list)}};
  };
  struct Case {
    const char* name;
    json message;
    std::string text;
    bool media;
  };
  // An item's type must be an integer: 1.0, 2.0 and "1" match nothing, even with a usable text
  // beside them. Malformed parts never fail the message; they just add nothing. A voice item
  // without its own text still counts as media, and a text placed under text_item is not taken for
  // it.
  const Case cases[] = {
      {"media, blank text, voice text", items(R"([{"type":2},{"type":1,"text_item":{"text":"  "}},
                  {"type":3,"voice_item":{"text":" spoken "}}])"),
       "spoken", true},
      {"text only", items(R"([{"type":1,"text_item":{"text":"hello"}}])"), "hello", false},
      {"first text wins", items(R"([{"type":1,"text_item":{"text":"a"}},
                                    {"type":1,"text_item":{"text":"b"}}])"),
       "a", false},
      {"voice without text is media", items(R"([{"type":3,"voice_item":{}}])"), "", true},
      {"types 4 and 5 are media", items(R"([{"type":4},{"type":5}])"), "", true},
      {"type 1.0 is nothing", items(R"([{"type":1.0,"text_item":{"text":"x"}},{"type":2.0}])"), "",
       false},
      {"type \"1\" is nothing", items(R"([{"type":"1","text_item":{"text":"x"}}])"), "", false},
      {"type u64 max is nothing",
       items(R"([{"type":18446744073709551615,"text_item":{"text":"x"}}])"), "", false},
      {"text item not an object", items(R"([{"type":1,"text_item":"x"}])"), "", false},
      {"text not a string", items(R"([{"type":1,"text_item":{"text":5}}])"), "", false},
      {"voice text under text_item is not read", items(R"([{"type":3,"text_item":{"text":"x"}}])"),
       "", true},
      {"other types and non-objects skipped",
       items(R"([7,"x",{"type":6},{"type":0},{"type":1,"text_item":{"text":"t"}}])"), "t", false},
      {"item_list not an array", json{{"from_user_id", "u"}, {"item_list", {{"type", 2}}}}, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeixinInboundEnvelope e = normalize_inbound(c.message, WeixinConfig{});
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(e.has_media_items, c.media);
  }
}

// The rules run in a fixed order: missing sender, message from the account itself, then the policy
// for the chat's type. The first rule broken gives the reason, so a message from "u" to a disabled
// group, with "u" as the account, reports "self_message".
TEST(WeixinInboundTest, Admission) {
  const json dm = {{"from_user_id", "u"}};
  // Same sender as the direct message; the room_id alone makes it a group, so group and direct
  // policies can be compared on otherwise equal input.
  const json group = {{"from_user_id", "u"}, {"room_id", "g"}};
  struct Case {
    const char* name;
    json config;
    json message;
    std::optional<std::string> reason;
  };
  // In a group the allow-list is matched against the group's id: listing "g" admits the message,
  // listing its sender "u" does not. An empty allow-list admits nobody, "U" does not match "u",
  // and "pairing" is no stricter at this point than "open".
  const Case cases[] = {
      {"default admits a direct message", json::object(), dm, std::nullopt},
      {"missing sender whatever the policy",
       {{"dmPolicy", "allowlist"}},
       json::object(),
       "missing_sender_id"},
      {"self message before any policy",
       {{"accountId", "u"}, {"dmPolicy", "disabled"}},
       dm,
       "self_message"},
      {"default refuses groups", json::object(), group, "group_policy_disabled"},
      {"group open", {{"groupPolicy", "open"}}, group, std::nullopt},
      {"group allow-list by the group's id",
       {{"groupPolicy", "allowlist"}, {"groupAllowFrom", "g"}},
       group,
       std::nullopt},
      {"group allow-list not by the sender",
       {{"groupPolicy", "allowlist"}, {"groupAllowFrom", "u"}},
       group,
       "group_not_in_allowlist"},
      {"dm disabled", {{"dmPolicy", "disabled"}}, dm, "dm_policy_disabled"},
      {"dm pairing admits like open", {{"dmPolicy", "pairing"}}, dm, std::nullopt},
      {"dm allow-list empty", {{"dmPolicy", "allowlist"}}, dm, "dm_not_in_allowlist"},
      {"dm allow-list listed",
       {{"dmPolicy", "allowlist"}, {"allowFrom", "x, u"}},
       dm,
       std::nullopt},
      {"dm allow-list is case-sensitive",
       {{"dmPolicy", "allowlist"}, {"allowFrom", "U"}},
       dm,
       "dm_not_in_allowlist"},
      {"group message ignores the dm policy",
       {{"dmPolicy", "disabled"}, {"groupPolicy", "open"}},
       group,
       std::nullopt},
      {"two rules broken: the earlier reason",
       {{"accountId", "u"}, {"groupPolicy", "disabled"}},
       group,
       "self_message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WeixinInboundEnvelope e = normalize_inbound(c.message, config_of(c.config));
    EXPECT_EQ(e.skip_reason, c.reason);
    // The flag and the reason must agree: a message is allowed exactly when no reason is given.
    EXPECT_EQ(e.allow, !c.reason.has_value());
  }
}

// Both types survive being written and read back. Reading is case-sensitive, so "Group" gives no
// value instead of a guess.
TEST(WeixinInboundTest, ChatTypeTexts) {
  EXPECT_EQ(parse_chat_type(to_text(ChatType::kDm)), ChatType::kDm);
  EXPECT_EQ(parse_chat_type(to_text(ChatType::kGroup)), ChatType::kGroup);
  EXPECT_EQ(parse_chat_type("Group"), std::nullopt);
}

// ---------------------------------------------------------------------------

TEST(WeixinBatchTest, Planning) {
  const WeixinBatchPolicy defaults;
  // Differs from the defaults only in its last field, so a changed plan can be put down to that
  // flag alone.
  const WeixinBatchPolicy flush_media{600, 60000, true};
  // The braces fill text, has_media, message_ids and is_new_conv by position. An entry has the
  // same order but a single message id in third place, and reordering either struct would break
  // these rows.
  const WeixinBatchState with_text{"first", false, {"m1"}, false};
  const WeixinBatchState media_only{"", true, {}, true};
  struct Case {
    const char* name;
    // No value means that nothing is waiting yet, which is not the same as an empty state.
    std::optional<WeixinBatchState> current;
    WeixinBatchEntry entry;
    WeixinBatchPolicy policy;
    WeixinBatchPlan expected;
  };
  // Any text leads to a flush after delay_ms. Media alone waits for media_only_hold_ms, 60000 by
  // default, and then expires with emit_pending_media set, or is flushed when flush_media_only is
  // on. " second\n" is trimmed before joining, giving "first\nsecond". Ids are only tested for
  // blankness, so " m " is kept as it came. The last row uses 5 and 9 so that picking the wrong
  // delay shows.
  const Case cases[] = {
      {"media only, default policy",
       std::nullopt,
       {"", true, "m", false},
       defaults,
       {{"", true, {"m"}, false}, WeixinBatchAction::kScheduleExpire, 60000, true}},
      {"media only, flush_media_only",
       std::nullopt,
       {"", true, "m", false},
       flush_media,
       {{"", true, {"m"}, false}, WeixinBatchAction::kScheduleFlush, 60000, false}},
      {"second text joined by a line feed",
       with_text,
       {" second\n", false, "m2", false},
       defaults,
       {{"first\nsecond", false, {"m1", "m2"}, false},
        WeixinBatchAction::kScheduleFlush,
        600,
        false}},
      {"blank entry, no media: flushed",
       std::nullopt,
       {"  ", false, "", false},
       defaults,
       {{"", false, {}, false}, WeixinBatchAction::kScheduleFlush, 600, false}},
      {"id kept untrimmed, blank id dropped",
       std::nullopt,
       {"t", false, " m ", false},
       defaults,
       {{"t", false, {" m "}, false}, WeixinBatchAction::kScheduleFlush, 600, false}},
      {"flags never turn false",
       media_only,
       {"", false, " ", false},
       defaults,
       {{"", true, {}, true}, WeixinBatchAction::kScheduleExpire, 60000, true}},
      {"text after media: flushed",
       media_only,
       {"caption", false, "m", true},
       WeixinBatchPolicy{5, 9, false},
       {{"caption", true, {"m"}, true}, WeixinBatchAction::kScheduleFlush, 5, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_batch(c.current, c.entry, c.policy), c.expected);
  }
}

TEST(WeixinBatchTest, PlanWrittenForm) {
  // The entry has both text and media, and text decides: a flush after the default 600 ms, with no
  // pending media to emit.
  WeixinBatchPlan plan = plan_batch(std::nullopt, {"hi", true, "m", true}, {});
  EXPECT_EQ(json(plan), json::parse(R"({"state":{"text":"hi","has_media":true,
      "message_ids":["m"],"is_new_conv":true},"action":"schedule_flush","delay_ms":600,
      "emit_pending_media":false})"));
  // No planning row expects kHoldMediaOnly, so this round trip is what covers its text.
  for (auto a : {WeixinBatchAction::kHoldMediaOnly, WeixinBatchAction::kScheduleFlush,
                 WeixinBatchAction::kScheduleExpire}) {
    EXPECT_EQ(parse_batch_action(to_text(a)), a);
  }
}

// The readers take a record either as an object, ignoring unknown keys, or as an array of its
// fields in order. Their errors name the problem but not the parameter; the handler puts "invalid
// params.entry: " and the like in front.
TEST(WeixinBatchTest, RecordReaders) {
  struct Case {
    const char* name;
    json value;
    std::string error;  // empty: read
  };
  // Entries.
  const Case entries[] = {
      {"object, other keys ignored",
       json::parse(R"({"text":"t","has_media":false,"message_id":"m","is_new_conv":true,"x":1})"),
       ""},
      {"array form", json::parse(R"(["t",false,"m",true])"), ""},
      {"missing field", json::parse(R"({"has_media":false,"message_id":"m","is_new_conv":true})"),
       "missing field `text`"},
      {"wrong kind", json::parse(R"({"text":"t","has_media":"no","message_id":"m",
                                     "is_new_conv":true})"),
       "invalid type: string \"no\", expected a boolean"},
      {"null field", json::parse(R"({"text":null,"has_media":false,"message_id":"m",
                                     "is_new_conv":true})"),
       "invalid type: null, expected a string"},
      {"null record", json(nullptr), "invalid type: null, expected struct WeixinBatchEntry"},
      {"short array", json::parse(R"(["t",false,"m"])"),
       "invalid length 3, expected struct WeixinBatchEntry with 4 elements"},
      {"long array", json::parse(R"(["t",false,"m",true,1])"),
       "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : entries) {
    SCOPED_TRACE(c.name);
    auto read = read_batch_entry(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      // Both accepted forms are compared with the same value, so the object and the array must
      // read alike.
      EXPECT_EQ(*read, (WeixinBatchEntry{"t", false, "m", true}));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }

  // Reading changes nothing: the inner line feed and the space in " m2" are kept.
  auto state = read_batch_state(json::parse(R"(["a\nb",true,["m1"," m2"],false])"));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (WeixinBatchState{"a\nb", true, {"m1", " m2"}, false}));
  EXPECT_EQ(read_batch_state(json::parse(R"({"text":"","has_media":false,"message_ids":[1],
                                           "is_new_conv":false})"))
                .error(),
            "invalid type: integer `1`, expected a string");
  // An empty array is taken as the array form with too few elements, so the error gives a length
  // and not a missing field.
  EXPECT_EQ(read_batch_state(json::array()).error(),
            "invalid length 0, expected struct WeixinBatchState with 4 elements");
  EXPECT_EQ(read_batch_state(json(nullptr)).error(),
            "invalid type: null, expected struct WeixinBatchState");

  auto policy = read_batch_policy(json::parse(R"({"delay_ms":1,"media_only_hold_ms":2,
                                                 "flush_media_only":true})"));
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(*policy, (WeixinBatchPolicy{1, 2, true}));
  // -1 is an integer that does not fit, hence "invalid value"; 1.5 below is the wrong kind of
  // number, hence "invalid type".
  EXPECT_EQ(read_batch_policy(json::parse(R"([-1,2,true])")).error(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_batch_policy(json::parse(R"([1.5,2,true])")).error(),
            "invalid type: floating point `1.5`, expected u64");
  // A partial record is refused. The default hold time belongs to a policy that is not given at
  // all and does not fill gaps in one that is.
  EXPECT_EQ(read_batch_policy(json::parse(R"({"delay_ms":1,"flush_media_only":true})")).error(),
            "missing field `media_only_hold_ms`");
}

}  // namespace weixin_inbound_test
}  // namespace tessaron::core::weixin
