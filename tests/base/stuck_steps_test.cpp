#include "base/stuck_steps.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessaron::base {
namespace {

// The place of a path in these tests: its first component ("/a/x" is
// "/a").
std::string first_folder(const std::string& path) { return path.substr(0, path.find('/', 1)); }

// Steps left running count against the limits until they end; steps
// whose callers still wait count only in all; a step over a limit is
// refused before it runs, naming the place that does not answer.
TEST(StuckSteps, LimitsWhatStepsLeftRunningHold) {
  struct Case {
    const char* name;
    StuckLimits limits;
    std::vector<std::string> left;     // steps entered and left running, in order
    std::vector<std::string> waiting;  // steps entered whose callers still wait
    std::string next;                  // the path of the step entered then
    std::size_t bytes;
    std::string refusal;  // empty: admitted
  };
  const Case cases[] = {
      {"under every limit", {4, 2, 1000}, {"/a/1"}, {"/c/1"}, "/a/2", 10, ""},
      {"its place holds per_place",
       {4, 2, 1000},
       {"/a/1", "/a/2"},
       {},
       "/a/3",
       10,
       "/a does not answer: 2 earlier calls there are still waiting for the system; none is "
       "started there until they end"},
      {"another place runs", {4, 2, 1000}, {"/a/1", "/a/2"}, {}, "/b/1", 10, ""},
      {"all places hold `steps`",
       {4, 2, 1000},
       {"/a/1", "/a/2", "/b/1"},
       {"/c/1"},
       "/c/2",
       10,
       "too many calls are still waiting for places that do not answer (/a, /b); none is started "
       "until they end"},
      {"the bytes held with this one's",
       {4, 2, 1000},
       {"/a/1"},
       {},
       "/b/1",
       991,
       "too many calls are still waiting for places that do not answer (/a); none is started "
       "until they end"},
      {"nothing left running: anything runs", {1, 1, 1}, {}, {}, "/a/1", 5000, ""},
      {"steps whose callers wait count in all",
       {4, 4, 1000},
       {},
       {"/a/1", "/b/1", "/c/1", "/d/1"},
       "/e/1",
       10,
       "too many calls are still waiting for places that do not answer (/a, /b, /c, /d); none is "
       "started until they end"},
      {"one place runs half of all",
       {4, 4, 1000},
       {},
       {"/a/1", "/a/2"},
       "/a/3",
       10,
       "/a does not answer: 2 earlier calls there are still waiting for the system; none is "
       "started there until they end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StuckSteps ledger(c.limits, first_folder);
    for (const std::string& path : c.left) {
      auto ticket = ledger.enter(path, 10);
      ASSERT_TRUE(ticket);
      ledger.left_running(*ticket);
    }
    for (const std::string& path : c.waiting) ASSERT_TRUE(ledger.enter(path, 10));
    EXPECT_EQ(ledger.held().steps, c.left.size());
    EXPECT_EQ(ledger.held().running, c.left.size() + c.waiting.size());
    EXPECT_EQ(ledger.held().bytes, 10 * c.left.size());
    auto next = ledger.enter(c.next, c.bytes);
    if (c.refusal.empty()) {
      EXPECT_TRUE(next);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), c.refusal);
    }
  }
}

TEST(StuckSteps, AStepCountsOnlyFromItsCallersAnswerToItsEnd) {
  StuckSteps ledger({.steps = 8, .per_place = 1, .bytes = 1000}, first_folder);
  // Ended before its caller stopped waiting: never counted.
  auto quick = ledger.enter("/a/1", 10);
  ASSERT_TRUE(quick);
  ledger.ended(*quick);
  ledger.left_running(*quick);
  EXPECT_EQ(ledger.held().steps, 0u);
  // Left running, then ended: counted in between, and only once.
  auto stuck = ledger.enter("/a/1", 10);
  ASSERT_TRUE(stuck);
  auto waiting = ledger.enter("/a/2", 10);  // its caller still waits
  ASSERT_TRUE(waiting);
  ledger.left_running(*stuck);
  ledger.left_running(*stuck);
  EXPECT_EQ(ledger.held().steps, 1u);
  EXPECT_FALSE(ledger.enter("/a/3", 10));
  ledger.ended(*stuck);
  EXPECT_EQ(ledger.held().steps, 0u);
  EXPECT_EQ(ledger.held().bytes, 0u);
  EXPECT_TRUE(ledger.enter("/a/3", 10));
  ledger.ended(*waiting);
  EXPECT_EQ(ledger.held().steps, 0u);
}

// The place is the mount that holds the path's text, read from the mount
// table; "." and ".." are folded first.
TEST(StuckSteps, APlaceIsTheMountThatHoldsThePath) {
  if (mount_point_of("/proc/self/status") != "/proc") {
    GTEST_SKIP() << "/proc is not a mount of its own here";
  }
  EXPECT_EQ(mount_point_of("/proc/self/../self/status"), "/proc");
  EXPECT_EQ(mount_point_of("/proc"), "/proc");
  EXPECT_NE(mount_point_of("/procx/a"), "/proc");
  EXPECT_NE(mount_point_of("/proc/../etc/passwd"), "/proc");
}

// The limits follow the process's own: its descriptors and process slots.
TEST(StuckSteps, LimitsComeFromWhatTheProcessMayHave) {
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  struct rlimit slots {};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &slots), 0);
  std::size_t steps = files.rlim_cur == RLIM_INFINITY ? 128 : files.rlim_cur / 8;
  if (slots.rlim_cur != RLIM_INFINITY) steps = std::min<std::size_t>(steps, slots.rlim_cur / 4);
  const StuckLimits here = StuckLimits::here();
  EXPECT_EQ(here.steps, std::clamp<std::size_t>(steps, 16, 1024));
  EXPECT_GE(here.per_place, 2u);
  EXPECT_LE(here.per_place, 64u);
  EXPECT_GE(here.bytes, std::size_t{1} << 20);
  EXPECT_LE(here.bytes, std::size_t{256} << 20);
}

}  // namespace
}  // namespace tessaron::base
