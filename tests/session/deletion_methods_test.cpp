// The session. methods of deletion, prompt history and migration, over a
// real deletion controller.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "session/cache.h"
#include "session/deletion.h"
#include "session/session_handler.h"
#include "support/temp_dir.h"

namespace tessaron::session {
namespace deletion_methods_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Notes the ids whose session state the handler asks to forget, in call order and with repeats, so
// that tests can compare the exact calls.
class RecordingPolicy final : public SessionPolicy {
 public:
  void clear_session_state(const std::string& session_id) override {
    std::lock_guard lock(mu);
    cleared.push_back(session_id);
  }
  std::mutex mu;
  std::vector<std::string> cleared;
};

class DeletionMethodsTest : public ::testing::Test {
 protected:
  tessaron::test::TempDir dir{"methods"};
  RecordingPolicy policy;
  // Declared after `policy` because it holds that member's address: members are destroyed in
  // reverse order, so the policy outlives the services that point to it.
  StoreServices services = make_services();

  StoreServices make_services() {
    DeletionServices deletion;
    // Processors run at once, on the request's thread.
    deletion.spawn = [](std::function<void(std::stop_token)> task) { task({}); };
    StoreServices s;
    // The handler gets a factory instead of a finished controller, since the directories are known
    // only from the parameters of each request.
    s.deletion = deletion_factory(deletion);
    s.policy = &policy;
    return s;
  }
  fs::path sessions() const { return dir.path() / "sessions"; }
  fs::path tombstones() const { return sessions() / ".delete-tombstones"; }

