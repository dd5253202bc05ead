#include "base/child_table.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn.h"
#include "support/child_limit.h"
#include "support/failing_child_ops.h"

namespace tessaron::base {
namespace child_table_test {

using namespace std::chrono_literals;

// Bounds only a hung run; no case is about it.
constexpr int kExitLimitMs = 30'000;

UniqueFd open_pidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool exits(const UniqueFd& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, kExitLimitMs) == 1;
}

// The first line the child writes, read before anything else watches it.
std::string first_line(Child& child) {
  std::string line;
  char c = 0;
  while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  return line;
}

Child spawn_sh(const std::string& script, ChildTable& table, bool group,
               ChildOps* ops = &posix_child_ops()) {
  auto child = Child::spawn({.program = "sh",
                             .args = {"-c", script},
                             .new_process_group = group,
                             .ops = ops,
                             .children = &table},
                            test::helper_limit());
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message());
  return std::move(*child);
}

TEST(ChildTable, TheStopEndsEveryChildNotYetReaped) {
  enum class Owner { kWatches, kDetached };
  struct Case {
    const char* name;
    const char* script;  // writes a line once running: its grandchild's id, or "-"
    bool group;
    Owner owner;
    std::optional<int> signal;  // what ends the child, when only one can
  };
  const Case cases[] = {
      {"a watched child and its grandchild", "sleep 600 & echo $!; wait", true, Owner::kWatches,
       std::nullopt},
      {"a child and a grandchild that ignore the termination signal",
       "trap '' TERM; sleep 600 & echo $!; wait", true, Owner::kWatches, SIGKILL},
      {"a child without a group of its own", "echo -; exec sleep 600", false, Owner::kWatches,
       SIGKILL},
      {"a child handed to the reaper", "sleep 600 & echo $!; wait", true, Owner::kDetached,
       std::nullopt},
  };
  // Grandchildren orphaned by the stop come to this process, which reaps them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  ChildTable table;
  struct Running {
    UniqueFd child;
    pid_t grandchild_pid = -1;
    UniqueFd grandchild;
    std::optional<Result<ExitStatus, OsError>> seen_by_owner;
    std::jthread owner;
  };
  std::vector<Running> running(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Child child = spawn_sh(c.script, table, c.group);
    running[i].child = open_pidfd(child.pid());
    const std::string grandchild = first_line(child);
    ASSERT_FALSE(grandchild.empty()) << c.name;
    if (grandchild != "-") {
      running[i].grandchild_pid = std::stoi(grandchild);
      running[i].grandchild = open_pidfd(running[i].grandchild_pid);
    }
    if (c.owner == Owner::kDetached) {
      child.detach();
      continue;
    }
    // As a tool's run: the owner watches until the exit, then reaps.
    running[i].owner =
        std::jthread([&seen = running[i].seen_by_owner, child = std::move(child)]() mutable {
          ChildPump pump(child, {});
          for (auto ev = pump.next(kNoDeadline); ev.kind != PumpEvent::Kind::kExited;
               ev = pump.next(kNoDeadline)) {
            if (ev.kind == PumpEvent::Kind::kWaitFailed || ev.kind == PumpEvent::Kind::kDone) break;
          }
          seen = child.wait(test::helper_limit());
        });
  }
  ASSERT_EQ(table.size(), std::size(cases));

  EXPECT_EQ(table.end_all(std::chrono::milliseconds(kExitLimitMs)), 0u);
  EXPECT_EQ(table.size(), 0u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Running& r = running[i];
    EXPECT_TRUE(exits(r.child));
    if (r.grandchild.valid()) {
      EXPECT_TRUE(exits(r.grandchild));
      ::waitpid(r.grandchild_pid, nullptr, WNOHANG);
    }
    if (!r.owner.joinable()) continue;
    r.owner.join();
    // Reaped by the owner or by the stop: either way the owner learns how it ended.
    ASSERT_TRUE(r.seen_by_owner.has_value());
    ASSERT_TRUE(r.seen_by_owner->ok()) << r.seen_by_owner->error().message();
    ASSERT_TRUE((*r.seen_by_owner)->signal().has_value());
    if (cases[i].signal) {
      EXPECT_EQ((*r.seen_by_owner)->signal(), cases[i].signal);
    }
  }
}

