/*
 * Runs hook discovery against real files in a temporary directory and compares what comes back by
 * position. A test puts down a user hooks file, a project hooks file, both or neither, may save
 * per-hook state through the configuration, then calls discover_hooks or discover_hook_entries.
 * State finds its hook through a key built from file path, event, group index and handler index,
 * so tests that save state either list the hooks first to learn keys and hashes or build the key
 * themselves. The matching and cleanup tests at the end work on values in memory and need no
 * files.
 */
#include "core/hooks/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "core/hooks/hooks_file.h"
#include "support/temp_dir.h"

namespace tessaron::core::hooks {
namespace hooks_discovery_test {

namespace fs = std::filesystem;
using test::write_file;

// Holds four handlers. SessionStart is written first on purpose: discovery lists it after the
// PreToolUse handlers, which shows that the order comes from the event and not from the text. The
// second PreToolUse group has no matcher, and its handler "b" gets the key part pre-tool-use:1:0.
constexpr const char* kUserFile = R"({"hooks": {
  "SessionStart": [{"matcher": "resume", "hooks": [{"type": "command", "command": "s"}]}],
  "PreToolUse": [
    {"matcher": "run_process", "hooks": [
      {"type": "command", "command": "a", "timeout_sec": 7, "statusMessage": "checking"},
      {"type": "prompt", "prompt": "ignored"}]},
    {"hooks": [{"type": "command", "command": "b", "command_windows": "b.cmd", "async": true}]}
  ]}})";

// The agent handler stands before the command, so the command keeps handler index 1 although its
// neighbour is of an unsupported type. The file adds two hooks to a listing.
constexpr const char* kProjectFile =
    R"({"hooks": {"PostToolUse": [{"hooks": [{"type": "agent"}, {"type": "command", "command": "p"}]}]}})";

// A configuration file at <dir>/home/config.toml and a project at
// <dir>/project.
class DiscoveryTest : public ::testing::Test {
 protected:
  // The user hooks file is looked for in the directory of this path. The fixture does not create
  // the configuration itself, so without save_state the hooks show their default state.
  fs::path config_path() const { return dir_ / "home" / "config.toml"; }
  fs::path user_file() const { return dir_ / "home" / "hooks.json"; }
  fs::path project() const { return dir_ / "project"; }
  fs::path project_file() const { return project() / ".tessaron" / "hooks.json"; }
  // The rest is "event:group:handler" with indices from zero. The path goes in as spelled, so two
  // spellings of one file give different keys.
  std::string key(const fs::path& file, const std::string& rest) const {
    return file.string() + ":" + rest;
  }

  // Starts from a default AppConfig, so the hook state is the one thing that differs from the
  // defaults. ASSERT_TRUE needs a function returning void, and a failure there leaves this helper
  // but not the calling test.
  void save_state(std::map<std::string, config::HookStateConfig> state) {
    config::AppConfig app;
    app.hooks.state = std::move(state);
    ASSERT_TRUE(
        config::ConfigStore(config_path()).save(app, base::WaitBounds(base::kNoDeadline, {})));
  }
  // A broken hooks file is reported in the errors of the result, so the outer result still holds a
  // value in those tests and can be dereferenced.
  HooksListResult list() const { return *discover_hooks(config_path().string(), project()); }

  // GoogleTest builds a new fixture object for each test, so files written by one test are not
  // seen by the next.
  test::TempDir dir_{"hooks-discovery"};
};

