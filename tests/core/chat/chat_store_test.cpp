// What a chat stores and when: each turn as it ends, a failure to store told
// in the answer, and a session deleted while the chat ran never written
// again.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ai/message.h"
#include "core/chat/chat_harness.h"
#include "core/chat/store_failure.h"
#include "session/log_lock.h"
#include "session/store_fixture.h"

namespace tessaron::core::chat {
namespace chat_store_test {

using nlohmann::json;
using test::ChatHarness;

// The in-process lock of `log`, which no one else holds: taken at once.
session::LogLock held_at_once(const std::filesystem::path& log) {
  auto held = session::LogLock::acquire_within(
      log, session::LockWait{base::real_clock(), base::real_sleeper(), base::kNoDeadline, {}});
  EXPECT_TRUE(held);
  return std::move(held).value();
}

// The messages of the session's log as JSON.
std::vector<json> stored(const ChatHarness& h, const std::string& session_id = "s1") {
  auto loaded = h.store().load(session_id);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
  std::vector<json> out;
  if (loaded) {
    for (const ai::Message& m : *loaded) out.push_back(ai::to_json(m));
  }
  return out;
}

// Scripts a model that calls the host's "lookup" tool `calls` times, one
// call a turn ("c1", "c2", ...), and then answers "done".
void script_calls(ChatHarness& h, int calls) {
  for (int i = 1; i <= calls; ++i) {
    h.server.push(test::anthropic_reply(
        {{"tool_use", R"({"q":)" + std::to_string(i) + "}", "c" + std::to_string(i), "lookup"}},
        "tool_use"));
  }
  h.server.push(test::anthropic_reply({{"text", "done"}}));
}

json lookup_params(const ChatHarness& h, json extra = json::object()) {
  json p = h.params({{"message", "look it up"}, {"tools", json::array({{{"name", "lookup"}}})}});
  p.update(extra);
  return p;
}

// A host that answers each "tool.execute" with "found", after `before` has
// seen the call's number (1 for the first call).
ChatHarness::Host answering(std::function<void(int call)> before = {}) {
  auto calls = std::make_shared<int>(0);
  return [calls, before](const std::string& line, const ToolRpcBroker& broker) {
    const json event = json::parse(line);
    if (event.value("event", "") != "tool.execute") return;
    ++*calls;
    if (before) before(*calls);
    const json result = {{"content", {{{"type", "text"}, {"text", "found"}}}}, {"is_error", false}};
    handle_tool_respond(
        base::Request{"h", "tool.respond",
                      json{{"request_id", event["data"]["request_id"]}, {"result", result}}},
        broker);
  };
}

// The lines of the chat's closing, by event name ("" for the response).
struct Closing {
  json agent_end;
  json done;
  json response;
};

Closing closing_of(const std::vector<std::string>& lines) {
  Closing out;
  for (const std::string& line : lines) {
    const json value = json::parse(line);
    const std::string event = value.value("event", "");
    if (event == "agent_end") out.agent_end = value;
    if (event == "done") out.done = value;
    if (event.empty() && value.contains("result")) out.response = value;
  }
  return out;
}

// Writes that succeed `allowed` times, then fail with "no space left"
// until space_back().
class FillingDisk final : public base::FileOps {
 public:
  explicit FillingDisk(int allowed) : allowed_(allowed) {}
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (allowed_.fetch_sub(1) <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return base::FileOps::write(fd, data, size);
  }
  void space_back() { allowed_ = 1 << 20; }

 private:
  std::atomic<int> allowed_;
};

// A turn is in the session once it ends, before the next turn asks the
// model: at the second call the first call and its result are stored.
TEST(ChatStore, EachTurnIsStoredWhenItEnds) {
  ChatHarness h;
  script_calls(h, 2);
  std::vector<std::size_t> seen;
  const auto lines = h.run("agent.start", lookup_params(h), "1", kUnrestrictedProfile, {},
                           answering([&](int) { seen.push_back(stored(h).size()); }));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 3}));
  const std::vector<json> log = stored(h);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1]["content"][0]["id"], "c1");
  EXPECT_EQ(log[2]["content"][0]["tool_use_id"], "c1");
  EXPECT_EQ(log[3]["content"][0]["id"], "c2");
  EXPECT_EQ(log[4]["content"][0]["tool_use_id"], "c2");
  EXPECT_EQ(log[5]["content"][0]["text"], "done");
  const Closing end = closing_of(lines);
  EXPECT_EQ(end.agent_end["data"]["error"], nullptr);
  EXPECT_EQ(end.response["result"]["messages"], json(log));
}

