/*
 * Works out the one place a tool call acts on, has it resolved into a held base::FileTarget, and
 * looks at or opens the entry through that target instead of walking the path again. call_place
 * handles text only, and both the resolution and the later comparison with a judged target start
 * from its result, so the two agree on what a call names. The functions that look and open share
 * the target's fields: an open leaves its descriptor there, owned by the target, and marks whether
 * it can be read from or only names the entry.
 */
#include "tools/files/reach.h"

#include <fcntl.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/glob.h"
#include "tools/files/file_args.h"
#include "tools/util/path.h"

namespace tessaron::tools::files {

namespace {

// Starts with a space because it is appended directly to the argument's name.
constexpr std::string_view kNotTheCallsTarget = " is not the path that was checked";

// The base folder of a glob (the text the walk shows for it) and the text
// of its pattern below that folder.
std::pair<std::string, std::string_view> glob_start(const std::filesystem::path& base,
                                                    std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '/') return {"/", pattern.substr(1)};
  const std::string joined = util::resolve_path(pattern, base).string();
  std::string start = joined.substr(0, joined.size() - pattern.size());
  if (start.size() > 1 && start.back() == '/') start.pop_back();
  return {std::move(start), pattern};
}

}  // namespace

// A separator is added only where `dir` does not already end in one: "/" and "etc" give "/etc",
// "/w" and "src" give "/w/src".
std::string join_shown(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::optional<CallPlace> call_place(const ToolPlaces& places, const nlohmann::json& arguments,
                                    const std::filesystem::path& cwd) {
  const ToolPlace* acted = places.acted_on();
  if (acted == nullptr) return std::nullopt;
  CallPlace place;
  place.kind = acted->kind;
  const auto given = string_arg(arguments, acted->argument);
  if (given) {
    place.path = util::resolve_path(*given, cwd);
  } else if (acted->absent_is_cwd) {
    place.path = cwd;
  } else {
    return std::nullopt;
  }
  // Only a tool with a pattern root goes on from here. A pattern that is absent or does not parse
  // leaves the base folder as the place, with no components counted.
  const ToolPlace* root = places.pattern_root();
  if (root == nullptr) return place;
  const auto pattern = string_arg(arguments, root->argument);
  if (!pattern) return place;
  auto [start, below] = glob_start(place.path, *pattern);
  const auto parsed = base::GlobPattern::parse(below);
  if (!parsed) return place;
  // Every leading literal component but the last names a folder the walk
  // enters: it is part of the place judged.
  const auto& components = parsed->components();
  while (place.pattern_components + 1 < components.size()) {
    const auto& component = components[place.pattern_components];
    if (!component.is_literal || component.literal.empty()) break;
    start = join_shown(start, component.literal);
    ++place.pattern_components;
  }
  place.path = std::move(start);
  return place;
}

base::Result<std::shared_ptr<base::FileTarget>, ToolResult> resolve_call_target(
    const Tool& tool, const nlohmann::json& arguments, const std::filesystem::path& cwd,
    std::string* stopped_at) {
  const auto place = call_place(tool.places(), arguments, cwd);
  if (!place) return std::shared_ptr<base::FileTarget>();
  // A place the tool only reads is opened by the kernel's walk, in one
  // call where it can be; one it makes or rewrites is reached through the
  // folder that holds it.
  auto target = [&] {
    // Each return must have the same type, since the lambda's is deduced from them. The kinds that
    // break out share the kAny look-up below, which takes a file or a folder.
    switch (place->kind) {
      case PlaceKind::kFileMade:
        return base::resolve_file_target(place->path, stopped_at, base::MissingFolders::kMade);
      case PlaceKind::kFileRewritten:
        return base::resolve_file_target(place->path, stopped_at,
                                         base::MissingFolders::kNothingThere);
      case PlaceKind::kFolderListed:
      case PlaceKind::kProcessFolder:
        return base::resolve_entry_target(place->path, base::EntryKind::kFolder, stopped_at);
      case PlaceKind::kFileRead:
      case PlaceKind::kFolderSearched:
      case PlaceKind::kPatternRoot:
        break;
    }
    return base::resolve_entry_target(place->path, base::EntryKind::kAny, stopped_at);
  }();
  // The tool words the failure itself, so a caller that resolves ahead of the call gets the answer
  // the tool would give.
  if (!target) return base::Err(tool.unreachable(arguments, target.error()));
  return std::make_shared<base::FileTarget>(std::move(*target));
}

base::Result<std::shared_ptr<base::FileTarget>, ToolResult> call_target(
    const Tool& tool, const nlohmann::json& arguments, const std::filesystem::path& cwd,
    const ToolContext& context) {
  if (!context.file_target) return resolve_call_target(tool, arguments, cwd);
  const auto place = call_place(tool.places(), arguments, cwd);
  // The place is worked out again from the arguments as text, without touching a file, and
  // compared with the path the target was resolved for.
  if (place && context.file_target->given == place->path) return context.file_target;
  // The place judged is the only one the call may act on.
  const ToolPlaces& places = tool.places();
  const std::string_view argument =
      places.acted_on() != nullptr ? places.acted_on()->argument : std::string_view("path");
  return base::Err(ToolResult::error(std::string(places.mismatch_prefix) + std::string(argument) +
                                     std::string(kNotTheCallsTarget)));
}

// Compares texts because a failed resolution reports a string, not an errno. ENOTDIR counts as
// well: below a regular file "a.txt", the path "a.txt/b" names nothing.
bool names_nothing(std::string_view system_text) {
  return system_text == std::system_category().message(ENOENT) ||
         system_text == std::system_category().message(ENOTDIR);
}

int stat_entry(const base::FileTarget& target, struct stat& st) {
  if (!target.missing.empty()) return ENOENT;
  // A status already held is preferred to a new look, so the answer stays about the entry the
  // resolution found.
  if (target.entry_status) {
    st = *target.entry_status;
    return 0;
  }
  // fstatat refuses an empty name unless AT_EMPTY_PATH is given; "." names the held folder itself.
  const char* const at = target.name.empty() ? "." : target.name.c_str();
  return ::fstatat(target.folder.get(), at, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

base::Result<int, int> open_entry_folder(base::FileTarget& target) {
  if (!target.missing.empty()) return base::Err(ENOENT);
  if (!target.entry.valid()) {
    const char* const at = target.name.empty() ? "." : target.name.c_str();
    // O_PATH needs no read permission on the folder, but the descriptor cannot be read from. The
    // flag set below tells open_entry to reopen it before reading.
    base::UniqueFd fd(
        ::openat(target.folder.get(), at, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return base::Err(errno);
    target.entry = std::move(fd);
    target.entry_only_names = true;
    return target.entry.get();
  }
  if (!target.entry_status || !S_ISDIR(target.entry_status->st_mode)) return base::Err(ENOTDIR);
  return target.entry.get();
}

base::Result<int, int> open_entry(base::FileTarget& target) {
  // A descriptor that only names the entry is reopened through itself, not by name, so the same
  // object is read whatever stands at the name by now.
  if (target.entry.valid() && target.entry_only_names) {
    auto opened = base::reopen_held(target.entry.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return base::Err(opened.error());
    target.entry = std::move(*opened);
    target.entry_only_names = false;
  }
  if (target.entry.valid()) return target.entry.get();
  if (!target.missing.empty()) return base::Err(ENOENT);
  struct stat looked {};
  // Looked at before the open, so that the device and inode of what gets opened can be compared
  // with it.
  if (const int failed = stat_entry(target, looked); failed != 0) return base::Err(failed);
  const char* const at = target.name.empty() ? "." : target.name.c_str();
  base::UniqueFd fd(
      ::openat(target.folder.get(), at, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Err(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Err(errno);
  // Another entry put at the name since it was looked at is not the one
  // judged.
  if (st.st_dev != looked.st_dev || st.st_ino != looked.st_ino) return base::Err(ENOENT);
  // Stored only after the identity check, so a failure above leaves the target without a
  // descriptor. The status is replaced too, and later calls of stat_entry describe the opened
  // file.
  target.entry = std::move(fd);
  target.entry_status = st;
  return target.entry.get();
}

}  // namespace tessaron::tools::files
