/*
 * GoogleTest cases that fix the JSON form of conversation messages and tool schemas, in both
 * directions. Values go through to_json and dump to be compared with exact text, and JSON text
 * goes through the from_json readers to be compared with values or with exact error texts. Further
 * cases cover joining tool result text, the independence of copies, and a computed length that
 * must equal the size of the written text. The round-trip, copy and length cases start from the
 * same sample conversation, and the copy case reaches into it by position. Each test builds its
 * own data, so they can run in any order.
 */
#include "ai/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_write.h"

namespace tessaron::ai {
namespace message_test {

using nlohmann::json;

// Gives the exact text the expected strings are compared with. Object keys come out in sorted
// order because the default nlohmann::json object is an ordered map, whatever order the members
// were set in.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Builds a PNG source with no ref. The data goes in as given, so short marks such as "B" or "1"
// are enough to tell images apart in a test.
ImageSource png(std::string data) {
  return ImageSource{"base64", ImageMediaType::kPng, std::move(data)};
}

// A conversation that uses every form and every optional member.
std::vector<Message> rich_conversation() {
  // The one source here that carries a ref. It is used both directly in a user message and inside
  // a tool result, so the round trip covers the ref at both depths.
  ImageSource stored{"base64", ImageMediaType::kWebp, "UklGRg==", "tessaron-image://ab12"};
  // Order matters to CopiesAreIndependent, which picks items by index: message 2 must stay the
  // assistant reply with its thinking block at 0 and the "read" call at 4, and message 3 must keep
  // the block-form result at 1 with its image at 1. Add new messages at the end, or update those
  // indexes, since std::get throws when it meets another alternative.
  return {
      Message::User{"read the file"},
      Message::User{UserContent::Blocks{
          UserContentBlock::Text{""},
          UserContentBlock::Image{stored},
      }},
      AssistantMessage{
          {ContentBlock::Thinking{"plan", "sig-think"}, ContentBlock::RedactedThinking{"opaque"},
           ContentBlock::Text{"reading"}, ContentBlock::Image{png("iVBOR")},
           ContentBlock::ToolUse{"call_1", "read", json{{"path", "a.txt"}, {"opts", {1, 2}}},
                                 "sig-call"},
           ContentBlock::ToolUse{"call_2", "ls", json(nullptr)}},
          StopReason::kToolUse,
          TokenUsage{10, 20, 3, 4}},
      Message::User{UserContent::Blocks{
          UserContentBlock::ToolResult{"call_1", "contents", true},
          UserContentBlock::ToolResult{
              "call_2",
              ToolResultContent::Blocks{ToolResultBlock::Text{"a"}, ToolResultBlock::Image{stored}},
          },
      }},
      AssistantMessage{{ContentBlock::Text{"done"}}, StopReason::kEndTurn, TokenUsage{1, 2}},
      AssistantMessage{{}, std::nullopt, std::nullopt},
  };
}

// Pins which members are written and which are dropped. A missing stop reason is written as null,
// while missing usage, cache counts, refs and signatures lose their key, as do an empty signature
// and an is_error of false. The role appears when the value is wrapped in Message; a bare
// AssistantMessage is written without it.
TEST(MessageWriteTest, WritesSortedKeysAndLeavesOutAbsentMembers) {
  struct Case {
    const char* name;
    // Filled while the table is built, so the conversions have run before the first comparison is
    // made.
    json written;
    const char* expected;
  };
  // The usage rows show which position is which: in TokenUsage{5, 6, std::nullopt, 7} the third
  // member is the cache creation count and the fourth the cache read count, so the 7 comes out
  // under cache_read_input_tokens and the creation key is absent. The tool use row gives its input
  // as b then a and expects a then b, so the sorting reaches nested values too.
  const Case cases[] = {
      {"user text", to_json(Message(Message::User{"hi"})), R"({"content":"hi","role":"user"})"},
      {"assistant without stop reason or usage", to_json(Message(AssistantMessage{})),
       R"({"content":[],"role":"assistant","stop_reason":null})"},
      {"assistant with all members",
       to_json(Message(AssistantMessage{
           {ContentBlock::Text{"t"}}, StopReason::kMaxTokens, TokenUsage{1, 2, 3, 4}})),
       R"({"content":[{"text":"t","type":"text"}],"role":"assistant","stop_reason":"max_tokens",)"
       R"("usage":{"cache_creation_input_tokens":3,"cache_read_input_tokens":4,)"
       R"("input_tokens":1,"output_tokens":2}})"},
      {"reply has no role", to_json(AssistantMessage{{}, StopReason::kStopSequence, std::nullopt}),
       R"({"content":[],"stop_reason":"stop_sequence"})"},
      {"usage with required counts only", to_json(TokenUsage{5, 6}),
       R"({"input_tokens":5,"output_tokens":6})"},
      {"usage with one cache count", to_json(TokenUsage{5, 6, std::nullopt, 7}),
       R"({"cache_read_input_tokens":7,"input_tokens":5,"output_tokens":6})"},
      {"image without ref", to_json(png("AA==")),
       R"({"data":"AA==","media_type":"image/png","type":"base64"})"},
      {"image with ref",
       to_json(ImageSource{"base64", ImageMediaType::kGif, "R0", "tessaron-image://x"}),
       R"({"data":"R0","media_type":"image/gif","ref":"tessaron-image://x","type":"base64"})"},
      {"tool result not an error",
       to_json(UserContentBlock(UserContentBlock::ToolResult{"c1", "out"})),
       R"({"content":"out","tool_use_id":"c1","type":"tool_result"})"},
      {"tool result error",
       to_json(UserContentBlock(UserContentBlock::ToolResult{"c1", "boom", true})),
       R"({"content":"boom","is_error":true,"tool_use_id":"c1","type":"tool_result"})"},
      {"tool result blocks",
       to_json(ToolResultContent(ToolResultContent::Blocks{ToolResultBlock::Text{"a"},
                                                           ToolResultBlock::Image{png("B")}})),
       R"([{"text":"a","type":"text"},{"source":{"data":"B","media_type":"image/png",)"
       R"("type":"base64"},"type":"image"}])"},
      {"user image block", to_json(UserContentBlock(UserContentBlock::Image{png("B")})),
       R"({"source":{"data":"B","media_type":"image/png","type":"base64"},"type":"image"})"},
      {"tool use without signature",
       to_json(ContentBlock(ContentBlock::ToolUse{"c1", "read", json{{"b", 1}, {"a", 2}}})),
       R"({"id":"c1","input":{"a":2,"b":1},"name":"read","type":"tool_use"})"},
      {"tool use with signature",
       to_json(ContentBlock(ContentBlock::ToolUse{"c1", "read", json::object(), "s1"})),
       R"({"id":"c1","input":{},"name":"read","signature":"s1","type":"tool_use"})"},
      {"tool use with empty signature",
       to_json(ContentBlock(ContentBlock::ToolUse{"c1", "read", json::object(), ""})),
       R"({"id":"c1","input":{},"name":"read","type":"tool_use"})"},
      {"thinking without signature", to_json(ContentBlock(ContentBlock::Thinking{"hm"})),
       R"({"thinking":"hm","type":"thinking"})"},
      {"thinking with signature", to_json(ContentBlock(ContentBlock::Thinking{"hm", "s2"})),
       R"({"signature":"s2","thinking":"hm","type":"thinking"})"},
      {"thinking with empty signature", to_json(ContentBlock(ContentBlock::Thinking{"hm", ""})),
       R"({"thinking":"hm","type":"thinking"})"},
      {"redacted thinking", to_json(ContentBlock(ContentBlock::RedactedThinking{"zz"})),
       R"({"data":"zz","type":"redacted_thinking"})"},
      {"tool schema", to_json(ToolSchema{"read", "Reads a file", json{{"type", "object"}}}),
       R"({"description":"Reads a file","input_schema":{"type":"object"},"name":"read"})"},
      {"message list", to_json(std::vector<Message>{Message::User{"a"}, Message::User{"b"}}),
       R"([{"content":"a","role":"user"},{"content":"b","role":"user"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(c.written), c.expected) << c.name;
  }
}

// For each enumerator the plain text, the JSON string and the parser must agree, because what one
// side writes the other has to read back. A new enumerator is covered here once it has a row in
// its table.
TEST(MessageWriteTest, EnumTextsAreTheirJsonStrings) {
  const std::pair<ImageMediaType, const char*> media[] = {{ImageMediaType::kJpeg, "image/jpeg"},
                                                          {ImageMediaType::kPng, "image/png"},
                                                          {ImageMediaType::kGif, "image/gif"},
                                                          {ImageMediaType::kWebp, "image/webp"}};
  for (const auto& [type, text] : media) {
    EXPECT_EQ(image_media_type_text(type), text);
    EXPECT_EQ(to_json(type), json(text));
    EXPECT_EQ(image_media_type_from_text(text), type);
  }
  const std::pair<StopReason, const char*> reasons[] = {
      {StopReason::kEndTurn, "end_turn"},
      {StopReason::kToolUse, "tool_use"},
      {StopReason::kMaxTokens, "max_tokens"},
      {StopReason::kStopSequence, "stop_sequence"}};
  for (const auto& [reason, text] : reasons) {
    EXPECT_EQ(stop_reason_text(reason), text);
    EXPECT_EQ(to_json(reason), json(text));
    EXPECT_EQ(stop_reason_from_text(text), reason);
  }
  // Near misses must give nullopt rather than a default or the closest match: there is no case
  // folding, no trimming, and no alias such as image/jpg for image/jpeg.
  for (const char* other : {"image/JPEG", "image/jpg", " image/png", "", "png"}) {
    EXPECT_EQ(image_media_type_from_text(other), std::nullopt) << other;
  }
  // Stop reasons are matched just as strictly. "length" appears again in the failure table, where
  // the message reader turns it into an unknown variant error.
  for (const char* other : {"length", "END_TURN", "end_turn ", ""}) {
    EXPECT_EQ(stop_reason_from_text(other), std::nullopt) << other;
  }
}

// Writes the sample conversation, then reads it back once from a const value and once from a
// temporary whose strings and nested JSON the reader is free to take over. Both ways must give
// equal messages.
TEST(MessageReadTest, RoundTripKeepsEveryMember) {
  const std::vector<Message> original = rich_conversation();
  // The reference text for the rest of the test. Sorted keys make it repeatable, so plain string
  // comparison is enough.
  const std::string text = dump(to_json(original));

  const json value = json::parse(text);
  auto copied = messages_from_json(value);
  // ASSERT rather than EXPECT, because the next line dereferences the result and a failed read
  // holds an error instead of a list.
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(*copied, original);
  EXPECT_EQ(dump(value), text) << "reading from a const value must not change it";

  auto moved = messages_from_json(json::parse(text));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, original);
  // Writing the messages again checks the text as well as the values, so a member that operator==
  // passed over would still show up here.
  EXPECT_EQ(dump(to_json(*moved)), text);

  // The single-message reader is its own entry point, so each message goes through it as well as
  // through the list reader.
  for (const auto& message : original) {
    auto one = message_from_json(to_json(message));
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(*one, message);
  }
}

// Covers what the reader tolerates. For stop_reason, usage, the cache counts, ref and signatures,
// null means the same as a missing key, and unknown keys are ignored in messages and in blocks. A
// missing is_error reads as false, but a null one is refused in the failure table below.
TEST(MessageReadTest, AcceptsAbsentNullAndUnknownMembers) {
  struct Case {
    const char* name;
    const char* input;
    Message expected;
  };
  // Two rows sit on an edge. 4294967295 is the largest unsigned 32-bit value and must be accepted;
  // the failure table tries the number one above it. A null tool input is a real value and is kept
  // as JSON null, unlike a null signature, whereas leaving input out altogether is an error.
  const Case cases[] = {
      {"assistant without stop reason and usage", R"({"role":"assistant","content":[]})",
       AssistantMessage{}},
      {"null stop reason and usage",
       R"({"role":"assistant","content":[],"stop_reason":null,"usage":null})", AssistantMessage{}},
      {"tag after the fields", R"({"content":"x","timestamp":17,"role":"user"})",
       Message::User{"x"}},
      {"null cache counts",
       R"({"role":"assistant","content":[],"stop_reason":"end_turn","usage":{"input_tokens":0,)"
       R"("output_tokens":4294967295,"cache_read_input_tokens":null,)"
       R"("cache_creation_input_tokens":null}})",
       AssistantMessage{{}, StopReason::kEndTurn, TokenUsage{0, 4294967295u}}},
      {"tool result without is_error",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"o"}]})",
       Message::User{UserContent::Blocks{UserContentBlock::ToolResult{"c", "o", false}}}},
      {"tool result with is_error",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":[],)"
       R"("is_error":true}]})",
       Message::User{UserContent::Blocks{
           UserContentBlock::ToolResult{"c", ToolResultContent::Blocks{}, true}}}},
      {"null ref, webp, unknown keys in blocks",
       R"({"role":"user","content":[{"type":"image","cache_control":{},"source":)"
       R"({"type":"base64","media_type":"image/webp","data":"UklG","ref":null}}]})",
       Message::User{UserContent::Blocks{
           UserContentBlock::Image{{"base64", ImageMediaType::kWebp, "UklG"}}}}},
      {"thinking keeps its signature",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}],)"
       R"("stop_reason":null})",
       AssistantMessage{{ContentBlock::Thinking{"t", "s"}}}},
      {"null signatures are absent",
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":null},)"
       R"({"type":"tool_use","id":"i","name":"n","input":null,"signature":null}]})",
       AssistantMessage{
           {ContentBlock::Thinking{"t"}, ContentBlock::ToolUse{"i", "n", json(nullptr)}}}},
      {"tool use keeps its signature",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n",)"
       R"("input":{"k":[1]},"signature":"sig"}]})",
       AssistantMessage{{ContentBlock::ToolUse{"i", "n", json{{"k", {1}}}, "sig"}}}},
  };
  for (const auto& c : cases) {
    auto read = message_from_json(json::parse(c.input));
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// A signature is kept only as a non-empty string; any other value reads as
// none instead of making the whole history unreadable, and the record then
// survives write -> read unchanged.
TEST(MessageReadTest, SignaturesThatAreNotNonEmptyTextReadAsNone) {
  // These are pieces of raw JSON, not C++ values, and are pasted unquoted into the input: "\"\""
  // is the empty JSON string and 5 is a number. A null signature is covered by the table above.
  const char* const kValues[] = {"5", "\"\"", "true", "{}", "[\"s\"]", "-1.5"};
  for (const char* value : kValues) {
    SCOPED_TRACE(value);
    // The same value goes into a thinking block and a tool use block, so one read checks both
    // kinds that carry a signature. For 5 the joined text runs "signature":5},{"type":"tool_use"
    // and so on, and ends with "signature":5}]}.
    const std::string input =
        std::string(R"({"role":"assistant","content":[{"type":"thinking","thinking":"t",)") +
        R"("signature":)" + value + R"(},{"type":"tool_use","id":"i","name":"n","input":{},)" +
        R"("signature":)" + value + "}]}";
    auto read = message_from_json(json::parse(input));
    ASSERT_TRUE(read.ok()) << read.error();
    const Message expected = AssistantMessage{
        {ContentBlock::Thinking{"t"}, ContentBlock::ToolUse{"i", "n", json::object()}}};
    EXPECT_EQ(*read, expected);
    // The writer leaves the signature key out, so this second read takes the path for a missing
    // key and must reach the same value.
    auto again = message_from_json(to_json(*read));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *read);
  }
}