TEST_F(DiscoveryTest, WalksTheUserFileThenTheProjectFileInEventOrder) {
  write_file(user_file(), kUserFile);
  write_file(project_file(), kProjectFile);
  const HooksListResult result = list();
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.user_hooks_path, user_file().string());
  EXPECT_EQ(result.project_hooks_path, project_file().string());

  struct Expected {
    std::string key;
    HookEventName event;
    HookHandlerType type;
    HookSource source;
  };
  // Group and handler indices start again at zero for each event, and handlers of unsupported
  // types use up an index too. Leaving them out would shift the keys of later handlers and detach
  // saved state from its hook.
  const Expected expected[] = {
      {key(user_file(), "pre-tool-use:0:0"), HookEventName::kPreToolUse, HookHandlerType::kCommand,
       HookSource::kUser},
      {key(user_file(), "pre-tool-use:0:1"), HookEventName::kPreToolUse, HookHandlerType::kPrompt,
       HookSource::kUser},
      {key(user_file(), "pre-tool-use:1:0"), HookEventName::kPreToolUse, HookHandlerType::kCommand,
       HookSource::kUser},
      {key(user_file(), "session-start:0:0"), HookEventName::kSessionStart,
       HookHandlerType::kCommand, HookSource::kUser},
      {key(project_file(), "post-tool-use:0:0"), HookEventName::kPostToolUse,
       HookHandlerType::kAgent, HookSource::kProject},
      {key(project_file(), "post-tool-use:0:1"), HookEventName::kPostToolUse,
       HookHandlerType::kCommand, HookSource::kProject},
  };
  // Stops the test on a wrong count, because the loop uses one index for both arrays.
  ASSERT_EQ(result.hooks.size(), std::size(expected));
  for (std::size_t i = 0; i < result.hooks.size(); ++i) {
    const HookMetadata& m = result.hooks[i];
    EXPECT_EQ(m.key, expected[i].key) << i;
    EXPECT_EQ(m.event_name, expected[i].event) << i;
    EXPECT_EQ(m.handler_type, expected[i].type) << i;
    EXPECT_EQ(m.source, expected[i].source) << i;
    // The number runs on across files: the first project hook gets 4, not 0.
    EXPECT_EQ(m.display_order, static_cast<std::int64_t>(i)) << i;
    EXPECT_EQ(m.source_path, (i < 4 ? user_file() : project_file()).string()) << i;
  }
  // Prompt and agent handlers are listed like the others and add a warning, not an error. The
  // warnings follow the order of the walk.
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{
                "unsupported hook handler type in " + user_file().string() + " at pre-tool-use:0:1",
                "unsupported hook handler type in " + project_file().string() +
                    " at post-tool-use:0:0"}));

  // Members as written, the timeout under whichever name the file used.
  const HookMetadata& first = result.hooks[0];
  EXPECT_EQ(first.matcher, "run_process");
  EXPECT_EQ(first.command, "a");
  EXPECT_EQ(first.timeout_sec, 7u);
  EXPECT_EQ(first.status_message, "checking");
  // Handler "b" sits at index 2 because the prompt handler before it takes index 1.
  EXPECT_EQ(result.hooks[2].command_windows, "b.cmd");
  EXPECT_TRUE(result.hooks[2].async);
  // A missing matcher stays an empty optional. It must not become "", which is a matcher that
  // matches differently.
  EXPECT_FALSE(result.hooks[2].matcher);
  // The hash takes in event, matcher and handler, but neither path nor position. The handler type
  // is left out here, so its default has to be the command type for the two hashes to agree.
  EXPECT_EQ(first.current_hash,
            *compute_hook_hash(
                HookEventName::kPreToolUse, "run_process",
                HookHandlerConfig{.command = "a", .timeout = 7, .status_message = "checking"}));
  EXPECT_FALSE(result.hooks[1].command);  // prompt handlers carry no command
}

