/*
 * Drives "agent.compact" end to end: the handler loads a session from disk, asks a model for a
 * summary of its older messages, stores the record and writes one line with the result or the
 * error. The fixture supplies a temporary directory, a loopback server with scripted replies in
 * place of the model, and a deletion seam the tests can steer. A test seeds the log, pushes a
 * reply, calls run(), then checks the line, the requests the server captured and what a newly
 * opened store reads back.
 */
#include "core/chat/compact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/anthropic_sse.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace tessaron::core::chat {
namespace chat_compact_test {

using nlohmann::json;
using tessaron::test::LoopbackServer;
using tessaron::test::Reply;

class NoDeletion final : public session::DeletionSeam {
 public:
  base::Result<std::set<std::string>, session::SessionError> hidden_session_ids() override {
    return pending;
  }
  base::Result<void, session::SessionError> ensure_session_not_deleted(
      const std::string& id) override {
    // The hook runs before the lookup, so a test can change files or `pending` in time for this
    // very check.
    if (on_check) on_check(id);
    if (pending.contains(id)) return base::Err(session::SessionError::pending_deletion(id));
    return {};
  }
  void reconcile_all(std::stop_token) override {}
  std::set<std::string> pending;
  // Called at the start of every check, on the request's thread.
  std::function<void(const std::string& id)> on_check;
};

class CompactRequest : public ::testing::Test {
 protected:
  CompactRequest() {
    // Ignores the paths and hands out the one shared object, so every store opened through
    // services_, by the handler or by a test, sees the same `pending` and `on_check`.
    services_.deletion = [d = deletion_](const std::filesystem::path&,
                                         const std::filesystem::path&) { return d; };
  }

  // Opens the store anew on each call, so what a test reads back comes from the files and not from
  // the handler's own store object.
  session::SessionStore store() const {
    return session::SessionStore::open(dir_ / "sessions", dir_ / "images", services_);
  }
  // A history long enough that the older half is cut: six messages of
  // 25,000 characters each.
  void seed(const std::string& id) {
    std::vector<ai::Message> history;
    for (int i = 0; i < 6; ++i) {
      const std::string text(25000, static_cast<char>('a' + i));
      // Even turns are the user's and odd ones the assistant's, so the log holds three of each,
      // filled with the letters 'a' to 'f'.
      if (i % 2 == 0) {
        history.push_back(ai::Message::User{ai::UserContent(text)});
      } else {
        ai::AssistantMessage reply;
        reply.content.push_back(ai::ContentBlock::Text{text});
        reply.stop_reason = ai::StopReason::kEndTurn;
        history.push_back(reply);
      }
    }
    // Appends to whatever log the id already has; a test that seeds once per row must clear the
    // directory in between to stay at six messages.
    ASSERT_TRUE(store().append_all(id, history));
  }
  json params(json extra = json::object()) const {
    json p{{"session_id", "s1"},
           {"sessions_dir", (dir_ / "sessions").string()},
           {"images_dir", (dir_ / "images").string()},
           {"api_key", "sk"},
           {"provider_type", "anthropic"},
           {"model", "summ-model"},
           {"base_url", server_.url("/")},
           {"system_prompt", "base prompt"}};
    // Replaces top-level keys one by one. A null in `extra` is stored as null and does not remove
    // the key, which is how a row can send a null provider_type.
    p.update(extra);
    return p;
  }
  // Runs the request and returns its one line; what the handler returned
  // is in `outcome_`.
  std::string run(std::optional<json> p, std::optional<std::string> id = "1",
                  const base::Clock& clock = base::real_clock()) {
    OutputChannel channel;
    outcome_ = handle_compact(base::Request{std::move(id), "agent.compact", std::move(p)},
                              channel.sender(), services_, clock);
    // Success and failure alike must leave a single line, since the host waits for one answer per
    // request. The handler has returned by now, so nothing is still on its way.
    EXPECT_EQ(channel.size(), 1u);
    return channel.try_receive().value_or("");
  }
  static std::string error_line(int code, const std::string& message) {
    // The JSON library sorts object keys, so this dump can be compared byte for byte with the
    // handler's line. The id matches the default of run().
    return json{{"error", {{"code", code}, {"message", message}}}, {"id", "1"}}.dump();
  }

