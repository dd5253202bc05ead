/*
 * Checks that a permission prompt ends once, by an answer or by its 60-second limit, and that both
 * sides agree on how it ended. The fixture plays the host: ask() runs request_permission on a
 * thread of its own and takes the prompt's id from the event line, after which the test answers,
 * holds or advances the clock. Fake time moves only when a test advances it, so limits can be
 * checked to the second. Two tests set an answer against the time-out, and the last ones parse
 * decisions and response records without a broker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "core/permission/broker.h"

namespace tessaron::core::permission {
namespace permission_broker_test {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;

// A broker on a fake clock, with the host's end of the output channel.
class PromptTimeline : public ::testing::Test {
 protected:
  // A prompt in flight. The future comes from std::async, so its destructor waits for the prompt's
  // thread: a test has to let the prompt end, by answer or by time, before this goes out of scope.
  struct Started {
    std::future<PermissionAnswer> answer;
    json line;  // the "permission_request" line
    std::string id;
  };

  // Starts one prompt on a thread of its own and reads its line.
  Started ask(const std::string& tool, const json& args,
              const std::optional<std::string>& session = "s1", bool dangerous = false) {
    Started s;
    // The lambda copies tool, args and session, because the caller may have passed temporaries
    // that are gone while the prompt still waits. A dangerous prompt gets a countdown of 10 and no
    // session scope; a plain one gets no countdown and may be granted for the session.
    s.answer = std::async(std::launch::async, [=, this] {
      return broker.request_permission(tool, args, "why", session,
                                       dangerous ? std::optional<std::uint64_t>(10) : std::nullopt,
                                       dangerous, !dangerous);
    });
    // Taking the line here gives the test the id it needs for resolve() and set_hold(). It pairs
    // the right line with the prompt only if no earlier line is left unread in the channel.
    auto text = channel.receive();
    EXPECT_TRUE(text.has_value());
    s.line = json::parse(text.value_or("null"));
    s.id = s.line.value("id", "");
    return s;
  }

  // Polls without blocking. The future was started with launch::async, so it is either ready or
  // timed out here, not deferred.
  static bool done(const std::future<PermissionAnswer>& f) {
    return f.wait_for(seconds(0)) == std::future_status::ready;
  }

  PermissionResponseData answer(const std::string& id, const std::string& decision,
                                std::optional<std::string> scope = std::nullopt) {
    return {id, decision, std::move(scope)};
  }

  // The broker is built from the channel and the clock, so both are declared before it and outlive
  // it.
  base::FakeClock clock;
  chat::OutputChannel channel;
  PermissionBroker broker{channel.sender(), clock};
};

TEST_F(PromptTimeline, AnswerAfterFiveSeconds) {
  Started p = ask("write", {{"file_path", "/x"}});
  // Makes sure the prompt's thread is blocked on the clock before time moves, so the answer
  // reaches a waiter that has really waited five seconds.
  ASSERT_TRUE(clock.await_blocked_waits(1));
  clock.advance(seconds(5));
  EXPECT_TRUE(broker.resolve(p.id, answer(p.id, "allow", "session")));
  const PermissionAnswer got = p.answer.get();
  EXPECT_EQ(got.decision, Decision::Allow);
  EXPECT_EQ(got.scope, "session");
  EXPECT_EQ(broker.pending_count(), 0u);
  // The first answer stands; a second one finds nothing.
  EXPECT_FALSE(broker.resolve(p.id, answer(p.id, "deny")));
  EXPECT_FALSE(broker.set_hold(p.id, true));
}

// The limit is tested from both sides: at 59 seconds the prompt is still open, and one second more
// denies it. A late answer then finds nothing to resolve.
TEST_F(PromptTimeline, NoAnswerDeniesAfterSixtySeconds) {
  auto sink = std::make_shared<base::log::RecordingSink>();
  base::log::ScopedSink scoped(sink);
  Started p = ask("write", {{"file_path", "/x"}});
  clock.advance(seconds(59));
  EXPECT_FALSE(done(p.answer));
  clock.advance(seconds(1));
  const PermissionAnswer got = p.answer.get();
  EXPECT_EQ(got.decision, Decision::Deny);
  EXPECT_EQ(got.scope, std::nullopt);
  EXPECT_EQ(broker.pending_count(), 0u);
  EXPECT_FALSE(broker.resolve(p.id, answer(p.id, "allow")));
  bool logged = false;
  // Other lines may share the log target, so the message is searched for, and level and fields are
  // compared on the line that matches. The fields must be exactly the request id.
  for (const auto& line : sink->lines_of(kLogTarget)) {
    if (line.message == "permission request timed out after 60s \u2014 denying") {
      logged = line.level == base::log::Level::Warn &&
               line.fields == base::log::Fields{{"request_id", p.id}};
    }
  }
  EXPECT_TRUE(logged);
}

// Only time outside the hold counts: 50 seconds before it and 9 after it make 59, so the prompt is
// still open, and the next second reaches 60. The five minutes held would have ended it several
// times over.
TEST_F(PromptTimeline, HoldPausesTheLimitAndReleaseResumesIt) {
  Started p = ask("write", {{"file_path", "/x"}});
  clock.advance(seconds(50));
  EXPECT_TRUE(broker.set_hold(p.id, true));
  clock.advance(minutes(5));
  EXPECT_FALSE(done(p.answer));
  EXPECT_TRUE(broker.set_hold(p.id, false));
  clock.advance(seconds(9));
  EXPECT_FALSE(done(p.answer));
  clock.advance(seconds(1));
  EXPECT_EQ(p.answer.get().decision, Decision::Deny);
}

// Setting the state a prompt already has still returns true but must not restart or credit any
// time. The 10 seconds and the minute spent held are left out, so 10 + 20 + 29 gives 59 and the
// last second ends the prompt.
TEST_F(PromptTimeline, RepeatedHoldsCountOnlyTheTimeNotHeld) {
  Started p = ask("write", {{"file_path", "/x"}});
  clock.advance(seconds(10));
  EXPECT_TRUE(broker.set_hold(p.id, true));
  EXPECT_TRUE(broker.set_hold(p.id, true));  // a change of nothing
  clock.advance(seconds(10));
  EXPECT_TRUE(broker.set_hold(p.id, false));
  EXPECT_TRUE(broker.set_hold(p.id, false));
  clock.advance(seconds(20));
  EXPECT_TRUE(broker.set_hold(p.id, true));
  clock.advance(minutes(1));
  EXPECT_TRUE(broker.set_hold(p.id, false));
  // 10 + 20 seconds used so far; 30 are left.
  clock.advance(seconds(29));
  EXPECT_FALSE(done(p.answer));
  clock.advance(seconds(1));
  EXPECT_EQ(p.answer.get().decision, Decision::Deny);
}

// The clock is never advanced here, so the answer alone can wake the waiter; the hold does not
// have to be released first.
TEST_F(PromptTimeline, AnswerWhileHeldTakesEffectAtOnce) {
  Started p = ask("write", {{"file_path", "/x"}});
  EXPECT_TRUE(broker.set_hold(p.id, true));
  EXPECT_TRUE(broker.resolve(p.id, answer(p.id, "allow", "once")));
  const PermissionAnswer got = p.answer.get();
  EXPECT_EQ(got.decision, Decision::Allow);
  EXPECT_EQ(got.scope, "once");
}

// resolve() returns true because the answer was delivered, even though its decision is not the
// exact text "allow" and therefore counts as a denial.
TEST_F(PromptTimeline, UnknownDecisionDenies) {
  Started p = ask("write", {{"file_path", "/x"}});
  EXPECT_TRUE(broker.resolve(p.id, answer(p.id, "Allow", "session")));
  EXPECT_EQ(p.answer.get().decision, Decision::Deny);
}

// The call runs on the test's own thread and nobody advances the clock, so it would hang if the
// broker waited for an answer that the closed channel cannot bring.
TEST_F(PromptTimeline, ClosedChannelDeniesAtOnce) {
  channel.close();
  const PermissionAnswer got =
      broker.request_permission("write", json::object(), "r", "s1", std::nullopt, false, true);
  EXPECT_EQ(got.decision, Decision::Deny);
  EXPECT_EQ(broker.pending_count(), 0u);
}

TEST_F(PromptTimeline, EventLineHoldsEveryField) {
  const json args{{"file_path", "/x"}};
  Started plain = ask("write", args, "s1");
  // Both sides are dumped from json objects, whose keys are sorted, so the order written here does
  // not matter; a missing, extra or changed field does.
  EXPECT_EQ(plain.line.dump(), json({{"id", plain.id},
                                     {"event", "permission_request"},
                                     {"data",
                                      {{"request_id", plain.id},
                                       {"tool", "write"},
                                       {"params", args},
                                       {"reason", "why"},
                                       {"dangerous", false},
                                       {"countdown_seconds", nullptr},
                                       {"allow_session_scope", true},
                                       {"session_id", "s1"},
                                       {"request_count_for_session", 1},
                                       {"grant_subject", "write"},
                                       {"grant_pattern", nullptr}}}})
                                   .dump());
  EXPECT_EQ(plain.id.size(), 5u + 36u);
  EXPECT_EQ(plain.id.rfind("perm-", 0), 0u);

  const json run{{"mode", "terminal"}, {"command", "rm -rf x"}};
  // The second prompt is opened while the first is still pending, so their ids must differ.
  // Without session scope on offer the grant subject is null too.
  Started dangerous = ask("run_process", run, std::nullopt, true);
  const json& data = dangerous.line["data"];
  EXPECT_EQ(data["dangerous"], true);
  EXPECT_EQ(data["countdown_seconds"], 10);
  EXPECT_EQ(data["allow_session_scope"], false);
  EXPECT_EQ(data["grant_subject"], nullptr);
  EXPECT_EQ(data["session_id"], nullptr);
  EXPECT_NE(dangerous.id, plain.id);
  // Both prompts must be answered, or the destructors of their futures would wait on a clock that
  // no one advances.
  broker.resolve(plain.id, answer(plain.id, "deny"));
  broker.resolve(dangerous.id, answer(dangerous.id, "deny"));
}

TEST_F(PromptTimeline, CountsPerSessionAndSubject) {
  struct Row {
    const char* name;
    std::optional<std::string> session;
    json args;  // run_process arguments
    int count;
  };
  const json terminal{{"mode", "terminal"}, {"command", "ls"}};
  const json direct{{"program", "ls"}, {"args", json::array()}};
  // The rows share one broker and depend on their order. The count belongs to the pair of session
  // and subject: the last row gets 3 because the calls of s2, of no session and of the other
  // subject did not add to s1's two terminal calls. Having no session counts as a key of its own.
  const std::vector<Row> rows = {
      {"first terminal call of s1", "s1", terminal, 1},
      {"second terminal call of s1", "s1", terminal, 2},
      {"another subject in s1", "s1", direct, 1},
      {"another session", "s2", terminal, 1},
      {"no session", std::nullopt, terminal, 1},
      {"no session again", std::nullopt, terminal, 2},
      {"s1 once more", "s1", terminal, 3},
  };
  for (const Row& row : rows) {
    Started p = ask("run_process", row.args, row.session);
    EXPECT_EQ(p.line["data"]["request_count_for_session"], row.count) << row.name;
    // The count outlives the prompt: each one is answered and finished before the next row asks.
    broker.resolve(p.id, answer(p.id, "deny"));
    p.answer.get();
  }
}

// An answer racing the time-out: whenever resolve() reports the answer as
// delivered, the waiter acts on it; otherwise the waiter timed out.
TEST_F(PromptTimeline, AnswerAndTimeOutAgree) {
  int allowed = 0;
  int resolved = 0;
  for (int i = 0; i < 100; ++i) {
    Started p = ask("write", {{"file_path", "/x"}});
    std::promise<bool> delivered;
    // The answer and the time-out run on two threads, so either may win a round. The host thread
    // is declared after the prompt and the promise it uses, so it is joined before they are
    // destroyed.
    std::jthread host([&] { delivered.set_value(broker.resolve(p.id, answer(p.id, "allow"))); });
    clock.advance(seconds(60));
    const bool was_delivered = delivered.get_future().get();
    const PermissionAnswer got = p.answer.get();
    resolved += was_delivered ? 1 : 0;
    allowed += got.decision == Decision::Allow ? 1 : 0;
    // Neither winner is wrong in itself. What must not happen is an answer reported as delivered
    // while the waiter denies, or an allow that resolve() did not report.
    ASSERT_EQ(was_delivered, got.decision == Decision::Allow) << "round " << i;
  }
  EXPECT_EQ(resolved, allowed);
  EXPECT_EQ(broker.pending_count(), 0u);
}

// A fake clock that, when a deadline wait of the broker times out, lets an
// answer take the prompt out of the table before the waiter gets on: the
// narrowest form of the race above, made certain.
class AnswerAtTimeOutClock final : public base::Clock {
 public:
  base::SteadyTime now() const override { return inner.now(); }
  base::SystemTime system_now() const override { return inner.system_now(); }
  bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  base::SteadyTime deadline, std::stop_token stop,
                  const std::function<bool()>& ready) const override {
    const bool result = inner.wait_until(cv, lock, deadline, stop, ready);
    // A false result is taken as a time-out. Waits without a deadline are passed over, and the
    // hook runs before the broker sees the result, on the waiter's thread and with the lock in the
    // state the wait left it.
    if (!result && deadline != base::kNoDeadline && on_time_out) on_time_out();
    return result;
  }

  base::FakeClock inner;
  std::function<void()> on_time_out;
};

TEST(PromptRace, AnswerTakenAtTheTimeOutIsTheOneActedOn) {
  AnswerAtTimeOutClock clock;
  chat::OutputChannel channel;
  PermissionBroker broker(channel.sender(), clock);
  std::promise<bool> delivered;
  std::string id;
  std::jthread host;
  // The hook is set before the waiter starts, because the waiter's thread reads it. Once
  // pending_count() is 0 the answer owns the prompt, although the waiter has already been told
  // that time ran out; a broker that denied on that result alone would fail the test.
  clock.on_time_out = [&] {
    // The waiter holds its prompt's lock here: answer from another thread
    // and go on once the answer has taken the prompt.
    host = std::jthread([&] {
      delivered.set_value(broker.resolve(id, PermissionResponseData{id, "allow", {}}));
    });
    while (broker.pending_count() != 0) std::this_thread::yield();
  };
  auto waiter = std::async(std::launch::async, [&] {
    return broker.request_permission("ocr", json::object(), "r", "s", std::nullopt, false, true);
  });
  // The id has to be stored before the clock moves, since advancing it is what sets off the hook
  // that reads it.
  id = json::parse(channel.receive().value())["id"];
  clock.inner.advance(seconds(60));
  EXPECT_EQ(waiter.get().decision, Decision::Allow);
  EXPECT_TRUE(delivered.get_future().get());
}

TEST(PermissionDecision, ParseIsExact) {
  struct Row {
    const char* text;
    Decision decision;
  };
  // Matching is case-sensitive and falls back to Deny, so a misspelt or empty decision cannot let
  // a call run.
  for (const Row& row :
       {Row{"allow", Decision::Allow}, Row{"deny", Decision::Deny}, Row{"Allow", Decision::Deny},
        Row{"ALLOW", Decision::Deny}, Row{"yes", Decision::Deny}, Row{"", Decision::Deny}}) {
    EXPECT_EQ(parse_decision(row.text), row.decision) << row.text;
  }
  EXPECT_EQ(to_text(Decision::Allow), "allow");
  EXPECT_EQ(to_text(Decision::Deny), "deny");
}

TEST(PermissionResponseReader, Rows) {
  struct Row {
    json params;
    std::string error;  // empty: reads
    std::optional<std::string> scope;
  };
  // The reader checks shape, not meaning: decision "x" and scope "Session" are read as they stand,
  // and the extra field is ignored. A null scope equals a missing one. With a numeric request_id
  // and no decision, the type error is the one reported.
  const std::vector<Row> rows = {
      {{{"request_id", "p"}, {"decision", "allow"}}, "", std::nullopt},
      {{{"request_id", "p"}, {"decision", "allow"}, {"scope", nullptr}}, "", std::nullopt},
      {{{"request_id", "p"}, {"decision", "x"}, {"scope", "Session"}, {"extra", 1}}, "", "Session"},
      {{{"decision", "allow"}}, "missing field `request_id`", std::nullopt},
      {json::object(), "missing field `request_id`", std::nullopt},
      {{{"request_id", "p"}}, "missing field `decision`", std::nullopt},
      {{{"request_id", 5}}, "invalid type: integer `5`, expected a string", std::nullopt},
      {{{"request_id", "p"}, {"decision", "allow"}, {"scope", 1}},
       "invalid type: integer `1`, expected a string",
       std::nullopt},
      {json::array({"p", "allow"}),
       "invalid type: sequence, expected struct PermissionResponseData", std::nullopt},
      {"p", "invalid type: string \"p\", expected struct PermissionResponseData", std::nullopt},
  };
  for (const Row& row : rows) {
    auto read = permission_response_from_json(row.params);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.params.dump() << ": " << read.error();
      EXPECT_EQ(read->request_id, "p");
      EXPECT_EQ(read->scope, row.scope) << row.params.dump();
    } else {
      ASSERT_FALSE(read) << row.params.dump();
      EXPECT_EQ(read.error(), row.error) << row.params.dump();
    }
  }
}

}  // namespace permission_broker_test
}  // namespace tessaron::core::permission
