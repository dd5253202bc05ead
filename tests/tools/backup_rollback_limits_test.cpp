// Rollbacks at the limits on descriptors users have (a container's or a CI
// runner's hard limit of 64, a shell's 1,024): each journey is set up in
// this process and rolled back in a forked child whose soft and hard limit
// is the row's (lowering the hard limit cannot be undone, so never here).
// Each must finish in one try and lose nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "backup_fixture.h"
#include "base/clock.h"
#include "base/descriptor_budget.h"
#include "base/unique_fd.h"
#include "support/deep_tree.h"
#include "support/lacking_file_system.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/restore_temporaries.h"

namespace tessaron::tools::backup {
namespace backup_rollback_limits_test {

namespace fs = std::filesystem;
using backup_test::read_file;
using backup_test::write_file;

// Runs `body` in a forked child whose soft and hard limit on descriptors
// are `limit`; what it gives back is what the child found wrong (empty:
// nothing), or why the child could not tell. The child ends with _exit, so
// what it started ends before that: the removal of undone turns that each
// of `managers` started in it (a thread of the manager, which the child
// never destroys) is waited for.
std::string in_child_with_hard_limit(rlim_t limit, const std::function<std::string()>& body,
                                     const std::vector<std::shared_ptr<BackupManager>>& managers) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const struct rlimit wanted { limit, limit };
    std::string found = ::setrlimit(RLIMIT_NOFILE, &wanted) == 0 ? body() : "setrlimit failed";
    for (const auto& manager : managers) manager->wait_for_undone_turns();
    const char* at = found.data();
    std::size_t left = found.size();
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    // The test's exit handlers are not the child's to run.
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string found;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    found.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "the child could not be waited for";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return found + "the child ended with status " + std::to_string(status);
  }
  return found;
}

class RollbackLimitsTest : public backup_test::TempHome {
 protected:
  // A workspace named `name` and its session.
  struct Workspace {
    fs::path dir;
    std::shared_ptr<BackupManager> manager;
  };
  Workspace workspace(const std::string& name) {
    fs::create_directories(root_ / name);
    Workspace out{fs::canonical(root_ / name), nullptr};
    auto created = BackupManager::create_session(out.dir, {}, base::real_clock());
    EXPECT_TRUE(created) << created.error().text;
    if (created) out.manager = *created;
    return out;
  }
  // What the write tool does: save, then write.
  static void tool_write(BackupManager& manager, const fs::path& p, const std::string& content) {
    ASSERT_TRUE(manager.save_before_write(p));
    write_file(p, content);
  }
  // A run: a snapshot around `body`, committed.
  static void run(BackupManager& manager, const std::function<void()>& body) {
    auto snapshot = backup_test::snapshot_of(manager);
    ASSERT_TRUE(snapshot.has_value());
    body();
    auto committed = manager.commit_snapshot(std::move(*snapshot));
    ASSERT_TRUE(committed) << committed.error().text;
  }
  // What a rollback to `turn` found wrong, where it failed.
  static std::string rolled_back(BackupManager& manager, const std::string& turn,
                                 std::size_t restored) {
    auto r = manager.restore_to_turn(turn);
    if (!r) return "rollback failed: " + r.error().text + "\n";
    if (r->restored.size() != restored) {
      return "restored " + std::to_string(r->restored.size()) + " files, not " +
             std::to_string(restored) + "\n";
    }
    return {};
  }
};

// Removes the tree at `path` however deep it is, through the program's walk
// (a few descriptors, where the library's remove_all holds one per level).
void remove_deep(const fs::path& path) { test::remove_tree(path); }

// The hard limits of the rows; one above the machine's is skipped.
const rlim_t kLimits[] = {64, 1024};

bool hard_limit_allows(rlim_t limit) {
  struct rlimit now;
  return ::getrlimit(RLIMIT_NOFILE, &now) == 0 &&
         (now.rlim_max == RLIM_INFINITY || now.rlim_max >= limit);
}

