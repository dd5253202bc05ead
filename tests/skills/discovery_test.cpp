/*
 * Checks how skills are found on disk, listed and looked up by name, and how the search options
 * are read from JSON. The SkillTree fixture writes a temporary directory tree in its constructor,
 * and options() points the search at that tree, so listing and lookup can be compared on the same
 * files. GoogleTest builds a new fixture for each test, so files that one test adds don't show up
 * in another. The tests at the end cover directory listing, option parsing and the home directory
 * default without that tree.
 */
#include "skills/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "skills/skill_json.h"
#include "skills/skill_reader.h"
#include "support/temp_dir.h"

namespace tessaron::skills {
namespace discovery_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::write_file;

std::string skill_file(std::string_view name, std::string_view description = "") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\nBody of " + std::string(name) + "\n";
}

// One tree with every kind of place and every trap:
//   user/      skills, a duplicate name, a link, a FIFO, bad UTF-8, ...
//   project/   a name the user already has, and its own
//   extra/     a name the project already has, and its own
//   commands/  Markdown files (source given as "USER", so Project)
//   agents/    more command files (source "agent")
class SkillTree : public ::testing::Test {
 protected:
  SkillTree() : dir_("skills-tree") {
    const fs::path user = dir_ / "user";
    write_file(user / "alpha" / "SKILL.md", skill_file("alpha", "user alpha"));
    // Both this and z-dir call themselves shared. Directories are taken in name order, so beta-dir
    // wins and z-dir is dropped.
    write_file(user / "beta-dir" / "SKILL.md", skill_file("shared", "first by directory"));
    write_file(user / "z-dir" / "SKILL.md", skill_file("shared", "second by directory"));
    // With no front matter the name falls back to the directory, which gives a valid skill here.
    // Bad_Name below takes the same route, but its capitals and underscore make the name invalid,
    // so no skill results.
    write_file(user / "plain" / "SKILL.md", "No front matter here.\n");
    write_file(user / "Bad_Name" / "SKILL.md", "no name given\n");
    // The byte FF can't occur in UTF-8. Listing still shows this skill, with U+FFFD in its
    // description, while get_skill() is expected to return nothing for it.
    write_file(user / "bad-utf8" / "SKILL.md", "---\ndescription: caf\xff\n---\nbody\n");
    // The escape stops after ff because o is not a hex digit; a letter from a to f there would
    // become part of the escape.
    write_file(user / "n\xffo" / "SKILL.md", skill_file("nonutf"));
    write_file(user / "file-not-dir", skill_file("file-not-dir"));
    fs::create_directories(user / "empty-dir");
    fs::create_directories(user / "fifo-skill");
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader without a
    // guard would hang the test rather than fail it. ASSERT can't be used here, as it returns from
    // the function and a constructor doesn't allow that.
    EXPECT_EQ(::mkfifo((user / "fifo-skill" / "SKILL.md").c_str(), 0600), 0);
    write_file(dir_ / "elsewhere" / "linked" / "SKILL.md", skill_file("linked"));
    fs::create_directory_symlink(dir_ / "elsewhere" / "linked", user / "linked");

    write_file(dir_ / "project" / "alpha" / "SKILL.md", skill_file("alpha", "project alpha"));
    write_file(dir_ / "project" / "proj" / "SKILL.md", skill_file("proj", "project"));
    write_file(dir_ / "extra" / "proj" / "SKILL.md", skill_file("proj", "extra"));
    write_file(dir_ / "extra" / "ext" / "SKILL.md", skill_file("ext", "extra"));

    const fs::path commands = dir_ / "commands";
    write_file(commands / "deploy.md", "---\ndescription: Deploy it\n---\nSteps\n");
    // The stem Review is not a valid skill name, but the front matter name is. The list leaves
    // this file out while get_skill("review") finds it, so the two give different answers here.
    write_file(commands / "Review.md", skill_file("review", "capital stem"));
    // Both endings come off, so the fallback name is x; x.md would be invalid because of the dot.
    write_file(commands / "x.md.md", "Double extension\n");
    write_file(commands / "notes.MD", skill_file("upper-md"));
    write_file(commands / ".md", skill_file("dot-md"));
    write_file(commands / "ext.md", skill_file("ext", "command"));
    write_file(commands / "notes.txt", skill_file("txt"));
    fs::create_directories(commands / "sub.md");
    write_file(dir_ / "agents" / "deploy.md", "Second deploy\n");
    write_file(dir_ / "agents" / "quiet.md", "---\ndisable-model-invocation: true\n---\n");
  }

