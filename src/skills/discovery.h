#pragma once

// Finding skills: the user's skills directory, a project's, further
// directories the host names, and commands directories whose Markdown files
// each stand for one skill. Every call reads the directories afresh; nothing
// is kept between calls. All functions are plain blocking calls, safe to run
// on several threads at once, and never fail: places that cannot be read
// contribute nothing.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "skills/skill.h"
#include "skills/skill_reader.h"

namespace tessaron::skills {

// A commands directory and the source given to every skill found in it.
struct CommandsDir {
  std::string dir;
  SkillSource source = SkillSource::kProject;
};

// The places to scan. Paths are used as given (relative ones against the
// working directory).
struct SkillDiscoveryOptions {
  std::vector<std::string> extra_dirs;
  std::vector<CommandsDir> commands_dirs;
  std::optional<std::string> user_dir;     // default_user_skills_dir() when absent
  std::optional<std::string> project_dir;  // not scanned when absent
};

// "<home>/.tessaron/skills", the home being base::home_directory() (HOME
// unless empty, else the account database's home), "/tmp" without one.
std::filesystem::path default_user_skills_dir();

// One entry of a directory listing.
struct DirEntry {
  std::string name;           // the raw bytes of the file name
  bool is_directory = false;  // the entry's own type: a link is not followed
};

// The entries of `dir` (without "." and ".."), stable-sorted by the bytes of
// their names decoded as UTF-8 with replacement. Fails only when the
// directory cannot be opened; an error while listing ends the list with the
// entries read so far. The type comes from the listing, or from lstat when
// the file system does not give one.
base::Result<std::vector<DirEntry>> read_sorted_entries(const std::filesystem::path& dir);

// What one discovery has found so far: the skills in order and their names.
struct DiscoveryState {
  std::vector<Skill> skills;
  std::set<std::string, std::less<>> names;
};

// Appends the skill of every sub-directory of `dir` (not links to one) that
// holds a readable SKILL.md with a valid name (the front matter's "name",
// else the sub-directory's name) not yet in `state`. Reads only the front
// matter; `mode` keeps the content and reads the Python runtime section.
void collect_skills_from_dir(const std::filesystem::path& dir, SkillSource source, bool mode,
                             DiscoveryState& state, SkillFileOps& ops = posix_skill_file_ops());

// Appends the skill of every file of `dir` that is not a directory and whose
// extension is exactly "md" ("notes.MD" and ".md" are not), named by the
// front matter or else by the file's stem (the name without every trailing
// ".md": "x.md.md" -> "x"). A file whose stem is not a valid name is skipped
// without being read. "disable-model-invocation" counts.
void collect_commands_from_dir(const CommandsDir& commands, bool mode, DiscoveryState& state,
                               SkillFileOps& ops = posix_skill_file_ops());

// The places in order: the user directory (User), the project directory
// (Project), each extra directory (Agent), each commands directory (its own
// source). The first skill of a name wins.
std::vector<Skill> discover_skills_with_mode(const SkillDiscoveryOptions& options, bool mode,
                                             SkillFileOps& ops = posix_skill_file_ops());

// discover_skills_with_mode with the mode off: no content, no runtime.
std::vector<Skill> discover_skill_summaries(const SkillDiscoveryOptions& options,
                                            SkillFileOps& ops = posix_skill_file_ops());

// The first skill named exactly `name` in a sub-directory's SKILL.md of
// `dir`, read whole (with content and runtime); files that are not valid
// UTF-8 are skipped.
std::optional<Skill> find_skill_in_dir(const std::filesystem::path& dir, SkillSource source,
                                       std::string_view name,
                                       SkillFileOps& ops = posix_skill_file_ops());

// The same over the "md" files of a commands directory. Stems are not
// checked: a file whose stem is not a valid name is found through a valid
// "name" in its front matter.
std::optional<Skill> find_command_in_dir(const CommandsDir& commands, std::string_view name,
                                         SkillFileOps& ops = posix_skill_file_ops());

// The skill named `name` from the first place (in discovery order) that
// yields one; `name` is not checked for validity.
std::optional<Skill> get_skill(const SkillDiscoveryOptions& options, std::string_view name,
                               SkillFileOps& ops = posix_skill_file_ops());

}  // namespace tessaron::skills