// Passing no working directory means no project file is looked for, and its path is then absent
// from the JSON instead of null.
TEST_F(DiscoveryTest, JsonFormsLeaveAbsentMembersOut) {
  write_file(user_file(), kUserFile);
  const HooksListResult result = *discover_hooks(config_path().string(), std::nullopt);
  const nlohmann::json json = to_json(result);
  EXPECT_FALSE(json.contains("project_hooks_path"));
  EXPECT_EQ(json["user_hooks_path"], user_file().string());
  const nlohmann::json prompt = json["hooks"][1];
  // Comparing the whole text catches surplus members too: a "command":null on this prompt hook
  // would fail. The JSON library sorts object keys by default, so the order in which they are
  // listed here has no effect.
  EXPECT_EQ(prompt.dump(), nlohmann::json({{"async", false},
                                           {"current_hash", result.hooks[1].current_hash},
                                           {"display_order", 1},
                                           {"enabled", true},
                                           {"event_name", "PreToolUse"},
                                           {"handler_type", "prompt"},
                                           {"key", key(user_file(), "pre-tool-use:0:1")},
                                           {"matcher", "run_process"},
                                           {"requires_trust", false},
                                           {"source", "user"},
                                           {"source_path", user_file().string()},
                                           {"trust_status", "trusted"}})
                               .dump());
  EXPECT_EQ(json["hooks"][0]["timeout_sec"], 7);
  EXPECT_EQ(json["hooks"][2]["command_windows"], "b.cmd");
}

// Lists once to learn keys and hashes, saves state made from them, then lists again. The user file
// stays unchanged in between, so index i means the same hook in both lists.
TEST_F(DiscoveryTest, EnableFlagAndTrustComeFromTheStateByExactKey) {
  write_file(user_file(), kUserFile);
  const std::vector<HookMetadata> fresh = list().hooks;
  ASSERT_EQ(fresh.size(), 4u);
  std::string upper = fresh[2].current_hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The case below relies on the digest containing at least one letter, otherwise upper
  // case would change nothing.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The four records differ in one respect each: a matching hash, no hash, a hash in upper case,
  // and a key with a space added. The last has the right hash, yet neither that nor its enabled =
  // false may reach the hook.
  save_state({
      {fresh[0].key, {.enabled = false, .trusted_hash = fresh[0].current_hash}},
      {fresh[1].key, {.enabled = false, .trusted_hash = std::nullopt}},
      {fresh[2].key, {.enabled = std::nullopt, .trusted_hash = upper}},
      {fresh[3].key + " ", {.enabled = false, .trusted_hash = fresh[3].current_hash}},
  });
  const std::vector<HookMetadata> hooks = list().hooks;
  struct Expected {
    bool enabled;
    HookTrustStatus trust;
    bool requires_trust;
  };
  // The enable flag and trust are separate: the first hook is trusted and still disabled. An unset
  // flag, as in the third record, counts as enabled. Whether trust is required depends on the
  // handler type, so it is false for the prompt hook even with a state record.
  const Expected expected[] = {
      {false, HookTrustStatus::kTrusted, true},   // trusted with its hash, disabled
      {false, HookTrustStatus::kTrusted, false},  // a prompt hook is always trusted
      {true, HookTrustStatus::kModified, true},   // hash in other case
      {true, HookTrustStatus::kUntrusted, true},  // state under a near key
  };
  ASSERT_EQ(hooks.size(), std::size(expected));
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    EXPECT_EQ(hooks[i].enabled, expected[i].enabled) << i;
    EXPECT_EQ(hooks[i].trust_status, expected[i].trust) << i;
    EXPECT_EQ(hooks[i].requires_trust, expected[i].requires_trust) << i;
  }
}