  SkillDiscoveryOptions options() const {
    // In nlohmann::json a braced list becomes an object when each element is a pair that starts
    // with a string, and an array otherwise. The missing directory, the 7, the entry without dir
    // and the bare string must be passed over without losing the good entries around them.
    return resolve_options(json{
        {"user_dir", (dir_ / "user").string()},
        {"project_dir", (dir_ / "project").string()},
        {"extra_dirs", {(dir_ / "missing").string(), 7, (dir_ / "extra").string()}},
        {"commands_dirs",
         {{{"source", "agent"}},
          {{"dir", (dir_ / "commands").string()}, {"source", "USER"}},
          "not an object",
          {{"dir", (dir_ / "agents").string()}, {"source", "agent"}}}},
    });
  }

  fs::path path(const fs::path& rel) const { return dir_ / rel; }

  TempDir dir_;
};

struct Expected {
  std::string name;
  SkillSource source;
  std::string description;
  std::string file;  // relative to the tree; "" for the lossy one
  bool disabled = false;
};

TEST_F(SkillTree, DiscoversInPlaceOrderAndFirstNameWins) {
  const std::vector<Skill> skills = discover_skill_summaries(options());
  // Places come in the order user, project, extra, then the command directories as given, each
  // sorted by entry name. That puts shared, found in beta-dir, after bad-utf8. A name already
  // taken is skipped later on, so project/alpha, extra/proj, commands/ext.md and agents/deploy.md
  // don't appear.
  const std::vector<Expected> expected = {
      {"alpha", SkillSource::kUser, "user alpha", "user/alpha/SKILL.md"},
      {"bad-utf8", SkillSource::kUser, "caf\xEF\xBF\xBD", "user/bad-utf8/SKILL.md"},
      {"shared", SkillSource::kUser, "first by directory", "user/beta-dir/SKILL.md"},
      {"nonutf", SkillSource::kUser, "", ""},
      {"plain", SkillSource::kUser, "", "user/plain/SKILL.md"},
      {"proj", SkillSource::kProject, "project", "project/proj/SKILL.md"},
      {"ext", SkillSource::kAgent, "extra", "extra/ext/SKILL.md"},
      {"deploy", SkillSource::kProject, "Deploy it", "commands/deploy.md"},
      {"x", SkillSource::kProject, "", "commands/x.md.md"},
      {"quiet", SkillSource::kAgent, "", "agents/quiet.md", true},
  };
  // Fatal on a mismatch, because the loop indexes skills by the length of expected.
  ASSERT_EQ(skills.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(skills[i].name, expected[i].name);
    EXPECT_EQ(skills[i].source, expected[i].source);
    EXPECT_EQ(skills[i].description, expected[i].description);
    EXPECT_EQ(skills[i].disable_auto_invocation, expected[i].disabled);
    // The empty entry stands for the directory with the byte FF in its name; file_path holds EF BF
    // BD, the UTF-8 form of U+FFFD, in its place.
    const std::string file = expected[i].file.empty()
                                 ? path("user").string() + "/n\xEF\xBF\xBDo/SKILL.md"
                                 : path(expected[i].file).string();
    EXPECT_EQ(skills[i].file_path, file);
    EXPECT_EQ(skills[i].content, "");
    EXPECT_EQ(skills[i].python_runtime, SkillPythonRuntime{});
  }
}

TEST_F(SkillTree, ModeKeepsContent) {
  // Passing true keeps the bodies. alpha comes first because Bad_Name, which sorts ahead of it,
  // gives no skill. The line break that skill_file() puts at the end is trimmed off.
  const std::vector<Skill> skills = discover_skills_with_mode(options(), true);
  ASSERT_FALSE(skills.empty());
  EXPECT_EQ(skills[0].content, "Body of alpha");
}

