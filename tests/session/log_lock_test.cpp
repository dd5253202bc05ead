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

// A child process that holds the flock of `path` until it is ended.
class LockingChild {
 public:
  explicit LockingChild(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const std::string name = path.native();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~LockingChild() { end(); }

  bool locked() const { return locked_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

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
