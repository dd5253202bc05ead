/*
 * Sends `session.*` requests to the handler as JSON and compares the answer, as a whole line or by
 * field, with the expected one. Where a request changes or copies a session, the test then reads
 * the log files or a store opened on the same folders, so the answer is checked against what is on
 * disk. The tests share the fixture's `services`, through which they swap in their own file
 * operations, and its `deletion` object, whose `pending` set marks a session as about to be
 * deleted. The cancellation tests depend on order: the stop must be requested while a log is being
 * opened, so their file operations fix that moment instead of relying on timing.
 */
#include "session/session_handler.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "store_fixture.h"

namespace tessaron::session {
namespace session_handler_test {

using nlohmann::json;
using tessaron::test::read_file;
using tessaron::test::write_file;

// A null `id` leaves the `record_id` key out altogether, which is a different input from a blank
// id such as " ". The trailing newline lets callers concatenate results into a log with one record
// per line.
std::string record_line(const char* id, const char* ts, const char* text) {
  json line = {{"ts", ts}, {"message", {{"role", "user"}, {"content", text}}}};
  if (id != nullptr) line["record_id"] = id;
  return line.dump() + "\n";
}

// Declared early because the fixture takes it by reference; the helper that uses its members is
// defined after the class itself.
class BlockingOpen;

class SessionHandlerTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  // An append whose log cannot be opened until `blocking` is released,
  // cancelled once it has begun; its answer.
  base::Response cancelled_blocked_append(BlockingOpen& blocking);

  // Adds the test folders only when `params` is an object without `sessions_dir`. Absent or
  // non-object params go through unchanged, so the cases for missing params reach the handler as
  // written, and a test that sets its own `sessions_dir` gets no `images_dir` either. The default
  // token has no stop state, so such a request cannot be cancelled.
  base::Response call(const char* method, std::optional<json> params, std::stop_token token = {}) {
    if (params && params->is_object() && !params->contains("sessions_dir")) {
      (*params)["sessions_dir"] = sessions().string();
      (*params)["images_dir"] = images().string();
    }
    return handle_session_request(base::Request{"9", method, std::move(params)}, token, services);
  }
  // Joins code and message into one string, such as "-2 missing params", so a table can compare
  // both at once. An unexpected success returns the whole answer line, which then shows up in the
  // failed comparison.
  std::string error_of(const char* method, std::optional<json> params) {
    const base::Response response = call(method, std::move(params));
    if (!response.error) return "no error: " + response.to_line();
    return std::to_string(response.error->code) + " " + response.error->message;
  }
  // The middle record has no id. The paging test expects that key to be absent from the answer,
  // and the fork test expects the copy to gain an id while the source does not.
  void three_messages(const char* id) {
    write_file(sessions() / (std::string(id) + ".jsonl"), record_line("r0", "t0", "a") +
                                                              record_line(nullptr, "t1", "b") +
                                                              record_line("r2", "t2", "c"));
  }
};

// With several faults in one request, the first one checked is reported: `session.append` with an
// empty object lacks both `session_id` and `message`, and the answer names `session_id`. Method
// names are case-sensitive, so `session.Load` is unknown.
TEST_F(SessionHandlerTest, ParameterAndMethodErrorsComeInTheDocumentedOrder) {
  struct Case {
    const char* method;
    std::optional<json> params;
    const char* error;
  };
  // A value of the wrong type or range is reported as missing, not as invalid: -1 and 1.5 for
  // `index`, "1" for `from_index` and the number 1 for `session_id` all give the "missing"
  // message.
  const Case cases[] = {
      {"session.Load", json::object(), "-1 unknown session method: session.Load"},
      {"session.", json::object(), "-1 unknown session method: session."},
      {"session.Delete", json::object(), "-1 unknown session method: session.Delete"},
      {"session.load", std::nullopt, "-2 missing params.session_id"},
      {"session.load-records", json{{"session_id", 1}}, "-2 missing params.session_id"},
      {"session.exists", std::nullopt, "-2 missing params.session_id"},
      {"session.load-compaction", std::nullopt, "-2 missing params.session_id"},
      {"session.append", std::nullopt, "-2 missing params"},
      {"session.append", json::object(), "-2 missing params.session_id"},
      {"session.append", json{{"session_id", "s"}}, "-2 missing params.message"},
      {"session.append-all", json{{"session_id", "s"}}, "-2 missing params.messages"},
      {"session.edit-message", json{{"session_id", "s"}, {"index", -1}}, "-2 missing params.index"},
      {"session.edit-message", json{{"session_id", "s"}, {"index", 0}},
       "-2 missing params.message"},
      {"session.delete-message", json{{"session_id", "s"}, {"index", 1.5}},
       "-2 missing params.index"},
      {"session.fork", std::nullopt, "-2 missing params"},
      {"session.fork", json{{"session_id", "s"}, {"from_index", "1"}},
       "-2 missing params.from_index"},
      {"session.save-compaction", json{{"session_id", "s"}}, "-2 missing params.summary"},
      {"session.save-compaction",
       json{{"session_id", "s"}, {"summary", "x"}, {"covered_message_count", -1}},
       "-2 missing params.covered_message_count"},
      {"session.backfill-record-ids", std::nullopt, "-2 missing params.session_ids"},
      {"session.backfill-record-ids", json::object(), "-2 missing params.session_ids"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.method, c.params), c.error) << c.method;

  // Here the key is present but its content is refused, so a null `message` is invalid while an
  // absent one is missing. Braces around plain values build an array: `json{1}` is [1].
  struct Prefix {
    const char* method;
    json params;
    const char* prefix;
  };
  const Prefix prefixes[] = {
      {"session.append", json{{"session_id", "s"}, {"message", nullptr}}, "-2 invalid message: "},
      {"session.append-all", json{{"session_id", "s"}, {"messages", json{1}}},
       "-2 invalid messages: "},
      {"session.backfill-record-ids", json{{"session_ids", nullptr}},
       "-2 invalid params.session_ids: "},
      {"session.backfill-record-ids", json{{"session_ids", "s"}},
       "-2 invalid params.session_ids: "},
      {"session.backfill-record-ids", json{{"session_ids", json{"a", 1}}},
       "-2 invalid params.session_ids: "},
  };
  for (const Prefix& c : prefixes) {
    const std::string error = error_of(c.method, c.params);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The size check then demands some detail after the prefix, without fixing its wording.
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), std::string(c.prefix).size());
  }
}