TEST_F(SkillTree, GetSearchesThePlacesInOrder) {
  struct Case {
    const char* name;
    std::optional<Expected> expected;
  };
  // Rows with nullopt must not resolve. notes is the stem of notes.MD and notes.txt, which lack
  // the lowercase .md ending; upper-md, dot-md and txt are names inside files that don't count as
  // commands, so their front matter must not make them findable either.
  const Case cases[] = {
      {"alpha", Expected{"alpha", SkillSource::kUser, "user alpha", "user/alpha/SKILL.md"}},
      {"shared",
       Expected{"shared", SkillSource::kUser, "first by directory", "user/beta-dir/SKILL.md"}},
      {"proj", Expected{"proj", SkillSource::kProject, "project", "project/proj/SKILL.md"}},
      {"ext", Expected{"ext", SkillSource::kAgent, "extra", "extra/ext/SKILL.md"}},
      {"review", Expected{"review", SkillSource::kProject, "capital stem", "commands/Review.md"}},
      {"x", Expected{"x", SkillSource::kProject, "", "commands/x.md.md"}},
      {"quiet", Expected{"quiet", SkillSource::kAgent, "", "agents/quiet.md", true}},
      {"bad-utf8", std::nullopt},
      {"linked", std::nullopt},
      {"notes", std::nullopt},
      {"upper-md", std::nullopt},
      {"dot-md", std::nullopt},
      {"txt", std::nullopt},
      {"fifo-skill", std::nullopt},
      {"Bad_Name", std::nullopt},
      {"missing", std::nullopt},
      // Reports size 0 and reads on for hundreds of GiB: read up to the cap.
      {"paged", std::nullopt},
  };
  // create_symlink() doesn't make parent directories, so this one has to exist first.
  fs::create_directories(path("project/paged"));
  fs::create_symlink("/proc/self/pagemap", path("project/paged/SKILL.md"));
  const SkillDiscoveryOptions opts = options();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Skill> skill = get_skill(opts, c.name);
    // Fatal on a mismatch, so after the continue below both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(skill.has_value(), c.expected.has_value());
    if (!skill) continue;
    EXPECT_EQ(skill->name, c.expected->name);
    EXPECT_EQ(skill->source, c.expected->source);
    EXPECT_EQ(skill->description, c.expected->description);
    EXPECT_EQ(skill->file_path, path(c.expected->file).string());
    EXPECT_EQ(skill->disable_auto_invocation, c.expected->disabled);
  }
  const std::optional<Skill> alpha = get_skill(opts, "alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->content, "Body of alpha");
}

// Listing and lookup agree on files at and past the read cap: a skill is
// either listed and found, or neither.
TEST_F(SkillTree, DiscoverAndGetAgreeOnFilesPastTheCap) {
  // Pads the text with b to exactly size bytes, leaving the front matter at the start as it was.
  const auto sized = [](std::string_view name, std::size_t size) {
    std::string text = skill_file(name);
    text.resize(size, 'b');
    return text;
  };
  write_file(path("project/at-cap/SKILL.md"), sized("at-cap", kSkillFileMaxBytes));
  // One byte over the cap loses the whole skill; the text is not cut down and accepted.
  write_file(path("project/past-cap/SKILL.md"), sized("past-cap", kSkillFileMaxBytes + 1));
  // Reports size 0 and reads on for hundreds of GiB.
  fs::create_directories(path("project/paged"));
  fs::create_symlink("/proc/self/pagemap", path("project/paged/SKILL.md"));
  struct Case {
    const char* name;
    bool available;
  } const cases[] = {{"at-cap", true}, {"past-cap", false}, {"paged", false}};
  const SkillDiscoveryOptions opts = options();
  const std::vector<Skill> listed = discover_skill_summaries(opts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool in_list = std::any_of(listed.begin(), listed.end(),
                                     [&](const Skill& skill) { return skill.name == c.name; });
    EXPECT_EQ(in_list, c.available);
    EXPECT_EQ(get_skill(opts, c.name).has_value(), c.available);
  }
}

TEST_F(SkillTree, GetReadsTheRuntimeSection) {
  write_file(path("user/runner/SKILL.md"),
             "---\nname: runner\n---\npython_scripts:\n- name: go\n  path: go.py\n"
             "  requirements: [requests]\n");
  const std::optional<Skill> skill = get_skill(options(), "runner");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->python_runtime.scripts,
            (std::vector<SkillPythonScript>{{"go", "go.py", {"requests"}}}));
}

