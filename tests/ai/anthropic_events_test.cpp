/*
 * Checks the decoder that turns one JSON payload of the Anthropic event stream into a typed event
 * or an error text. The "type" member selects the variant, wherever it stands in the object, and
 * the other members are then read by that variant's rules. One table covers accepted payloads, a
 * second fixes the exact error texts and which fault wins when there are several. The last test
 * compares two ways through the decoder on mutated payloads, so that a shortcut for deltas cannot
 * drift from the general reader.
 */
#include "ai/anthropic_events.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/mutate.h"

namespace tessaron::ai {
namespace anthropic_events_test {

using nlohmann::json;
using E = AnthropicEvent;

// Arrays nested `depth` levels deep inside the member "x" of a ping, so that
// the payload nests depth + 1 levels.
std::string ping_with_nesting(std::size_t depth) {
  // A depth of 2 gives {"type":"ping","x":[[]]}, which is three levels with the outer object. The
  // limit lies between 127 levels, which are accepted, and 128.
  return R"({"type":"ping","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The payloads show what the decoder tolerates: undeclared members of any kind, even repeated
// ones, are skipped, and a null optional member reads the same as an absent one. Some declared
// values are dropped too: the text of a starting text block, and the input count in the usage of a
// message_delta.
TEST(AnthropicEvents, DecodesEveryVariant) {
  struct Case {
    const char* name;
    std::string data;
    // The initialisers are positional. A delta lists type, text, thinking, partial_json and
    // signature; a content block lists type, id, name and input. Reordering the fields of those
    // structs would silently change what these rows mean where the types agree.
    AnthropicEvent expected;
  };
  const Case cases[] = {
      {"ping alone", R"({"type":"ping"})", {E::Ping{}}},
      {"ping with members of any kind",
       R"({"a":[1,{"b":null}],"type":"ping","c":"x"})",
       {E::Ping{}}},
      {"message_stop with members",
       R"( {"type":"message_stop","z":{"y":[]}} )",
       {E::MessageStop{}}},
      {"tag last", R"({"index":3,"type":"content_block_stop"})", {E::ContentBlockStop{3}}},
      {"message_start with usage",
       R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[],
          "usage":{"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":null}}})",
       {E::MessageStart{{AnthropicUsage{25, 1, std::nullopt, std::nullopt}}}}},
      {"message_start usage with input only",
       R"({"type":"message_start","message":{"usage":{"input_tokens":7}}})",
       {E::MessageStart{{AnthropicUsage{7, std::nullopt, std::nullopt, std::nullopt}}}}},
      {"message_start without usage",
       R"({"type":"message_start","message":{"model":"m"}})",
       {E::MessageStart{}}},
      {"message_start with null usage",
       R"({"type":"message_start","message":{"usage":null}})",
       {E::MessageStart{}}},
      {"text block start drops its text",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"hi"}})",
       {E::ContentBlockStart{0, {"text", std::nullopt, std::nullopt, std::nullopt}}}},
      {"tool block with empty input",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1",
          "name":"read","input":{}}})",
       {E::ContentBlockStart{1, {"tool_use", "t1", "read", json::object()}}}},
      {"tool block with null input",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","input":null}})",
       {E::ContentBlockStart{1, {"tool_use", std::nullopt, std::nullopt, std::nullopt}}}},
      {"tool block with array input",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","input":[1]}})",
       {E::ContentBlockStart{1, {"tool_use", std::nullopt, std::nullopt, json::array({1})}}}},
      {"text delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \u00e9"}})",
       {E::ContentBlockDelta{0, {"text_delta", "Hi \xC3\xA9", {}, {}, {}}}}},
      {"delta of its own kind",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"citations_delta","citation":{}}})",
       {E::ContentBlockDelta{2, {"citations_delta", {}, {}, {}, {}}}}},
      {"signature delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQ"}})",
       {E::ContentBlockDelta{0, {"signature_delta", {}, {}, {}, "EqQ"}}}},
      {"input json delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a"}})",
       {E::ContentBlockDelta{1, {"input_json_delta", {}, {}, "{\"a", {}}}}},
      {"message_delta with empty delta",
       R"({"type":"message_delta","delta":{}})",
       {E::MessageDelta{{}, std::nullopt}}},
      {"message_delta usage keeps output only",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},
          "usage":{"input_tokens":5,"output_tokens":15}})",
       {E::MessageDelta{{"end_turn"}, AnthropicUsageDelta{15}}}},
      {"error without message",
       R"({"type":"error","error":{"type":"overloaded_error"}})",
       {E::Error{}}},
      {"error with message",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       {E::Error{{"Overloaded"}}}},
      {"text delta with every kind of escape, null members and nested undeclared ones",
       R"( {"type":"content_block_delta","x":{"y":[1,{"text":2}]},"index":7,
           "delta":{"type":"text_delta","extra":[{}],"text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00",
                    "thinking":null,"signature":null}} )",
       {E::ContentBlockDelta{
           7, {"text_delta", "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", {}, {}, {}}}}},
      {"delta with every string member",
       R"({"type":"content_block_delta","index":0,"delta":{"partial_json":"{","signature":"s",
          "thinking":"t","text":"","type":"x"}})",
       {E::ContentBlockDelta{0, {"x", "", "t", "{", "s"}}}},
      {"delta before index",
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"b"},"index":4294967295})",
       {E::ContentBlockDelta{4294967295u, {"text_delta", "b", {}, {}, {}}}}},
      {"largest index",
       R"({"type":"content_block_stop","index":4294967295})",
       {E::ContentBlockStop{4294967295u}}},
      {"undeclared member twice",
       R"({"type":"content_block_stop","x":1,"index":0,"x":2})",
       {E::ContentBlockStop{0}}},
      {"127 levels", ping_with_nesting(126), {E::Ping{}}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure below. ASSERT_TRUE leaves the whole test, so the cases
    // after a failed decode are not run.
    SCOPED_TRACE(c.name);
    auto event = decode_anthropic_event(c.data);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // decoded event.
    ASSERT_TRUE(event) << event.error();
    EXPECT_TRUE(*event == c.expected);
  }
}