// The answer repeats the requested numbers even where they reach past the end, while `total` gives
// the real count.
TEST_F(SessionHandlerTest, PagingEchoesOffsetAndLimitUnclamped) {
  three_messages("s");
  struct Case {
    json params;
    const char* line;
  };
  // Offset 5 of 3 records gives an empty page and still answers 5. A missing limit becomes the
  // total, 3, not what remains after the offset. Values that are not non-negative integers count
  // as absent: -1, "1" and null, and also 5.0 and 1e2, which are floating-point numbers in JSON
  // although their values are whole.
  const Case cases[] = {
      {json{{"session_id", "s"}, {"offset", 5}},
       R"({"id":"9","result":{"limit":3,"messages":[],"offset":5,"total":3}})"},
      {json{{"session_id", "s"}, {"limit", 0}},
       R"({"id":"9","result":{"limit":0,"messages":[],"offset":0,"total":3}})"},
      {json{{"session_id", "s"}, {"offset", 1}, {"limit", 1}},
       R"({"id":"9","result":{"limit":1,"messages":[{"content":"b","role":"user"}],"offset":1,"total":3}})"},
      {json{{"session_id", "s"}, {"offset", -1}, {"limit", "1"}},
       R"({"id":"9","result":{"limit":3,"messages":[{"content":"a","role":"user"},{"content":"b","role":"user"},{"content":"c","role":"user"}],"offset":0,"total":3}})"},
      {json{{"session_id", "s"}, {"offset", 5.0}, {"limit", 1e2}},
       R"({"id":"9","result":{"limit":3,"messages":[{"content":"a","role":"user"},{"content":"b","role":"user"},{"content":"c","role":"user"}],"offset":0,"total":3}})"},
      {json{{"session_id", "s"}, {"offset", nullptr}, {"limit", UINT64_MAX}},
       R"({"id":"9","result":{"limit":18446744073709551615,"messages":[{"content":"a","role":"user"},{"content":"b","role":"user"},{"content":"c","role":"user"}],"offset":0,"total":3}})"},
  };
  for (const Case& c : cases) {
    json params = c.params;
    params["sessions_dir"] = sessions().string();
    EXPECT_EQ(
        handle_session_request(base::Request{"9", "session.load", params}, {}, services).to_line(),
        c.line);
  }
  // Whole records come back here, with their `ts`. The record at offset 1 has no id, and the
  // answer omits the key instead of giving null.
  const base::Response records =
      call("session.load-records", json{{"session_id", "s"}, {"offset", 1}, {"limit", 1}});
  EXPECT_EQ(
      records.to_line(),
      R"({"id":"9","result":{"limit":1,"offset":1,"records":[{"message":{"content":"b","role":"user"},"ts":"t1"}],"total":3}})");
}