// The disk fills once the prompt is stored: the answer says so, while the
// reason, "done" and the messages stay what the run made, for the host to
// keep. Space that comes back before the end loses nothing: the turns held
// back are stored then, in their order.
TEST(ChatStore, AFailureToStoreIsTheHostsToKnow) {
  const std::string full = "failed to store the chat's messages: IO error: No space left on device";
  struct Row {
    const char* name;
    int space_back_at_call;            // 0: never
    bool model_fails;                  // the model call after the first tool turn fails for good
    std::optional<std::string> error;  // what agent_end's error ends with
    std::size_t stored;                // records in the log at the end
  };
  const Row rows[] = {
      {"full to the end", 0, false, full, 1},
      {"space back at the second call", 2, false, std::nullopt, 6},
      {"full, and the model fails", 0, true, "; " + full, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChatHarness h;
    FillingDisk disk(1);  // the prompt
    h.services.store.file_ops = &disk;
    if (row.model_fails) {
      h.server.push(test::anthropic_reply({{"tool_use", "{}", "c1", "lookup"}}, "tool_use"));
      h.server.push({.status = 400,
                     .headers = {{"content-type", "application/json"}},
                     .pieces = {R"({"type":"error","error":{"type":"invalid_request_error",)"
                                R"("message":"bad"}})"},
                     .framing = tessaron::test::Reply::Framing::kLength});
    } else {
      script_calls(h, 2);
    }
    const auto lines = h.run("agent.start", lookup_params(h), "1", kUnrestrictedProfile, {},
                             answering([&](int call) {
                               if (call == row.space_back_at_call) disk.space_back();
                             }));
    const Closing end = closing_of(lines);
    const json& error = end.agent_end["data"]["error"];
    EXPECT_EQ(end.response["result"]["error"], error);
    if (row.error) {
      ASSERT_TRUE(error.is_string()) << error;
      EXPECT_TRUE(error.get<std::string>().ends_with(*row.error)) << error;
      EXPECT_TRUE(h.outcome.not_stored);
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_FALSE(h.outcome.not_stored);
    }
    if (row.model_fails) {
      EXPECT_EQ(end.agent_end["data"]["reason"], "error");
      EXPECT_EQ(end.response["result"]["messages"], json::array());
      EXPECT_TRUE(error.get<std::string>().starts_with("HTTP request failed")) << error;
    } else {
      EXPECT_EQ(end.agent_end["data"]["reason"], "completed");
      EXPECT_EQ(end.done["data"]["end_reason"], "completed");
      // Every message of the turn, whether stored or not.
      EXPECT_EQ(end.response["result"]["messages"].size(), 6u);
    }
    disk.space_back();
    const std::vector<json> log = stored(h);
    ASSERT_EQ(log.size(), row.stored);
    if (row.stored == 6) {
      EXPECT_EQ(json(log), end.response["result"]["messages"]);
    }
  }
}

// The disk is full before the prompt: nothing runs, the one line says the
// prompt was not stored, and the caller is told so (the one-shot command
// ends with 1).
TEST(ChatStore, APromptThatCannotBeStoredIsAFailureToStore) {
  for (const char* method : {"agent.start", "agent.chat"}) {
    SCOPED_TRACE(method);
    ChatHarness h;
    FillingDisk disk(0);
    h.services.store.file_ops = &disk;
    const auto lines = h.run(method, lookup_params(h), std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0]),
              (json{{"error",
                     {{"code", -3},
                      {"message",
                       "failed to persist user message: IO error: No space left on "
                       "device"}}},
                    {"id", nullptr}}));
    EXPECT_TRUE(h.outcome.not_stored);
    EXPECT_TRUE(h.server.requests().empty());
  }
}

// Records or drops the deletion intent of "s1".
void set_pending(ChatHarness& h, bool pending) {
  std::lock_guard lock(h.deletion->mu);
  if (pending) {
    h.deletion->pending.insert("s1");
  } else {
    h.deletion->pending.erase("s1");
  }
}