// Makes the folders "d/d/…/d", `depth` deep, below `dir` (short names: the
// whole path stays within what the system takes as one), a folder at a time
// from the one above (the library's create_directories refuses such
// depths); gives the deepest one's path.
fs::path deep_folder(const fs::path& dir, int depth) {
  fs::path out = dir;
  base::UniqueFd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < depth && at.valid(); ++level) {
    if (::mkdirat(at.get(), "d", 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << "mkdir at level " << level << ": " << std::strerror(errno);
      break;
    }
    at.reset(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    out /= "d";
  }
  EXPECT_TRUE(at.valid()) << std::strerror(errno);
  return out;
}

// Every journey finishes in one try at each limit, every file back as it
// was, every version the rollback took away kept.
TEST_F(RollbackLimitsTest, EachJourneyFinishesInOneTryAtEachLimit) {
  // Past each limit: as many turns, folders and levels as descriptors and
  // 40 more (104 at 64, 1,064 at 1,024), a path at least 600 deep; two
  // workspaces of 104 folders each.
  constexpr int kBeyond = 40;
  constexpr int kLeastDepth = 600;
  constexpr int kEach = 104;
  enum class Journey { kManyTurns, kTreeMadeAgain, kDeepPath, kTwoAtOnce };
  const struct {
    const char* name;
    Journey journey;
  } journeys[] = {
      {"more turns than descriptors, each rewriting one file", Journey::kManyTurns},
      {"a deleted tree of more folders than descriptors made again, 0750 kept",
       Journey::kTreeMadeAgain},
      {"a file deeper than the descriptors, rewritten and then edited by the user",
       Journey::kDeepPath},
      {"two workspaces rolled back at once", Journey::kTwoAtOnce},
  };
  for (const rlim_t limit : kLimits) {
    for (const auto& row : journeys) {
      SCOPED_TRACE(std::string(row.name) + " at hard " + std::to_string(limit));
      if (!hard_limit_allows(limit)) {
        GTEST_SKIP() << "the hard limit on descriptors is below " << limit;
      }
      const int files = static_cast<int>(limit) + kBeyond;
      const int depth = std::max(kLeastDepth, files);
      fs::remove_all(root_ / "w1");
      fs::remove_all(root_ / "w2");
      Workspace w = workspace("w1");
      ASSERT_TRUE(w.manager);
      std::function<std::string()> roll;
      std::function<void()> check;
      std::vector<std::shared_ptr<BackupManager>> managers{w.manager};
      switch (row.journey) {
        case Journey::kManyTurns: {
          for (int i = 0; i < files; ++i) write_file(w.dir / ("f" + std::to_string(i)), "old");
          ASSERT_TRUE(w.manager->begin_turn("t0"));
          for (int i = 0; i < files; ++i) {
            ASSERT_TRUE(w.manager->begin_turn("u" + std::to_string(i)));
            tool_write(*w.manager, w.dir / ("f" + std::to_string(i)), "new");
          }
          roll = [&] { return rolled_back(*w.manager, "t0", files); };
          check = [&] {
            for (int i = 0; i < files; ++i) {
              EXPECT_EQ(read_file(w.dir / ("f" + std::to_string(i))), "old") << i;
            }
          };
          break;
        }
        case Journey::kTreeMadeAgain: {
          for (int i = 0; i < files; ++i) {
            const fs::path d = w.dir / "tree" / ("d" + std::to_string(i));
            write_file(d / "f.md", "f" + std::to_string(i));
            ASSERT_EQ(::chmod(d.c_str(), 0750), 0);
          }
          ASSERT_TRUE(w.manager->begin_turn("t0"));
          ASSERT_TRUE(w.manager->begin_turn("t1"));
          run(*w.manager, [&] { fs::remove_all(w.dir / "tree"); });
          roll = [&] { return rolled_back(*w.manager, "t0", files); };
          check = [&] {
            for (int i = 0; i < files; ++i) {
              const fs::path d = w.dir / "tree" / ("d" + std::to_string(i));
              EXPECT_EQ(read_file(d / "f.md"), "f" + std::to_string(i));
              struct stat st;
              ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
              EXPECT_EQ(st.st_mode & 07777, 0750u) << d;
            }
          };
          break;
        }
        case Journey::kDeepPath: {
          const fs::path deep = deep_folder(w.dir, depth);
          write_file(deep / "f.md", "t0");
          ASSERT_TRUE(w.manager->begin_turn("t0"));
          ASSERT_TRUE(w.manager->begin_turn("t1"));
          tool_write(*w.manager, deep / "f.md", "t1");
          write_file(deep / "f.md", "the user's edit");
          roll = [&] { return rolled_back(*w.manager, "t0", 1); };
          check = [&, deep] {
            EXPECT_EQ(read_file(deep / "f.md"), "t0");
            // The user's edit is kept aside, as deep below the session.
            bool kept = false;
            const fs::path aside = w.manager->session_dir() / "moved-aside";
            const fs::path below = deep.lexically_relative(w.dir) / "f.md";
            std::error_code none;  // no folder: nothing kept
            for (const auto& folder : fs::directory_iterator(aside, none)) {
              if (fs::exists(folder.path() / below) &&
                  read_file(folder.path() / below) == "the user's edit") {
                kept = true;
              }
            }
            EXPECT_TRUE(kept);
            // Deeper than the descriptors this process may have: the
            // library's removal holds one per level.
            remove_deep(w.dir);
            remove_deep(w.manager->session_dir());
          };
          break;
        }
        case Journey::kTwoAtOnce: {
          Workspace other = workspace("w2");
          ASSERT_TRUE(other.manager);
          managers.push_back(other.manager);
          for (Workspace* each : {&w, &other}) {
            for (int i = 0; i < kEach; ++i) {
              write_file(each->dir / ("d" + std::to_string(i)) / "f.md", "old");
            }
            ASSERT_TRUE(each->manager->begin_turn("t0"));
            ASSERT_TRUE(each->manager->begin_turn("t1"));
            for (int i = 0; i < kEach; ++i) {
              tool_write(*each->manager, each->dir / ("d" + std::to_string(i)) / "f.md", "new");
            }
          }
          // The second rolls back whole while the first holds what it
          // holds, at its first file judged.
          roll = [&, other] {
            std::string found;
            bool started = false;
            w.manager->set_rollback_hook([&](RollbackStep step, const fs::path&) {
              if (step != RollbackStep::kJudged || std::exchange(started, true)) return;
              found += rolled_back(*other.manager, "t0", kEach);
            });
            found += rolled_back(*w.manager, "t0", kEach);
            if (!started) found += "the first rollback judged no file\n";
            return found;
          };
          check = [&, other] {
            for (const Workspace* each : std::initializer_list<const Workspace*>{&w, &other}) {
              for (int i = 0; i < kEach; ++i) {
                EXPECT_EQ(read_file(each->dir / ("d" + std::to_string(i)) / "f.md"), "old")
                    << each->dir << " " << i;
              }
            }
          };
          break;
        }
      }
      EXPECT_EQ(in_child_with_hard_limit(limit, roll, managers), "");
      check();
    }
  }
}

// A try that stops after putting files back (the checkpoint store found
// writable by others midway) names what it had done; the next try, once
// the store is safe again, finishes and lists each file as it stands: the
// files the first try put back are restored, never removed.
TEST_F(RollbackLimitsTest, AnotherTryListsWhatAnEarlierTryPutBackAsRestored) {
  constexpr int kFiles = 10;
  Workspace w = workspace("w1");
  ASSERT_TRUE(w.manager);
  auto name = [&](int i) { return w.dir / ("d" + std::to_string(i)) / "f.md"; };
  for (int i = 0; i < kFiles; ++i) write_file(name(i), "old");
  ASSERT_TRUE(w.manager->begin_turn("t0"));
  ASSERT_TRUE(w.manager->begin_turn("t1"));
  for (int i = 0; i < kFiles; ++i) tool_write(*w.manager, name(i), "new");
  const fs::path session = w.manager->session_dir();
  struct stat safe;
  ASSERT_EQ(::stat(session.c_str(), &safe), 0);
  int judged = 0;
  w.manager->set_rollback_hook([&](RollbackStep step, const fs::path&) {
    if (step == RollbackStep::kJudged && ++judged == kFiles / 2) {
      ASSERT_EQ(::chmod(session.c_str(), 0777), 0);
    }
  });
  auto first = w.manager->restore_to_turn("t0");
  ASSERT_EQ(::chmod(session.c_str(), safe.st_mode & 07777), 0);
  w.manager->set_rollback_hook(nullptr);
  ASSERT_FALSE(first) << "the first try did not stop";
  EXPECT_NE(first.error().text.find("(done before it stopped: restored "), std::string::npos)
      << first.error().text;
  auto again = w.manager->restore_to_turn("t0");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->restored.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(again->removed, std::vector<fs::path>{});
  EXPECT_EQ(again->moved_aside.size(), 0u);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(read_file(name(i)), "old") << i;
}

// A folder made again that the budget let go, and that the user replaced
// before the rollback ended, is named with the mode of the folder at its
// name now, which is not the one made and is left alone (the one made
// went on with its own mode).
TEST_F(RollbackLimitsTest, AFolderLetGoAndReplacedIsNamedWithTheModeStandingThere) {
  constexpr rlim_t kLimit = 64;
  constexpr int kFolders = 104;
  if (!hard_limit_allows(kLimit)) GTEST_SKIP() << "the hard limit on descriptors is below 64";
  Workspace w = workspace("w1");
  ASSERT_TRUE(w.manager);
  auto folder = [&](int i) { return w.dir / "tree" / ("d" + std::to_string(i)); };
  for (int i = 0; i < kFolders; ++i) {
    write_file(folder(i) / "f.md", "f" + std::to_string(i));
    ASSERT_EQ(::chmod(folder(i).c_str(), 0750), 0);
  }
  ASSERT_TRUE(w.manager->begin_turn("t0"));
  ASSERT_TRUE(w.manager->begin_turn("t1"));
  run(*w.manager, [&] {
    fs::remove_all(w.dir / "tree");
    write_file(w.dir / "made.md", "made in t1");
  });
  const std::string found = in_child_with_hard_limit(
      kLimit,
      [&]() -> std::string {
        // Once every file is back, as the file t1 made is taken out: the first
        // folder made (let go first) is moved away and another made at its name.
        w.manager->set_rollback_hook([&](RollbackStep step, const fs::path& at) {
          if (step != RollbackStep::kJudged || at != w.dir / "made.md") return;
          if (::rename(folder(0).c_str(), (w.dir / "moved").c_str()) != 0 ||
              ::mkdir(folder(0).c_str(), 0755) != 0 || ::chmod(folder(0).c_str(), 0755) != 0) {
            std::abort();
          }
        });
        auto r = w.manager->restore_to_turn("t0");
        if (!r) return "rollback failed: " + r.error().text + "\n";
        const std::vector<std::string> expected = {
            folder(0).string() +
            " keeps mode 0755, not the recorded 0750: another folder stands there now"};
        if (r->notices != expected)
          return "notices: " + ::testing::PrintToString(r->notices) + "\n";
        return {};
      },
      {w.manager});
  EXPECT_EQ(found, "");
  struct stat st;
  ASSERT_EQ(::stat(folder(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the user's folder was changed";
  ASSERT_EQ(::stat((w.dir / "moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(w.dir / "moved" / "f.md"), "f0");
  for (int i = 1; i < kFolders; ++i) {
    ASSERT_EQ(::stat(folder(i).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << i;
  }
}

// A rollback cut short by a limit lowered while it holds a batch of
// folders (a container that lowers a running server's limit) may fail; it
// leaves nothing that makes the next one smaller or slower than a fresh
// server's. The same rollback asked again, and another workspace's, each
// finish in one try at the lowered limit, and no try waits for room while
// it could let something go.
TEST_F(RollbackLimitsTest, ARollbackAfterOneCutByALoweredLimitFinishesInOneTry) {
  constexpr rlim_t kStarted = 4096;
  constexpr rlim_t kLowered = 64;
  if (!hard_limit_allows(kStarted)) GTEST_SKIP() << "the hard limit on descriptors is below 4096";
  Workspace w = workspace("w1");
  Workspace other = workspace("w2");
  ASSERT_TRUE(w.manager);
  ASSERT_TRUE(other.manager);
  // Each workspace's files, `per_folder` to a folder.
  const struct Row {
    const Workspace* in;
    int folders;
    int per_folder;
    fs::path name(int i) const {
      return in->dir / ("g" + std::to_string(i / per_folder)) / ("f" + std::to_string(i) + ".md");
    }
    int files() const { return folders * per_folder; }
  } rows[] = {{&w, 400, 1}, {&other, 100, 2}};
  for (const Row& row : rows) {
    for (int i = 0; i < row.files(); ++i) write_file(row.name(i), "old " + std::to_string(i));
    ASSERT_TRUE(row.in->manager->begin_turn("t0"));
    ASSERT_TRUE(row.in->manager->begin_turn("t1"));
    for (int i = 0; i < row.files(); ++i) tool_write(*row.in->manager, row.name(i), "new");
  }
  const std::string found = in_child_with_hard_limit(
      kStarted,
      [&]() -> std::string {
        base::DescriptorBudget& budget = base::DescriptorBudget::process();
        // Once the first batch holds most of its 400 folders (more than the
        // next rollbacks hold before their first batch, so a room learnt
        // here would still size those), the limit goes down under it, soft
        // and hard.
        bool lowered = false;
        RestoreTemporaries::set_writing_hook([&](const std::string&) {
          if (lowered || budget.held() < 350) return;
          const struct rlimit low { kLowered, kLowered };
          if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::abort();
          lowered = true;
        });
        int waits = 0;
        budget.set_wait_for_room([&](std::size_t) { ++waits; });
        std::string found;
        auto first = w.manager->restore_to_turn("t0");  // fails or not, as it may
        RestoreTemporaries::set_writing_hook(nullptr);
        if (!lowered) found += "the limit was never lowered\n";
        // Another workspace's first, then the same again where it failed:
        // neither waits for room, as none does in a fresh process at this
        // limit.
        std::vector<const Row*> again = {&rows[1]};
        if (!first) again.push_back(&rows[0]);
        for (const Row* row : again) {
          waits = 0;
          found += rolled_back(*row->in->manager, "t0", static_cast<std::size_t>(row->files()));
          if (waits != 0) {
            found += row->in->dir.string() + ": " + std::to_string(waits) + " waits for room\n";
          }
        }
        budget.set_wait_for_room(nullptr);
        return found;
      },
      {w.manager, other.manager});
  EXPECT_EQ(found, "");
  for (const Row& row : rows) {
    for (int i = 0; i < row.files(); ++i) {
      ASSERT_EQ(read_file(row.name(i)), "old " + std::to_string(i)) << row.in->dir;
    }
  }
}

// Two rollbacks at once at hard 64, beside 20 requests in flight that hold
// descriptors of their own, each finish in one try: wherever a step opens
// something and is short of a descriptor, it lets go of what it keeps for
// the end or waits for room. The moments are chosen: every descriptor free
// is taken as the first rollback judges its first file (and the second
// starts then), again at every 40th file the second judges and half way
// through the first; each wait for room gives back one only.
TEST_F(RollbackLimitsTest, TwoRollbacksUnderLoadEachFinishInOneTry) {
  constexpr rlim_t kLimit = 64;
  constexpr int kEach = 160;
  constexpr int kRequests = 20;
  if (!hard_limit_allows(kLimit)) GTEST_SKIP() << "the hard limit on descriptors is below 64";
  Workspace w = workspace("w1");
  Workspace other = workspace("w2");
  ASSERT_TRUE(w.manager);
  ASSERT_TRUE(other.manager);
  auto name = [](const Workspace& in, int i) {
    return in.dir / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".md");
  };
  for (const Workspace* each : {&w, &other}) {
    for (int i = 0; i < kEach; ++i) write_file(name(*each, i), "old " + std::to_string(i));
    ASSERT_TRUE(each->manager->begin_turn("t0"));
    ASSERT_TRUE(each->manager->begin_turn("t1"));
    for (int i = 0; i < kEach; ++i) tool_write(*each->manager, name(*each, i), "new");
  }
  const std::string found = in_child_with_hard_limit(
      kLimit,
      [&]() -> std::string {
        std::string found;
        // The requests in flight: a descriptor each.
        std::vector<base::UniqueFd> requests;
        for (int i = 0; i < kRequests; ++i) {
          requests.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          if (!requests.back().valid()) return "open: " + std::string(std::strerror(errno));
        }
        // What the load takes at the moments chosen, and gives back two at a
        // time while a rollback waits for room.
        std::vector<base::UniqueFd> taken;
        auto take_all = [&] {
          for (int fd; (fd = ::dup(2)) >= 0;) taken.emplace_back(fd);
        };
        int waits = 0;
        base::DescriptorBudget::process().set_wait_for_room([&](std::size_t) {
          ++waits;
          if (!taken.empty()) taken.pop_back();
        });
        int other_judged = 0;
        other.manager->set_rollback_hook([&](RollbackStep step, const fs::path&) {
          if (step == RollbackStep::kJudged && ++other_judged % 40 == 0) take_all();
        });
        int judged = 0;
        w.manager->set_rollback_hook([&](RollbackStep step, const fs::path&) {
          if (step != RollbackStep::kJudged) return;
          ++judged;
          if (judged == 1) {
            take_all();
            found += rolled_back(*other.manager, "t0", kEach);
          } else if (judged == kEach / 2) {
            take_all();
          }
        });
        found += rolled_back(*w.manager, "t0", kEach);
        if (judged < kEach / 2)
          found += "the first rollback judged " + std::to_string(judged) + "\n";
        if (waits == 0) found += "no step was short of a descriptor\n";
        if (other_judged < kEach) {
          found += "the second rollback judged " + std::to_string(other_judged) + "\n";
        }
        base::DescriptorBudget::process().set_wait_for_room(nullptr);
        return found;
      },
      {w.manager, other.manager});
  EXPECT_TRUE(found.empty()) << found;
  for (const Workspace* each : {&w, &other}) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(read_file(name(*each, i)), "old " + std::to_string(i)) << each->dir << " " << i;
    }
  }
}

// Eight rollbacks at once in one process, beside 16 requests in flight
// that hold a descriptor each, under a soft limit of 256 and of 1,024
// (lowered here, given back after), on a file system with links and rename
// flags and on one with neither (the seam's FUSE profile: each file put
// back is made at its name and holds a descriptor until its bits are
// given): each sizes what it holds from its share of the process's one
// budget, and lets go of what it holds before it waits for room, so each
// finishes in one try, every file back. The moment is chosen: no rollback
// judges its first file before all eight have started.
TEST_F(RollbackLimitsTest, EightRollbacksAtOnceEachFinishInOneTry) {
  constexpr int kRollbacks = 8;
  constexpr int kRequests = 16;
  const struct Row {
    rlim_t soft;
    int folders;
    int per_folder;
  } rows[] = {{256, 20, 4}, {1024, 40, 4}};
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int rows_run = 0;
  for (const char* profile_name : {"plain", "fuse"}) {
    const auto profile =
        std::find_if(std::begin(test::kFileSystemProfiles), std::end(test::kFileSystemProfiles),
                     [&](const auto& p) { return std::string_view(p.name) == profile_name; });
    ASSERT_NE(profile, std::end(test::kFileSystemProfiles));
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(profile_name) + " at soft " + std::to_string(row.soft));
      // A row above the hard limit is passed over; the others still run.
      if (before.rlim_max != RLIM_INFINITY && before.rlim_max < row.soft) continue;
      ++rows_run;
      test::LackingFileSystem lacking(*profile);
      const int files = row.folders * row.per_folder;
      std::vector<fs::path> dirs;
      std::vector<std::shared_ptr<BackupManager>> managers;
      auto name = [&](int w, int i) {
        return dirs[w] / ("g" + std::to_string(i / row.per_folder)) /
               ("f" + std::to_string(i) + ".md");
      };
      for (int w = 0; w < kRollbacks; ++w) {
        const fs::path dir = root_ / ("w" + std::to_string(w));
        fs::remove_all(dir);
        fs::create_directories(dir);
        dirs.push_back(fs::canonical(dir));
        auto created = BackupManager::create_session(dirs.back(), {}, base::real_clock(), lacking);
        ASSERT_TRUE(created) << created.error().text;
        managers.push_back(*created);
        for (int i = 0; i < files; ++i) write_file(name(w, i), "old " + std::to_string(i));
        ASSERT_TRUE(managers[w]->begin_turn("t0"));
        ASSERT_TRUE(managers[w]->begin_turn("t1"));
        run(*managers[w], [&] {
          for (int i = 0; i < files; ++i) write_file(name(w, i), "new");
        });
      }
      std::vector<std::string> found(kRollbacks);
      {
        struct rlimit low = before;
        low.rlim_cur = row.soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        struct GiveBack {
          struct rlimit limit;
          ~GiveBack() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } give_back{before};
        std::vector<base::UniqueFd> requests;
        for (int i = 0; i < kRequests; ++i) {
          requests.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
          ASSERT_TRUE(requests.back().valid()) << std::strerror(errno);
        }
        // Each rollback arrives once: at its first file judged, where it
        // waits for the others, or at its end where it judged none.
        std::mutex mu;
        std::condition_variable all_started;
        int started = 0;
        auto arrive = [&](bool wait) {
          std::unique_lock lock(mu);
          if (++started == kRollbacks) all_started.notify_all();
          if (wait) all_started.wait(lock, [&] { return started >= kRollbacks; });
        };
        {
          std::vector<std::jthread> threads;
          for (int w = 0; w < kRollbacks; ++w) {
            threads.emplace_back([&, w] {
              bool arrived = false;
              managers[w]->set_rollback_hook([&](RollbackStep step, const fs::path&) {
                if (step == RollbackStep::kJudged && !std::exchange(arrived, true)) arrive(true);
              });
              found[w] = rolled_back(*managers[w], "t0", static_cast<std::size_t>(files));
              if (!std::exchange(arrived, true)) arrive(false);
            });
          }
        }
        for (const auto& manager : managers) {
          manager->set_rollback_hook(nullptr);
          manager->wait_for_undone_turns();
        }
      }
      for (int w = 0; w < kRollbacks; ++w) {
        EXPECT_EQ(found[w], "") << dirs[w];
        for (int i = 0; i < files; ++i) {
          ASSERT_EQ(read_file(name(w, i)), "old " + std::to_string(i)) << dirs[w];
        }
      }
    }
  }
  if (rows_run == 0) GTEST_SKIP() << "the hard limit on descriptors is below 256";
}

// The rollback opens every descriptor through the one entry point that
// tries again within the budget (base::open_at, dup_descriptor,
// open_listing, and FileOps built on them): no file of the checkpoints,
// nor what a rollback walks through in base, makes a descriptor any other
// way, so no step can be left off the retry.
TEST(RollbackOpens, EveryDescriptorIsOpenedThroughTheBudget) {
  const fs::path sources = TESSARON_SOURCES;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(sources / "tools" / "backup")) {
    files.push_back(entry.path());
  }
  for (const char* reached : {"held_folders.cpp", "remove_tree.cpp", "beneath.cpp",
                              "directory_entries.cpp", "directory_flush.cpp", "atomic_file.cpp"}) {
    files.push_back(sources / "base" / reached);
  }
  // A call that makes a descriptor, named as the system names it.
  const std::regex made_otherwise(
      R"(((^|[^\w])::(open|openat|openat2|creat|opendir|dup|dup2|dup3|pipe|pipe2|socket|memfd_create|)"
      R"(mkstemp|mkostemp|eventfd|epoll_create1|inotify_init1)\s*\()|F_DUPFD|SYS_open)");
  ASSERT_GE(files.size(), 20u) << sources;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string code = line.substr(0, line.find("//"));
      EXPECT_FALSE(std::regex_search(code, made_otherwise))
          << file << ":" << number << ": " << line;
    }
  }
}

}  // namespace backup_rollback_limits_test
}  // namespace tessaron::tools::backup
