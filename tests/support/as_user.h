#pragma once

// Running part of a test as an ordinary user: a forked child switched to
// uid and gid 65534, in a folder that user can reach whatever TMPDIR is, and
// the probe that tells whether this process may give files to other users.
//
//   test::SharedTempDir dir("walk");
//   std::string why;
//   const auto failed = test::run_as_user_65534([&] { return check(dir); }, why);
//   if (!failed) GTEST_SKIP() << why;
//   EXPECT_EQ(*failed, "");

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tessaron::test {

// The ordinary user the tests switch to.
inline constexpr uid_t kUser65534 = 65534;

// A TempDir that uid 65534 can reach and write in (mode 0777): below the
// system temporary directory when every folder on the way to it may be
// searched by others, else below "/tmp".
class SharedTempDir : public TempDir {
 public:
  explicit SharedTempDir(std::string_view prefix = "shared");
};

// A test that needs only an ordinary user, not files another user made,
// uses ordinary_user() and run_as() (support/privileges.h) instead: they run
// as this process's own user when permission bits bind it.
//
// Runs `body` in a forked child that first drops its supplementary groups
// and switches to gid and uid 65534, and gives back what `body` returned:
// the empty text when everything held, else what did not (gtest's macros
// do not report from the child). Nothing, with `why` set, when the switch
// itself failed or the child could not be run; the caller then skips,
// saying why. A child that dies without answering gives a text that says so.
std::optional<std::string> run_as_user_65534(const std::function<std::string()>& body,
                                             std::string& why);

// Nothing when this process may give a file to another user and group (an
// fchown of a scratch file to uid and gid 1000 works, as CAP_CHOWN allows);
// else why not, for a skip.
std::optional<std::string> chown_refusal();

}  // namespace tessaron::test
