#pragma once

// Runs a piece of a test as an ordinary user, to see what such a user
// meets (a refused call, a bit the kernel clears), whichever user runs the
// tests: this process's own user when permission bits bind it, else the
// unprivileged user 65534 (support/privileges.h, ordinary_user).
//
//   test::TempDir dir;
//   test::AsNobody outcome = test::run_as_nobody(dir.path(), [] {
//     return write_file_atomically("f", "x", 0600) ? "ok" : "failed";
//   });
//   if (!outcome.output) GTEST_SKIP() << outcome.why_not;

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessaron::test {

// What run_as_nobody gives back: the text the body returned, or why the
// body could not run as that user.
struct AsNobody {
  std::optional<std::string> output;
  std::string why_not;
};

// Makes `dir` world-writable (mode 0777; no other directory is changed),
// then runs `body` in a forked child that enters `dir` (chdir) and, when
// this process is not an ordinary user, drops every supplementary group
// and switches to group and user 65534. Entering before the switch means
// the body reaches `dir` whatever the directories above it allow: it works
// on paths relative to its working directory. The child's result is the
// text the body returns, or the text that says it threw or died. No
// output, with the reason, when there is no ordinary user to be (root in a
// user namespace where 65534 is not mapped) or the switch is refused.
// `body` must not use gtest assertions (they would report in the child).
AsNobody run_as_nobody(const std::filesystem::path& dir, const std::function<std::string()>& body);

}  // namespace tessaron::test
