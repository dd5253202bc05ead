#pragma once

// What a test that hands files to another user needs: a folder that user
// can reach whatever TMPDIR is, and the probe that tells whether this
// process may give files away. A test that needs only an ordinary user uses
// ordinary_user() and run_as() (support/privileges.h).
//
//   if (auto refused = test::chown_refusal()) GTEST_SKIP() << *refused;
//   test::SharedTempDir dir("walk");

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tessaron::test {

// A TempDir that uid 65534 can reach and write in (mode 0777): below the
// system temporary directory when every folder on the way to it may be
// searched by others, else below "/tmp".
class SharedTempDir : public TempDir {
 public:
  explicit SharedTempDir(std::string_view prefix = "shared");
};

// Nothing when this process may give a file to another user and group (an
// fchown of a scratch file to uid and gid 1000 works, as CAP_CHOWN allows);
// else why not, for a skip.
std::optional<std::string> chown_refusal();

}  // namespace tessaron::test
