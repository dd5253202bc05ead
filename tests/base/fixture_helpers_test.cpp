// The shared fixture helpers (support/temp_dir.h) stop a test where writing,
// reading or removing a fixture fails, naming the call, the path and errno,
// instead of handing it a wrong value to trip over later; a body run in a
// child (support/privileges.h) hands such a failure back.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/privileges.h"
#include "support/temp_dir.h"

namespace tessaron::base {
namespace fixture_helpers_test {

namespace fs = std::filesystem;

// What the helper threw, "" when it did not. The failure it also records is
// caught by the caller's EXPECT_NONFATAL_FAILURE.
std::string thrown_by(const std::function<void()>& call) {
  try {
    call();
  } catch (const test::FixtureError& e) {
    return e.what();
  }
  return "";
}

// Each fails for root as for anyone: no permission is involved.
TEST(FixtureHelpers, AFailedOperationStopsTheTestNamingTheCallAndErrno) {
  test::TempDir dir("fixture");
  const fs::path file = dir / "file";
  test::write_file(file, "x");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string said;
  } cases[] = {
      {"write over a directory", [&] { test::write_file(dir.path(), "x"); },
       "open for writing " + dir.path().string() + ": Is a directory"},
      {"write below a regular file", [&] { test::write_file(file / "x", "x"); },
       "create_directories " + file.string() + ": Not a directory"},
      {"read a directory", [&] { test::read_file(dir.path()); },
       "read " + dir.path().string() + ": Is a directory"},
      {"read below a regular file", [&] { test::read_file(file / "x"); },
       "open for reading " + (file / "x").string() + ": Not a directory"},
      {"a fake executable below a regular file",
       [&] { test::write_fake_executable(file, "tool", "exit 0"); },
       "create_directories " + file.string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string thrown;
    EXPECT_NONFATAL_FAILURE(thrown = thrown_by(c.call), c.said);
    EXPECT_EQ(thrown, c.said);
  }
  EXPECT_EQ(test::read_file(file), "x");
  EXPECT_EQ(test::read_file(dir / "never-made"), "") << "a missing file reads as empty";
}

TEST(FixtureHelpers, AFailureInAChildIsItsAnswer) {
  test::TempDir dir("fixture");
  const test::OrdinaryUser self{::geteuid(), ::getegid()};
  const auto ran = test::run_as(self, [&] {
    test::read_file(dir.path());
    return std::string("read a directory");
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "the child running as uid " + std::to_string(::geteuid()) +
                             " threw: read " + dir.path().string() + ": Is a directory");
}

}  // namespace fixture_helpers_test
}  // namespace tessaron::base