  tessaron::test::TempDir dir_{"compact"};
  std::shared_ptr<NoDeletion> deletion_ = std::make_shared<NoDeletion>();
  session::StoreServices services_;
  AgentOutcome outcome_;
  LoopbackServer server_;
};

TEST_F(CompactRequest, ErrorRows) {
  seed("s1");
  deletion_->pending.insert("gone");
  struct Row {
    std::optional<json> params;
    int code;
    std::string message;
  };
  // Code -2 marks a request that cannot be served as given, -3 a session that could not be loaded.
  // A session that was never written is no load failure: it counts as empty.
  const std::vector<Row> rows = {
      {std::nullopt, -2, "missing params"},
      {json{{"session_id", 5}}, -2, "missing params.session_id"},
      {json::array(), -2, "missing params.session_id"},
      {params({{"provider_type", nullptr}}), -2, "inline mode requires params.provider_type"},
      {params({{"session_id", "gone"}}), -3,
       "failed to load session: Session 'gone' is pending deletion"},
      {params({{"session_id", "never"}}), -2, "session is empty, nothing to compact"},
  };
  for (const Row& row : rows) EXPECT_EQ(run(row.params), error_line(row.code, row.message));
  // Each row has to fail before the model is asked.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CompactRequest, SummarisesAndStoresTheRecord) {
  seed("s1");
  // Only text counts towards the summary: the thinking block is left out and the two text blocks
  // are joined without a separator.
  server_.push(test::anthropic_reply({{"thinking", "hmm"}, {"text", "h\u00e9l"}, {"text", "lo"}}));
  // Turning compaction_enabled off does not stop an explicit request. Passing no id also covers
  // the null "id" in the answer.
  const std::string line = run(params({{"compaction_enabled", false}}), std::nullopt);
  const json result = json::parse(line);
  // Rebuilding the line from its own result shows that it has no other top-level key and that the
  // keys are in sorted order.
  EXPECT_EQ(line, json({{"id", nullptr}, {"result", result["result"]}}).dump());
  EXPECT_EQ(result["result"]["session_id"], "s1");
  EXPECT_FALSE(outcome_.not_stored);
  EXPECT_EQ(result["result"]["summary_length"], 6);  // "héllo": five characters, six bytes
  const std::uint64_t cut = result["result"]["compacted_message_count"];
  EXPECT_GT(cut, 0u);
  // The cut splits the log without gap or overlap: summarised and kept messages add up to the six
  // seeded ones.
  EXPECT_EQ(cut + result["result"]["recent_message_count"].get<std::uint64_t>(), 6u);

  const std::vector<tessaron::test::CapturedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "summ-model");
  EXPECT_EQ(body["system"], "You are a summarization assistant.");
  EXPECT_EQ(body["max_tokens"], 4096);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // The older messages travel as one plain string in a single user message, not as a replayed
  // conversation.
  EXPECT_TRUE(body["messages"][0]["content"].is_string());
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("thinking"));

  auto stored = store().load_compaction("s1");
  // Two layers: the first test says the read succeeded, the second that a record exists.
  // Dereferencing without both would be undefined when the file is absent.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->summary, "h\u00e9llo");
  EXPECT_EQ((*stored)->covered_message_count, cut);
  EXPECT_TRUE((*stored)->updated_at);
}

TEST_F(CompactRequest, SummaryFailures) {
  seed("s1");
  // A reply without any text block has its own message, different from the one for text that is
  // only white space.
  server_.push(test::anthropic_reply({{"thinking", "only thoughts"}}));
  EXPECT_EQ(run(params()), error_line(-3, "compaction failed: summarizer returned empty result"));

  server_.push(Reply{.status = 401, .pieces = {"bad key"}});
  const json unauthorized = json::parse(run(params()));
  EXPECT_TRUE(unauthorized["error"]["message"].get<std::string>().starts_with(
      "compaction failed: Unauthorized: HTTP 401"))
      << unauthorized;
  // Neither failure may leave a record behind.
  EXPECT_FALSE(store().load_compaction("s1").value());
}

// A summary of white space would stand for the cut messages while holding
// nothing of them: refused, as a chat's own compaction refuses it, and the
// stored summary stays.
TEST_F(CompactRequest, ABlankSummaryIsRefusedAndTheStoredOneStays) {
  struct Row {
    const char* name;
    std::string reply;
    std::optional<session::CompactionData> stored;
  };
  // U+3000 is the ideographic space, so a test for ASCII blanks alone would let the second row
  // through.
  const std::vector<Row> rows = {
      {"white space over a stored summary", "  \n", session::CompactionData{"GOOD", 1, {}}},
      {"Unicode white space", "\u3000\t", session::CompactionData{"GOOD", 1, {}}},
      {"white space, nothing stored", " ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's log and record; seeding on top of them would give twelve messages
    // and a leftover summary.
    std::filesystem::remove_all(dir_ / "sessions");
    seed("s1");
    if (row.stored) {
      ASSERT_TRUE(store().save_compaction("s1", *row.stored));
    }
    server_.push(test::anthropic_reply({{"text", row.reply}}));
    EXPECT_EQ(run(params()),
              error_line(-3, "compaction failed: the summary generator wrote an empty summary"));
    auto stored = store().load_compaction("s1");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->has_value(), row.stored.has_value());
    if (row.stored) {
      EXPECT_EQ((*stored)->summary, row.stored->summary);
      EXPECT_EQ((*stored)->covered_message_count, row.stored->covered_message_count);
    }
  }
}

