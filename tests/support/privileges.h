#pragma once

// What a test that depends on who runs it asks for. A privilege the test
// needs is tried, never assumed from the user id: root in a user namespace
// (`unshare -r`, a rootless container) is uid 0, yet may not hand a file to
// an id the namespace does not map, nor become one, and an ordinary user
// may do neither. An ordinary user's refusals are seen by running as one.
//
//   auto user = test::ordinary_user();
//   if (!user) GTEST_SKIP() << user.error();
//   auto said = test::run_as(*user, [&] { return save() ? "ok" : "refused"; });
//
// A test that uses this belongs in its module's PRIVILEGED suites
// (tests/CMakeLists.txt): it is labelled "privileges", and CI runs those
// again as uid 65534 and as root in a user namespace
// (scripts/test-privileges).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace tessaron::test {

// The ordinary user the tests become or hand files to: uid and gid 65534
// ("nobody").
inline constexpr uid_t kNobody = 65534;

// Why this process cannot make user and group `id` the owners of a file of
// its own, or nullopt when it can. Tried on a scratch file (fchown). `id`
// being this process's own user counts as cannot: the file would not
// belong to another user.
std::optional<std::string> cannot_give_files_to(uid_t id);

// A user for whom permission bits apply.
struct OrdinaryUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user a test runs as to meet an ordinary user's refusals: this
// process's own when permission bits apply to it (a write to a 0400 file of
// its own is refused); else kNobody, when this process can hand files to it
// and become it; else why neither holds (the test skips with that text).
base::Result<OrdinaryUser, std::string> ordinary_user();

// Runs `body` in a forked child that has become `user` (no supplementary
// groups, then its gid and uid; nothing changes when `user` is this
// process's own) and returns the text `body` returned; else what went
// wrong: the child could not become `user` (the text starts "cannot
// become"), `body` threw (a fixture helper of temp_dir.h that failed: the
// text names it), or it ended without answering. `body` runs in the child
// only: its test assertions are not seen.
base::Result<std::string, std::string> run_as(const OrdinaryUser& user,
                                              const std::function<std::string()>& body);

// Where a folder that another user must reach is made: the temporary
// directory when every folder on the way to it may be searched by others,
// else /tmp (a TMPDIR below a private folder, such as a fresh `mktemp -d`,
// hides everything in it from them).
std::filesystem::path temp_root_for_other_users();

}  // namespace tessaron::test