// The steps build on each other: two messages, then one more, make three, so index 3 is the first
// out of bounds and index 2 the last that can be edited. Reordering the calls changes the expected
// errors.
TEST_F(SessionHandlerTest, WritesAnswerWithIdsAndIndexErrors) {
  const base::Response appended =
      call("session.append-all",
           json{{"session_id", "s"},
                {"messages",
                 json::parse(R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])")}});
  ASSERT_TRUE(appended.result) << appended.to_line();
  EXPECT_EQ((*appended.result)["appended"], 2);
  // Reads the log through a separately opened store, so the ids in the answer are compared with
  // the ids that were stored.
  const auto records = *SessionStore::open(sessions(), images(), services).load_stored_records("s");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ((*appended.result)["record_ids"], (json{*records[0].record_id, *records[1].record_id}));

  const json message = {{"role", "user"}, {"content", "x"}};
  const base::Response one =
      call("session.append", json{{"session_id", "s"}, {"message", message}});
  EXPECT_EQ((*one.result)["record_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(error_of("session.edit-message",
                     json{{"session_id", "s"}, {"index", 3}, {"message", message}}),
            "-3 Index 3 out of bounds (len=3)");
  EXPECT_EQ(
      call("session.edit-message", json{{"session_id", "s"}, {"index", 2}, {"message", message}})
          .to_line(),
      R"({"id":"9","result":"ok"})");
  EXPECT_EQ(call("session.delete-message", json{{"session_id", "s"}, {"index", 1}}).to_line(),
            R"({"id":"9","result":"ok"})");
  EXPECT_EQ(call("session.exists", json{{"session_id", "s"}}).to_line(),
            R"({"id":"9","result":true})");
  // The log is still on disk, but a pending deletion hides it: `exists` answers false without an
  // error, whereas `load` fails with -3.
  deletion->pending.insert("s");
  EXPECT_EQ(call("session.exists", json{{"session_id", "s"}}).to_line(),
            R"({"id":"9","result":false})");
  EXPECT_EQ(error_of("session.load", json{{"session_id", "s"}}),
            "-3 Session 's' is pending deletion");
}

// `from_index` acts as the number of leading records to copy: 0 gives an empty session that
// exists, 2 copies records 0 and 1, and 99 is cut to the 3 there are. Ids and times are kept, and
// a record without an id gets one in the copy.
TEST_F(SessionHandlerTest, ForkCopiesTheFirstRecordsWithTheirIdsAndTimes) {
  three_messages("src");
  // Returns an empty id on failure instead of dereferencing a missing result, so the failed
  // expectation is reported and the test does not crash here.
  auto fork = [&](json from_index) {
    const base::Response response =
        call("session.fork", json{{"session_id", "src"}, {"from_index", from_index}});
    EXPECT_TRUE(response.result) << response.to_line();
    return response.result ? (*response.result)["new_session_id"].get<std::string>() : "";
  };
  const SessionStore store = this->store();
  const std::string none = fork(0);
  EXPECT_EQ(none.size(), 36u);
  EXPECT_TRUE(store.exists(none));
  EXPECT_TRUE(store.load(none)->empty());

  const std::string two = fork(2);
  const auto records = *store.load_stored_records(two);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].record_id, "r0");
  EXPECT_EQ(records[0].ts, "t0");
  EXPECT_EQ(records[1].ts, "t1");
  EXPECT_EQ(records[1].record_id->size(), 36u);
  EXPECT_EQ(store.load_stored_records(fork(99))->size(), 3u);
  EXPECT_NE(fork(1), fork(1));
  // The source is unchanged: its second record still has no id.
  EXPECT_FALSE((*store.load_stored_records("src"))[1].record_id);

  deletion->pending.insert("src");
  // Counting the folder's entries before and after shows that a refused fork leaves no new file
  // behind.
  const std::size_t before = std::distance(std::filesystem::directory_iterator(sessions()), {});
  EXPECT_EQ(error_of("session.fork", json{{"session_id", "src"}, {"from_index", 1}}),
            "-3 Session 'src' is pending deletion");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sessions()), {}), before);
}

