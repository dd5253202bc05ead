// Where a path really leads: what the kernel opens, a file that does not
// exist yet included.

#include "base/physical_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tessaron::base {
namespace physical_path_test {

namespace fs = std::filesystem;

TEST(PhysicalPathTest, FollowsEveryLinkTheKernelWouldFollow) {
  test::TempDir dir;
  // The expected values are built by appending to this root, so it must be link-free itself;
  // otherwise a temporary folder reached through a link would fail the comparisons.
  const std::string root = fs::canonical(dir.path()).native();
  const fs::path r = root;
  fs::create_directories(r / "ws/sub");
  fs::create_directories(r / "home/.ssh");
  test::write_file(r / "ws/file", "x");
  // create_symlink takes the target first and stores it without checking that it exists, which is
  // how the dangling links are made. A relative target counts from the folder holding the link:
  // ../../home/.ssh/x in ws/sub leads to home/.ssh/x under the root.
  fs::create_symlink(r / "home/.ssh/authorized_keys", r / "ws/dangling_abs");
  fs::create_symlink("../home/.ssh/new_key", r / "ws/dangling_rel");
  fs::create_symlink("../../home/.ssh/x", r / "ws/sub/deeper");
  fs::create_symlink("dangling_rel", r / "ws/chain");
  fs::create_symlink("../home", r / "ws/dir_link");
  fs::create_symlink("file", r / "ws/to_file");
  fs::create_symlink("missing/inner", r / "ws/into_missing");

  // The two ".." rows differ on purpose. dir_link/../ws/file goes to home, up to the root, then
  // down to ws/file, where plain text folding would give ws/ws/file. none does not exist, so there
  // is nothing to follow and ".." just drops the name.
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  } cases[] = {
      {"existing file", root + "/ws/file", root + "/ws/file"},
      {"new file", root + "/ws/new.txt", root + "/ws/new.txt"},
      {"dangling final link, absolute target", root + "/ws/dangling_abs",
       root + "/home/.ssh/authorized_keys"},
      {"dangling final link, relative target", root + "/ws/dangling_rel",
       root + "/home/.ssh/new_key"},
      {"relative target read against the link's own directory", root + "/ws/sub/deeper",
       root + "/home/.ssh/x"},
      {"chain ending in a dangling link", root + "/ws/chain", root + "/home/.ssh/new_key"},
      {"link to a directory, new file below", root + "/ws/dir_link/.ssh/k", root + "/home/.ssh/k"},
      {"link to an existing file", root + "/ws/to_file", root + "/ws/file"},
      {"dangling link into a missing directory", root + "/ws/into_missing",
       root + "/ws/missing/inner"},
      {"'..' after a link climbs from its target", root + "/ws/dir_link/../ws/file",
       root + "/ws/file"},
      {"'..' below a missing name is lexical", root + "/ws/none/../file", root + "/ws/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = resolve_physical(c.path);
    // Reading the value needs a successful result, so a refusal ends the whole test here and the
    // later rows do not run.
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(*resolved, c.expected);
  }
}

// The kernel follows at most 40 links in one lookup; so does the walk.
TEST(PhysicalPathTest, FortyLinksAreFollowedAndALoopIsRefused) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  // Each link points to the one numbered below it and l0 to a name that is never created, so
  // resolving lN follows N + 1 links.
  fs::create_symlink("target", r / "l0");
  for (int i = 1; i <= kMaxSymlinkFollows; ++i) {
    fs::create_symlink("l" + std::to_string(i - 1), r / ("l" + std::to_string(i)));
  }
  // With the limit at 40 this starts at l39 and follows l39 down to l0, exactly 40 links. The
  // missing target at the end is still a valid answer.
  const auto forty =
      resolve_physical((r / ("l" + std::to_string(kMaxSymlinkFollows - 1))).native());
  ASSERT_TRUE(forty.ok());
  EXPECT_EQ(*forty, (r / "target").native());

  // One more hop than the kernel takes: refused, with the lexical form.
  const std::string too_many = (r / ("l" + std::to_string(kMaxSymlinkFollows))).native();
  const auto refused = resolve_physical(too_many);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), too_many);

  fs::create_symlink("loop_b", r / "loop_a");
  fs::create_symlink("loop_a", r / "loop_b");
  EXPECT_FALSE(resolve_physical((r / "loop_a/x").native()).ok());
}

TEST(PhysicalPathTest, NulByteIsRefused) {
  test::TempDir dir;
  const std::string root = fs::canonical(dir.path()).native();
  // The length is passed because a plain C string would end at the NUL and leave only /a. All 8
  // bytes must reach the resolver for the refusal to be tested.
  const auto refused = resolve_physical(root + std::string("/a\0/../b", 8));
  ASSERT_FALSE(refused.ok());
}

// Both arguments are resolved before they are compared, so a link may lead into the root, out of
// it, or stand for the root itself. A path that cannot be resolved counts as not within.
TEST(PhysicalPathTest, ResolvesWithinComparesWhereBothPathsLead) {
  test::TempDir dir;
  const fs::path r = fs::canonical(dir.path());
  fs::create_directories(r / "root/sub");
  // This sibling shares the root's leading letters, so a comparison by string prefix would wrongly
  // accept it.
  fs::create_directories(r / "rootx");
  fs::create_directories(r / "out");
  fs::create_symlink(r / "out", r / "root/away");
  fs::create_symlink(r / "root", r / "alias");
  fs::create_symlink("loop_b", r / "root/loop_a");
  fs::create_symlink("loop_a", r / "root/loop_b");
  // In the NUL row, a path cut at the NUL would read root/a and pass as inside, so the expected
  // false also shows that the bytes after it are not silently dropped.
  struct Case {
    const char* name;
    std::string path;
    std::string root;
    bool within;
  } cases[] = {
      {"the root itself", (r / "root").native(), (r / "root").native(), true},
      {"below it", (r / "root/sub/new.txt").native(), (r / "root").native(), true},
      {"a name that only begins like it", (r / "rootx").native(), (r / "root").native(), false},
      {"outside", (r / "out").native(), (r / "root").native(), false},
      {"through a link out of it", (r / "root/away/x").native(), (r / "root").native(), false},
      {"climbing out with ..", (r / "root/sub/../../out").native(), (r / "root").native(), false},
      {"down and up inside", (r / "root/sub/../sub").native(), (r / "root").native(), true},
      {"through a link into it", (r / "alias/sub").native(), (r / "root").native(), true},
      {"root given through a link", (r / "root/sub").native(), (r / "alias").native(), true},
      {"a link loop", (r / "root/loop_a/x").native(), (r / "root").native(), false},
      {"a NUL byte", (r / "root").native() + std::string("/a\0/../../out", 13),
       (r / "root").native(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolves_within(c.path, c.root), c.within) << c.name;
  }
}

}  // namespace physical_path_test
}  // namespace tessaron::base
