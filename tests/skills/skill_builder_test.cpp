/*
 * Checks how the raw text of a skill file becomes a Skill, or no skill when its name is invalid.
 * The tests pass in text, path, fallback name and source directly, so no files are read. They
 * cover the choice of name, description and flag, the switches that decide whether content and the
 * runtime section are filled in, the conversion of the path to valid UTF-8, and the rules for
 * names.
 */
#include "skills/skill_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessaron::skills {
namespace skill_builder_test {

TEST(BuildSkill, NameDescriptionAndFlag) {
  struct Case {
    const char* name;
    std::string text;
    bool model_invocation;
    std::optional<std::string> skill_name;  // none: no skill
    std::string description;
    bool disabled;
  };
  // The fallback applies when the name is absent or not text, so 123 and true fall back. A name
  // that is text but empty or invalid gives no skill instead of falling back. Single quotes are
  // not removed from front matter values, so 'quoted' fails on its quotes. Likewise, a quoted
  // "true" is text and doesn't set the flag.
  const Case cases[] = {
      {"front matter name", "---\nname: alpha\ndescription: First\n---\nBody", false, "alpha",
       "First", false},
      {"no front matter uses the fallback", "  Just a body  ", false, "fallback", "", false},
      {"double-quoted name", "---\nname: \"quoted\"\n---\n", false, "quoted", "", false},
      {"single-quoted name is not valid", "---\nname: 'quoted'\n---\n", false, std::nullopt, "",
       false},
      {"number name falls back", "---\nname: 123\n---\n", false, "fallback", "", false},
      {"bool name falls back", "---\nname: true\n---\n", false, "fallback", "", false},
      {"empty name gives no skill", "---\nname:\n---\n", false, std::nullopt, "", false},
      {"invalid name gives no skill", "---\nname: Bad_Name\n---\n", false, std::nullopt, "", false},
      {"number description is empty", "---\ndescription: 42\n---\n", false, "fallback", "", false},
      {"disable-auto-invocation true", "---\ndisable-auto-invocation: true\n---\n", false,
       "fallback", "", true},
      {"quoted true counts as false", "---\ndisable-auto-invocation: \"true\"\n---\n", false,
       "fallback", "", false},
      {"number counts as false", "---\ndisable-auto-invocation: 1\n---\n", false, "fallback", "",
       false},
      {"model invocation key ignored without the switch",
       "---\ndisable-model-invocation: true\n---\n", false, "fallback", "", false},
      {"model invocation key stands in with the switch",
       "---\ndisable-model-invocation: true\n---\n", true, "fallback", "", true},
      {"auto-invocation present decides alone",
       "---\ndisable-auto-invocation: false\ndisable-model-invocation: true\n---\n", true,
       "fallback", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto skill = build_skill_from_raw(c.text, "/s/SKILL.md", "fallback", SkillSource::kAgent,
                                            c.model_invocation, false);
    // Fatal on a mismatch, so past the continue both skill and c.skill_name hold a value.
    ASSERT_EQ(skill.has_value(), c.skill_name.has_value());
    if (!skill) continue;
    EXPECT_EQ(skill->name, *c.skill_name);
    EXPECT_EQ(skill->description, c.description);
    EXPECT_EQ(skill->disable_auto_invocation, c.disabled);
    EXPECT_EQ(skill->source, SkillSource::kAgent);
    EXPECT_EQ(skill->file_path, "/s/SKILL.md");
  }
}

TEST(BuildSkill, SwitchesDecideContentAndRuntime) {
  const std::string text = "---\nname: tool\n---\nUse it.\npython_tools:\n- package: ruff\n";
  // The last argument asks for the content. This builder reads the runtime section even when it is
  // false, while build_skill_from_frontmatter_raw() below then leaves out both.
  const auto raw = build_skill_from_raw(text, "p", "f", SkillSource::kUser, false, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->content, "");
  EXPECT_EQ(raw->python_runtime.tools, (std::vector<SkillPythonTool>{{"ruff", "ruff"}}));

  const auto off =
      build_skill_from_frontmatter_raw(text, "p", "f", SkillSource::kUser, false, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->content, "");
  EXPECT_EQ(off->python_runtime, SkillPythonRuntime{});

  const auto on = build_skill_from_frontmatter_raw(text, "p", "f", SkillSource::kUser, false, true);
  ASSERT_TRUE(on);
  // The runtime section stays in the content as well as being parsed; reading it doesn't cut it
  // from the body.
  EXPECT_EQ(on->content, "Use it.\npython_tools:\n- package: ruff");
  EXPECT_EQ(on->python_runtime.tools, raw->python_runtime.tools);

  // The runtime section is read from the body, never from the front matter.
  const auto front = build_skill_from_raw("---\npython_tools:\n- package: x\n---\nbody", "p", "f",
                                          SkillSource::kUser, false, true);
  ASSERT_TRUE(front);
  EXPECT_TRUE(front->python_runtime.tools.empty());
}

TEST(BuildSkill, FilePathIsLossyText) {
  const auto skill =
      build_skill_from_raw("", "/s/d\xff/SKILL.md", "f", SkillSource::kUser, false, false);
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->file_path, "/s/d\xEF\xBF\xBD/SKILL.md");
}

TEST(SkillName, Validity) {
  // Lowercase letters, digits and single hyphens between them are valid. The last two literals
  // join into one name of 72 characters, which must pass, so a length limit below that would break
  // this test.
  for (const char* name : {"a", "pdf-2", "x9", "a-b-c", "0",
                           "abcdefghijklmnopqrstuvwxyz0123456789"
                           "abcdefghijklmnopqrstuvwxyz0123456789"}) {
    EXPECT_TRUE(is_valid_skill_name(name)) << name;
  }
  // Covers the empty name, a hyphen at either end or doubled, a capital, other punctuation, a
  // space, and a letter outside ASCII given as its two UTF-8 bytes.
  for (const char* name : {"", "-a", "a-", "a--b", "A", "a_b", "a.b", "-", "a b", "\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_skill_name(name)) << name;
  }
}

}  // namespace skill_builder_test
}  // namespace tessaron::skills
