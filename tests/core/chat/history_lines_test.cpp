// One rule for what the readers of a log accept: every line form that the
// line checker (the listing's count) accepts loads through session.load and
// through a chat's history load alike, and every line it refuses is passed
// over by both; an image no longer there becomes a text block, and a line
// whose image would have no place for one (a message or a source of type
// "image") holds no message, whether its file is there or not.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/chat/chat_log.h"
#include "session/record.h"
#include "session/session_handler.h"
#include "session/store_fixture.h"

namespace tessaron::core::chat {
namespace history_lines_test {

using nlohmann::json;

class HistoryLinesTest : public ::testing::Test, protected session::test::StoreFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sessions());
    std::filesystem::create_directories(dir.path() / "pictures");
    std::ofstream(present()) << "PNG";
  }
  std::string present() const { return (dir.path() / "pictures" / "there.png").string(); }
  std::string missing() const { return (dir.path() / "pictures" / "gone.png").string(); }

  // An image source stored by reference.
  json by_ref(const std::string& path) const {
    return {{"media_type", "image/png"}, {"ref", path}, {"type", "file_ref"}};
  }
  json image(const std::string& path) const {
    return {{"source", by_ref(path)}, {"type", "image"}};
  }
};

TEST_F(HistoryLinesTest, EveryLineTheCheckerAcceptsLoadsByEveryRoad) {
  const json text_user = {{"content", "hi"}, {"role", "user"}};
  auto line = [](const json& message) {
    return json{{"record_id", "r"}, {"ts", "t"}, {"message", message}}.dump();
  };
  auto user_blocks = [](json blocks) { return json{{"content", blocks}, {"role", "user"}}; };
  // An image whose source is itself an image block stored by reference.
  auto nested = [&](const std::string& path) {
    return user_blocks(json::array({{{"source",
                                      {{"data", "eA=="},
                                       {"media_type", "image/png"},
                                       {"source", by_ref(path)},
                                       {"type", "image"}}},
                                     {"type", "image"}}}));
  };
  // A message that is itself of type "image", with a source by reference.
  auto image_message = [&](const std::string& path) {
    return json{{"content", "hi"}, {"role", "user"}, {"source", by_ref(path)}, {"type", "image"}};
  };
  struct Row {
    std::string name;
    std::string line;
    std::size_t loads;  // messages loaded: 1, or 0 when the checker refuses it
  };
  const std::vector<Row> rows = {
      {"object form", line(text_user), 1},
      {"without an id", json{{"ts", "t"}, {"message", text_user}}.dump(), 1},
      {"null id", json{{"record_id", nullptr}, {"ts", "t"}, {"message", text_user}}.dump(), 1},
      {"other members", json{{"extra", 1}, {"ts", "t"}, {"message", text_user}}.dump(), 1},
      {"members in another order",
       R"({"message":{"role":"user","content":"hi"},"ts":"t","record_id":"r"})", 1},
      {"array form", json::array({"r", "t", text_user}).dump(), 1},
      {"array form, null id", json::array({nullptr, "t", text_user}).dump(), 1},
      {"white space around, CR at the end", "  " + line(text_user) + " \r", 1},
      {"text blocks", line(user_blocks(json::array({{{"text", "a"}, {"type", "text"}}}))), 1},
      {"inline image",
       line(user_blocks(json::array(
           {{{"source", {{"data", "eA=="}, {"media_type", "image/png"}, {"type", "base64"}}},
             {"type", "image"}}}))),
       1},
      {"image there", line(user_blocks(json::array({image(present())}))), 1},
      {"image gone, in a user message", line(user_blocks(json::array({image(missing())}))), 1},
      {"image gone, in a tool result",
       line(user_blocks(json::array({{{"content", json::array({image(missing())})},
                                      {"tool_use_id", "c1"},
                                      {"type", "tool_result"}}}))),
       1},
      {"image gone, in a reply",
       line(json{{"content", json::array({image(missing())})},
                 {"role", "assistant"},
                 {"stop_reason", nullptr}}),
       1},
      {"image gone, in a member no reader looks at",
       line(json{{"content", "hi"}, {"extra", image(missing())}, {"role", "user"}}), 1},
      {"a message of type image, its image there", line(image_message(present())), 0},
      {"a message of type image, its image gone", line(image_message(missing())), 0},
      {"an image as an image's source, there", line(nested(present())), 0},
      {"an image as an image's source, gone", line(nested(missing())), 0},
  };
  int session = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = session::check_log_line(row.line);
    EXPECT_EQ(checked && *checked, row.loads == 1);
    const std::string id = "s" + std::to_string(session++);
    // The line between two ordinary ones: passing it over costs only it.
    std::ofstream(store().file_path(id)) << line(text_user) << "\n"
                                         << row.line << "\n"
                                         << line(text_user) << "\n";
    const json answer = json::parse(
        session::handle_session_request(base::Request{"1", "session.load",
                                                      json{{"session_id", id},
                                                           {"sessions_dir", sessions().string()},
                                                           {"images_dir", images().string()}}},
                                        {}, services)
            .to_line());
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["messages"].size(), row.loads + 2);
    const session::SessionStore chat_store = store();
    for (bool persist : {true, false}) {
      ChatLog log(chat_store, id, persist);
      auto history = log.open(true, {});
      ASSERT_TRUE(history) << history.error().text();
      EXPECT_EQ(history->size(), row.loads + 2);
    }
  }
}

}  // namespace history_lines_test
}  // namespace tessaron::core::chat