  // Sends one request. The temporary directories are added only to parameters that are an object
  // without `sessions_dir`; absent or non-object parameters reach the handler unchanged, which the
  // error table relies on.
  base::Response call(const char* method, std::optional<json> params, std::stop_token token = {}) {
    if (params && params->is_object() && !params->contains("sessions_dir")) {
      (*params)["sessions_dir"] = sessions().string();
      (*params)["images_dir"] = (dir.path() / "images").string();
    }
    return handle_session_request(base::Request{"9", method, std::move(params)}, token, services);
  }
  // Flattens a response to one string for table tests: an error becomes its code, a space and its
  // message, a result becomes its JSON text. A string result therefore keeps its quotes, as in
  // "\"ok\"".
  std::string answer(const char* method, std::optional<json> params, std::stop_token token = {}) {
    const base::Response response = call(method, std::move(params), token);
    if (response.error) {
      return std::to_string(response.error->code) + " " + response.error->message;
    }
    return response.result ? response.result->dump() : "null";
  }
  // For calls that must succeed. An error is reported as a test failure and null is returned, so
  // the caller's later checks still run.
  json result(const char* method, std::optional<json> params) {
    const base::Response response = call(method, std::move(params));
    EXPECT_FALSE(response.error.has_value()) << response.to_line();
    return response.result.value_or(json());
  }
};

// Pins the exact error text for parameters that are absent, of the wrong type or blank. In this
// table -2 goes with parameters that are missing or cannot be read, and -3 with values that were
// read but that the operation refused.
TEST_F(DeletionMethodsTest, ParameterErrorsInTheirOrder) {
  const struct {
    const char* method;
    std::optional<json> params;
    const char* error;
  } cases[] = {
      {"session.delete", std::nullopt, "-2 missing params.session_id"},
      {"session.delete", json{{"session_id", 1}}, "-2 missing params.session_id"},
      {"session.delete-intent", std::nullopt, "-2 missing params"},
      {"session.delete-intent", json::object(), "-2 missing params.session_ids"},
      {"session.delete-intent", json{{"session_ids", "x"}},
       "-2 invalid params.session_ids: invalid type: string \"x\", expected a sequence"},
      {"session.delete-intent", json{{"session_ids", nullptr}},
       "-2 invalid params.session_ids: invalid type: null, expected a sequence"},
      {"session.delete-intent", json{{"session_ids", {" ", ""}}},
       "-3 Delete error: invalid delete intent: missing session_ids"},
      {"session.list-delete-states", json{{"session_ids", {1}}},
       "-2 invalid params.session_ids: invalid type: integer `1`, expected a string"},
      {"session.prompt-history-step", std::nullopt, "-2 missing params.direction"},
      {"session.prompt-history-step", json{{"direction", "sideways"}},
       "-2 invalid params.direction: unknown variant `sideways`, expected `older` or `newer`"},
      {"session.prompt-history-step", json{{"direction", 5}},
       "-2 invalid params.direction: invalid type: integer `5`, expected string or map"},
      {"session.prompt-history-step", json{{"direction", nullptr}},
       "-2 invalid params.direction: invalid type: null, expected string or map"},
      {"session.prompt-history-step", json{{"direction", "older"}, {"cursor", nullptr}},
       "-2 invalid params.cursor: invalid type: null, expected struct PromptHistoryCursor"},
      {"session.prompt-history-step", json{{"direction", "older"}, {"cursor", {"s"}}},
       "-2 invalid params.cursor: invalid length 1, expected struct PromptHistoryCursor with 2 "
       "elements"},
      {"session.migrate-legacy-store", std::nullopt, "-2 missing params"},
      {"session.migrate-legacy-store", json("x"),
       "-2 invalid params: invalid type: string \"x\", expected struct "
       "LegacyStoreMigrationInput"},
      {"session.migrate-legacy-store",
       json{{"legacy_sessions_dir", "a"},
            {"legacy_images_dir", "b"},
            {"target_sessions_dir", " "},
            {"target_images_dir", "d"}},
       "-3 Invalid input: missing target_sessions_dir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.method, c.params), c.error) << c.method << " " << c.params.value_or(json());
  }
  // No store was opened for the refused deletions and nothing forgotten.
  EXPECT_FALSE(fs::exists(tombstones()));
  // The intent with only blank ids was read without error and refused later, so this also shows
  // that forgetting waits until the intent is accepted.
  EXPECT_TRUE(policy.cleared.empty());
}

TEST_F(DeletionMethodsTest, DeleteRecordsTheIntentAndForgetsTheSession) {
  tessaron::test::write_file(sessions() / "s.jsonl", "{}\n");
  // The processor runs inside this request, so the log is already removed when the answer arrives.
  EXPECT_EQ(answer("session.delete", json{{"session_id", "s"}}), "\"ok\"");
  EXPECT_EQ(policy.cleared, (std::vector<std::string>{"s"}));
  EXPECT_EQ(answer("session.exists", json{{"session_id", "s"}}), "false");
  EXPECT_FALSE(fs::exists(sessions() / "s.jsonl"));
  // A null `session_ids` means no filter here, the same as leaving it out, whereas
  // session.delete-intent refuses null.
  const json listed = result("session.list-delete-states", json{{"session_ids", nullptr}});
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["state"], "purged");
  EXPECT_EQ(listed, result("session.list-delete-states", json::object()));
  EXPECT_EQ(result("session.list-delete-states", json{{"session_ids", {"other"}}}),
            json({{"items", json::array()}}));

  // Without a security context nothing is forgotten.
  services.policy = nullptr;
  EXPECT_EQ(answer("session.delete", json{{"session_id", "t"}}), "\"ok\"");
  // Still the one call from the deletion of "s": deleting "t" succeeded without adding another.
  EXPECT_EQ(policy.cleared.size(), 1u);
}

TEST_F(DeletionMethodsTest, DeleteIntentReadsItsOptionsAndForgetsEveryRequestedId) {
  // Mixes usable and unusable values. The ids "a", " a", "" and "a" come down to one "a", and the
  // linked "b" is added after it. The channel 5 is not a string and is left out of the patch,
  // while `channel_ref` stays.
  const json status = result("session.delete-intent",
                             json{{"session_ids", {"a", " a", "", "a"}},
                                  {"linked_session_id", "b"},
                                  {"channel_patch", {{"channel", 5}, {"channel_ref", "r"}}},
                                  {"abandon_scratch", "true"},
                                  {"scratch_root", "/tmp/x"}});
  EXPECT_EQ(status["session_ids"], json({"a", "b"}));
  // The processor has already run within the request, yet the answer still says pending: it gives
  // the state in which the intent was recorded.
  EXPECT_EQ(status["state"], "pending");
  EXPECT_EQ(status["channel_patch"], json({{"channel_ref", "r"}}));
  EXPECT_EQ(status["linked_session_id"], "b");
  EXPECT_FALSE(status.contains("abandon_scratch"));
  // The policy gets the ids as the request gave them, with blanks and repeats, and without the
  // linked "b". The tombstone holds the normalised list instead.
  EXPECT_EQ(policy.cleared, (std::vector<std::string>{"a", " a", "", "a"}));
  // The status does not show `abandon_scratch`, so the stored tombstone is read. The string "true"
  // is not a boolean and counts as false.
  const auto stored = json::parse(tessaron::test::read_file(
      tombstones() / (status["tombstone_id"].get<std::string>() + ".json")));
  EXPECT_EQ(stored["abandon_scratch"], false);

  // When no usable field remains, the patch is left out altogether instead of being answered as an
  // empty object.
  const json no_patch = result("session.delete-intent",
                               json{{"session_ids", {"c"}}, {"channel_patch", {{"channel", 1}}}});
  EXPECT_FALSE(no_patch.contains("channel_patch"));

  // A cancelled request answers so and forgets nothing.
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_EQ(answer("session.delete-intent", json{{"session_ids", {"d"}}}, cancel.get_token()),
            "-3 request cancelled");
  EXPECT_EQ(answer("session.delete", json{{"session_id", "d"}}, cancel.get_token()),
            "-3 request cancelled");
  // Four ids from the first intent and "c" from the second; the two cancelled requests for "d"
  // added none.
  EXPECT_EQ(policy.cleared.size(), 5u);
}

// Steps through prompts by cursor, where an offset is the byte at which a record's line starts.
// The two calls also cover both accepted forms of the parameters: direction as a map or a string,
// cursor as an array or an object.
TEST_F(DeletionMethodsTest, PromptHistoryStepAnswersAnItemOrNull) {
  EXPECT_EQ(answer("session.prompt-history-step", json{{"direction", "older"}}),
            R"({"item":null})");
  // The content has spaces around it because the answer is expected trimmed, "hi". The newline is
  // part of the line, so `line.size()` is also the offset of the next record.
  const std::string line =
      json{{"ts", "t"}, {"message", {{"role", "user"}, {"content", " hi "}}}}.dump() + "\n";
  tessaron::test::write_file(sessions() / "s.jsonl", line + line);
  // The listing was cached empty a moment ago; a store write would drop it.
  global_cache().invalidate(sessions());
  // The cursor stands at the end of the log, two line lengths in. The next older prompt is the
  // second line, which starts at one line length.
  const json item = result("session.prompt-history-step", json{{"direction", {{"older", nullptr}}},
                                                               {"cursor", {"s", line.size() * 2}}});
  EXPECT_EQ(item, json::parse(R"({"item":{"cursor":{"offset":)" + std::to_string(line.size()) +
                              R"(,"session_id":"s"},"value":"hi"}})"));
  // From offset 0, the first line, the next newer prompt is again the second line, so both
  // directions answer the same item.
  EXPECT_EQ(answer("session.prompt-history-step",
                   json{{"direction", "newer"}, {"cursor", {{"session_id", "s"}, {"offset", 0}}}}),
            R"({"item":{"cursor":{"offset":)" + std::to_string(line.size()) +
                R"(,"session_id":"s"},"value":"hi"}})");
}

TEST_F(DeletionMethodsTest, MigrateAnswersTheSortedResult) {
  // One whole record followed by one cut off in the middle. The whole one is migrated and the cut
  // one is counted under `passed_over_lines` for "s".
  tessaron::test::write_file(dir.path() / "old" / "s.jsonl",
                             "{\"ts\":\"t\",\"message\":{\"role\":\"user\",\"content\":\"hi\"},"
                             "\"b\":1}\n{\"ts\":\"t\",\"mes");
  const json migrated = result("session.migrate-legacy-store",
                               json{{"legacy_sessions_dir", (dir.path() / "old").string()},
                                    {"legacy_images_dir", (dir.path() / "old-images").string()},
                                    {"target_sessions_dir", sessions().string()},
                                    {"target_images_dir", (dir.path() / "images").string()},
                                    {"migration_id", "m"}});
  // Compares text, not JSON values, so the order of the keys is checked as well. nlohmann::json
  // keeps object keys sorted, which makes this text stable.
  EXPECT_EQ(
      migrated.dump(),
      R"({"account_scope_id":"","completed":true,"migration_id":"m","passed_over_lines":{"s":1},)"
      R"("session_id_map":{"s":"s"},)"
      R"("stats":{"conflicts":0,"migrated_images":0,"migrated_sessions":1,)"
      R"("migrated_tombstones":0,"skipped_sessions":0},"tombstone_id_map":{}})");
  // The migrated record is written again with sorted keys, the unknown key "b" included, and the
  // cut line is not carried over.
  EXPECT_EQ(tessaron::test::read_file(sessions() / "s.jsonl"),
            "{\"b\":1,\"message\":{\"content\":\"hi\",\"role\":\"user\"},\"ts\":\"t\"}\n");
}

}  // namespace deletion_methods_test
}  // namespace tessaron::session
