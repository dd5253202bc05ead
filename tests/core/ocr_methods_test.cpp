/*
 * Checks how OCR requests are turned into calls on an "ocr" tool and how the tool's result is
 * turned back into a response. A harness passes handle a factory that builds a recording tool, so
 * each test sees the directory, the arguments and the presence of a cancel token that a request
 * led to. The tests follow the path in order: the arguments alone, then the routed call, then
 * requests refused before the tool runs, then the decoding of the tool's output. The recorded
 * calls live in the harness and are shared by the tools it builds, so each table row uses a fresh
 * harness.
 */
#include "core/ocr_methods/ocr_methods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::core::ocr_methods {
namespace ocr_methods_test {

using nlohmann::json;

// A stand-in ocr tool: answers a scripted result and records each call.
class FakeOcrTool final : public tools::Tool {
 public:
  struct Call {
    std::filesystem::path cwd;
    json arguments;
    bool token = false;
  };

  // The call list is held by reference, so it must outlive the tool; here the harness owns it and
  // outlives the handle call that uses the tool.
  FakeOcrTool(std::filesystem::path cwd, tools::ToolResult answer, std::vector<Call>& calls)
      : cwd_(std::move(cwd)), answer_(std::move(answer)), calls_(calls) {}

  std::string name() const override { return "ocr"; }
  std::string description() const override { return ""; }
  json parameters() const override { return json::object(); }
  tools::ToolResult execute(const json& arguments,
                            const tools::ToolContext& context) const override {
    // The method is const, yet it can append: the constness of the tool does not extend to the
    // vector its reference member names. Only the presence of a cancel token is noted, not its
    // state.
    calls_.push_back({cwd_, arguments, context.cancel.has_value()});
    return answer_;
  }

 private:
  std::filesystem::path cwd_;
  tools::ToolResult answer_;
  std::vector<Call>& calls_;
};

struct Harness {
  explicit Harness(tools::ToolResult answer = tools::ToolResult::text(R"({"ready":true})"))
      : answer(std::move(answer)) {}

  base::Response call(const std::string& method, std::optional<json> params,
                      OptionalStopToken token = std::nullopt) {
    // The factory receives the directory that handle chose, which is how the tests observe the
    // effect of a "cwd" parameter. It captures this harness, so the lambda is valid only while the
    // harness lives.
    return handle(base::Request{"o", method, std::move(params)}, std::move(token),
                  [this](const std::filesystem::path& cwd) {
                    return std::make_shared<FakeOcrTool>(cwd, answer, calls);
                  });
  }

