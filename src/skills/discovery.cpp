/*
 * Scans skill directories and commands directories in a fixed order and turns their Markdown files
 * into skills. Listing reads only front matter and passes one DiscoveryState through the scans, so
 * an earlier place hides a later skill of the same name. Lookup by name keeps no state: it reads
 * files whole and stops at the first match. Both rest on the same sorted directory listing, which
 * makes the winner among equal names within a directory predictable.
 */
#include "skills/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/home.h"
#include "base/text.h"
#include "skills/skill_builder.h"

namespace tessaron::skills {
namespace {

namespace fs = std::filesystem;
using base::Err;
using base::Result;

constexpr std::string_view kSkillFile = "SKILL.md";

// Takes the type from the listing where there is one and asks the file system only for DT_UNKNOWN.
// Not following links there keeps both ways in agreement: a link to a directory is no directory.
// An entry whose status cannot be read counts as none either.
bool entry_is_directory(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// "md" exactly, as the extension after the last dot of a name that does not
// begin with that dot.
bool has_md_extension(std::string_view name) {
  // For "a.md" the dot is at 1 and the rest is "md"; for ".md" the dot is at 0, so the name has no
  // extension.
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

// Strips the suffix from the raw bytes and decodes afterwards, so the result is valid UTF-8 even
// if the file name is not.
std::string command_stem(std::string_view name) {
  while (name.ends_with(".md")) name.remove_suffix(3);
  return base::decode_utf8_lossy(name);
}

// The entries of `dir`; an unreadable directory has none.
std::vector<DirEntry> entries_or_none(const fs::path& dir) {
  auto entries = read_sorted_entries(dir);
  if (!entries) return {};
  return std::move(entries).value();
}

// Drops a file that yielded no skill and a name already taken. The name is inserted before the
// skill is moved, because the move may empty it.
void keep_first(std::optional<Skill> skill, DiscoveryState& state) {
  if (!skill || state.names.contains(skill->name)) return;
  state.names.insert(skill->name);
  state.skills.push_back(std::move(*skill));
}

fs::path user_dir(const SkillDiscoveryOptions& options) {
  return options.user_dir ? fs::path(*options.user_dir) : default_user_skills_dir();
}

}  // namespace

fs::path default_user_skills_dir() { return base::tessaron_dir_or_tmp("skills"); }

Result<std::vector<DirEntry>> read_sorted_entries(const fs::path& dir) {
  // The handle closes the directory on each way out; a null handle is not passed to closedir.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (handle == nullptr) return Err(std::error_code(errno, std::system_category()).message());
  // The decoded name is computed once for sorting, while the entry keeps the raw bytes that are
  // needed to open the file.
  struct Keyed {
    std::string key;
    DirEntry entry;
  };
  std::vector<Keyed> keyed;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) break;  // the end, or an error: keep what was read
    // This view points into the entry, which the next readdir may overwrite, so the name is copied
    // below.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    keyed.push_back({base::decode_utf8_lossy(name),
                     DirEntry{std::string(name), entry_is_directory(handle.get(), *entry)}});
  }
  // Different raw names can decode to the same key when they hold invalid bytes; those stay in the
  // order of the listing.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<DirEntry> entries;
  entries.reserve(keyed.size());
  for (Keyed& k : keyed) entries.push_back(std::move(k.entry));
  return entries;
}

void collect_skills_from_dir(const fs::path& dir, SkillSource source, bool mode,
                             DiscoveryState& state, SkillFileOps& ops) {
  for (const DirEntry& entry : entries_or_none(dir)) {
    if (!entry.is_directory) continue;
    const fs::path file = dir / entry.name / kSkillFile;
    // A sub-directory without a readable SKILL.md is passed over, and the scan goes on.
    auto text = read_frontmatter_prefix(file, ops);
    if (!text) continue;
    keep_first(build_skill_from_frontmatter_raw(*text, file, base::decode_utf8_lossy(entry.name),
                                                source, false, mode),
               state);
  }
}

