#include "base/held_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/descriptor_budget.h"
#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace held_folders_test {

namespace fs = std::filesystem;

// The budget's room is half of what is free or held through it, measured
// again when the limit changes; what is given back is free again.
TEST(DescriptorBudget, HoldsHalfOfWhatIsFreeAndFollowsTheLimit) {
  const int status =
      test::in_child_with_soft_limit(64, test::InheritedDescriptors::kStandardOnly, [] {
        DescriptorBudget budget;
        const std::size_t free = free_descriptors();
        std::vector<HeldDescriptor> held;
        while (!budget.over()) held.push_back(budget.hold(UniqueFd(::dup(2))));
        // One past the room: half of what was free, give or take the one.
        if (held.size() < free / 2 || held.size() > free / 2 + 2) return 10;
        if (budget.held() != held.size()) return 11;
        held.pop_back();
        if (budget.over()) return 12;
        struct rlimit lower;
        if (::getrlimit(RLIMIT_NOFILE, &lower) != 0) return 13;
        lower.rlim_cur = 40;
        if (::setrlimit(RLIMIT_NOFILE, &lower) != 0) return 14;
        if (!budget.over()) return 15;
        held.clear();
        if (budget.held() != 0 || budget.over()) return 16;
        return 0;
      });
  EXPECT_EQ(status, 0);
}

// A way 300 folders deep is walked, and every level reached again, with
// the budget's room of descriptors at a soft limit of 64; a level another
// folder took the place of meanwhile is not reached (ESTALE).
TEST(HeldFolders, AWayDeeperThanTheLimitIsHeldByTheBudget) {
  test::TempDir dir{"held-folders"};
  constexpr int kDepth = 300;
  fs::path deep = dir.path();
  for (int level = 1; level <= kDepth; ++level) deep /= "l" + std::to_string(level);
  fs::create_directories(deep);
  const int status =
      test::in_child_with_soft_limit(64, test::InheritedDescriptors::kStandardOnly, [&] {
        UniqueFd base_fd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!base_fd.valid()) return 10;
        DescriptorBudget budget;
        HeldFolders chain(base_fd.get(), O_PATH, budget);
        for (int level = 1; level <= kDepth; ++level) {
          auto above = chain.deepest();
          if (!above) return 11;
          const std::string name = "l" + std::to_string(level);
          UniqueFd fd(
              ::openat(*above, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          struct stat st;
          if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return 12;
          chain.push(name, std::move(fd), st);
          if (budget.held() > 40) return 13;
        }
        for (int level = kDepth; level >= 1; level -= 7) {
          auto at = chain.at(static_cast<std::size_t>(level));
          struct stat st;
          if (!at || ::fstat(*at, &st) != 0 || st.st_ino != chain.st(level).st_ino) return 14;
        }
        // Walked back up a level at a time, as a removal does: each is the
        // folder it was, and no more is held than the room.
        for (std::size_t level = kDepth; level >= 1; --level) {
          chain.truncate(level);
          auto at = chain.at(level);
          struct stat st;
          if (!at || ::fstat(*at, &st) != 0 || st.st_ino != chain.st(level).st_ino) return 22;
          if (budget.held() > 40) return 23;
        }
        // With room for one, three levels entered: the first is let go, and
        // another folder put at its name meanwhile is not reached.
        std::vector<UniqueFd> taken;
        while (free_descriptors() > 3) {
          taken.emplace_back(::dup(2));
          if (!taken.back().valid()) return 20;
        }
        // The figure the room is derived from: exactly three free, so one held
        // at each level entered and the room one.
        if (free_descriptors() != 3) return 21;
        DescriptorBudget small;
        HeldFolders three(base_fd.get(), O_PATH, small);
        fs::path way = dir.path();
        for (int level = 1; level <= 3; ++level) {
          const std::string name = "l" + std::to_string(level);
          way /= name;
          UniqueFd fd(::open(way.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          struct stat st;
          if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return 15;
          three.push(name, std::move(fd), st);
        }
        if (small.held() != 2) return 16;
        three.truncate(1);
        std::error_code ec;
        fs::rename(dir.path() / "l1", dir.path() / "moved", ec);
        if (ec) return 17;
        fs::create_directory(dir.path() / "l1", ec);
        if (ec) return 18;
        auto swapped = three.at(1);
        if (swapped || swapped.error() != ESTALE) return 19;
        return 0;
      });
  EXPECT_EQ(status, 0);
}

}  // namespace held_folders_test
}  // namespace tessaron::base