TEST(ChildTable, AChildReapedOrGivenUpLeavesTheTable) {
  ChildTable table;
  {
    Child child = spawn_sh("exit 3", table, true);
    EXPECT_EQ(table.size(), 1u);
    auto status = child.wait(test::helper_limit());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code(), 3);
    EXPECT_EQ(table.size(), 0u);
  }
  {
    test::FailingChildOps ops;
    ops.waitpid_error = ECHILD;
    Child child = spawn_sh("exit 0", table, true, &ops);
    EXPECT_FALSE(child.wait(test::helper_limit()).ok());
    EXPECT_EQ(table.size(), 0u);
  }
}

// A wait for a child to go answers by the table's own children: false at
// once with none in it (whatever its limit), true once one is reaped after
// the count it was given (before the wait as well), false at its limit or
// stop while one runs on.
TEST(ChildTable, AWaitForAChildToGoEndsWithTheTablesChildren) {
  const auto far = std::chrono::steady_clock::now() + 1h;
  ChildTable table;
  EXPECT_FALSE(table.wait_for_one_gone(table.gone_so_far(), far, {}));

  Child gone_before = spawn_sh("exit 0", table, false);
  const std::uint64_t seen = table.gone_so_far();
  ASSERT_TRUE(gone_before.wait(test::helper_limit()).ok());
  EXPECT_TRUE(table.wait_for_one_gone(seen, far, {}));

  Child runs_on = spawn_sh("exec sleep 30", table, true);
  EXPECT_FALSE(
      table.wait_for_one_gone(table.gone_so_far(), std::chrono::steady_clock::now() + 10ms, {}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(table.wait_for_one_gone(table.gone_so_far(), far, stop.get_token()));

  auto ends = Child::spawn({.program = "sh",
                            .args = {"-c", "read line"},
                            .stdin_mode = StdinMode::kPipe,
                            .children = &table},
                           test::helper_limit());
  ASSERT_TRUE(ends.ok());
  const std::uint64_t before_end = table.gone_so_far();
  // Its input closed while the table is waited on: it exits, is reaped.
  std::thread ender([&] {
    ends->stdin_pipe().reset();
    (void)ends->wait(test::helper_limit());
  });
  EXPECT_TRUE(table.wait_for_one_gone(before_end, far, {}));
  ender.join();
  (void)runs_on.end();
  EXPECT_EQ(table.size(), 0u);
}

TEST(ChildTable, NothingStartsOnceTheTableIsClosed) {
  ChildTable table;
  EXPECT_EQ(table.end_all(0ms), 0u);
  auto child = Child::spawn({.program = "true", .children = &table}, test::helper_limit());
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().code, ECANCELED);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.admit().has_value());
  // Another table is not affected.
  ChildTable other;
  auto elsewhere = Child::spawn({.program = "true", .children = &other}, test::helper_limit());
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_TRUE(elsewhere->wait(test::helper_limit()).ok());
}

// The server's stop ends the children, then the end by the signal ends them
// again: a child that cannot die is waited for until the first call's limit,
// once, however many calls follow and whatever limit each names.
TEST(ChildTable, TheLimitOfTheWaitIsCountedOnceFromTheFirstEnd) {
  ChildTable table;
  EXPECT_FALSE(table.ends_by().has_value());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(table.end_all(2s), 0u);
  const auto after = std::chrono::steady_clock::now();
  const std::optional<std::chrono::steady_clock::time_point> first = table.ends_by();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first, before + 2s);
  EXPECT_LE(*first, after + 2s);
  for (const std::chrono::milliseconds later : {2000ms, 600'000ms, 0ms}) {
    EXPECT_EQ(table.end_all(later), 0u);
    EXPECT_EQ(table.ends_by(), first) << later.count() << " ms";
  }
}

}  // namespace child_table_test
}  // namespace tessaron::base