// Faults are ranked. One in the JSON text or in the tag is reported where it occurs, with a
// position, even if an earlier member was already bad: a wrong index followed by a second "type"
// reports the second "type". A fault in a member waits until the tag has named the variant and
// carries no position. Text after the object is looked at last, so a content_block_stop without an
// index reports the missing field and not the trailing "x".
TEST(AnthropicEvents, ReportsTheFirstFaultWithTheFixedTexts) {
  // An unknown tag is answered with the full list of variants in this order, so adding or moving a
  // variant changes the expected text.
  const std::string variants =
      "expected one of `message_start`, `content_block_start`, `content_block_delta`, "
      "`content_block_stop`, `message_delta`, `message_stop`, `error`, `ping`";
  struct Case {
    const char* name;
    std::string data;
    // Compared as a whole, position included. Columns count from 1 and point at the last character
    // read: in {"type":"Ping"} the closing quote of the value is column 14. For 128 levels the
    // prefix before the brackets has 19 characters and the 127th bracket opens the level that is
    // too deep, hence 19 + 127 = 146.
    std::string message;
  };
  // Among the members, the first bad one in the order of the payload wins: a delta of 5 before an
  // index of -1 reports the delta. Missing members come after bad ones, and if both index and
  // block are missing the index is named. A declared member may not appear twice, even with equal
  // values or when the first is null. An index must be written as an integer, so 3.0 is refused
  // although it is whole, and 4294967296 is one too large.
  const Case cases[] = {
      // Faults of the text and of the tag: with a position.
      {"empty object", "{}", "missing field `type` at line 1 column 2"},
      {"no tag", R"({"index":1})", "missing field `type` at line 1 column 11"},
      {"two tags", R"({"type":"ping","type":"ping"})",
       "duplicate field `type` at line 1 column 21"},
      {"capitalised tag", R"({"type":"Ping"})",
       "unknown variant `Ping`, " + variants + " at line 1 column 14"},
      {"tag before a syntax fault", R"({"type":"Ping","a":[})",
       "unknown variant `Ping`, " + variants + " at line 1 column 14"},
      {"tag not a string", R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"payload a number", "5",
       "invalid type: integer `5`, expected internally tagged enum AnthropicEvent at line 1 column "
       "1"},
      {"syntax fault", R"({"type":"ping","a":[1,}})", "expected value at line 1 column 23"},
      {"truncated", R"({"type":"ping")", "EOF while parsing an object at line 1 column 14"},
      {"128 levels", ping_with_nesting(127), "recursion limit exceeded at line 1 column 146"},
      {"trailing text", R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {"tag fault after a member fault",
       R"({"type":"content_block_stop","index":"x","type":"ping"})",
       "duplicate field `type` at line 1 column 47"},
      {"bad tag after a member", R"({"index":"x","type":"Nope"})",
       "unknown variant `Nope`, " + variants + " at line 1 column 26"},
      // Faults of the variant's members: no position.
      {"trailing text after a bad event", R"({"type":"content_block_stop"} x)",
       "missing field `index`"},
      {"start without index or block", R"({"type":"content_block_start"})",
       "missing field `index`"},
      {"message_delta without delta", R"({"type":"message_delta","usage":{}})",
       "missing field `delta`"},
      {"error without error", R"({"type":"error"})", "missing field `error`"},
      {"usage twice", R"({"type":"message_delta","delta":{},"usage":{},"usage":{}})",
       "duplicate field `usage`"},
      {"index twice with equal values", R"({"type":"content_block_stop","index":1,"index":1})",
       "duplicate field `index`"},
      {"inner member twice",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"x","id":"a","id":"a"}})",
       "duplicate field `id`"},
      {"index too large", R"({"type":"content_block_stop","index":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"index negative", R"({"type":"content_block_stop","index":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"index with fraction", R"({"type":"content_block_stop","index":3.0})",
       "invalid type: floating point `3.0`, expected u32"},
      {"index as string", R"({"type":"content_block_stop","index":"3"})",
       "invalid type: string \"3\", expected u32"},
      {"required index null", R"({"type":"content_block_stop","index":null})",
       "invalid type: null, expected u32"},
      {"delta not an object", R"({"type":"content_block_delta","index":0,"delta":"x"})",
       "invalid type: string \"x\", expected struct AnthropicDelta"},
      {"block as array", R"({"type":"content_block_start","index":0,"content_block":["text"]})",
       "invalid type: sequence, expected struct AnthropicContentBlock"},
      {"block without type", R"({"type":"content_block_start","index":0,"content_block":{}})",
       "missing field `type`"},
      {"usage of wrong kind", R"({"type":"message_start","message":{"usage":7}})",
       "invalid type: integer `7`, expected struct AnthropicUsage"},
      {"message of wrong kind", R"({"type":"message_start","message":true})",
       "invalid type: boolean `true`, expected struct AnthropicMessageStart"},
      {"usage delta of wrong kind", R"({"type":"message_delta","delta":{},"usage":[]})",
       "invalid type: sequence, expected struct AnthropicUsageDelta"},
      {"stop reason of wrong kind", R"({"type":"message_delta","delta":{"stop_reason":1}})",
       "invalid type: integer `1`, expected a string"},
      {"error message of wrong kind", R"({"type":"error","error":{"message":{}}})",
       "invalid type: map, expected a string"},
      {"first fault in member order", R"({"type":"content_block_delta","delta":5,"index":-1})",
       "invalid type: integer `5`, expected struct AnthropicDelta"},
      {"delta text twice", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",
          "text":null,"text":"a"}})",
       "duplicate field `text`"},
      {"delta type twice",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"a","type":"b"}})",
       "duplicate field `type`"},
      {"delta without type", R"({"type":"content_block_delta","index":0,"delta":{"text":"a"}})",
       "missing field `type`"},
      {"delta type null", R"({"type":"content_block_delta","index":0,"delta":{"type":null}})",
       "invalid type: null, expected a string"},
      {"delta text of wrong kind",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"t","text":["a"]}})",
       "invalid type: sequence, expected a string"},
      {"delta without delta", R"({"type":"content_block_delta","index":0})",
       "missing field `delta`"},
      {"delta index twice",
       R"({"type":"content_block_delta","index":0,"index":0,"delta":{"type":"t"}})",
       "duplicate field `index`"},
      {"delta with trailing text",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"t"}} x)",
       "trailing characters at line 1 column 63"},
      {"member before the tag", R"({"index":"x","type":"content_block_stop"})",
       "invalid type: string \"x\", expected u32"},
      {"member fault before a missing one", R"({"type":"content_block_start","index":"0"})",
       "invalid type: string \"0\", expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = decode_anthropic_event(c.data);
    // error() may be read only after this check, since a decoded event has no error.
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error(), c.message);
  }
  // The record is not accepted in its array form either; the reader places a
  // container's position at its opening bracket.
  auto array = decode_anthropic_event(R"(["ping"])");
  ASSERT_FALSE(array);
  // rfind with a start of 0 can match only at the beginning, so this compares the prefix and
  // leaves the column number open.
  EXPECT_EQ(array.error().rfind("invalid type: sequence, expected internally tagged enum "
                                "AnthropicEvent at line 1 column ",
                                0),
            0u)
      << array.error();
}