// No message log is written for this session, so a compaction can be saved and loaded without one.
// Before the first save the answer is null, not an error.
TEST_F(SessionHandlerTest, CompactionMethodsRoundTrip) {
  EXPECT_EQ(call("session.load-compaction", json{{"session_id", "s"}}).to_line(),
            R"({"id":"9","result":null})");
  EXPECT_EQ(call("session.save-compaction",
                 json{{"session_id", "s"}, {"summary", "sum"}, {"covered_message_count", 4}})
                .to_line(),
            R"({"id":"9","result":"ok"})");
  const base::Response loaded = call("session.load-compaction", json{{"session_id", "s"}});
  EXPECT_EQ((*loaded.result)["summary"], "sum");
  EXPECT_EQ((*loaded.result)["covered_message_count"], 4);
  EXPECT_EQ((*loaded.result)["updated_at"].get<std::string>().size(), 24u);
}

// Every entry in the list adds to one session counter, repeats included. "gone" is missing, "full"
// is unchanged, the first "holes" is updated with 2 records, and the second "holes" finds them
// filled and is unchanged: 1 + 2 + 1 = 4 entries. A blank id counts as no id.
TEST_F(SessionHandlerTest, BackfillCountsEachSessionOnce) {
  EXPECT_EQ(
      call("session.backfill-record-ids", json{{"session_ids", json::array()}}).to_line(),
      R"({"id":"9","result":{"skipped_missing_session":0,"skipped_unchanged":0,"updated":0,"updated_records":0}})");
  write_file(sessions() / "full.jsonl", record_line("a", "t", "x"));
  write_file(sessions() / "holes.jsonl",
             record_line(nullptr, "t", "x") + record_line(" ", "t", "y"));
  const std::string full_before = read_file(sessions() / "full.jsonl");
  EXPECT_EQ(
      call("session.backfill-record-ids",
           json{{"session_ids", json{"gone", "full", "holes", "holes"}}})
          .to_line(),
      R"({"id":"9","result":{"skipped_missing_session":1,"skipped_unchanged":2,"updated":1,"updated_records":2}})");
  EXPECT_EQ(read_file(sessions() / "full.jsonl"), full_before);
  const auto holes = store().load_stored_records("holes");
  for (const auto& record : *holes) {
    EXPECT_EQ(record.record_id->size(), 36u);
  }
}

// A `sessions_dir` that is not a string is ignored and the default below HOME is used, so HOME
// must point into the test's folder before the append runs. `call` adds nothing here, because the
// key is present.
TEST_F(SessionHandlerTest, StoreRootsComeFromStringParametersOnly) {
  const char* home = std::getenv("HOME");
  // Copied because changing the environment may invalidate the pointer from `getenv`.
  const std::string saved = home ? home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  const json message = {{"role", "user"}, {"content", "x"}};
  ASSERT_TRUE(
      call("session.append", json{{"sessions_dir", 42}, {"session_id", "d"}, {"message", message}})
          .result);
  // `home` is only tested for null here, not read. A HOME that was unset becomes unset again, not
  // empty.
  home ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".tessaron" / "sessions" / "d.jsonl"));
  EXPECT_EQ(resolve_store(base::Request{"1", "session.list", json{{"sessions_dir", ""}}}, services)
                .root(),
            "");
}

// File operations whose first open of a log blocks until released.
class BlockingOpen final : public base::FileOps {
 public:
  // Waiting gives up `mu`, so the other threads can see `entered` and set `released`. The lock
  // ends before the real open, and paths without the log suffix never wait.
  int open(const char* path, int flags, mode_t mode) override {
    if (std::string_view(path).ends_with(".jsonl")) {
      std::unique_lock lock(mu);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return base::FileOps::open(path, flags, mode);
  }
  // Returns at once if the open has already begun, so it does not matter which thread gets here
  // first. It blocks for good if no log is ever opened.
  void wait_entered() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return entered; });
  }
  // `released` is never reset, so later opens pass straight through.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  // Guards both flags. They share one condition variable, so a change must wake all waiters, and
  // each rechecks its own flag.
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