TEST_F(CompactRequest, StalledSummaryFailsAfterTheNoProgressTimeOut) {
  seed("s1");
  // Sends the headers and then nothing, so the connection succeeds and only the progress limit can
  // end the request.
  server_.push(
      Reply{.headers = {{"content-type", "text/event-stream"}}, .end = Reply::End::kStall});
  base::FakeClock clock;
  std::string line;
  std::jthread request([&] { line = run(params(), "1", clock); });
  // Time may move only once the request is waiting on the clock. Advanced earlier, the 90 seconds
  // could pass before the limit starts to run, and the request would then wait on a clock that no
  // longer moves.
  ASSERT_TRUE(clock.await_blocked_waits(1));
  clock.advance(std::chrono::milliseconds(90000));
  request.join();
  EXPECT_EQ(line, error_line(-3,
                             "compaction failed: Stream error: LLM stream made no semantic "
                             "progress within 90000ms"));
}

TEST_F(CompactRequest, StoredCoverageNeverShrinks) {
  seed("s1");
  // A stored summary that already covers more than the cut is reused
  // without a model call (no reply is scripted).
  ASSERT_TRUE(store().save_compaction("s1", {"old summary", 6, std::nullopt}));
  const json result = json::parse(run(params()));
  ASSERT_TRUE(result.contains("result")) << result;
  // The 11 characters of "old summary", which shows that the stored text was used.
  EXPECT_EQ(result["result"]["summary_length"], 11);
  // The answer reports this request's own cut, which is below six, while the record on disk keeps
  // its coverage of 6.
  EXPECT_LT(result["result"]["compacted_message_count"].get<std::uint64_t>(), 6u);
  EXPECT_TRUE(server_.requests().empty());
  auto stored = store().load_compaction("s1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->covered_message_count, 6u);
}

// A stored summary over more messages than the log holds was made of text
// that is gone: it is neither reused nor shown to the model, and the new
// record covers what the log holds.
TEST_F(CompactRequest, AStoredSummaryBeyondTheLogIsPassedOver) {
  seed("s1");
  // Claims 100 messages where the log has six.
  ASSERT_TRUE(store().save_compaction("s1", {"SECRET summary", 100, std::nullopt}));
  server_.push(test::anthropic_reply({{"text", "fresh"}}));
  const json result = json::parse(run(params()));
  ASSERT_TRUE(result.contains("result")) << result;
  EXPECT_EQ(result["result"]["summary_length"], 5);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body.find("SECRET"), std::string::npos);
  auto stored = store().load_compaction("s1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->summary, "fresh");
  EXPECT_LE((*stored)->covered_message_count, 6u);
}

// A record that cannot be stored is the host's to know, and a session
// deleted while the model summarised gets no record back.
TEST_F(CompactRequest, ARecordThatIsNotStoredIsAnError) {
  struct Row {
    const char* name;
    bool directory_in_the_way;  // the record's path is a directory
    bool deleted_while_summarising;
    std::string message;
  };
  const Row rows[] = {
      {"a write that fails", true, false,
       "failed to store the compaction summary: IO error: Is a directory"},
      {"the log removed once the model answered", false, true,
       "failed to store the compaction summary: Session 's1' was deleted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seed("s1");
    if (row.directory_in_the_way)
      std::filesystem::create_directories(store().compaction_path("s1"));
    server_.push(test::anthropic_reply({{"text", "sum"}}));
    if (row.deleted_while_summarising) {
      // As a deletion may, between the look for the log and the write.
      const std::size_t asked_before = server_.requests().size();
      // Counts requests to tell the checks before the model call from those after it. In the
      // second row the server has already seen one request, so the log is removed at the first
      // check made once a second has arrived.
      deletion_->on_check = [this, asked_before](const std::string&) {
        if (server_.requests().size() > asked_before) {
          std::filesystem::remove(store().file_path("s1"));
        }
      };
    }
    EXPECT_EQ(run(params()), error_line(-3, row.message));
    EXPECT_TRUE(outcome_.not_stored);
    // Has to be cleared before the store is used again: the count stays above the threshold, so
    // the hook would go on removing the log at later checks.
    deletion_->on_check = nullptr;
    if (row.deleted_while_summarising) {
      // The failed store must not bring the session back, neither as a record nor as a new log.
      EXPECT_FALSE(std::filesystem::exists(store().compaction_path("s1")));
      EXPECT_FALSE(std::filesystem::exists(store().file_path("s1")));
    }
    std::filesystem::remove_all(dir_ / "sessions");
  }
}

TEST(CompactContextWindow, Rows) {
  EXPECT_EQ(compact_context_window(json::object()), 128000u);
  EXPECT_EQ(compact_context_window({{"context_window", 5000}}), 5000u);
  // Only the low 32 bits are kept: 4294967296 is 2^32, so 2^32 + 7 becomes 7. Negative, fractional
  // and string values fall back to 128000 instead.
  EXPECT_EQ(compact_context_window({{"context_window", 4294967296ull + 7}}), 7u);
  EXPECT_EQ(compact_context_window({{"context_window", -1}}), 128000u);
  EXPECT_EQ(compact_context_window({{"context_window", 5.5}}), 128000u);
  EXPECT_EQ(compact_context_window({{"context_window", "9"}}), 128000u);
}

}  // namespace chat_compact_test
}  // namespace tessaron::core::chat