// A fault drops the whole file and not just the faulty handler. In the unknown type case a valid
// command comes first, yet none of the user file's hooks are listed.
TEST_F(DiscoveryTest, ABrokenFileIsReportedOnceAndTheOtherFileStillRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;
  };
  // Faults in the JSON text or its structure carry this "failed to parse" prefix. Bad encoding and
  // excess size are found while reading and say "failed to read" instead.
  const std::string parse = "failed to parse hooks config " + user_file().string() + ": ";
  // The last case is valid JSON, so its size alone makes it fail: 2 bytes for "{}" plus 1048575
  // spaces is 1048577, one more than the cap of 1048576.
  const Case cases[] = {
      {"hooks null", R"({"hooks":null})", parse + "invalid type: null"},
      {"unknown handler type",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"x"},{"type":"shell"}]}]}})",
       parse + "unknown variant `shell`"},
      {"timeout twice",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"x","timeout":1,"timeout_sec":1}]}]}})",
       parse + "duplicate field `timeout`"},
      {"byte-order mark", "\xEF\xBB\xBF{}", parse + "expected value at line 1 column 1"},
      {"invalid UTF-8", "{\"hooks\":{}, \"x\":\"\xff\"}",
       "failed to read hooks config " + user_file().string() +
           ": stream did not contain valid UTF-8"},
      {"one byte past the cap", "{}" + std::string(kMaxHooksFileBytes - 1, ' '),
       "failed to read hooks config " + user_file().string() +
           ": file is larger than 1048576 bytes"},
  };
  write_file(project_file(), kProjectFile);
  for (const Case& c : cases) {
    // Replaces the user file on each pass while the good project file stays in place, so the two
    // hooks expected below can come from the project alone.
    write_file(user_file(), c.text);
    const HooksListResult result = list();
    ASSERT_EQ(result.errors.size(), 1u) << c.name;
    // rfind with position 0 tries a match at the very start and nowhere else, which makes it a
    // prefix test.
    EXPECT_EQ(result.errors[0].rfind(c.error_start, 0), 0u) << c.name << ": " << result.errors[0];
    ASSERT_EQ(result.hooks.size(), 2u) << c.name;
    EXPECT_EQ(result.hooks[0].source, HookSource::kProject) << c.name;
    // The broken file uses up no display numbers, so the project's hooks start at 0.
    EXPECT_EQ(result.hooks[0].display_order, 0) << c.name;
    EXPECT_EQ(discover_hook_entries(config_path().string(), project())->size(), 2u) << c.name;
  }
}

// A project's hooks file comes with the workspace. A link to a file that
// reports size 0 and reads on for hundreds of GiB is read up to the cap and
// reported; a file of exactly the cap is read.
TEST_F(DiscoveryTest, TheCapCountsTheBytesReadNotTheSizeReported) {
  write_file(user_file(), kUserFile);
  // Creating a symlink does not create missing parent directories, so .tessaron has to exist
  // first.
  fs::create_directories(project_file().parent_path());
  // This Linux proc file counts as a regular file and reports size 0, so neither a type check nor
  // a size check made beforehand would stop it. The limit has to be applied while the bytes are
  // read.
  fs::create_symlink("/proc/self/pagemap", project_file());
  HooksListResult result = list();
  EXPECT_EQ(result.errors,
            (std::vector<std::string>{"failed to read hooks config " + project_file().string() +
                                      ": file is larger than 1048576 bytes"}));
  EXPECT_EQ(result.hooks.size(), 4u);
  EXPECT_EQ(discover_hook_entries(config_path().string(), project())->size(), 4u);

  // The link has to go first, or writing the next file could follow it to its target.
  fs::remove(project_file());
  std::string exact = kProjectFile;
  // Pads with spaces to exactly 1048576 bytes. White space after the closing brace is valid JSON,
  // so the limit is the one thing tested.
  exact.append(kMaxHooksFileBytes - exact.size(), ' ');
  write_file(project_file(), exact);
  result = list();
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.hooks.size(), 6u);
}

