#include "session/types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessaron::session {
namespace types_test {

using nlohmann::json;

TEST(SessionTypesJson, WritesSortedKeysAndLeavesOutAbsentMembers) {
  ai::Message hello = ai::Message::User{ai::UserContent("hi")};
  struct Case {
    const char* label;
    json value;
    const char* expected;
  };
  const Case cases[] = {
      {"record without identifier",
       to_json(SessionRecord{std::nullopt, "2024-05-01T10:00:00.000Z", hello}),
       R"({"message":{"content":"hi","role":"user"},"ts":"2024-05-01T10:00:00.000Z"})"},
      {"record with identifier", to_json(SessionRecord{"r-1", "t", hello}),
       R"({"message":{"content":"hi","role":"user"},"record_id":"r-1","ts":"t"})"},
      {"session summary", to_json(SessionMeta{"s", "c", "u", 18446744073709551615u}),
       R"({"created_at":"c","message_count":18446744073709551615,"session_id":"s","updated_at":"u"})"},
      {"compaction without save time", to_json(CompactionData{"sum", 4, std::nullopt}),
       R"({"covered_message_count":4,"summary":"sum"})"},
      {"compaction with save time", to_json(CompactionData{"sum", 4, "t"}),
       R"({"covered_message_count":4,"summary":"sum","updated_at":"t"})"},
      {"prompt history entry", to_json(PromptHistoryEntry{"fix it", {"s", 7}}),
       R"({"cursor":{"offset":7,"session_id":"s"},"value":"fix it"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.expected) << c.label;
}

TEST(SessionTypesJson, EndReasonsAreExactStrings) {
  struct Case {
    AgentEndReason reason;
    const char* text;
  };
  const Case cases[] = {{AgentEndReason::kCompleted, "completed"},
                        {AgentEndReason::kMaxTurns, "max_turns"},
                        {AgentEndReason::kAborted, "aborted"},
                        {AgentEndReason::kError, "error"}};
  for (const auto& c : cases) {
    EXPECT_EQ(agent_end_reason_text(c.reason), c.text);
    EXPECT_EQ(to_json(c.reason), json(c.text));
  }
}

TEST(CompactionFile, PrettyInDeclarationOrderWithoutFinalLineFeed) {
  struct Case {
    const char* label;
    CompactionData data;
    const char* expected;
  };
  const Case cases[] = {
      {"without save time",
       {"older part", 12, std::nullopt},
       "{\n  \"summary\": \"older part\",\n  \"covered_message_count\": 12\n}"},
      {"with save time",
       {"a \"quoted\"\nline", 0, "2024-05-01T10:00:00.123Z"},
       "{\n  \"summary\": \"a \\\"quoted\\\"\\nline\",\n  \"covered_message_count\": 0,\n"
       "  \"updated_at\": \"2024-05-01T10:00:00.123Z\"\n}"},
      {"non-ASCII kept, invalid UTF-8 replaced",
       {"\xc3\xa9t\xc3\xa9 \xff", 1, std::nullopt},
       "{\n  \"summary\": \"\xc3\xa9t\xc3\xa9 \xef\xbf\xbd\",\n  \"covered_message_count\": 1\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(compaction_file_text(c.data), c.expected) << c.label;
}

TEST(CompactionFile, WrittenTextReadsBack) {
  for (const CompactionData& data :
       {CompactionData{"s\t\"x\"\n\xe2\x82\xac", 18446744073709551615u, "t"},
        CompactionData{"", 0, std::nullopt}}) {
    auto read = compaction_data_from_text(compaction_file_text(data));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, data);
  }
}

TEST(CompactionFile, ReadsStrictly) {
  struct Case {
    const char* label;
    const char* text;
    std::optional<CompactionData> expected;  // nullopt: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"all members", R"({"summary":"s","covered_message_count":3,"updated_at":"t"})",
       CompactionData{"s", 3, "t"}, ""},
      {"null save time is absent", R"({"summary":"s","covered_message_count":3,"updated_at":null})",
       CompactionData{"s", 3, std::nullopt}, ""},
      {"other keys ignored, also repeated",
       R"({"x":1,"covered_message_count":3,"x":[{}],"summary":"s"})", CompactionData{"s", 3, {}},
       ""},
      {"positional form", R"(["s", 3, null])", CompactionData{"s", 3, std::nullopt}, ""},
      {"positional form with save time", R"(["s", 3, "t"])", CompactionData{"s", 3, "t"}, ""},
      {"missing count", "{\n  \"summary\": \"s\"\n}", std::nullopt,
       "missing field `covered_message_count` at line 3 column 1"},
      {"missing summary", R"({"covered_message_count":3})", std::nullopt,
       "missing field `summary` at line 1 column 27"},
      {"repeated declared key", R"({"summary":"a","summary":"b","covered_message_count":1})",
       std::nullopt, "duplicate field `summary` at line 1 column 24"},
      {"repeated save time",
       R"({"summary":"a","covered_message_count":1,"updated_at":null,"updated_at":"t"})",
       std::nullopt, "duplicate field `updated_at` at line 1 column 71"},
      {"negative count", R"({"summary":"a","covered_message_count":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {"fractional count", R"({"summary":"a","covered_message_count":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 42"},
      {"count as text", R"({"summary":"a","covered_message_count":"1"})", std::nullopt,
       "invalid type: string \"1\", expected u64 at line 1 column 42"},
      {"summary not text", R"({"summary":[1],"covered_message_count":1})", std::nullopt,
       "invalid type: sequence, expected a string at line 1 column 11"},
      {"save time not text", R"({"summary":"a","covered_message_count":1,"updated_at":5})",
       std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 55"},
      {"member fault before a later syntax fault", R"({"summary":1,"covered_message_count":)",
       std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"not a record", R"("text")", std::nullopt,
       "invalid type: string \"text\", expected struct CompactionData at line 1 column 6"},
      {"positional form too short", R"(["s", 3])", std::nullopt,
       "invalid length 2, expected struct CompactionData with 3 elements at line 1 column 8"},
      {"positional form empty", R"([])", std::nullopt,
       "invalid length 0, expected struct CompactionData with 3 elements at line 1 column 2"},
      {"positional form too long", R"(["s", 3, null, 4])", std::nullopt,
       "invalid length 4, expected struct CompactionData with 3 elements at line 1 column 16"},
      {"positional form faults in element order", R"([1])", std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"positional form bad count", R"(["s", -3, null])", std::nullopt,
       "invalid value: integer `-3`, expected u64 at line 1 column 8"},
      {"syntax error", "{\"summary\": \"s\",\n}", std::nullopt,
       "trailing comma at line 2 column 1"},
      {"empty text", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto read = compaction_data_from_text(c.text);
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << c.label << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.label;
    } else {
      ASSERT_FALSE(read.ok()) << c.label;
      EXPECT_EQ(read.error(), c.error) << c.label;
    }
  }
}

TEST(PromptHistoryCursorJson, ReadsFromAGenericValue) {
  struct Case {
    const char* label;
    json input;
    std::optional<PromptHistoryCursor> expected;  // nullopt: fails with `error`
    const char* error;
  };
  const Case cases[] = {
      {"both members", {{"session_id", "s"}, {"offset", 2}}, PromptHistoryCursor{"s", 2}, ""},
      {"extra key",
       {{"session_id", "s"}, {"offset", 0}, {"value", "x"}},
       PromptHistoryCursor{"s", 0},
       ""},
      {"largest offset",
       {{"session_id", "s"}, {"offset", 18446744073709551615u}},
       PromptHistoryCursor{"s", 18446744073709551615u},
       ""},
      {"negative offset",
       {{"session_id", "s"}, {"offset", -1}},
       std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {"fractional offset",
       {{"session_id", "s"}, {"offset", 0.5}},
       std::nullopt,
       "invalid type: floating point `0.5`, expected u64"},
      {"offset as text",
       {{"session_id", "s"}, {"offset", "1"}},
       std::nullopt,
       "invalid type: string \"1\", expected u64"},
      {"missing offset", {{"session_id", "s"}}, std::nullopt, "missing field `offset`"},
      {"missing session", {{"offset", 1}}, std::nullopt, "missing field `session_id`"},
      {"both missing", json::object(), std::nullopt, "missing field `session_id`"},
      {"null session",
       {{"session_id", nullptr}, {"offset", 1}},
       std::nullopt,
       "invalid type: null, expected a string"},
      {"pair", json::array({"s", 7}), PromptHistoryCursor{"s", 7}, ""},
      {"pair in the wrong order", json::array({7, "s"}), std::nullopt,
       "invalid type: integer `7`, expected a string"},
      {"one element", json::array({"s"}), std::nullopt,
       "invalid length 1, expected struct PromptHistoryCursor with 2 elements"},
      {"three elements", json::array({"s", 1, 2}), std::nullopt,
       "invalid length 3, expected struct PromptHistoryCursor with 2 elements"},
      {"not an object", "s", std::nullopt,
       "invalid type: string \"s\", expected struct PromptHistoryCursor"},
      {"null", json(), std::nullopt, "invalid type: null, expected struct PromptHistoryCursor"},
  };
  for (const auto& c : cases) {
    auto read = prompt_history_cursor_from_json(c.input);
    if (c.expected) {
      ASSERT_TRUE(read.ok()) << c.label << ": " << read.error();
      EXPECT_EQ(*read, *c.expected) << c.label;
    } else {
      ASSERT_FALSE(read.ok()) << c.label;
      EXPECT_EQ(read.error(), c.error) << c.label;
    }
  }
}

}  // namespace types_test
}  // namespace tessaron::session