// Unknown keys cause no error, but the message types have nowhere to hold them. Reading a record
// and writing it back therefore loses them, both at message level (timestamp) and inside a block
// (x).
TEST(MessageReadTest, UnknownKeysAreDroppedOnTheNextWrite) {
  auto read = message_from_json(json::parse(
      R"({"role":"user","timestamp":"2024-01-01","content":[{"type":"text","text":"a","x":1}]})"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(dump(to_json(*read)), R"({"content":[{"text":"a","type":"text"}],"role":"user"})");
}

// Compares whole error texts, so rewording an error in the reader fails here. Some rows also fix
// which fault is reported when there are two: an unknown stop reason wins over missing content,
// and a tool use lacking both id and name reports id.
TEST(MessageReadTest, FailsWithTheReaderText) {
  struct Case {
    const char* name;
    const char* input;
    // A std::string, unlike in the other tables, because one row joins a prefix to kBlockTypes. A
    // const char* into that temporary would dangle once the row was built.
    std::string error;
  };
  // User content may be a string or a list of blocks with no tag to say which, so a fault at any
  // depth gives this one text and hides the detail. Content that is missing altogether is still
  // reported as a missing field.
  const char* const kUserContent = "data did not match any variant of untagged enum UserContent";
  // The tail of the unknown variant error for assistant blocks. The order of the names is part of
  // the compared text, and tool_result is absent because it belongs to user messages.
  const char* const kBlockTypes =
      "expected one of `text`, `image`, `tool_use`, `thinking`, `redacted_thinking`";
  // Error texts separate a wrong kind of value from one that is out of range. For token counts, -1
  // and 4294967296 (one above the unsigned 32-bit maximum) are integers that do not fit and give
  // "invalid value", while 1.5 is not an integer and gives "invalid type". In the same way a stop
  // reason of 5 is an invalid type and "length" an unknown variant.
  const Case cases[] = {
      // The message itself.
      {"array", "[]", "invalid type: sequence, expected internally tagged enum Message"},
      {"string", R"("hi")", "invalid type: string \"hi\", expected internally tagged enum Message"},
      {"no role", R"({"content":"x"})", "missing field `role`"},
      {"system role", R"({"role":"system","content":"x"})",
       "unknown variant `system`, expected `user` or `assistant`"},
      {"role of wrong case", R"({"role":"User","content":"x"})",
       "unknown variant `User`, expected `user` or `assistant`"},
      {"role not a string", R"({"role":0,"content":"x"})",
       "invalid type: integer `0`, expected variant identifier"},
      {"user without content", R"({"role":"user"})", "missing field `content`"},
      // Every fault in a user message's content is the untagged message.
      {"user content number", R"({"role":"user","content":5})", kUserContent},
      {"user content null", R"({"role":"user","content":null})", kUserContent},
      {"user content object", R"({"role":"user","content":{"type":"text","text":"a"}})",
       kUserContent},
      {"user block of unknown type", R"({"role":"user","content":[{"type":"document"}]})",
       kUserContent},
      {"user block not an object", R"({"role":"user","content":["a"]})", kUserContent},
      {"user block without type", R"({"role":"user","content":[{"text":"a"}]})", kUserContent},
      {"user text block without text", R"({"role":"user","content":[{"type":"text"}]})",
       kUserContent},
      {"user image of unknown media type",
       R"({"role":"user","content":[{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/bmp","data":""}}]})",
       kUserContent},
      {"tool result without id",
       R"({"role":"user","content":[{"type":"tool_result","content":"o"}]})", kUserContent},
      {"tool result with bad content",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":5}]})",
       kUserContent},
      {"tool result with a bad inner block",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c",)"
       R"("content":[{"type":"tool_use"}]}]})",
       kUserContent},
      {"tool result with null is_error",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"o",)"
       R"("is_error":null}]})",
       kUserContent},
      {"good block after a bad one",
       R"({"role":"user","content":[{"type":"text","text":1},{"type":"text","text":"a"}]})",
       kUserContent},
      // Assistant messages report the fault itself.
      {"assistant without content", R"({"role":"assistant","stop_reason":null})",
       "missing field `content`"},
      {"assistant content string", R"({"role":"assistant","content":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {"assistant block of unknown type", R"({"role":"assistant","content":[{"type":"document"}]})",
       std::string("unknown variant `document`, ") + kBlockTypes},
      {"assistant block not an object", R"({"role":"assistant","content":[7]})",
       "invalid type: integer `7`, expected internally tagged enum ContentBlock"},
      {"assistant block without type", R"({"role":"assistant","content":[{"text":"a"}]})",
       "missing field `type`"},
      {"assistant block type null", R"({"role":"assistant","content":[{"type":null}]})",
       "invalid type: null, expected variant identifier"},
      {"text block text not a string",
       R"({"role":"assistant","content":[{"type":"text",)"
       R"("text":["a"]}]})",
       "invalid type: sequence, expected a string"},
      {"tool use without input",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n"}]})",
       "missing field `input`"},
      {"tool use without id and name",
       R"({"role":"assistant","content":[{"type":"tool_use","input":{}}]})", "missing field `id`"},
      {"tool use with a numeric name",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"i","name":7,"input":{}}]})",
       "invalid type: integer `7`, expected a string"},
      {"thinking without text", R"({"role":"assistant","content":[{"type":"thinking"}]})",
       "missing field `thinking`"},
      {"redacted thinking without data",
       R"({"role":"assistant","content":[{"type":"redacted_thinking"}]})", "missing field `data`"},
      {"image block without source", R"({"role":"assistant","content":[{"type":"image"}]})",
       "missing field `source`"},
      {"image source not an object",
       R"({"role":"assistant","content":[{"type":"image","source":"x"}]})",
       "invalid type: string \"x\", expected struct ImageSource"},
      {"image source without data",
       R"({"role":"assistant","content":[{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/png"}}]})",
       "missing field `data`"},
      {"image source without type",
       R"({"role":"assistant","content":[{"type":"image","source":{"data":"",)"
       R"("media_type":"image/png"}}]})",
       "missing field `type`"},
      {"media type in capitals",
       R"({"role":"assistant","content":[{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/JPEG","data":""}}]})",
       "unknown variant `image/JPEG`, expected one of `image/jpeg`, `image/png`, `image/gif`, "
       "`image/webp`"},
      {"short media type",
       R"({"role":"assistant","content":[{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/jpg","data":""}}]})",
       "unknown variant `image/jpg`, expected one of `image/jpeg`, `image/png`, `image/gif`, "
       "`image/webp`"},
      {"numeric ref",
       R"({"role":"assistant","content":[{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/png","data":"","ref":1}}]})",
       "invalid type: integer `1`, expected a string"},
      {"unknown stop reason", R"({"role":"assistant","content":[],"stop_reason":"length"})",
       "unknown variant `length`, expected one of `end_turn`, `tool_use`, `max_tokens`, "
       "`stop_sequence`"},
      {"stop reason not a string", R"({"role":"assistant","content":[],"stop_reason":5})",
       "invalid type: integer `5`, expected enum StopReason"},
      {"bad stop reason before missing content", R"({"role":"assistant","stop_reason":"x"})",
       "unknown variant `x`, expected one of `end_turn`, `tool_use`, `max_tokens`, "
       "`stop_sequence`"},
      {"usage not an object", R"({"role":"assistant","content":[],"usage":"x"})",
       "invalid type: string \"x\", expected struct TokenUsage"},
      {"usage without output tokens",
       R"({"role":"assistant","content":[],"usage":{"input_tokens":1}})",
       "missing field `output_tokens`"},
      {"negative token count",
       R"({"role":"assistant","content":[],"usage":{"input_tokens":-1,"output_tokens":0}})",
       "invalid value: integer `-1`, expected u32"},
      {"token count beyond 32 bits",
       R"({"role":"assistant","content":[],"usage":{"input_tokens":4294967296,)"
       R"("output_tokens":0}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional cache count",
       R"({"role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":0,)"
       R"("cache_read_input_tokens":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    auto copied = message_from_json(json::parse(c.input));
    // An input that is wrongly accepted ends the whole test, so later rows are not tried. A wrong
    // text is merely recorded, and the loop goes on.
    ASSERT_FALSE(copied.ok()) << c.name;
    EXPECT_EQ(copied.error(), c.error) << c.name;
    json value = json::parse(c.input);
    auto moved = message_from_json(std::move(value));
    ASSERT_FALSE(moved.ok()) << c.name;
    EXPECT_EQ(moved.error(), c.error) << c.name << " (moving read)";
  }
}