void collect_commands_from_dir(const CommandsDir& commands, bool mode, DiscoveryState& state,
                               SkillFileOps& ops) {
  const fs::path dir(commands.dir);
  for (const DirEntry& entry : entries_or_none(dir)) {
    if (entry.is_directory || !has_md_extension(entry.name)) continue;
    const std::string stem = command_stem(entry.name);
    // Tests the stem even if the front matter would supply another name, so such a file can be
    // missing from a listing and still be found by find_command_in_dir.
    if (!is_valid_skill_name(stem)) continue;
    const fs::path file = dir / entry.name;
    auto text = read_frontmatter_prefix(file, ops);
    if (!text) continue;
    keep_first(build_skill_from_frontmatter_raw(*text, file, stem, commands.source, true, mode),
               state);
  }
}

std::vector<Skill> discover_skills_with_mode(const SkillDiscoveryOptions& options, bool mode,
                                             SkillFileOps& ops) {
  // One state for the whole run: with "a" in the user directory and "a" and "b" in the project's,
  // the result is the user's "a" and the project's "b".
  DiscoveryState state;
  collect_skills_from_dir(user_dir(options), SkillSource::kUser, mode, state, ops);
  if (options.project_dir) {
    collect_skills_from_dir(*options.project_dir, SkillSource::kProject, mode, state, ops);
  }
  for (const std::string& dir : options.extra_dirs) {
    collect_skills_from_dir(dir, SkillSource::kAgent, mode, state, ops);
  }
  for (const CommandsDir& commands : options.commands_dirs) {
    collect_commands_from_dir(commands, mode, state, ops);
  }
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(state.skills);
}

std::vector<Skill> discover_skill_summaries(const SkillDiscoveryOptions& options,
                                            SkillFileOps& ops) {
  return discover_skills_with_mode(options, false, ops);
}

std::optional<Skill> find_skill_in_dir(const fs::path& dir, SkillSource source,
                                       std::string_view name, SkillFileOps& ops) {
  for (const DirEntry& entry : entries_or_none(dir)) {
    if (!entry.is_directory) continue;
    const fs::path file = dir / entry.name / kSkillFile;
    auto text = read_skill_file(file, ops);
    if (!text) continue;
    auto skill =
        build_skill_from_raw(*text, file, base::decode_utf8_lossy(entry.name), source, false, true);
    // The name can be compared only after building, since the front matter may override the
    // directory's name; files before the match are therefore read in full.
    if (skill && skill->name == name) return skill;
  }
  return std::nullopt;
}

std::optional<Skill> find_command_in_dir(const CommandsDir& commands, std::string_view name,
                                         SkillFileOps& ops) {
  const fs::path dir(commands.dir);
  for (const DirEntry& entry : entries_or_none(dir)) {
    if (entry.is_directory || !has_md_extension(entry.name)) continue;
    const fs::path file = dir / entry.name;
    auto text = read_skill_file(file, ops);
    if (!text) continue;
    auto skill =
        build_skill_from_raw(*text, file, command_stem(entry.name), commands.source, true, true);
    if (skill && skill->name == name) return skill;
  }
  return std::nullopt;
}

// Visits the places in the same order as discover_skills_with_mode. Change both together, or a
// lookup could return a different skill than the one listed under that name.
std::optional<Skill> get_skill(const SkillDiscoveryOptions& options, std::string_view name,
                               SkillFileOps& ops) {
  if (auto skill = find_skill_in_dir(user_dir(options), SkillSource::kUser, name, ops)) {
    return skill;
  }
  if (options.project_dir) {
    if (auto skill = find_skill_in_dir(*options.project_dir, SkillSource::kProject, name, ops)) {
      return skill;
    }
  }
  for (const std::string& dir : options.extra_dirs) {
    if (auto skill = find_skill_in_dir(dir, SkillSource::kAgent, name, ops)) return skill;
  }
  for (const CommandsDir& commands : options.commands_dirs) {
    if (auto skill = find_command_in_dir(commands, name, ops)) return skill;
  }
  return std::nullopt;
}

}  // namespace tessaron::skills
