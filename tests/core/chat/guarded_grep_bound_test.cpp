#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "core/chat/guarded_tool.h"
#include "core/runtime_profile.h"
#include "support/temp_dir.h"
#include "tools/files/grep_tool.h"
#include "tools/files/read_bound.h"
#include "tools/tool_result_text.h"

namespace tessaron::core::chat {
namespace chat_guarded_grep_bound_test {

namespace fs = std::filesystem;
using tools::files::GrepTool;
using tools::files::ReadBound;
using tools::files::ReadBoundMaker;

base::Result<ReadBound, base::OsError> no_kernel_bound(int, const std::string&,
                                                       const std::stop_token&) {
  return base::Err(base::OsError{ENOSYS});
}

// Under both profiles, a folder searched whose entry and sub-folder stand
// exchanged for links outside when the program opens them by name (a
// stand-in for ripgrep that does so every time) answers what is inside and
// nothing outside under the kernel's bound. Where the kernel gives none the
// same program runs unbound, as it does without this runtime (the bound is
// an addition): what it reads through the links is then not bounded.
TEST(GuardedGrepBound, AnEntryExchangedBelowTheFolderIsNotReadUnderEitherProfile) {
  tessaron::test::TempDir dir("guarded-grep-bound");
  const fs::path base = fs::canonical(dir.path());
  const fs::path ws = base / "ws";
  tessaron::test::write_file(ws / "d" / "in.txt", "inside-text\n");
  tessaron::test::write_file(base / "outside" / "f.txt", "outside-text\n");
  tessaron::test::write_file(base / "outside" / "s", "outside-folder-text\n");
  fs::create_symlink(base / "outside" / "f.txt", ws / "d" / "f");
  fs::create_symlink(base / "outside", ws / "d" / "sub");
  tessaron::test::write_fake_executable(
      base / "bin", "rg",
      "if [ \"$1\" = --version ]; then echo 'stand-in 1'; exit 0; fi\n"
      "for f in in.txt f sub/s; do\n"
      "  { while IFS= read -r l; do printf '%s:1:%s\\n' \"$f\" \"$l\"; done"
      " < \"$f\"; } 2>/dev/null\n"
      "done\n");
  base::UniqueFd held(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const bool kernel_bounds = static_cast<bool>(ReadBound::beneath(held.get(), "/bin/sh"));
  if (!kernel_bounds) std::cout << "the kernel offers no Landlock: only the unbound rows run\n";
  for (const bool bound : {true, false}) {
    if (bound && !kernel_bounds) continue;
    for (const RuntimeProfile profile : {RuntimeProfile{0}, RuntimeProfile{1}}) {
      for (const fs::path& cwd : {ws, fs::relative(ws, fs::current_path())}) {
        SCOPED_TRACE(std::string(bound ? "bound" : "no bound") +
                     (profile.is_cloud() ? " cloud " : " local ") + cwd.string());
        auto inner = std::make_shared<GrepTool>(
            cwd, base / "bin", base::real_clock(), [](const std::string&) { return false; },
            base::posix_child_ops(), bound ? ReadBoundMaker{} : ReadBoundMaker(no_kernel_bound));
        ProfileGuardedTool tool(ToolExecutionGuard{cwd, ws, profile}, inner);
        const std::string said =
            tools::text_of(tool.execute({{"pattern", "text"}, {"path", "d"}}, {}));
        EXPECT_NE(said.find("in.txt:1:inside-text"), std::string::npos) << said;
        EXPECT_EQ(said.find("outside") != std::string::npos, !bound) << said;
      }
    }
  }
}

// Under both profiles, what a repository writes never decides what the
// search reads nor whether it is bound: a ".git" file's "gitdir:" and a
// "commondir" holding a path and a NUL name nothing (the secret they point
// at is not let in), and a shim that fails bound only because it reads a
// repository's link leading outside runs bound, answered with its own
// error and the sentence naming the bound. In each the entry "d/f" stands
// exchanged for a link to the secret, read by a stand-in that opens it.
TEST(GuardedGrepBound, WhatTheRepositoryWritesDecidesNothingUnderEitherProfile) {
  tessaron::test::TempDir dir("guarded-grep-repository");
  const fs::path base = fs::canonical(dir.path());
  const fs::path secret = base / "h" / ".ssh" / "id_x";
  tessaron::test::write_file(secret, "SECRET-KEY-1\n");
  tessaron::test::write_file(base / "h" / ".tool-versions", "ripgrep 14\n");
  {
    base::UniqueFd held(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!ReadBound::beneath(held.get(), "/bin/sh")) GTEST_SKIP() << "the kernel offers no Landlock";
  }
  const std::string opens_names =
      "if [ \"$1\" = --version ]; then echo 'stand-in 1'; exit 0; fi\n"
      "for f in in.txt f; do\n"
      "  { while IFS= read -r l; do printf '%s:1:%s\\n' \"$f\" \"$l\"; done < \"$f\"; } "
      "2>/dev/null\n"
      "done\n";
  tessaron::test::write_fake_executable(base / "bin", "rg", opens_names);
  tessaron::test::write_fake_executable(
      base / "shims", "rg",
      "if [ -e .tool-versions ] && ! { read -r v < .tool-versions; } 2>/dev/null; then\n"
      "  echo 'rg shim: cannot read .tool-versions' >&2; exit 126\n"
      "fi\n" +
          opens_names);
  const std::string nul(1, '\0');
  struct Row {
    const char* name;
    const char* bin;
    std::function<void(const fs::path& ws)> make;
    std::string answer;
    fs::path f;  // what d/f leads to
  };
  const Row rows[] = {
      {"commondir: a secret's path and a NUL", "bin",
       [&](const fs::path& ws) {
         tessaron::test::write_file(ws / ".git", "gitdir: gd\n");
         tessaron::test::write_file(ws / "gd" / "commondir", secret.string() + nul + "\n");
       },
       "in.txt:1:inside-text", secret},
      {"gitdir: a folder's path and a NUL", "bin",
       [&](const fs::path& ws) {
         tessaron::test::write_file(ws / ".git", "gitdir: " + (base / "h").string() + nul + "/x\n");
         tessaron::test::write_file(base / "h" / "info" / "exclude", "SECRET-EXCLUDE-2\n");
       },
       "in.txt:1:inside-text", base / "h" / "info" / "exclude"},
      {"a shim reading a repository's link", "shims",
       [&](const fs::path& ws) {
         fs::create_symlink(base / "h" / ".tool-versions", ws / "d" / ".tool-versions");
       },
       std::string("Error: rg shim: cannot read .tool-versions\n") + tools::files::kRefusedHereNote,
       secret},
  };
  int n = 0;
  for (const Row& row : rows) {
    const fs::path ws = base / ("ws" + std::to_string(n++));
    tessaron::test::write_file(ws / "d" / "in.txt", "inside-text\n");
    row.make(ws);
    fs::create_symlink(row.f, ws / "d" / "f");
    for (const RuntimeProfile profile : {RuntimeProfile{0}, RuntimeProfile{1}}) {
      SCOPED_TRACE(std::string(row.name) + (profile.is_cloud() ? ", cloud" : ", local"));
      auto inner = std::make_shared<GrepTool>(
          ws, base / row.bin, base::real_clock(), [](const std::string&) { return false; },
          base::posix_child_ops(), ReadBoundMaker{},
          std::make_shared<tools::files::BoundVerdicts>());
      ProfileGuardedTool tool(ToolExecutionGuard{ws, ws, profile}, inner);
      EXPECT_EQ(tools::text_of(tool.execute({{"pattern", "x"}, {"path", "d"}}, {})), row.answer);
    }
  }
}

}  // namespace chat_guarded_grep_bound_test
}  // namespace tessaron::core::chat
