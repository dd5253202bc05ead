#include "base/descriptor_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/spawn.h"
#include "support/child_limit.h"
#include "support/descriptor_limit.h"

namespace tessaron::base {
namespace descriptor_budget_test {

bool hard_limit_at_least(rlim_t wanted) {
  struct rlimit limit;
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
         (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted);
}

// Whatever the process holds already, what is free is its soft limit less
// what is open: none once every number is taken (the kernel's table cannot
// even be listed then), and each one closed again is free again.
TEST(DescriptorBudget, WhatIsFreeIsTheSoftLimitLessWhatIsOpen) {
  for (const rlim_t soft : {rlim_t{64}, rlim_t{256}, rlim_t{1024}}) {
    SCOPED_TRACE(soft);
    if (!hard_limit_at_least(soft))
      GTEST_SKIP() << "the hard limit on descriptors is below " << soft;
    const int status = test::in_child_with_soft_limit(soft, test::InheritedDescriptors::kKept, [] {
      std::vector<int> taken;
      for (int fd; (fd = ::dup(2)) >= 0;) taken.push_back(fd);
      if (errno != EMFILE || taken.size() < 6) return 10;
      if (free_descriptors() != 0) return 11;
      if (descriptors_to_hold() != 1) return 12;
      for (int i = 0; i < 6; ++i) {
        ::close(taken.back());
        taken.pop_back();
      }
      if (free_descriptors() != 6) return 13;
      if (descriptors_to_hold() != 3) return 14;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// The program's own soft limit goes up to the hard one; its children get
// back the one it was started with.
TEST(DescriptorBudget, TheLimitRaisedIsKeptForChildren) {
  if (!hard_limit_at_least(128)) GTEST_SKIP() << "the hard limit on descriptors is below 128";
  const int status = test::in_child_with_soft_limit(64, test::InheritedDescriptors::kKept, [] {
    raise_descriptor_limit();
    struct rlimit now;
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != now.rlim_max) return 10;
    const std::optional<struct rlimit> started = limit_for_children();
    if (!started || started->rlim_cur != 64 || started->rlim_max != now.rlim_max) return 11;
    // A program started now gets it, its standard descriptors and its
    // folder as asked, and none of this process's other descriptors.
    ::alarm(60);
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "ulimit -Sn; pwd; ls /proc/self/fd | wc -l; echo to-err >&2; exit 3"};
    options.cwd = "/";
    auto ran = run_and_collect(options, test::helper_limit());
    if (!ran) return 12;
    if (ran->out != "64\n/\n4\n" || ran->err != "to-err\n") return 13;
    if (ran->status.code() != 3) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
  // Where the soft limit is the hard one already, nothing changes.
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(test::in_child_with_soft_limit(limit.rlim_max, test::InheritedDescriptors::kKept,
                                           [] {
                                             raise_descriptor_limit();
                                             return limit_for_children() ? 1 : 0;
                                           }),
            0);
}

// Every free descriptor of the process taken (copies of 2), to be given
// back one at a time at the moments a test chooses.
struct Hoard {
  std::vector<int> taken;
  void take_all() {
    for (int fd; (fd = ::dup(2)) >= 0;) taken.push_back(fd);
  }
  bool give_back_one() {
    if (taken.empty()) return false;
    ::close(taken.back());
    taken.pop_back();
    return true;
  }
  void give_back_all() {
    while (give_back_one()) {
    }
  }
};

// A call short of a descriptor is tried again within the budget before it
// fails: at once where the caller lets go of one of its own, after a wait
// for room where it has none (the test gives one back there, at the moment
// it chooses), and with the system's reason once the waits are spent; any
// other failure is not tried again.
TEST(DescriptorBudget, ACallShortOfADescriptorIsTriedAgainWithinTheBudget) {
  const int status =
      test::in_child_with_soft_limit(64, test::InheritedDescriptors::kStandardOnly, [] {
        Hoard hoard;
        DescriptorBudget& budget = DescriptorBudget::process();
        std::vector<std::size_t> waits;
        budget.set_wait_for_room([&](std::size_t wait) { waits.push_back(wait); });
        // Let go of one of its own: no wait.
        hoard.take_all();
        {
          RoomToOpen room;
          int fd;
          while ((fd = ::dup(2)) < 0 && room.again(errno, [&] { return hoard.give_back_one(); })) {
          }
          if (fd < 0 || !waits.empty()) return 10;
          ::close(fd);
        }
        // None of its own: it waits, and another gives one back meanwhile.
        hoard.take_all();
        budget.set_wait_for_room([&](std::size_t wait) {
          waits.push_back(wait);
          if (wait == 2) hoard.give_back_one();
        });
        {
          RoomToOpen room;
          int fd;
          while ((fd = ::dup(2)) < 0 && room.again(errno)) {
          }
          if (fd < 0 || waits != std::vector<std::size_t>{0, 1, 2}) return 11;
          ::close(fd);
        }
        // Nothing given back: the system's reason, after the waits.
        hoard.take_all();
        waits.clear();
        budget.set_wait_for_room([&](std::size_t wait) { waits.push_back(wait); });
        {
          RoomToOpen room;
          int fd;
          while ((fd = ::dup(2)) < 0 && room.again(errno)) {
          }
          if (fd >= 0 || errno != EMFILE || waits.size() != kWaitsForRoom) return 12;
        }
        // Another failure: no second try.
        waits.clear();
        {
          RoomToOpen room;
          int tries = 0;
          while (++tries, ::dup(-1) < 0 && room.again(errno)) {
          }
          if (tries != 1 || errno != EBADF || !waits.empty()) return 13;
        }
        budget.set_wait_for_room(nullptr);
        return 0;
      });
  EXPECT_EQ(status, 0);
}

// The one entry point of a step that holds descriptors for long: outside a
// scope a call short of a descriptor fails at once; inside one it lets go
// of what the scopes keep (the innermost first, then the one around it),
// else waits for room; the waits are the thread's, so a step tried again
// around the call fails after kWaitsForRoom waits in all, not per try.
TEST(DescriptorBudget, TheOneEntryPointTriesAgainOnlyWithinAScope) {
  const int status =
      test::in_child_with_soft_limit(64, test::InheritedDescriptors::kStandardOnly, [] {
        Hoard hoard;
        DescriptorBudget& budget = DescriptorBudget::process();
        std::size_t waits = 0;
        budget.set_wait_for_room([&](std::size_t) { ++waits; });
        // Outside a scope: the plain call, once.
        hoard.take_all();
        if (open_at(AT_FDCWD, "/", O_PATH) >= 0 || errno != EMFILE || waits != 0) return 10;
        if (dup_descriptor(2) >= 0 || errno != EMFILE || open_listing("/") != nullptr) return 11;
        {
          // The inner scope has nothing to let go; the outer one has.
          int outer_let_go = 0;
          bool has_any = true;
          RoomOnThisThread outer([&] { return ++outer_let_go, has_any && hoard.give_back_one(); });
          RoomOnThisThread inner([] { return false; });
          const int fd = open_at(AT_FDCWD, "/", O_PATH | O_CLOEXEC);
          if (fd < 0 || outer_let_go != 1 || waits != 0) return 12;
          ::close(fd);
          // Nothing to let go: it waits, and the room comes back at the third.
          has_any = false;
          hoard.take_all();
          budget.set_wait_for_room([&](std::size_t) {
            if (++waits == 3) hoard.give_back_one();
          });
          const int copy = dup_descriptor(2);
          if (copy < 0 || waits != 3) return 13;
          ::close(copy);
          // Never any room: a step tried again around the call fails with
          // the system's reason after kWaitsForRoom waits in a row in all.
          hoard.take_all();
          waits = 0;
          budget.set_wait_for_room([&](std::size_t) { ++waits; });
          RoomToOpen step;
          int tries = 0;
          int fd2;
          while (++tries,
                 (fd2 = open_at(AT_FDCWD, "/", O_PATH | O_CLOEXEC)) < 0 && step.again(errno)) {
          }
          if (fd2 >= 0 || errno != EMFILE || waits != kWaitsForRoom) return 14;
          // An open that succeeds starts the count again.
          hoard.give_back_one();
          const int again = open_at(AT_FDCWD, "/", O_PATH | O_CLOEXEC);
          if (again < 0) return 15;
          budget.set_wait_for_room([&](std::size_t) {
            if (++waits == kWaitsForRoom + 1) ::close(again);
          });
          const int after = open_at(AT_FDCWD, "/", O_PATH | O_CLOEXEC);
          if (after < 0) return 16;
          ::close(after);
        }
        budget.set_wait_for_room(nullptr);
        hoard.give_back_all();
        return 0;
      });
  EXPECT_EQ(status, 0);
}

// The steps that hold many share the room: each outermost scope, on its
// own thread, counts while it is open, and what each may hold is the room
// divided among those open (at least 1), measured together; a nested scope
// counts nothing more, and the share is whole again once they end.
TEST(DescriptorBudget, StepsThatHoldManyShareTheRoom) {
  const int status =
      test::in_child_with_soft_limit(256, test::InheritedDescriptors::kStandardOnly, [] {
        DescriptorBudget& budget = DescriptorBudget::process();
        if (budget.sharers() != 0) return 10;
        const std::size_t alone = budget.share();
        if (alone != budget.room() || alone < 8) return 11;
        RoomOnThisThread first;
        RoomOnThisThread nested;
        if (budget.sharers() != 1 || budget.share() != budget.room()) return 12;
        const std::size_t steps = 4;
        std::vector<std::size_t> shares;
        {
          // Three more steps, each on its own thread, all open at once.
          std::mutex mu;
          std::condition_variable cv;
          std::size_t open = 1;
          bool done = false;
          std::vector<std::jthread> threads;
          for (std::size_t i = 1; i < steps; ++i) {
            threads.emplace_back([&] {
              RoomOnThisThread step;
              std::unique_lock lock(mu);
              ++open;
              cv.notify_all();
              cv.wait(lock, [&] { return done; });
            });
          }
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return open == steps; });
          shares = {budget.sharers(), budget.share(), budget.room()};
          done = true;
          cv.notify_all();
        }
        if (shares[0] != steps || shares[1] != std::max<std::size_t>(1, shares[2] / steps)) {
          return 13;
        }
        if (budget.sharers() != 1 || budget.share() != budget.room()) return 14;
        return 0;
      });
  EXPECT_EQ(status, 0);
}

}  // namespace descriptor_budget_test
}  // namespace tessaron::base
