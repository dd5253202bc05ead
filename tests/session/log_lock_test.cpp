// A log locked by another process (a writer stopped by Ctrl-Z) costs only
// its own session, and only for a bounded wait: other sessions go on, the
// locked one answers that it is locked, a stop ends the wait at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/session_handler.h"
#include "session/store.h"
#include "store_fixture.h"

namespace tessaron::session {
namespace log_lock_test {

using nlohmann::json;

ai::Message user(const std::string& text) { return ai::Message::User{ai::UserContent(text)}; }

using test::LockingChild;

class LogLockTest : public ::testing::Test, protected test::StoreFixture {
 protected:
  void SetUp() override {
    services.clock = &clock;
    services.sleeper = &sleeper;
  }

  base::Duration slept() const {
    base::Duration total{};
    for (base::Duration d : sleeper.sleeps()) total += d;
    return total;
  }

  base::FakeClock clock;
  base::FakeSleeper sleeper{&clock};
};

TEST_F(LogLockTest, ALockHeldElsewhereCostsOnlyItsSessionAndABoundedWait) {
  enum class During { kNothing, kStop, kRelease };
  struct Row {
    const char* name;
    During during;  // what happens at the wait's third look
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"held throughout", During::kNothing, "Session 'x' is locked by another process"},
      {"stopped while waiting", During::kStop, "IO error: cancelled"},
      {"released while waiting", During::kRelease, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(sessions());
    const SessionStore store = this->store();
    ASSERT_TRUE(store.append_all("x", {user("x0")}));
    LockingChild child(store.file_path("x"));
    ASSERT_TRUE(child.locked());
    const auto slept_before = slept();
    const std::size_t sleeps_before = sleeper.sleeps().size();
    std::stop_source stop;
    // While the locked session waits, 130 others are written on another
    // thread: none waits for it (a shared lock would hang this test).
    int looks = 0;
    sleeper.set_on_sleep([&](base::Duration) {
      ++looks;
      if (looks == 1) {
        std::thread others([&] {
          for (int i = 0; i < 130; ++i) {
            const std::string id = "other-" + std::to_string(i);
            auto written = store.append_all(id, {user(id)});
            EXPECT_TRUE(written) << written.error().text();
          }
        });
        others.join();
      }
      if (looks == 3 && row.during == During::kStop) stop.request_stop();
      if (looks == 3 && row.during == During::kRelease) child.end();
    });
    auto written = store.append_all("x", {user("x1")}, stop.get_token());
    sleeper.set_on_sleep({});
    if (row.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().text(), *row.error);
      EXPECT_EQ(store.load("x")->size(), 1u);
    } else {
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(store.load("x")->size(), 2u);
    }
    EXPECT_EQ(store.list()->size(), 131u);
    if (row.during == During::kNothing) {
      // The bound, no more, in steps of the poll.
      EXPECT_EQ(slept() - slept_before, kLogLockWait);
      EXPECT_EQ(sleeper.sleeps().size() - sleeps_before,
                static_cast<std::size_t>(kLogLockWait / kLogLockPoll));
    }
    // Nothing of the wait stays behind.
    EXPECT_EQ(log_locks_in_use(), 0u);
  }
}

// The waits of one request (one store) share the one limit, however many
// of its steps wait: a chat's binding of its log waits for the file lock
// another process holds, as every writer does, and leaves nothing for the
// prompt's store after it; a step stopped part way leaves the rest to the
// next. A new request has the whole limit again. Once the lock is let go
// the binding is made, and it keeps no lock.
TEST_F(LogLockTest, TheWaitsOfOneRequestShareOneLimit) {
  const std::string locked = "Session 'x' is locked by another process";
  ASSERT_TRUE(store().append_all("x", {user("x0")}));
  const std::filesystem::path path = store().file_path("x");
  LockingChild child(path);
  ASSERT_TRUE(child.locked());

  const SessionStore chat = store();
  base::SteadyTime began = clock.now();
  LoadedHistory history;
  auto bound = chat.bind_log("x", {}, &history);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), locked);
  EXPECT_EQ(clock.now() - began, kLogLockWait);
  began = clock.now();
  auto prompt = chat.append_all("x", {user("x1")});
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().text(), locked);
  EXPECT_EQ(clock.now() - began, base::Duration::zero());

  const SessionStore request = store();
  std::stop_source stop;
  int looks = 0;
  sleeper.set_on_sleep([&](base::Duration) {
    if (++looks == 80) stop.request_stop();
  });
  began = clock.now();
  EXPECT_EQ(request.append_all("x", {user("x1")}, stop.get_token()).error().text(),
            "IO error: cancelled");
  sleeper.set_on_sleep({});
  const base::Duration first = clock.now() - began;
  EXPECT_GT(first, base::Duration::zero());
  EXPECT_LT(first, kLogLockWait);
  began = clock.now();
  EXPECT_EQ(request.edit_message("x", 0, user("E")).error().text(), locked);
  EXPECT_EQ(first + (clock.now() - began), kLogLockWait);

  child.end();
  auto rebound = store().bind_log("x", {}, &history);
  ASSERT_TRUE(rebound) << rebound.error().text();
  ASSERT_EQ(history.messages.size(), 1u);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the binding kept the file lock";
  ::close(fd);
  EXPECT_EQ(log_locks_in_use(), 0u);
  EXPECT_EQ(store().load("x")->size(), 1u);
}

// Through the request method: code -3, naming the session.
TEST_F(LogLockTest, TheRequestAnswersThatTheSessionIsLocked) {
  const SessionStore store = this->store();
  ASSERT_TRUE(store.append_all("x", {user("x0")}));
  LockingChild child(store.file_path("x"));
  ASSERT_TRUE(child.locked());
  const json params = {{"session_id", "x"},
                       {"sessions_dir", sessions().string()},
                       {"images_dir", images().string()},
                       {"messages", json::array({{{"role", "user"}, {"content", "x1"}}})}};
  const json answer = json::parse(
      handle_session_request(base::Request{"9", "session.append-all", params}, {}, services)
          .to_line());
  EXPECT_EQ(answer["error"]["code"], -3);
  EXPECT_EQ(answer["error"]["message"], "Session 'x' is locked by another process");
}

}  // namespace log_lock_test
}  // namespace tessaron::session