// A path that leads to no regular file counts as having no hooks, with no error, unlike a file
// that is there but broken.
TEST_F(DiscoveryTest, WhatIsNoRegularFileGivesNothingSilently) {
  write_file(dir_ / "real.json", kProjectFile);
  // The makers put their object straight into this directory, so it has to exist before the first
  // one runs.
  fs::create_directories(config_path().parent_path());
  // The FIFO has no writer, so a plain blocking open for reading would hang the test. Discovery
  // has to find out the file type without waiting on it. The last maker leaves a link whose target
  // does not exist.
  const std::function<void(const fs::path&)> makers[] = {
      [](const fs::path&) {},                                              // missing
      [](const fs::path& p) { fs::create_directories(p); },                // directory
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },  // FIFO
      [this](const fs::path& p) { fs::create_symlink(dir_ / "gone.json", p); },
  };
  for (const auto& make : makers) {
    // remove_all copes with each kind the makers leave: nothing, a directory, a FIFO or a link.
    // For a link it removes the link and not the target.
    fs::remove_all(user_file());
    make(user_file());
    const HooksListResult result = *discover_hooks(config_path().string(), std::nullopt);
    EXPECT_TRUE(result.hooks.empty());
    EXPECT_TRUE(result.errors.empty());
  }
  fs::remove_all(user_file());
  // Links as such are not refused: one that leads to a regular file is followed, and its two hooks
  // are listed.
  fs::create_symlink(dir_ / "real.json", user_file());
  EXPECT_EQ(discover_hooks(config_path().string(), std::nullopt)->hooks.size(), 2u);
}

// The paths are filled in whether or not the files exist, so a caller can show where hooks would
// be read from.
TEST_F(DiscoveryTest, NoFilesAtAllStillNamesBothPaths) {
  const HooksListResult result = list();
  EXPECT_TRUE(result.hooks.empty());
  EXPECT_TRUE(result.errors.empty());
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_EQ(result.user_hooks_path, user_file().string());
  EXPECT_EQ(result.project_hooks_path, project_file().string());
}

TEST_F(DiscoveryTest, AConfigurationThatFailsToLoadLeavesEveryHookEnabledAndUntrusted) {
  write_file(user_file(), kUserFile);
  const std::vector<HookMetadata> fresh = list().hooks;
  save_state({{fresh[0].key, {.enabled = false, .trusted_hash = fresh[0].current_hash}}});
  // Proves that the saved state takes effect while the configuration is readable. Without this
  // check the test could pass with state that never applied.
  ASSERT_EQ(list().hooks[0].trust_status, HookTrustStatus::kTrusted);
  write_file(config_path(), "this is = = not toml");
  const HooksListResult result = list();
  // The unreadable configuration does not appear in these errors. Its effect is that saved state
  // is gone: the hook disabled above is enabled again, but it is no longer trusted.
  EXPECT_TRUE(result.errors.empty());
  ASSERT_EQ(result.hooks.size(), 4u);
  EXPECT_TRUE(result.hooks[0].enabled);
  EXPECT_EQ(result.hooks[0].trust_status, HookTrustStatus::kUntrusted);
}

TEST_F(DiscoveryTest, TheSameFileAsUserAndProjectFileIsWalkedOnce) {
  // The configuration in <dir>/.tessaron and the working directory <dir>:
  // both names lead to <dir>/.tessaron/hooks.json.
  const fs::path config = dir_ / ".tessaron" / "config.toml";
  write_file(dir_ / ".tessaron" / "hooks.json", kProjectFile);
  const HooksListResult result = *discover_hooks(config.string(), dir_.path());
  ASSERT_EQ(result.hooks.size(), 2u);
  // The user file is walked first, so the shared file counts as the user's and its hooks are not
  // listed again for the project. The project path is still reported.
  EXPECT_EQ(result.hooks[0].source, HookSource::kUser);
  EXPECT_EQ(result.hooks[1].source, HookSource::kUser);
  EXPECT_EQ(result.project_hooks_path, (dir_.path() / ".tessaron" / "hooks.json").string());
  EXPECT_EQ(discover_hook_entries(config.string(), dir_.path())->size(), 2u);
}

