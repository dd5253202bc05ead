#include "base/stuck_steps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace {

using namespace std::chrono_literals;

// The place of a path in these tests: its first component ("/a/x" is
// "/a"), its device the component's letter.
StuckPlace first_folder(const std::string& path) {
  if (!path.starts_with('/')) return {};
  const std::string folder = path.substr(0, path.find('/', 1));
  return {static_cast<dev_t>(folder[1]), folder};
}

// Places as the tests give them: by the path; a stuck step's thread waits
// where `waits` says (nothing: in no call that names a place).
struct TestPlaces {
  std::shared_ptr<std::optional<std::string>> waits =
      std::make_shared<std::optional<std::string>>();
  StuckPlaces places() const {
    return {first_folder, [waits = waits](pid_t) -> std::optional<StuckPlace> {
              if (!*waits) return std::nullopt;
              return first_folder(**waits);
            }};
  }
};

// Stuck steps (answered, still running) count against the limits until
// they end; steps whose callers still wait never refuse anything; a step
// over a limit is refused before it runs, naming the place that does not
// answer; a place that answered lately is slow, not dead.
TEST(StuckSteps, RefusesOnlyForStuckStepsOnAPlaceThatDoesNotAnswer) {
  struct Case {
    const char* name;
    StuckLimits limits;
    std::vector<std::string> left;      // steps entered and left running, in order
    std::vector<std::string> waiting;   // steps entered whose callers still wait
    std::vector<std::string> answered;  // steps entered with those, ended since
    std::string next;                   // the path of the step entered then
    std::size_t bytes;
    std::string refusal;  // empty: admitted
  };
  const Case cases[] = {
      {"under every limit", {4, 2, 1000}, {"/a/1"}, {"/c/1"}, {}, "/a/2", 10, ""},
      {"its place holds per_place",
       {4, 2, 1000},
       {"/a/1", "/a/2"},
       {},
       {},
       "/a/3",
       10,
       "/a does not answer: 2 earlier calls there are still waiting for the system; none is "
       "started there until they end"},
      {"another place runs", {4, 2, 1000}, {"/a/1", "/a/2"}, {}, {}, "/b/1", 10, ""},
      {"a place that answered lately runs",
       {4, 2, 1000},
       {"/a/1", "/a/2"},
       {},
       {"/a/3"},
       "/a/4",
       10,
       ""},
      {"an answer elsewhere opens no place",
       {4, 2, 1000},
       {"/a/1", "/a/2"},
       {},
       {"/b/3"},
       "/a/4",
       10,
       "/a does not answer: 2 earlier calls there are still waiting for the system; none is "
       "started there until they end"},
      {"an unknown place is never closed on its own",
       {4, 2, 1000},
       {"x/1", "x/2"},
       {},
       {},
       "x/3",
       10,
       ""},
      {"all places hold `steps`",
       {4, 2, 1000},
       {"/a/1", "/a/2", "/b/1", "/b/2"},
       {},
       {"/a/3"},
       "/c/2",
       10,
       "too many calls are still waiting for places that do not answer (/a, /b); none is started "
       "until they end"},
      {"the bytes held with this one's",
       {4, 2, 1000},
       {"/a/1"},
       {},
       {},
       "/b/1",
       991,
       "too many calls are still waiting for places that do not answer (/a); none is started "
       "until they end"},
      {"nothing stuck: anything runs", {1, 1, 1}, {}, {}, {}, "/a/1", 5000, ""},
      {"steps whose callers wait refuse nothing",
       {2, 1, 1000},
       {},
       {"/a/1", "/a/2", "/a/3", "/b/1", "/c/1"},
       {},
       "/a/4",
       10,
       ""},
      {"nor with stuck steps elsewhere",
       {4, 1, 1000},
       {"/b/1"},
       {"/a/1", "/a/2", "/a/3", "/a/4", "/a/5"},
       {},
       "/a/6",
       10,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestPlaces places;
    FakeClock clock;
    StuckSteps ledger(c.limits, places.places(), clock);
    // The answered steps enter once the first is stuck (the ledger places
    // steps only while one is), before the others.
    std::vector<std::shared_ptr<StuckSteps::Ticket>> ended;
    for (std::size_t i = 0; i < c.left.size(); ++i) {
      auto ticket = ledger.enter(c.left[i], 10);
      ASSERT_TRUE(ticket);
      ledger.left_running(*ticket);
      for (const std::string& path : i == 0 ? c.answered : std::vector<std::string>{}) {
        auto answering = ledger.enter(path, 10);
        ASSERT_TRUE(answering);
        ended.push_back(*answering);
      }
    }
    clock.advance(1s);
    for (const auto& ticket : ended) ledger.ended(ticket);
    for (const std::string& path : c.waiting) ASSERT_TRUE(ledger.enter(path, 10));
    EXPECT_EQ(ledger.held().steps, c.left.size());
    EXPECT_EQ(ledger.held().running, c.left.size() + c.waiting.size());  // the answered ended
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

// A step counts from its caller's answer to its end, once.
TEST(StuckSteps, AStepIsStuckOnlyFromItsCallersAnswerToItsEnd) {
  const TestPlaces places;
  StuckSteps ledger({.steps = 8, .per_place = 1, .bytes = 1000}, places.places());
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
  EXPECT_EQ(ledger.filed_under(*stuck).mount, "/a");
  EXPECT_FALSE(ledger.enter("/a/3", 10));
  ledger.ended(*stuck);
  EXPECT_EQ(ledger.held().steps, 0u);
  EXPECT_EQ(ledger.held().bytes, 0u);
  EXPECT_TRUE(ledger.enter("/a/3", 10));
  ledger.ended(*waiting);
  EXPECT_EQ(ledger.held().steps, 0u);
}

// What a step takes while it runs is counted with it while it lives, on
// its own thread only: a stuck step holding it is charged for it, and a
// new step is refused past the bytes it brings.
TEST(StuckSteps, WhatAStepTakesIsCountedWithIt) {
  const TestPlaces places;
  StuckSteps ledger({.steps = 8, .per_place = 8, .bytes = 1000}, places.places());
  auto ticket = ledger.enter("/a/1", 10);
  ASSERT_TRUE(ticket);
  {
    const auto here = ledger.runs_here(*ticket);
    const HeldByStep before_stuck(300);
    ledger.left_running(*ticket);
    std::thread([] { const HeldByStep elsewhere(5000); }).join();
    EXPECT_EQ(ledger.held().bytes, 310u);
    {
      const HeldByStep after_stuck(600);
      EXPECT_EQ(ledger.held().bytes, 910u);
      EXPECT_FALSE(ledger.enter("/b/1", 100));
    }
    EXPECT_EQ(ledger.held().bytes, 310u);
    EXPECT_TRUE(ledger.enter("/b/1", 100));
  }
  // Off the step's thread (its guard gone), nothing is counted with it.
  { const HeldByStep after(5000); }
  EXPECT_EQ(ledger.held().bytes, 10u);
  ledger.ended(*ticket);
  EXPECT_EQ(ledger.held().bytes, 0u);
}

// A stuck step is filed where its thread waits, not where its path's text
// lies: a link at /w to a place /d files it under /d, and only /d closes.
TEST(StuckSteps, AStuckStepIsFiledWhereItsThreadWaits) {
  const TestPlaces places;
  StuckSteps ledger({.steps = 8, .per_place = 2, .bytes = 1000}, places.places());
  *places.waits = "/d/f";
  for (int i = 0; i < 2; ++i) {
    auto ticket = ledger.enter("/w/link/f", 10);
    ASSERT_TRUE(ticket);
    const auto here = ledger.runs_here(*ticket);
    ledger.left_running(*ticket);
    EXPECT_EQ(ledger.filed_under(*ticket).mount, "/d");
  }
  EXPECT_TRUE(ledger.enter("/w/ok.txt", 10));
  const auto refused = ledger.enter("/d/other", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "/d does not answer: 2 earlier calls there are still waiting for the system; none is "
            "started there until they end");
}

// A slow place (its stuck steps end late) is open while it answered within
// kAnsweredLately, and closed again once it has not: by the ledger's clock.
TEST(StuckSteps, APlaceThatAnswersLateIsSlowNotDead) {
  const TestPlaces places;
  FakeClock clock;
  StuckSteps ledger({.steps = 8, .per_place = 2, .bytes = 1000}, places.places(), clock);
  std::vector<std::shared_ptr<StuckSteps::Ticket>> stuck;
  for (int i = 0; i < 3; ++i) {
    auto ticket = ledger.enter("/s/" + std::to_string(i), 10);
    ASSERT_TRUE(ticket);
    stuck.push_back(*ticket);
  }
  for (const auto& ticket : stuck) ledger.left_running(ticket);
  EXPECT_FALSE(ledger.enter("/s/x", 10));
  ledger.ended(stuck[0]);  // answered late
  EXPECT_EQ(ledger.held().steps, 2u);
  clock.advance(kAnsweredLately - 1ms);
  EXPECT_TRUE(ledger.enter("/s/x", 10));
  clock.advance(1ms);
  const auto refused = ledger.enter("/s/x", 10);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("/s does not answer: 2 earlier calls"), std::string::npos);
}

// A link made now, as one a user made earlier and a step followed since:
// the kernel has no access time of it to write when it is followed again
// (relatime), which a lookup from its caches alone cannot do.
void as_followed_since(const std::filesystem::path& link) {
  timespec times[2] = {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[1] = times[0];
  times[1].tv_sec -= 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The kernel's own facts: the place of a path is the mount of the deepest
// object the kernel resolves from its caches — through a link, the mount
// the link leads to, whatever the path's text says.
TEST(StuckSteps, APlaceIsTheDeviceThePathLeadsTo) {
  const StuckPlace proc = cached_place(AT_FDCWD, "/proc/self/status");
  if (!proc.known()) GTEST_SKIP() << "the kernel resolves no path from its caches alone";
  if (proc.mount != "/proc") GTEST_SKIP() << "/proc is not a mount of its own here";
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  EXPECT_EQ(proc.device, st.st_dev);
  test::TempDir dir("place");
  std::filesystem::create_directory_symlink("/proc", dir.path() / "link");
  as_followed_since(dir.path() / "link");
  struct Case {
    std::string path;
    std::string mount;
  };
  const Case cases[] = {
      {(dir.path() / "link/self/status").string(), "/proc"},
      {(dir.path() / "link/no-such-entry/x").string(), "/proc"},
      {"/proc/self/../self/status", "/proc"},
      {(dir.path() / "link/..").string(), "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cached_place(AT_FDCWD, c.path).mount, c.mount);
  }
  const StuckPlace here = cached_place(AT_FDCWD, (dir.path() / "nothing").string());
  ASSERT_TRUE(here.known());
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(here.device, st.st_dev);
}

// Where a thread waits is read from the call it waits in: an open of a
// FIFO reached through a link to another mount is filed under that mount.
TEST(StuckSteps, WhereAThreadWaitsIsTheObjectItsCallNames) {
  std::error_code ec;
  if (!std::filesystem::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
  test::TempDir other("waits", "/dev/shm");
  test::TempDir dir("waits");
  struct stat shm {};
  struct stat here {};
  ASSERT_EQ(::stat(other.path().c_str(), &shm), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
  if (shm.st_dev == here.st_dev) GTEST_SKIP() << "/dev/shm is not another mount here";
  const auto fifo = other.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(other.path(), dir.path() / "link");
  as_followed_since(dir.path() / "link");
  std::atomic<pid_t> tid{0};
  std::thread opener([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // Waits for a writer.
    const int fd = ::open((dir.path() / "link/fifo").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  std::optional<StuckPlace> place;
  EXPECT_TRUE(test::eventually([&] {
    if (tid.load() == 0) return false;
    place = place_where_waits(tid.load());
    return place.has_value();
  }));
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  opener.join();
  if (writer >= 0) ::close(writer);
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->device, shm.st_dev);
  EXPECT_EQ(place->mount, "/dev/shm");
  // A thread in no such call waits nowhere the ledger can name.
  EXPECT_FALSE(place_where_waits(static_cast<pid_t>(::syscall(SYS_gettid))).has_value());
}

// A pids group's room: its pids.max less pids.current, the least along
// its parents; none where no group limits.
TEST(StuckSteps, APidsGroupsRoomIsReadAsTheKernelWritesIt) {
  std::ifstream groups("/proc/self/cgroup");
  std::vector<std::string> folders;
  std::string line;
  test::TempDir root("cgroup");
  while (std::getline(groups, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    const std::string at = group == "/" ? "" : group;
    if (controllers.empty()) folders.push_back(root.path().string() + at);
    if (controllers == "pids") folders.push_back(root.path().string() + "/pids" + at);
  }
  if (folders.empty()) GTEST_SKIP() << "this process lies in no group that may limit pids";
  EXPECT_FALSE(pids_group_room(root.path().string()).has_value());
  for (const auto& folder : folders) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/pids.max") << "max\n";
  }
  EXPECT_FALSE(pids_group_room(root.path().string()).has_value());
  std::ofstream(folders.front() + "/pids.max") << "64\n";
  std::ofstream(folders.front() + "/pids.current") << "60\n";
  EXPECT_EQ(pids_group_room(root.path().string()), 4u);
}

// The limits follow what the process may have; one place never holds
// more than half of the steps, so calls elsewhere still run.
TEST(StuckSteps, LimitsComeFromWhatTheProcessMayHave) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  using Resources = StuckLimits::Resources;
  const struct {
    const char* name;
    Resources resources;
    StuckLimits expected;
  } cases[] = {
      {"nothing limited but the descriptors", {.descriptors = 1024}, {128, 8, 256 * kMiB}},
      {"256 descriptors", {.descriptors = 256}, {32, 2, 256 * kMiB}},
      {"few process slots", {.descriptors = 1024, .slots = 40}, {16, 8, 256 * kMiB}},
      {"many descriptors in a pids group of 64",
       {.descriptors = 1 << 20, .pids_room = 58},
       {14, 7, 256 * kMiB}},
      {"a pids group nearly full", {.descriptors = 1 << 20, .pids_room = 5}, {2, 1, 256 * kMiB}},
      {"a small address space and memory",
       {.descriptors = 1024, .address_space = 64 * kMiB, .free_memory = 40 * kMiB},
       {128, 8, 5 * kMiB}},
      {"almost no memory", {.descriptors = 1024, .free_memory = kMiB}, {128, 8, kMiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StuckLimits limits = StuckLimits::of(c.resources);
    EXPECT_EQ(limits.steps, c.expected.steps);
    EXPECT_EQ(limits.per_place, c.expected.per_place);
    EXPECT_EQ(limits.bytes, c.expected.bytes);
  }
  const StuckLimits here = StuckLimits::here();
  EXPECT_LE(2 * here.per_place, std::max<std::size_t>(here.steps, 2));
}

}  // namespace
}  // namespace tessaron::base
