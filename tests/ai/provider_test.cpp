/*
 * Pins the shared parts of a provider: the default `complete`, the names and numbers of the
 * provider types, and the factory. The first runs on a fake provider that supplies `stream` but
 * not `complete`; `complete` opens that stream, pulls events until the end or the first error, and
 * reduces them to one result. The fake stream counts its pulls in a counter owned by the provider,
 * which shows how far the reading went.
 */
#include "ai/provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tessaron::ai {
namespace provider_test {

// A stream that yields scripted events and counts the pulls.
class ScriptedStream final : public EventStream {
 public:
  ScriptedStream(std::vector<StreamEvent> events, int* pulls)
      : events_(std::move(events)), pulls_(pulls) {}
  std::optional<StreamEvent> next() override {
    // Counts before looking for the end, so the pull that returns nothing is counted too: three
    // events read to the end make 4.
    ++*pulls_;
    if (next_ == events_.size()) return std::nullopt;
    return events_[next_++];
  }

 private:
  std::vector<StreamEvent> events_;
  std::size_t next_ = 0;
  // Borrowed from the provider, which has to outlive the stream.
  int* pulls_;
};

// A client whose every stream replays the script; `complete` is the default.
class ScriptedProvider final : public Provider {
 public:
  explicit ScriptedProvider(std::vector<StreamEvent> script) : script_(std::move(script)) {}
  ProviderType provider_type() const override { return ProviderType::kOpenRouter; }
  std::unique_ptr<EventStream> stream(StreamOptions options) const override {
    models.push_back(options.model);
    return std::make_unique<ScriptedStream>(script_, &pulls);
  }

  // Mutable because `stream` is const and still has to record its calls.
  mutable std::vector<std::string> models;
  mutable int pulls = 0;

 private:
  std::vector<StreamEvent> script_;
};

AssistantMessage says(std::string text) {
  return AssistantMessage{
      {ContentBlock::Text{std::move(text)}}, StopReason::kEndTurn, TokenUsage{}};
}

TEST(ProviderComplete, KeepsTheLastDoneAndReturnsTheFirstErrorAtOnce) {
  const LlmError first = LlmError::stream_error("Overloaded");
  const LlmError second = LlmError::rate_limited("HTTP 429: later");
  struct Case {
    const char* name;
    std::vector<StreamEvent> script;
    base::Result<AssistantMessage, LlmError> expected;
    int pulls;  // the error is returned without reading further
  };
  // Deltas alone do not make a message: without a Done or an Error the result is the same error as
  // for an empty stream, after reading to the end.
  const Case cases[] = {
      {"last Done wins", {TextDelta{"a"}, Done{says("A")}, Done{says("B")}}, says("B"), 4},
      {"an error after Done", {Done{says("A")}, Error{first}}, base::Err(first), 2},
      {"the first of two errors, also before a Done",
       {ThinkingDelta{"t"}, Error{first}, Error{second}, Done{says("A")}},
       base::Err(first),
       2},
      {"no event", {}, base::Err(LlmError::stream_error("No message received")), 1},
      {"deltas only",
       {TextDelta{"a"}, ToolCallStart{"c"}, ToolUseStart{"c", "n"}, ToolInputDelta{"c", "{}"}},
       base::Err(LlmError::stream_error("No message received")),
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider provider(c.script);
    StreamOptions options;
    options.model = "m1";
    auto result = provider.complete(options);
    ASSERT_EQ(result.ok(), c.expected.ok());
    if (result) {
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_EQ(result.error(), c.expected.error());
    }
    EXPECT_EQ(provider.pulls, c.pulls);
    // One entry means that one stream was opened, with no second attempt after an error.
    EXPECT_EQ(provider.models, std::vector<std::string>{"m1"});
  }
}

TEST(ProviderType, CodesAndNames) {
  struct Case {
    ProviderType type;
    int code;
    std::string_view name;
  };
  // The numbers are written out so that reordering the enum fails here.
  const Case cases[] = {
      {ProviderType::kAnthropic, 0, "anthropic"},
      {ProviderType::kOpenAI, 1, "openai"},
      {ProviderType::kGoogle, 2, "google"},
      {ProviderType::kOpenRouter, 3, "openrouter"},
      {ProviderType::kOpenAICompatible, 4, "openai-compatible"},
      {ProviderType::kOstgrove, 5, "ostgrove"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.code);
    EXPECT_EQ(provider_type_name(c.type), c.name);
    EXPECT_EQ(parse_provider_type(c.name), c.type);
  }
  // Names match exactly: a capital, a space or an underscore for the hyphen gives no type rather
  // than the nearest one.
  for (std::string_view other : {"", "Anthropic", "OPENAI", " google", "openai_compatible",
                                 "openai-compatible ", "claude"}) {
    EXPECT_EQ(parse_provider_type(other), std::nullopt) << other;
  }
}

TEST(CreateProvider, BuildsTheClientOfEachType) {
  // The chat-completions client answers the type of its settings; the two
  // others answer their own whatever the settings say.
  for (ProviderType type :
       {ProviderType::kAnthropic, ProviderType::kOpenAI, ProviderType::kGoogle,
        ProviderType::kOpenRouter, ProviderType::kOpenAICompatible, ProviderType::kOstgrove}) {
    SCOPED_TRACE(provider_type_name(type));
    // No key or address is set; building a client does not need them.
    ProviderConfig config;
    config.provider_type = type;
    auto provider = create_provider(config);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->provider_type(), type);
  }
}

}  // namespace provider_test
}  // namespace tessaron::ai