TEST(ReadSortedEntries, SortsByLossyNameAndKeepsOwnTypes) {
  TempDir dir("skills-list");
  write_file(dir / "b", "");
  write_file(dir / "a\xff", "");
  write_file(dir / "B", "");
  fs::create_directories(dir / "c");
  fs::create_directory_symlink(dir / "c", dir / "d");
  const auto entries = read_sorted_entries(dir.path());
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, bool>> got;
  for (const DirEntry& e : *entries) got.emplace_back(e.name, e.is_directory);
  // d links to a directory yet is not reported as one, since an entry is typed by itself and not
  // by its target. Capitals sort first in byte order, and name keeps the raw FF byte, not its
  // replacement.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"B", false}, {"a\xff", false}, {"b", false}, {"c", true}, {"d", false}}));
  EXPECT_FALSE(read_sorted_entries(dir / "missing"));
}

TEST(ResolveOptions, ReadsOnlyWellTypedMembers) {
  struct Case {
    const char* name;
    std::optional<json> params;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, SkillSource>> commands;
    std::optional<std::string> user;
    std::optional<std::string> project;
  };
  // Source matching is exact: USER, the number 1 and an absent source all become kProject. An
  // entry needs a string dir, so seven entries leave five. Relative paths such as rel/p come back
  // unchanged. In the last case commands_dirs is an object rather than an array, as its one
  // element is a pair starting with a string.
  const Case cases[] = {
      {"absent", std::nullopt, {}, {}, std::nullopt, std::nullopt},
      {"not an object", json::array({"x"}), {}, {}, std::nullopt, std::nullopt},
      {"all members",
       json{{"user_dir", "u"},
            {"project_dir", "rel/p"},
            {"extra_dirs", {"e1", 3, nullptr, "e2"}},
            {"commands_dirs",
             {{{"dir", "c1"}, {"source", "user"}},
              {{"dir", "c2"}, {"source", "agent"}},
              {{"dir", "c3"}, {"source", "USER"}},
              {{"dir", "c4"}, {"source", 1}},
              {{"dir", "c5"}},
              {{"dir", 5}},
              {{"source", "user"}}}}},
       {"e1", "e2"},
       {{"c1", SkillSource::kUser},
        {"c2", SkillSource::kAgent},
        {"c3", SkillSource::kProject},
        {"c4", SkillSource::kProject},
        {"c5", SkillSource::kProject}},
       "u",
       "rel/p"},
      {"wrong types",
       json{{"user_dir", 1},
            {"project_dir", false},
            {"extra_dirs", "e"},
            {"commands_dirs", {{"dir", "c"}}}},
       {},
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SkillDiscoveryOptions options = resolve_options(c.params);
    EXPECT_EQ(options.extra_dirs, c.extra);
    std::vector<std::pair<std::string, SkillSource>> commands;
    for (const CommandsDir& d : options.commands_dirs) commands.emplace_back(d.dir, d.source);
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(options.user_dir, c.user);
    EXPECT_EQ(options.project_dir, c.project);
  }
}

TEST(DefaultUserSkillsDir, UsesHomeAndTreatsEmptyHomeAsUnset) {
  const char* saved = std::getenv("HOME");
  // Copied before setenv(), since the pointer from getenv() may not stay valid once the
  // environment changes.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_user_skills_dir(), fs::path("/home/someone/.tessaron/skills"));
  ::setenv("HOME", "", 1);
  const fs::path fallback = default_user_skills_dir();
  // Joining an empty HOME would give a path relative to the working directory. The start of the
  // fallback depends on the machine, so just its form and its ending are checked.
  EXPECT_TRUE(fallback.is_absolute()) << fallback;
  EXPECT_TRUE(fallback.string().ends_with("/.tessaron/skills")) << fallback;
  // HOME belongs to the whole process, so it is put back, or removed if it was unset. The checks
  // above are EXPECTs, which carry on after a failure, so this still runs.
  if (old) {
    ::setenv("HOME", old->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace discovery_test
}  // namespace tessaron::skills