// A chat waits on the host's tool while its session is deleted: whenever
// the chat ends, also once the deletion's intent is gone, it writes
// nothing, and says the session was deleted, also when a new session took
// its id meanwhile. A log replaced whole by an edit meanwhile is still the
// session's.
TEST(ChatStore, ADeletedSessionStaysDeleted) {
  const std::string prefix = "failed to store the chat's messages: ";
  struct Row {
    const char* name;
    bool seeded;       // the session had messages before the chat
    bool rewritten;    // the host rewrites the log instead of deleting it
    bool intent_kept;  // the intent is still there when the chat ends
    std::optional<std::string> error;
    bool taken_again = false;  // the host starts a new session of the id
  };
  const Row rows[] = {
      {"intent collected before the end", true, false, false, prefix + "Session 's1' was deleted"},
      {"intent still there at the end", true, false, true,
       prefix + "Session 's1' is pending deletion"},
      {"a session the prompt made", false, false, false, prefix + "Session 's1' was deleted"},
      {"a log rewritten whole", true, true, false, std::nullopt},
      {"a new session took the id", true, false, false, prefix + "Session 's1' was deleted", true},
      {"a new session took the id the prompt made", false, false, false,
       prefix + "Session 's1' was deleted", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChatHarness h;
    if (row.seeded) {
      ASSERT_TRUE(h.store().append_all("s1", {ai::Message::User{ai::UserContent("earlier")},
                                              ai::Message::User{ai::UserContent("more")}}));
    }
    script_calls(h, 1);
    const auto lines =
        h.run("agent.start", lookup_params(h), "1", kUnrestrictedProfile, {}, answering([&](int) {
                const session::SessionStore store = h.store();
                if (row.rewritten) {
                  ASSERT_TRUE(store.rewrite("s1", *store.load_stored_records("s1")));
                  return;
                }
                // As the deletion does: the intent, the files, then (60 s
                // later) the intent is collected.
                set_pending(h, true);
                std::filesystem::remove(store.file_path("s1"));
                std::filesystem::remove(store.compaction_path("s1"));
                if (!row.intent_kept) set_pending(h, false);
                if (row.taken_again) {
                  ASSERT_TRUE(store.append_all(
                      "s1", {ai::Message::User{ai::UserContent("NEW-SESSION-FIRST")}}));
                }
              }));
    set_pending(h, false);
    const Closing end = closing_of(lines);
    EXPECT_EQ(end.agent_end["data"]["reason"], "completed");
    EXPECT_EQ(end.done["data"]["end_reason"], "completed");
    EXPECT_EQ(h.outcome.not_stored, row.error.has_value());
    if (row.taken_again) {
      // The new session is left as its host made it.
      EXPECT_EQ(end.agent_end["data"]["error"], *row.error);
      EXPECT_EQ(
          stored(h),
          std::vector<json>{ai::to_json(ai::Message::User{ai::UserContent("NEW-SESSION-FIRST")})});
      EXPECT_FALSE(std::filesystem::exists(h.store().compaction_path("s1")));
    } else if (row.error) {
      EXPECT_EQ(end.agent_end["data"]["error"], *row.error);
      EXPECT_EQ(end.response["result"]["error"], *row.error);
      EXPECT_FALSE(std::filesystem::exists(h.store().file_path("s1")));
      EXPECT_FALSE(std::filesystem::exists(h.store().compaction_path("s1")));
      EXPECT_TRUE(h.store().list()->empty());
    } else {
      EXPECT_EQ(end.agent_end["data"]["error"], nullptr);
      EXPECT_EQ(stored(h).size(), 6u);  // two earlier, the prompt, the call, its result, "done"
    }
    EXPECT_EQ(end.response["result"]["messages"].size(), row.seeded ? 6u : 4u);
  }
}

// A chat binds its log before anything it reads or runs: a session deleted
// and made again while the SessionStart hook runs is another session, which
// the chat neither reads nor writes; left as its host made it.
TEST(ChatStore, TheChatIsBoundBeforeItsHooksRun) {
  ChatHarness h;
  ASSERT_TRUE(h.store().append_all("s1", {ai::Message::User{ai::UserContent("earlier")}}));
  h.hook_entries.resize(1);
  h.services.run_hooks = [&h](std::span<const hooks::HookDiscoveryEntry>,
                              hooks::HookEventName event, const std::optional<std::string>&,
                              const std::optional<std::string>&, const json&,
                              const hooks::HookNotifier&, std::stop_token) {
    if (event == hooks::HookEventName::kSessionStart) {
      const session::SessionStore store = h.store();
      std::filesystem::remove(store.file_path("s1"));
      EXPECT_TRUE(
          store.append_all("s1", {ai::Message::User{ai::UserContent("NEW-SESSION-FIRST")}}));
    }
    return hooks::HookExecutionOutcome{};
  };
  h.server.push(test::anthropic_reply({{"text", "done"}}));
  const auto lines = h.run("agent.chat", h.params({{"message", "hello"}}));
  EXPECT_EQ(lines,
            std::vector<std::string>{test::error_line(
                base::kErrorFailed, "failed to persist user message: Session 's1' was deleted")});
  EXPECT_EQ(stored(h), std::vector<json>{
                           ai::to_json(ai::Message::User{ai::UserContent("NEW-SESSION-FIRST")})});
  EXPECT_TRUE(h.server.requests().empty());
}

// The set-up's wait for the session's log (held meanwhile by another writer)
// ends at the chat's cancellation, as every other wait of the chat does:
// the chat answers at once, not at the end of the lock's bound.
TEST(ChatStore, TheSetUpWaitForTheLogEndsAtTheCancel) {
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "history given" : "history stored");
    ChatHarness h;
    ASSERT_TRUE(h.store().append_all("s1", {ai::Message::User{ai::UserContent("earlier")}}));
    const session::LogLock held = held_at_once(h.store().file_path("s1"));
    std::stop_source cancel;
    cancel.request_stop();
    json extra = {{"message", "hello"}};
    if (given) extra["messages"] = json::array();
    const auto lines =
        h.run("agent.chat", h.params(extra), "1", kUnrestrictedProfile, cancel.get_token());
    EXPECT_EQ(lines,
              std::vector<std::string>{test::error_line(
                  base::kErrorFailed, std::string(given ? "failed to persist user message: "
                                                        : "failed to load session history: ") +
                                          "IO error: cancelled")});
    EXPECT_TRUE(h.server.requests().empty());
  }
}

