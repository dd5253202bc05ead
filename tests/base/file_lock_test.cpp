#include "base/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/unique_fd.h"
#include "support/locking_child.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;

// flock through the real call, with chosen answers put first: each entry
// of `answers` is the errno of one call in turn (0 passes it on).
class ScriptedFlock final : public FileOps {
 public:
  int flock(int fd, int operation) override {
    operations.push_back(operation);
    if (next < answers.size()) {
      if (const int error = answers[next++]; error != 0) {
        errno = error;
        return -1;
      }
    }
    return ::flock(fd, operation);
  }
  std::vector<int> answers;
  std::size_t next = 0;
  std::vector<int> operations;
};

class FileLockTest : public ::testing::Test {
 protected:
  UniqueFd open_file() {
    return UniqueFd(::open(path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  }
  std::filesystem::path path() const { return dir.path() / "f.lock"; }

  test::TempDir dir{"file-lock"};
  FakeClock clock;
  FakeSleeper sleeper{&clock};
  FileLockTiming timing{clock, sleeper, 10ms};
};

// What a wait answers for each kind of peer, with its time told on the fake
// clock: a free or compatible lock is taken at once, a held one is waited
// for to the deadline in steps of the poll, and the cancel, the peer's
// release and a signal's interruption each end the wait as they should.
TEST_F(FileLockTest, AnswersEachPeerWithinItsBounds) {
  enum class During { kNothing, kCancel, kRelease };
  struct Case {
    const char* name;
    std::optional<int> peer;  // the peer's flock operation, if any
    FileLockMode mode;
    bool cancelled_before;
    During during;  // at the second sleep
    std::vector<int> answers;
    std::optional<FileLockEnd> expected;  // nullopt: taken
    Duration waited;
  };
  const Case cases[] = {
      {"free, exclusive", {}, FileLockMode::kExclusive, false, During::kNothing, {}, {}, 0ms},
      {"free, shared", {}, FileLockMode::kShared, false, During::kNothing, {}, {}, 0ms},
      {"shared beside a shared peer",
       LOCK_SH,
       FileLockMode::kShared,
       false,
       During::kNothing,
       {},
       {},
       0ms},
      {"exclusive peer, shared wait",
       LOCK_EX,
       FileLockMode::kShared,
       false,
       During::kNothing,
       {},
       FileLockEnd::kTimedOut,
       100ms},
      {"shared peer, exclusive wait",
       LOCK_SH,
       FileLockMode::kExclusive,
       false,
       During::kNothing,
       {},
       FileLockEnd::kTimedOut,
       100ms},
      {"cancelled while held",
       LOCK_EX,
       FileLockMode::kExclusive,
       false,
       During::kCancel,
       {},
       FileLockEnd::kCancelled,
       10ms},
      {"cancelled before, held",
       LOCK_EX,
       FileLockMode::kExclusive,
       true,
       During::kNothing,
       {},
       FileLockEnd::kCancelled,
       0ms},
      {"cancelled before, free: still taken",
       {},
       FileLockMode::kExclusive,
       true,
       During::kNothing,
       {},
       {},
       0ms},
      {"released while waited for",
       LOCK_EX,
       FileLockMode::kShared,
       false,
       During::kRelease,
       {},
       {},
       20ms},
      {"interrupted by signals",
       {},
       FileLockMode::kExclusive,
       false,
       During::kNothing,
       {EINTR, EINTR},
       {},
       0ms},
      {"file system without locks",
       {},
       FileLockMode::kShared,
       false,
       During::kNothing,
       {ENOLCK},
       FileLockEnd::kRefused,
       0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = open_file();
    ASSERT_TRUE(fd.valid());
    std::optional<test::LockingChild> peer;
    if (c.peer) {
      peer.emplace(path(), *c.peer);
      ASSERT_TRUE(peer->locked());
    }
    std::stop_source cancel;
    if (c.cancelled_before) cancel.request_stop();
    int sleeps = 0;
    sleeper.set_on_sleep([&](Duration) {
      if (++sleeps != 2) return;
      if (c.during == During::kCancel) cancel.request_stop();
      if (c.during == During::kRelease) peer->end();
    });
    ScriptedFlock ops;
    ops.answers = c.answers;
    const SteadyTime began = clock.now();
    auto locked =
        lock_file(fd.get(), c.mode, WaitBounds(began + 100ms, cancel.get_token()), ops, timing);
    sleeper.set_on_sleep({});
    EXPECT_EQ(clock.now() - began, c.waited);
    if (!c.expected) {
      ASSERT_TRUE(locked) << locked.error().message();
      // Held: a second descriptor of this process is kept out.
      UniqueFd other = open_file();
      auto second = try_lock_file(other.get(), FileLockMode::kExclusive);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().end, FileLockEnd::kTimedOut);
      // Let go (and the peer gone): now it is free.
      EXPECT_EQ(unlock_file(fd.get()), 0);
      if (peer) peer->end();
      EXPECT_TRUE(try_lock_file(other.get(), FileLockMode::kExclusive));
    } else {
      ASSERT_FALSE(locked);
      EXPECT_EQ(locked.error().end, *c.expected);
    }
    // Every try is one that cannot block.
    for (int operation : ops.operations) EXPECT_NE(operation & LOCK_NB, 0);
  }
}

TEST(FileLockFailure, SaysWhatEndedTheWait) {
  struct Case {
    FileLockFailure failure;
    const char* message;
    bool unsupported;
  };
  const Case cases[] = {
      {{FileLockEnd::kTimedOut, 0},
       "timed out waiting for another process that holds the lock",
       false},
      {{FileLockEnd::kCancelled, 0}, "cancelled while waiting for the lock", false},
      {{FileLockEnd::kRefused, ENOLCK}, "No locks available", true},
      {{FileLockEnd::kRefused, EOPNOTSUPP}, "Operation not supported", true},
      {{FileLockEnd::kRefused, EBADF}, "Bad file descriptor", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.failure.message(), c.message);
    EXPECT_EQ(c.failure.unsupported(), c.unsupported);
  }
}

// On the real clock, a peer that never lets go costs the caller its bound
// and no more (the limit checked is far beyond any slow machine's delay).
TEST_F(FileLockTest, AHeldLockCostsItsBoundOnTheRealClock) {
  UniqueFd fd = open_file();
  test::LockingChild peer(path());
  ASSERT_TRUE(peer.locked());
  const auto began = std::chrono::steady_clock::now();
  auto locked = lock_file(fd.get(), FileLockMode::kExclusive, WaitBounds::within(200ms, {}));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().end, FileLockEnd::kTimedOut);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace tessaron::base