// The list reader keeps the order of the array and works as all or nothing.
TEST(MessageReadTest, MessageList) {
  auto two = messages_from_json(json::parse(
      R"([{"role":"user","content":"q"},{"role":"assistant","content":[],"stop_reason":null}])"));
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(*two, (std::vector<Message>{Message::User{"q"}, AssistantMessage{}}));

  // An empty array is a valid conversation with no messages, not an error.
  auto empty = messages_from_json(json::array());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // An empty object is not taken for an empty list. The error texts call objects "map" and arrays
  // "sequence".
  auto object = messages_from_json(json::object());
  ASSERT_FALSE(object.ok());
  EXPECT_EQ(object.error(), "invalid type: map, expected a sequence");

  // One bad element fails the whole list, even after a good one. The error is the element's own
  // text, with no index to say where it was.
  auto bad = messages_from_json(
      json::parse(R"([{"role":"user","content":"q"},{"role":"tool","content":"x"}])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "unknown variant `tool`, expected `user` or `assistant`");
}

// Name, description and input schema are all required; other keys of a tool definition are ignored
// and do not come back when the schema is written.
TEST(ToolSchemaTest, ReadsThreeKeysAndIgnoresTheRest) {
  // Const, so the first read must leave it intact; the second read below starts from the same
  // object.
  const json object =
      json::parse(R"({"name":"read","description":"Reads","input_schema":{"type":"object"},)"
                  R"("deferred":true,"tags":["fs"],"prompt_snippet":"s","prompt_guidelines":[]})");
  auto schema = tool_schema_from_json(object);
  ASSERT_TRUE(schema.ok()) << schema.error();
  EXPECT_EQ(*schema, (ToolSchema{"read", "Reads", json{{"type", "object"}}}));
  EXPECT_EQ(dump(to_json(*schema)),
            R"({"description":"Reads","input_schema":{"type":"object"},"name":"read"})");

  // json(object) makes a temporary copy that the reader may take apart, and the result must equal
  // the one read from the const object.
  auto moved = tool_schema_from_json(json(object));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, *schema);

  struct Case {
    const char* input;
    const char* error;
  };
  // The first three rows leave out one required key each. The last two have a value of the wrong
  // type, first inside the object and then in place of it.
  const Case failures[] = {
      {R"({"name":"read","description":"Reads"})", "missing field `input_schema`"},
      {R"({"description":"Reads","input_schema":{}})", "missing field `name`"},
      {R"({"name":"read","input_schema":{}})", "missing field `description`"},
      {R"({"name":1,"description":"Reads","input_schema":{}})",
       "invalid type: integer `1`, expected a string"},
      {R"("read")", "invalid type: string \"read\", expected struct ToolSchema"},
  };
  for (const auto& c : failures) {
    auto read = tool_schema_from_json(json::parse(c.input));
    ASSERT_FALSE(read.ok()) << c.input;
    EXPECT_EQ(read.error(), c.error) << c.input;
  }
}

// The text form comes back as it is. In block form, images are skipped along with any separator
// they might have caused, and a line feed goes between one text block and the next.
TEST(ToolResultContentTest, AsTextJoinsTextBlocksWithLineFeeds) {
  using B = ToolResultBlock;
  struct Case {
    const char* name;
    ToolResultContent content;
    const char* expected;
  };
  // Image, "a", image, "b" gives "a\nb": a single line feed, although an image stands between the
  // texts. "a", "", "b" gives "a\n\nb", because an empty text block still counts as a block. With
  // no text blocks at all the result is the empty string.
  const Case cases[] = {
      {"text form", "x", "x"},
      {"empty text form", "", ""},
      {"images between texts",
       ToolResultContent::Blocks{B::Image{png("1")}, B::Text{"a"}, B::Image{png("2")},
                                 B::Text{"b"}},
       "a\nb"},
      {"only images", ToolResultContent::Blocks{B::Image{png("1")}, B::Image{png("2")}}, ""},
      {"no blocks", ToolResultContent::Blocks{}, ""},
      {"empty text keeps its place",
       ToolResultContent::Blocks{B::Text{"a"}, B::Text{""}, B::Text{"b"}}, "a\n\nb"},
      {"trailing image adds nothing", ToolResultContent::Blocks{B::Text{"a"}, B::Image{png("")}},
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.content.as_text(), c.expected) << c.name;
  }
}

// Changes members deep inside a copied conversation and checks that the original does not follow.
// The edits reach nested JSON, optionals and strings in inner lists, where sharing between copies
// would be easiest to overlook.
TEST(MessageCopyTest, CopiesAreIndependent) {
  const std::vector<Message> original = rich_conversation();
  std::vector<Message> copy = original;
  // Must hold before the edits; otherwise the inequality checks at the end could pass for some
  // other reason.
  ASSERT_EQ(copy, original);

  // A reference into the copy, so the edits below land there. Index 2 is the assistant reply in
  // rich_conversation; its block 4 is the "read" call, its block 0 the thinking block, and its
  // usage is set, which the write through usage-> relies on.
  auto& reply = std::get<Message::Assistant>(copy[2].value);
  std::get<ContentBlock::ToolUse>(reply.content[4].value).input["path"] = "b.txt";
  std::get<ContentBlock::Thinking>(reply.content[0].value).signature.reset();
  reply.usage->input_tokens = 99;
  // Goes from message 3 to its second tool result. The first one holds plain text, so std::get for
  // the block form would throw on it.
  auto& results =
      std::get<UserContent::Blocks>(std::get<Message::User>(copy[3].value).content.value);
  auto& blocks = std::get<ToolResultContent::Blocks>(
      std::get<UserContentBlock::ToolResult>(results[1].value).content.value);
  std::get<ToolResultBlock::Image>(blocks[1].value).source.data = "changed";

  // The original is compared with a newly built conversation, not with the copy. If the two shared
  // data, both would have changed together and a comparison between them would show nothing.
  const std::vector<Message> fresh = rich_conversation();
  EXPECT_EQ(original, fresh);
  // Confirms that the edits took effect in both messages, so the equality check above is not
  // passing on an untouched copy.
  EXPECT_NE(copy[2], original[2]);
  EXPECT_NE(copy[3], original[3]);
  // Compares the written text too, so the result does not rest on operator== alone.
  EXPECT_EQ(dump(to_json(original)), dump(to_json(fresh)));
}

TEST(MessageLengthTest, CompactLengthMatchesTheWrittenText) {
  // Quotes, backslash, every escape kind, DEL, CJK, a four-byte character,
  // and invalid UTF-8: a stray continuation, a truncated sequence, an
  // overlong form, a surrogate and a lead byte at the very end.
  const std::string awkward = std::string("q\"b\\ \b\f\n\r\t\x01\x1f\x7f ") +
                              "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \x80 \xe4\xbd \xc0\xaf " +
                              "\xed\xa0\x80 \xf4\x90\x80\x80 \xe4";
  const std::string nul("a\0b", 3);
  // The type member is free text like data and ref, so it gets characters that need escaping as
  // well.
  ImageSource odd{awkward, ImageMediaType::kJpeg, nul, awkward};
  std::vector<Message> messages = rich_conversation();
  // Varies what changes the length: empty lists and strings, optional members present and absent,
  // and signatures that are empty and so not written. Numbers range from one digit (0) to ten
  // (4294967295), and the awkward text also serves as a key inside a tool input.
  const std::vector<Message> more = {
      Message::User{awkward},
      Message::User{""},
      Message::User{UserContent::Blocks{}},
      Message::User{UserContent::Blocks{
          UserContentBlock::Text{awkward},
          UserContentBlock::Image{odd},
          UserContentBlock::ToolResult{awkward, awkward, true},
          UserContentBlock::ToolResult{"c", ToolResultContent::Blocks{}},
          UserContentBlock::ToolResult{
              nul,
              ToolResultContent::Blocks{ToolResultBlock::Text{awkward}, ToolResultBlock::Image{odd},
                                        ToolResultBlock::Text{""}}},
      }},
      AssistantMessage{
          {ContentBlock::Thinking{awkward, awkward}, ContentBlock::Thinking{"", ""},
           ContentBlock::RedactedThinking{awkward}, ContentBlock::Text{nul},
           ContentBlock::Image{odd},
           ContentBlock::ToolUse{awkward, awkward, json{{awkward, {awkward, 1.5, -7}}}, awkward},
           ContentBlock::ToolUse{"c", "n", json::array(), ""}},
          StopReason::kStopSequence,
          TokenUsage{0, 4294967295u, 0, std::nullopt}},
      AssistantMessage{{}, StopReason::kMaxTokens, TokenUsage{7, 12345, std::nullopt, 99}},
      AssistantMessage{{ContentBlock::Text{"x"}}, StopReason::kEndTurn, std::nullopt},
  };
  // Appended after the six sample messages, so a failure reported for message 6 means the first
  // entry of the list above.
  messages.insert(messages.end(), more.begin(), more.end());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json value = to_json(messages[i]);
    // The base:: call measures the finished JSON value, while the unqualified one takes the
    // message itself. Checking both here and against the dump below shows which of the two is off
    // when they disagree.
    EXPECT_EQ(compact_json_length(messages[i]), base::compact_json_length(value))
        << "message " << i << ": " << dump(value);
    // size() counts bytes, so a four-byte character adds four to the expected length, not one.
    EXPECT_EQ(compact_json_length(messages[i]), dump(value).size()) << "message " << i;
  }

  // Schemas hold arbitrary JSON, so the rows include awkward text as a key several levels down and
  // a null input schema next to empty strings.
  const ToolSchema schemas[] = {
      {"read", "Reads a file", json{{"type", "object"}}},
      {awkward, awkward, json{{"properties", {{awkward, {{"type", "string"}}}}}}},
      {"", "", json(nullptr)},
  };
  for (const auto& schema : schemas) {
    const json value = to_json(schema);
    EXPECT_EQ(compact_json_length(schema), base::compact_json_length(value)) << dump(value);
    EXPECT_EQ(compact_json_length(schema), dump(value).size()) << dump(value);
  }
}

}  // namespace message_test
}  // namespace tessaron::ai
