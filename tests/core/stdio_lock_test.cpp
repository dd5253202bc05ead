/*
 * Checks how the lock file's path is chosen, how a startup error is printed and when
 * try_acquire_lock succeeds. A successful call returns a descriptor that holds the lock until it
 * is reset. A failed one returns an error with status 41 when another holder has the lock, or 42
 * when the file cannot be created or is refused. The tests also read files back, since a failed
 * attempt must leave their content alone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/home.h"
#include "core/stdio/lock.h"
#include "support/privileges.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessaron::core::stdio {
namespace stdio_lock_test {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LockPath, Choice) {
  test::TempDir home("lock-home");
  const std::string from_home = (home.path() / ".tessaron" / "tessaron.lock").string();
  // May hold nothing, in which case the last row expects the lock below /tmp.
  const std::optional<std::string> account = base::account_database_home();
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> home;
    std::string expected;
  };
  // A variable that is set wins even when relative or empty: an empty one gives an empty path, not
  // the home directory. Only a value that is not UTF-8 is passed over like an unset one.
  const Case cases[] = {
      {"variable verbatim", "rel/x.lock", home.path().string(), "rel/x.lock"},
      {"empty variable", "", home.path().string(), ""},
      {"variable not UTF-8", "/tmp/\xff.lock", home.path().string(), from_home},
      {"no variable", std::nullopt, home.path().string(), from_home},
      {"empty HOME: the account database", std::nullopt, "",
       (fs::path(account.value_or("/tmp")) / ".tessaron" / "tessaron.lock").string()},
  };
  for (const Case& c : cases) {
    test::ScopedEnv variable("TESSARON_TEST_LOCK", c.variable ? c.variable->c_str() : nullptr);
    test::ScopedEnv home_env("HOME", c.home ? c.home->c_str() : nullptr);
    EXPECT_EQ(lock_path("TESSARON_TEST_LOCK", "tessaron.lock"), c.expected) << c.name;
  }
}

TEST(StartupErrorLine, SortedCompactWithLossyPath) {
  const StartupError error{41,
                           "lock_conflict",
                           "another tessaron stdio instance is already running",
                           {{"lock_path", "/a/b"}}};
  // The keys come out sorted and the status, 41 here, is not part of the line.
  EXPECT_EQ(
      startup_error_line(error),
      "TESSARON_STARTUP_ERROR {\"details\":{\"lock_path\":\"/a/b\"},\"kind\":\"lock_conflict\","
      "\"message\":\"another tessaron stdio instance is already running\"}\n");
  // The byte ff must become U+FFFD (EF BF BD) in the details, because nlohmann's dump() throws on
  // invalid UTF-8 by default.
  auto failed = try_acquire_lock("/nonexistent-\xff/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().details, nlohmann::json({{"lock_path", "/nonexistent-\xEF\xBF\xBD/"}}));
}

TEST(TryAcquireLock, CreatesPrivateDirectoriesAndExcludesASecondHolder) {
  test::TempDir dir("lock");
  const fs::path path = dir / "a" / "b" / "tessaron.lock";
  auto first = try_acquire_lock(path.string());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  // Written while the first lock is held, to show that the file is emptied only after locking;
  // truncating it on open would wipe the holder's content.
  test::write_file(path, "left by someone");
  // Both attempts come from one process, so the lock has to conflict between descriptors. Classic
  // fcntl record locks belong to the process and would let this one through.
  auto second = try_acquire_lock(path.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 41);
  EXPECT_EQ(second.error().kind, "lock_conflict");
  EXPECT_EQ(second.error().message, "another tessaron stdio instance is already running");
  EXPECT_EQ(second.error().details, nlohmann::json({{"lock_path", path.string()}}));
  EXPECT_EQ(test::read_file(path), "left by someone") << "a start without the lock empties nothing";

  first->reset();
  auto third = try_acquire_lock(path.string());
  ASSERT_TRUE(third) << "released with the descriptor";
  EXPECT_EQ(test::read_file(path), "") << "a start that locks empties the file";
}

TEST(TryAcquireLock, RefusesWhatIsNotOurOwnRegularFile) {
  test::TempDir dir("lock-refuse");
  test::write_file(dir / "target", "keep");
  // Following the link would lock and empty the target. The expected text is that of ELOOP, which
  // open() gives for a final link under O_NOFOLLOW.
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "directory");
  test::write_file(dir / "foreign", "keep");
  // Holds the reason when this process may not give files away, and is empty when it may.
  const std::optional<std::string> cannot_give = test::cannot_give_files_to(test::kNobody);
  if (!cannot_give) {
    ASSERT_EQ(::chown((dir / "foreign").c_str(), test::kNobody, test::kNobody), 0);
  }
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const std::string base = dir.path().string();
  std::vector<Case> cases = {
      {"a link", base + "/link",
       "cannot create lock file " + base + "/link: Too many levels of symbolic links"},
      {"a directory", base + "/directory",
       "cannot create lock file " + base + "/directory: Is a directory"},
      {"an empty path", "", "cannot create lock file : No such file or directory"},
      {"below a file", base + "/target/x.lock",
       "cannot create lock file " + base + "/target/x.lock: Not a directory"},
  };
  // Without the chown the file still belongs to the current user, so this row would not be
  // refused.
  if (!cannot_give) {
    cases.push_back({"another owner's file", base + "/foreign",
                     "cannot create lock file " + base +
                         "/foreign: not a regular file owned by the current user"});
  }
  for (const Case& c : cases) {
    auto locked = try_acquire_lock(c.path);
    ASSERT_FALSE(locked) << c.name;
    EXPECT_EQ(locked.error().status, 42) << c.name;
    EXPECT_EQ(locked.error().kind, "lock_file_create_failed") << c.name;
    EXPECT_EQ(locked.error().message, c.message) << c.name;
    EXPECT_EQ(locked.error().details, nlohmann::json({{"lock_path", c.path}})) << c.name;
  }
  EXPECT_EQ(test::read_file(dir / "target"), "keep");
  EXPECT_EQ(test::read_file(dir / "foreign"), "keep");
  // Comes last because GTEST_SKIP returns from the test; the other rows have been checked by then.
  if (cannot_give) GTEST_SKIP() << "another owner's file: " << *cannot_give;
}

}  // namespace stdio_lock_test
}  // namespace tessaron::core::stdio