// A chat's set-up waits for its log as the guide says: for the file lock
// another process holds too, before it reads the history or runs a hook,
// and its whole wait (the log's lock in this server, then the other
// process's, then the prompt's store) is the one limit of 10 s, not one
// per step. With `messages` given it reads no history, and the failure is
// the prompt's. A cancel in the wait is answered at once, with the guide's
// text.
TEST(ChatStore, TheSetUpWaitsForTheLogWithinOneLimit) {
  using namespace std::chrono_literals;
  struct Row {
    const char* name;
    bool given;         // `messages` given
    bool held_here;     // the log first held in this server for 4 s
    int cancel_at = 0;  // the look at the other process's lock that cancels
    std::string error;
  };
  const std::string load = "failed to load session history: ";
  const std::string persist = "failed to persist user message: ";
  const std::string locked = "Session 's1' is locked by another process";
  const std::string cancelled = "IO error: cancelled";
  const Row rows[] = {
      {"held by another process", false, false, 0, load + locked},
      {"held here for 4 s, then by another process", false, true, 0, load + locked},
      {"messages given", true, false, 0, persist + locked},
      {"messages given, held here for 4 s first", true, true, 0, persist + locked},
      {"cancelled in the wait", false, false, 3, load + cancelled},
      {"messages given, cancelled in the wait", true, false, 3, persist + cancelled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChatHarness h;
    base::FakeClock clock;
    base::FakeSleeper sleeper{&clock};
    h.services.store.clock = &clock;
    h.services.store.sleeper = &sleeper;
    h.hook_entries.resize(1);
    ASSERT_TRUE(h.store().append_all("s1", {ai::Message::User{ai::UserContent("earlier")}}));
    const std::filesystem::path path = h.store().file_path("s1");
    session::test::LockingChild peer(path);
    ASSERT_TRUE(peer.locked());
    std::stop_source cancel;
    int looks = 0;
    sleeper.set_on_sleep([&](base::Duration) {
      if (++looks == row.cancel_at) cancel.request_stop();
    });
    std::optional<session::LogLock> here;
    std::jthread releaser;
    if (row.held_here) {
      here.emplace(held_at_once(path));
      releaser = std::jthread([&] {
        // Let go in any case, so that a failure cannot hang the chat.
        EXPECT_TRUE(clock.await_blocked_waits(1));
        clock.advance(4s);
        here.reset();
      });
    }
    json extra = {{"message", "hello"}};
    if (row.given) extra["messages"] = json::array();
    const base::SteadyTime began = clock.now();
    const auto lines =
        h.run("agent.chat", h.params(extra), "1", kUnrestrictedProfile, cancel.get_token());
    if (releaser.joinable()) releaser.join();
    EXPECT_EQ(lines, std::vector<std::string>{test::error_line(base::kErrorFailed, row.error)});
    if (row.cancel_at == 0) {
      EXPECT_EQ(clock.now() - began, session::kLogLockWait);
    }
    // Without a history to read, the set-up goes on to its hooks and fails
    // at the prompt; with one, nothing runs before the wait.
    EXPECT_EQ(h.hook_calls.size(), row.given ? 2u : 0u);
    EXPECT_TRUE(h.server.requests().empty());
    peer.end();
    EXPECT_EQ(stored(h),
              std::vector<json>{ai::to_json(ai::Message::User{ai::UserContent("earlier")})});
  }
}

}  // namespace chat_store_test
}  // namespace tessaron::core::chat