// The common text delta has a quick reader of its own; it must agree with
// the full reader on everything it accepts. A member put before the tag
// sends a payload to the full reader, so each mutated payload is read both
// ways and the outcomes compared.
TEST(AnthropicEvents, TheQuickReaderAgreesWithTheFullOne) {
  // With a fixed seed std::mt19937 gives the same sequence in every run, so a payload that fails
  // can be met again.
  std::mt19937 rng(41);
  // The four deltas cover different work for a reader: escapes in the text, an escaped quote
  // inside partial_json, an undeclared member at the end of the delta, and one before the index
  // together with a null signature and a late type.
  const std::string seeds[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \u00e9\n"}})",
      R"({"type":"content_block_delta","index":12,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"x","z":[{}]}})",
      R"({"type":"content_block_delta","q":[1,{"r":null}],"index":2,"delta":{"signature":null,"type":"s"}})",
  };
  // Mostly characters that mean something in JSON: brackets, quotes, the backslash and letters
  // used in escapes, digits and white space. The last three bytes are a two-byte UTF-8 character,
  // which a mutation may split, and FF, which is not valid in UTF-8.
  const std::string alphabet = "{}[],:\"\\u0123456789abcdeflnrtxy_ \n\xC3\xA9\xFF";
  int quick = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string s = test::mutate(seeds[rng() % std::size(seeds)], rng, alphabet, 3);
    // The next step replaces the first character, which is correct only if that is the opening
    // brace.
    if (s.empty() || s.front() != '{') continue;
    // For example {"type":"x"} becomes {"_":0,"type":"x"}. The extra member is undeclared and so
    // must not change the outcome.
    const std::string full = R"({"_":0,)" + s.substr(1);
    auto a = decode_anthropic_event(s);
    auto b = decode_anthropic_event(full);
    // Only success or failure is compared for refused payloads, not the texts: the added member
    // shifts every column on the first line by six. When the two differ, the error printed is that
    // of the side that failed.
    ASSERT_EQ(bool(a), bool(b)) << s << "\n" << (a ? b.error() : a.error());
    if (a) {
      ASSERT_TRUE(*a == *b) << s;
      // Adds 1 for a payload that decoded to a delta, and 0 for one that a mutation turned into
      // another event. It does not observe which reader did the work.
      quick += std::holds_alternative<E::ContentBlockDelta>(a->value);
    }
  }
  // Guards the test itself: if nearly all mutated payloads were refused, the comparison above
  // would pass without having compared any events.
  EXPECT_GT(quick, 2000);  // enough accepted deltas to compare
}

}  // namespace anthropic_events_test
}  // namespace tessaron::ai
