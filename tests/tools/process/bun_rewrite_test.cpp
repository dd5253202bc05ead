/*
 * Checks which direct node, npm and pnpm command lines become a Bun command and which are left
 * alone, the latter shown by an empty result. A table sends each program and its arguments through
 * rewrite_direct_command_to_bun with one system Bun, then compares program, arguments and note.
 * Its expected note comes from build_bun_normalization_note, so the exact wording is pinned only
 * by the second test, which also covers the choice between two Buns.
 */
#include "tools/process/bun_rewrite.h"

#include <gtest/gtest.h>

#include "tools/process/runtime_detect.h"

namespace tessaron::tools::process {
namespace process_bun_rewrite_test {

using Words = std::vector<std::string>;

DetectedRuntimes with_system_bun() {
  DetectedRuntimes r;
  r.bun = RuntimeInfo{"bun", "v1.1.38", false};
  return r;
}

TEST(RewriteDirectCommandToBun, EquivalentsOnly) {
  struct Case {
    const char* name;
    std::string program;
    Words args;
    std::optional<Words> want;
  };
  // A dev flag moves to the front as `-d` wherever it stood, and empty arguments survive: `pnpm
  // add x --save-dev ""` becomes `add -d x ""`. An install with no package left besides the flag
  // is refused.
  const Case cases[] = {
      {"node_script",
       "node",
       {"server.js", "--port", "3000"},
       Words{"run", "server.js", "--port", "3000"}},
      {"node_empty_first", "node", {""}, Words{"run", ""}},
      {"node_alone", "node", {}, std::nullopt},
      {"node_eval", "node", {"-e", "1"}, std::nullopt},
      {"node_path_upper", "/usr/local/bin/NODE", {"a.js"}, Words{"run", "a.js"}},
      {"npm_install_dev",
       "npm",
       {"install", "-D", "typescript", "eslint"},
       Words{"add", "-d", "typescript", "eslint"}},
      {"pnpm_add_save_dev_last",
       "pnpm",
       {"add", "x", "--save-dev", ""},
       Words{"add", "-d", "x", ""}},
      {"pnpm_add_other_flag", "pnpm", {"add", "--save-exact", "x"}, std::nullopt},
      {"npm_install_alone", "npm", {"install"}, std::nullopt},
      {"npm_install_dev_only", "npm", {"install", "-D"}, std::nullopt},
      {"npm_ci", "npm", {"ci"}, std::nullopt},
      {"npm_run",
       "npm.cmd",
       {"run", "build", "--", "--watch"},
       Words{"run", "build", "--", "--watch"}},
      {"npm_run_flag_first", "npm", {"run", "--silent", "build"}, std::nullopt},
      {"npm_run_alone", "npm", {"run"}, std::nullopt},
      {"npm_alone", "npm", {}, std::nullopt},
      {"npx", "npx", {"tsc"}, std::nullopt},
      {"yarn", "yarn", {"add", "x"}, std::nullopt},
      {"blank_program", "  ", {"a.js"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = rewrite_direct_command_to_bun(c.program, c.args, with_system_bun());
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->program, "bun") << c.name;
    EXPECT_EQ(got->args, *c.want) << c.name;
    EXPECT_EQ(got->note, build_bun_normalization_note(c.program, c.args, *c.want)) << c.name;
  }
}

TEST(RewriteDirectCommandToBun, BunChoiceAndNote) {
  DetectedRuntimes both = with_system_bun();
  // With both present, own_bun wins and its path becomes the program, while the note still says
  // plain `bun`.
  both.own_bun = RuntimeInfo{"/app/bin/bun", "v1.2.0", true};
  auto got = rewrite_direct_command_to_bun("/usr/local/bin/NODE", {"a.js"}, both);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->program, "/app/bin/bun");
  EXPECT_EQ(got->note, "Tessaron normalized `/usr/local/bin/NODE a.js` to `bun run a.js`.");

  got = rewrite_direct_command_to_bun("node", {"server.js", "--port", "3000"}, both);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->note,
            "Tessaron normalized `node server.js --port 3000` to `bun run server.js --port 3000`.");

  // Without a detected Bun even an eligible command is not rewritten.
  EXPECT_FALSE(rewrite_direct_command_to_bun("node", {"a.js"}, DetectedRuntimes{}));
  // The space after the program stays when there are no arguments.
  EXPECT_EQ(build_bun_normalization_note("npm", {}, {"add", "x"}),
            "Tessaron normalized `npm ` to `bun add x`.");
}

}  // namespace process_bun_rewrite_test
}  // namespace tessaron::tools::process