// The append blocks in the open, the canceller sees that and requests the stop, and `call` returns
// while the open is still blocked. A handler that waited for the append would hang here, since
// nothing has released it yet. `cancel` is declared before the thread so that it outlives it. The
// caller must release `blocking` afterwards, and `services` still points to it.
base::Response SessionHandlerTest::cancelled_blocked_append(BlockingOpen& blocking) {
  services.file_ops = &blocking;
  std::stop_source cancel;
  std::jthread canceller([&] {
    blocking.wait_entered();
    cancel.request_stop();
  });
  return call("session.append",
              json{{"session_id", "s"}, {"message", {{"role", "user"}, {"content", "x"}}}},
              cancel.get_token());
}

// The answer arrives while the append is under way, so nothing is checked about whether its
// message was written. Waiting for the rewrite at the end also keeps `blocking`, a local, alive
// until the append has left the log.
TEST_F(SessionHandlerTest, CancellingABlockedAppendAnswersAtOnce) {
  BlockingOpen blocking;
  const base::Response response = cancelled_blocked_append(blocking);
  EXPECT_EQ(response.to_line(), R"({"id":"9","error":{"code":-3,"message":"request cancelled"}})");
  blocking.release();
  // A rewrite of the same log waits for the append to leave it.
  services.file_ops = &base::posix_file_ops();
  ASSERT_TRUE(store().rewrite("s", {}));
}

using SessionHandlerDeathTest = SessionHandlerTest;

// A cancelled append still blocked when its process ends: std::exit, as a
// return from main, destroys the static objects that the append's thread
// uses. The thread is stopped and waited for first, so the process ends
// cleanly (a sanitizer's report would change its status and be on its
// standard error). A new process each round: under ThreadSanitizer a
// thread left running loses the race in nearly every one.
TEST_F(SessionHandlerDeathTest, ACancelledAppendStillRunningEndsBeforeTheProcess) {
  // In this style the child runs the test program afresh up to the exit statement, so it builds
  // its own fixture and folder instead of inheriting the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 5; ++round) {
    // `std::exit` does not unwind the stack, so `blocking` stays valid for the append's thread,
    // but the fixture is not destroyed either, hence the static that removes the folder. Status 3
    // separates a wrong answer from a failure during shutdown.
    EXPECT_EXIT(
        {
          // The child's own folder goes with its static objects, after the
          // append's thread has ended.
          static const struct RemovedAtEnd {
            std::filesystem::path path;
            ~RemovedAtEnd() { std::filesystem::remove_all(path); }
          } removed{dir.path()};
          BlockingOpen blocking;
          const base::Response response = cancelled_blocked_append(blocking);
          blocking.release();
          std::exit(response.to_line() ==
                            R"({"id":"9","error":{"code":-3,"message":"request cancelled"}})"
                        ? 0
                        : 3);
        },
        testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("Sanitizer")))
        << "round " << round;
  }
}

// The stop arrives while s1 is being opened. The backfill then gives no summary, leaves s1's
// record without an id and does not go on to s2.
TEST_F(SessionHandlerTest, ACancelledBackfillStopsBeforeTheNextSession) {
  write_file(sessions() / "s1.jsonl", record_line(nullptr, "t", "x"));
  write_file(sessions() / "s2.jsonl", record_line(nullptr, "t", "y"));
  const std::string s2_before = read_file(sessions() / "s2.jsonl");
  std::stop_source cancel;
  // Cancels while the first session's log is being opened.
  class CancelOnOpen final : public base::FileOps {
   public:
    explicit CancelOnOpen(std::stop_source& s) : source(s) {}
    int open(const char* path, int flags, mode_t mode) override {
      // Matches s1 alone, so opening s2 could not be what triggers the stop. A later open of s1
      // asks again without effect, since a stop takes place once.
      if (std::string_view(path).ends_with("s1.jsonl")) source.request_stop();
      return base::FileOps::open(path, flags, mode);
    }
    std::stop_source& source;
  } ops(cancel);
  services.file_ops = &ops;
  auto summary = backfill_sessions(store(), {"s1", "s2"}, cancel.get_token());
  EXPECT_FALSE(summary);
  EXPECT_EQ(read_file(sessions() / "s2.jsonl"), s2_before);
  // Shows that s2 was not even checked for deletion, which its unchanged log alone would not
  // prove.
  EXPECT_EQ(std::count(deletion->checked.begin(), deletion->checked.end(), "s2"), 0);
  EXPECT_FALSE((*store().load_stored_records("s1"))[0].record_id);
}

}  // namespace session_handler_test
}  // namespace tessaron::session