TEST_F(DiscoveryTest, RelativeWorkingDirectoriesAreUsedAsGiven) {
  write_file(project_file(), kProjectFile);
  const fs::path relative = fs::relative(project(), fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  HooksListResult result = *discover_hooks(config_path().string(), relative);
  // The directory is neither made absolute nor normalised, and the keys carry it as given. The
  // same hook reached through an absolute directory therefore has another key, and state saved
  // under one does not apply to the other.
  const std::string shown = (relative / ".tessaron" / "hooks.json").string();
  EXPECT_EQ(result.project_hooks_path, shown);
  ASSERT_EQ(result.hooks.size(), 2u);
  EXPECT_EQ(result.hooks[1].key, shown + ":post-tool-use:0:1");

  // "" and a configuration path without a directory, from inside the project.
  const fs::path previous = fs::current_path();
  // The current directory belongs to the whole process, so it is put back right after the call,
  // before an assertion could end the test.
  fs::current_path(project());
  result = *discover_hooks("config.toml", fs::path(""));
  fs::current_path(previous);
  // A configuration path without a directory gives "./", while an empty working directory adds
  // nothing in front of ".tessaron". There is no hooks.json in the project directory itself, so
  // both hooks come from the project file.
  EXPECT_EQ(result.user_hooks_path, "./hooks.json");
  EXPECT_EQ(result.project_hooks_path, ".tessaron/hooks.json");
  ASSERT_EQ(result.hooks.size(), 2u);
  EXPECT_EQ(result.hooks[0].key, ".tessaron/hooks.json:post-tool-use:0:0");
}

TEST_F(DiscoveryTest, EntriesKeepEveryHookWithItsHandler) {
  write_file(user_file(), kUserFile);
  write_file(project_file(), kProjectFile);
  save_state({{key(user_file(), "pre-tool-use:1:0"), {.enabled = false, .trusted_hash = {}}}});
  const std::vector<HookDiscoveryEntry> entries =
      *discover_hook_entries(config_path().string(), project());
  const std::vector<HookMetadata> listed = list().hooks;
  ASSERT_EQ(entries.size(), listed.size());
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].metadata, listed[i]) << i;
  // Disabled hooks and unsupported types stay in the entries, so whoever uses them has to look at
  // the flag and the type. Index 4 below is the first project hook, after four from the user file.
  EXPECT_FALSE(entries[2].metadata.enabled);
  EXPECT_EQ(entries[2].handler.command, "b");
  EXPECT_EQ(entries[2].handler.command_windows, "b.cmd");
  EXPECT_EQ(entries[4].handler.type, HookHandlerType::kAgent);
}

TEST(HookMatching, ComparesBytesExactly) {
  struct Case {
    std::optional<std::string> matcher;
    std::optional<std::string> value;
    bool matches;
  };
  // No matcher accepts anything, even a missing value, while a matcher that is set needs a value
  // equal to it. The empty string is a matcher like any other, and "re.*" is plain text, not a
  // pattern.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "read", true},
      {"read", "read", true},
      {"read", "Read", false},
      {"read", std::nullopt, false},
      {"", "read", false},
      {"", std::nullopt, false},
      {"read", "read_file", false},
      {"re.*", "read", false},
      {"resume", "startup", false},
  };
  for (const Case& c : cases) {
    HookDiscoveryEntry entry;
    entry.metadata.matcher = c.matcher;
    EXPECT_EQ(entry.matches(c.value), c.matches)
        << c.matcher.value_or("<none>") << " / " << c.value.value_or("<none>");
  }
}

// A record is dropped when both members are unset. enabled = false counts as set, so a disabled
// hook without a hash keeps its record. The map is walked in key order, hence the sorted list
// expected at the end.
TEST(HookStateCleanup, DropsOnlyRecordsWithNeitherMember) {
  config::AppConfig app;
  app.hooks.state = {{"empty", {}},
                     {"enabled", {.enabled = false, .trusted_hash = {}}},
                     {"trusted", {.enabled = {}, .trusted_hash = "h"}},
                     {"both", {.enabled = true, .trusted_hash = "h"}}};
  cleanup_empty_hook_states(app);
  std::vector<std::string> keys;
  for (const auto& item : app.hooks.state) keys.push_back(item.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"both", "enabled", "trusted"}));
}

}  // namespace hooks_discovery_test
}  // namespace tessaron::core::hooks