  tools::ToolResult answer;
  std::vector<FakeOcrTool::Call> calls;
};

// For an object, "cwd" is dropped and "action" is overwritten, so a caller cannot turn a check
// into an install; absent params become an object holding just the action. Anything that is not an
// object comes back as it was, without an action.
TEST(OcrMethods, ActionParams) {
  struct Row {
    const char* label;
    std::optional<json> params;
    const char* action;
    json expected;
  };
  const std::vector<Row> rows = {
      {"absent", std::nullopt, "status", json{{"action", "status"}}},
      {"cwd dropped, action replaced", json{{"cwd", "/tmp"}, {"action", "install"}}, "check",
       json{{"action", "check"}}},
      {"other keys kept", json{{"path", nullptr}, {"table", true}}, "recognize",
       json{{"action", "recognize"}, {"path", nullptr}, {"table", true}}},
      {"an array unchanged", json::array({1, "x"}), "check", json::array({1, "x"})},
      {"a string unchanged", json("p"), "install", json("p")},
      {"null as a value", json(false), "status", json(false)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(action_params(row.params, row.action), row.expected) << row.label;
  }
}

TEST(OcrMethods, RequestsReachTheToolAsTheMethodSays) {
  const std::filesystem::path here = std::filesystem::current_path();
  struct Row {
    const char* method;
    std::optional<json> params;
    std::filesystem::path cwd;
    json arguments;
  };
  // A "cwd" counts only when it is a string inside an object: the number 7 falls back to the
  // current directory but is still removed from the arguments. A null "path" passes for recognize,
  // since the key is present.
  const std::vector<Row> rows = {
      {"ocr.status", std::nullopt, here, json{{"action", "status"}}},
      {"ocr.check", json{{"cwd", "/tmp"}, {"action", "install"}}, "/tmp",
       json{{"action", "check"}}},
      {"ocr.check", json::array({"a"}), here, json::array({"a"})},
      {"ocr.install", json{{"cwd", 7}, {"timeout", 5}}, here,
       json{{"action", "install"}, {"timeout", 5}}},
      {"ocr.recognize", json{{"path", nullptr}}, here,
       json{{"action", "recognize"}, {"path", nullptr}}},
      {"ocr.recognize", json{{"path", "a.png"}, {"cwd", "/w"}, {"maxTextChars", 10}}, "/w",
       json{{"action", "recognize"}, {"path", "a.png"}, {"maxTextChars", 10}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + (row.params ? " " + row.params->dump() : std::string()));
    Harness harness;
    const base::Response response = harness.call(row.method, row.params);
    // The streamed message is evaluated only when the assertion fails, so reading the error is not
    // attempted on a successful response.
    ASSERT_TRUE(response.result) << response.error->message;
    EXPECT_EQ(*response.result, json({{"ready", true}}));
    ASSERT_EQ(harness.calls.size(), 1u);
    EXPECT_EQ(harness.calls[0].cwd, row.cwd);
    EXPECT_EQ(harness.calls[0].arguments, row.arguments);
  }
}

TEST(OcrMethods, RefusalsRunNothing) {
  struct Row {
    const char* method;
    std::optional<json> params;
    std::int32_t code;
    std::string message;
  };
  // Recognize needs a "path" key in an object; an array containing the text "path" does not count.
  // Method names match exactly, so a capital letter or a trailing space makes them unknown.
  const std::vector<Row> rows = {
      {"ocr.recognize", std::nullopt, -2, "missing params.path"},
      {"ocr.recognize", json{{"file", "a.png"}}, -2, "missing params.path"},
      {"ocr.recognize", json::array({"path"}), -2, "missing params.path"},
      {"ocr.", std::nullopt, -1, "unknown OCR method: ocr."},
      {"ocr.Status", std::nullopt, -1, "unknown OCR method: ocr.Status"},
      {"ocr.status ", std::nullopt, -1, "unknown OCR method: ocr.status "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    Harness harness;
    const base::Response response = harness.call(row.method, row.params);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, row.code);
    EXPECT_EQ(response.error->message, row.message);
    EXPECT_TRUE(harness.calls.empty());
  }
}

TEST(OcrMethods, ToolResultsBecomeResponses) {
  using tools::ToolContent;
  using tools::ToolResult;
  struct Row {
    const char* label;
    ToolResult result;
    std::optional<json> value;
    std::string error;  // a prefix when it ends with ": "
  };
  // Text parts are joined with a line feed before parsing: "[1," and "2]" become "[1,\n2]", which
  // decodes to [1,2]. An error result skips decoding and its joined text becomes the message,
  // while an empty result fails to decode because empty text is not JSON.
  const std::vector<Row> rows = {
      {"one JSON text", ToolResult::text(R"({"text":"hi","lines":[]})"),
       json{{"lines", json::array()}, {"text", "hi"}}, ""},
      {"texts joined with line feeds, images skipped",
       ToolResult{{ToolContent::text("[1,"), ToolContent::image("AAAA", "image/png"),
                   ToolContent::text("2]")},
                  false},
       json::array({1, 2}), ""},
      {"an error result",
       ToolResult{{ToolContent::text("runner failed"), ToolContent::text("exit 1")}, true},
       std::nullopt, "runner failed\nexit 1"},
      {"not JSON", ToolResult::text("Recognised: hello"), std::nullopt,
       "failed to decode OCR response: "},
      {"empty", ToolResult{{}, false}, std::nullopt, "failed to decode OCR response: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Harness harness(row.result);
    std::stop_source source;
    const base::Response response =
        harness.call("ocr.recognize", json{{"path", "x.png"}}, source.get_token());
    ASSERT_EQ(harness.calls.size(), 1u);
    EXPECT_TRUE(harness.calls[0].token);
    if (row.value) {
      ASSERT_TRUE(response.result);
      EXPECT_EQ(*response.result, *row.value);
      continue;
    }
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, -3);
    // The parser's own wording follows the prefix, so the test checks only that some detail is
    // there and does not depend on its exact text.
    if (row.error.ends_with(": ")) {
      EXPECT_TRUE(response.error->message.starts_with(row.error)) << response.error->message;
      EXPECT_GT(response.error->message.size(), row.error.size());
    } else {
      EXPECT_EQ(response.error->message, row.error);
    }
  }
}

}  // namespace ocr_methods_test
}  // namespace tessaron::core::ocr_methods
