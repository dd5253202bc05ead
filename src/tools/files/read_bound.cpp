#include "tools/files/read_bound.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/magic.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/capped_read.h"
#include "base/descriptor_budget.h"
#include "base/directory_entries.h"
#include "base/never_destroyed.h"
#include "base/text.h"

namespace tessaron::tools::files {

namespace {

constexpr __u64 kLandlockRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// A git configuration larger than this is not looked into for its
// core.excludesFile.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
// No tree is this deep; the walk up stops here whatever it meets.
constexpr int kMaxAncestors = 4096;
// Folders kept as holding no ignore source, past which all are forgotten
// (each is looked at again).
constexpr std::size_t kMaxFoldersWithoutIgnoreSources = 4096;

int landlock_abi() {
  return static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

// Lets the rule set read `fd`'s object (and, for a folder, what lies beneath
// it). A file gets only the right to read it: folder rights on a file are
// refused by the kernel.
// A rule the kernel refuses for want of memory is a shortage of the scope
// (base::RoomOnThisThread::shortage): the rule set is not made without it.
int landlock_allow(int ruleset, int fd, bool folder) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = folder ? kLandlockRead : LANDLOCK_ACCESS_FS_READ_FILE;
  rule.parent_fd = fd;
  const int added = static_cast<int>(
      ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
  if (added != 0 && errno == ENOMEM) base::note_shortage_on_this_thread(ENOMEM);
  return added;
}

// Lets the rule set read the files beneath the folder at `path` (not list
// them), where there is one.
void allow_files_beneath(int ruleset, const char* path) {
  base::UniqueFd fd(base::open_at(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
  rule.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0 &&
      errno == ENOMEM) {
    base::note_shortage_on_this_thread(ENOMEM);
  }
}

// Allows what stands at `name` (from `at`) when it is of a kind the rule
// is for: a folder, or a regular file. Absent or of another kind: nothing.
void landlock_allow_if_there(int ruleset, int at, const char* name, int follow, bool folder) {
  base::UniqueFd fd(base::open_at(at, name, O_PATH | O_CLOEXEC | follow));
  if (!fd.valid()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  if (folder ? !S_ISDIR(st.st_mode) : !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) return;
  static_cast<void>(landlock_allow(ruleset, fd.get(), folder));
}

std::string_view config_trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string env_value_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The content of the configuration file at `path`, a relative one from
// the folder open at `at` (where the program that reads it runs), or none.
std::optional<std::string> read_configuration(int at, const std::string& path) {
  auto text = base::read_regular_file_capped(
      path, kMaxConfigBytes,
      [at](const char* name, int flags) { return base::open_at(at, name, flags); });
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The file a git configuration (`config`, from `at` as
// read_configuration) names as core.excludesFile, when it does: the first
// such line, in any section, its value as written but for a leading "~/"
// (the home folder), as ripgrep reads it (a quoted value is taken with its
// quotes, so names no file).
std::optional<std::string> git_excludes_file(int at, const std::string& config,
                                             const std::string& home) {
  auto text = read_configuration(at, config);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = config_trimmed(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::ascii_lower(config_trimmed(line.substr(0, eq))) != "excludesfile") continue;
    std::string value(config_trimmed(line.substr(eq + 1)));
    if (value.starts_with("~/")) value = home + value.substr(1);
    return value;
  }
  return std::nullopt;
}

// The first line of a small file ("gitdir: …" of a worktree's ".git",
// the path in its git folder's "commondir"), trimmed. `fd` is the file,
// opened for reading.
std::optional<std::string> first_line_of(int fd) {
  auto text = base::read_capped(fd, 64 * 1024);
  if (!text) return std::nullopt;
  return std::string(config_trimmed(std::string_view(*text).substr(0, text->find('\n'))));
}

// A folder's identity: its device and inode.
using Identity = std::pair<dev_t, ino_t>;
Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Where an ignore source stands, and so how far a link there is followed.
struct Holder {
  // The repository's (the workspace or a folder below it): a link is
  // followed only to what lies inside the workspace. Otherwise the user's:
  // followed wherever it leads.
  bool repository = false;
  // The workspace, by device and inode; none where it cannot be told (a
  // link held by the repository is then not followed).
  std::optional<Identity> workspace;
};

// The path the kernel gives the object open at `fd`; none where it gives
// none (no /proc, a path longer than it names).
std::optional<std::string> path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size() || path[0] != '/') return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// A path of "../" steps longer than this is not handed to the kernel: the
// climb holds the folder it names and goes on from there.
constexpr std::size_t kMaxSteps = 3 * 512;

// One folder on the way up: `up` ("../" steps, or empty) from the folder
// open at `at`, and its status as it was taken.
struct Level {
  int at = -1;
  std::string up;
  struct stat status {};
};

// Calls `visit(level)` for the folder open at `from` and each folder above
// it up to the root, each reached by "..", its status taken by the kernel,
// until `visit` answers false. A folder held on the way (past kMaxSteps) is
// kept in `held`, so that the levels visited stay usable while it lives.
// False where `stop` came first.
template <class Visit>
bool climb(int from, const std::stop_token& stop, std::vector<base::UniqueFd>& held, Visit visit) {
  Level level{from, "", {}};
  struct stat below {};
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    if (stop.stop_requested()) return false;
    const char* name = level.up.empty() ? "" : level.up.c_str();
    if (::fstatat(level.at, name, &level.status, level.up.empty() ? AT_EMPTY_PATH : 0) != 0) {
      return true;
    }
    // The root is its own "..".
    if (depth > 0 && identity_of(level.status) == identity_of(below)) return true;
    if (!visit(std::as_const(level))) return true;
    below = level.status;
    level.up += "../";
    if (level.up.size() > kMaxSteps) {
      base::UniqueFd next(
          base::open_at(level.at, level.up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid()) return true;
      level.at = next.get();
      level.up.clear();
      held.push_back(std::move(next));
    }
  }
  return true;
}

// Whether the object open at `target` (O_PATH) lies inside the workspace
// `holder` names: the workspace itself or anything beneath it, told by
// climbing from it (from a file, from the folder that holds it: the one
// the kernel names it in, proved to hold that very file) until the
// workspace's device and inode are met.
bool leads_inside(int target, const Holder& holder) {
  if (!holder.workspace) return false;
  struct stat st {};
  if (::fstat(target, &st) != 0) return false;
  base::UniqueFd parent;
  int from = target;
  if (!S_ISDIR(st.st_mode)) {
    const auto path = path_of(target);
    if (!path) return false;
    const std::size_t slash = path->rfind('/');
    const std::string folder = slash == 0 ? "/" : path->substr(0, slash);
    parent =
        base::UniqueFd(base::open_at(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat again {};
    if (!parent.valid() ||
        ::fstatat(parent.get(), path->c_str() + slash + 1, &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        identity_of(again) != identity_of(st)) {
      return false;
    }
    from = parent.get();
  }
  bool met = false;
  std::vector<base::UniqueFd> held;
  static_cast<void>(climb(from, {}, held, [&](const Level& level) {
    met = identity_of(level.status) == *holder.workspace;
    return !met;
  }));
  return met;
}

// Opens what stands at `name` (from `at`) as `holder` may follow it: the
// entry itself where it is not a link; where it is one, what it leads to,
// the user's wherever, the repository's only inside the workspace.
// `flags` are added to O_CLOEXEC (O_PATH to allow it, O_RDONLY to read it).
// `*stood` is set where something may stand at `name` (anything but its
// look-up answering that nothing does).
base::UniqueFd open_held(int at, const char* name, const Holder& holder, int flags,
                         bool* stood = nullptr) {
  base::UniqueFd entry(base::open_at(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (stood != nullptr && (entry.valid() || errno != ENOENT)) *stood = true;
  if (!entry.valid()) return {};
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    base::UniqueFd target(base::open_at(at, name, O_PATH | O_CLOEXEC));
    if (!target.valid()) return {};
    if (holder.repository && !leads_inside(target.get(), holder)) return {};
    entry = std::move(target);
  }
  if ((flags & O_PATH) != 0) return entry;
  // The very file looked at, opened again through its descriptor.
  const std::string self = "/proc/self/fd/" + std::to_string(entry.get());
  return base::UniqueFd(
      base::open_at(AT_FDCWD, self.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

// Allows the regular file at `name` (from `at`) as `holder` may follow it
// (`stood`: as open_held).
void allow_file(int ruleset, int at, const char* name, const Holder& holder,
                bool* stood = nullptr) {
  base::UniqueFd fd = open_held(at, name, holder, O_PATH, stood);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  static_cast<void>(landlock_allow(ruleset, fd.get(), /*folder=*/false));
}

// The folder `text` names (what a ".git" file's "gitdir:" or a
// "commondir" says), reached from the folder open at `from` (from the
// root where it starts with "/") one name at a time, a link on the way
// followed as `holder` may follow it. None where the text is empty or
// holds a control character (a NUL ends nothing here: it names nothing),
// or where a step is not a folder.
base::UniqueFd reach_named_folder(int from, std::string_view text, const Holder& holder) {
  if (text.empty()) return {};
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  const bool absolute = text.front() == '/';
  base::UniqueFd here(base::open_at(absolute ? AT_FDCWD : from, absolute ? "/" : ".",
                                    O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (here.valid() && !text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string name(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    base::UniqueFd next =
        name == ".."
            ? base::UniqueFd(base::open_at(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC))
            : open_held(here.get(), name.c_str(), holder, O_PATH);
    struct stat st {};
    if (!next.valid() || ::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    here = std::move(next);
  }
  return here;
}

// Allows the exclude file of the git folder open at `git`: a regular file
// "exclude" in its folder "info".
void allow_exclude_file(int ruleset, int git, const Holder& holder) {
  base::UniqueFd info = reach_named_folder(git, "info", holder);
  if (info.valid()) allow_file(ruleset, info.get(), "exclude", holder);
}

// The exclude files of the git folder open at `git`, by name: its
// "info/exclude" and, for a linked worktree's git folder, its "commondir"
// and the exclude file of the folder that names, as git reads them.
void allow_git_folder_excludes(int ruleset, int git, const Holder& holder) {
  allow_exclude_file(ruleset, git, holder);
  base::UniqueFd commondir = open_held(git, "commondir", holder, O_RDONLY);
  if (!commondir.valid()) return;
  struct stat st {};
  if (::fstat(commondir.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  static_cast<void>(landlock_allow(ruleset, commondir.get(), /*folder=*/false));
  const auto common = first_line_of(commondir.get());
  if (!common) return;
  base::UniqueFd folder = reach_named_folder(git, *common, holder);
  if (folder.valid()) allow_exclude_file(ruleset, folder.get(), holder);
}

// What a ".git" entry (`entry`, open O_PATH without following it, in the
// folder `up` from `at`) gives to read: a git folder, its exclude files by
// name (not for the folder searched, whose own are readable already); a
// link to one, the same; a ".git" file ("gitdir: …", a linked worktree or
// a submodule), the file it is and the exclude files of the folder it
// names.
void allow_git_entry(int ruleset, int at, const std::string& up, base::UniqueFd entry,
                     bool searched, const Holder& holder) {
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (!searched) allow_git_folder_excludes(ruleset, entry.get(), holder);
    return;
  }
  const std::string git_path = up + ".git";
  // A link to the git folder is followed to its files by name; a ".git"
  // file ("gitdir: …", a linked worktree or a submodule) as the file it is.
  if (S_ISLNK(st.st_mode)) {
    base::UniqueFd target(base::open_at(at, git_path.c_str(), O_PATH | O_CLOEXEC));
    if (!target.valid() || ::fstat(target.get(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      allow_git_folder_excludes(ruleset, target.get(), holder);
      return;
    }
  }
  base::UniqueFd file = open_held(at, git_path.c_str(), holder, O_RDONLY);
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  static_cast<void>(landlock_allow(ruleset, file.get(), /*folder=*/false));
  const auto line = first_line_of(file.get());
  if (!line || !line->starts_with("gitdir:")) return;
  base::UniqueFd holding(
      base::open_at(at, up.empty() ? "." : up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!holding.valid()) return;
  base::UniqueFd dir =
      reach_named_folder(holding.get(), config_trimmed(std::string_view(*line).substr(7)), holder);
  if (dir.valid()) allow_git_folder_excludes(ruleset, dir.get(), holder);
}

// The ignore sources of a folder, by name: the folder `up` (a path of
// "../" steps, or empty) from the one open at `at`. `searched`: the
// folder searched itself, whose own files are readable already (only
// links there are looked at). True where none of them stands there.
bool allow_ignore_sources(int ruleset, int at, const std::string& up, bool searched,
                          const Holder& holder) {
  bool stood = false;
  for (const char* name : {".gitignore", ".ignore", ".rgignore"}) {
    const std::string path = up + name;
    if (searched) {
      struct stat st {};
      const int looked = ::fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      if (looked == 0 || errno != ENOENT) stood = true;
      if (looked != 0 || !S_ISLNK(st.st_mode)) continue;
    }
    allow_file(ruleset, at, path.c_str(), holder, &stood);
  }
  const std::string git_path = up + ".git";
  base::UniqueFd entry(base::open_at(at, git_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) return !stood && errno == ENOENT;
  allow_git_entry(ruleset, at, up, std::move(entry), searched, holder);
  return false;
}

bool same_status(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// allow_ignore_sources for `level`, spared for a folder `seen` holds
// unchanged, and the folder kept there where none stands in it (`before`:
// seen's clock, read before the level's status was taken). It is kept
// only where the folder looked in is still the one whose status was taken
// (a folder above may be exchanged meanwhile).
void allow_ignore_sources_once(int ruleset, const Level& level, bool searched, const Holder& holder,
                               FoldersWithoutIgnoreSources* seen, const timespec& before) {
  if (seen == nullptr) {
    allow_ignore_sources(ruleset, level.at, level.up, searched, holder);
    return;
  }
  struct stat status = level.status;
  seen->as_kept(status);
  if (seen->holds_none(status)) return;
  // A folder changed within the file system's step is not kept: nothing
  // more is asked of it (a folder others keep changing, as /tmp, is one).
  if (!allow_ignore_sources(ruleset, level.at, level.up, searched, holder) ||
      !FoldersWithoutIgnoreSources::settled(status, before)) {
    return;
  }
  base::UniqueFd looked(base::open_at(level.at, level.up.empty() ? "." : level.up.c_str(),
                                      O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat after {};
  if (!looked.valid() || ::fstat(looked.get(), &after) != 0) return;
  seen->as_kept(after);
  if (same_status(status, after) && FoldersWithoutIgnoreSources::kept_on(looked.get())) {
    seen->remember(status, before);
  }
}

// The ignore sources of `folder` and of every folder above it, as they
// stand when the call starts: each folder's sources opened by their names
// ("../" steps from `folder`), never by listing it. A folder the workspace
// lies below is the user's; any other (the workspace, a folder in it, a
// folder beside it searched from there and those above that one up to
// where it meets the workspace's) is the repository's — told by the
// devices and inodes of the folders met on the way up and, where the
// workspace is not met, of those above the workspace, whatever path
// reached either (a link, a bind mount, a path longer than the kernel
// names). False where `stop` came first.
bool allow_ancestor_ignore_files(int ruleset, int folder, int workspace,
                                 const std::stop_token& stop, FoldersWithoutIgnoreSources* seen) {
  const timespec before = seen != nullptr ? seen->now() : timespec{};
  std::vector<base::UniqueFd> held;
  std::vector<Level> levels;
  if (!climb(folder, stop, held, [&](const Level& level) {
        levels.push_back(level);
        return true;
      })) {
    return false;
  }
  Holder holder{.repository = true, .workspace = std::nullopt};
  struct stat top {};
  if (::fstat(workspace >= 0 ? workspace : folder, &top) == 0) holder.workspace = identity_of(top);
  // The level that is the workspace, where the way up meets it; else the
  // folders above the workspace, by identity.
  std::size_t meets = levels.size();
  for (std::size_t i = 0; i < levels.size() && holder.workspace; ++i) {
    if (identity_of(levels[i].status) == *holder.workspace) {
      meets = i;
      break;
    }
  }
  std::set<Identity> above_workspace;
  if (meets == levels.size() && holder.workspace) {
    std::vector<base::UniqueFd> held_above;
    bool first = true;
    if (!climb(workspace, stop, held_above, [&](const Level& level) {
          if (!first) above_workspace.insert(identity_of(level.status));
          first = false;
          return true;
        })) {
      return false;
    }
  }
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (stop.stop_requested()) return false;
    holder.repository = meets < levels.size()
                            ? i <= meets
                            : !above_workspace.contains(identity_of(levels[i].status));
    allow_ignore_sources_once(ruleset, levels[i], /*searched=*/i == 0, holder, seen, before);
  }
  return true;
}

// What a program answers to "--version": whether it started, how it
// ended and the first of its standard output. nullopt where `stop` came
// first (the child is then ended with its group).
struct VersionRun {
  bool started = false;
  int status = -1;
  std::string out;
  // Not started for want of room (room_lacked): no answer of the program's.
  int short_of = 0;
};

constexpr std::size_t kMaxVersionBytes = 64 * 1024;

std::optional<VersionRun> run_version(
    const std::string& program, int cwd_fd, const std::stop_token& stop,
    const std::function<base::Result<base::Child, base::SpawnError>(const base::SpawnOptions&)>&
        spawn) {
  base::SpawnOptions options;
  options.program = program;
  options.args = {"--version"};
  options.cwd_fd = cwd_fd;
  options.new_process_group = true;
  options.stderr_mode = base::OutputMode::kNull;
  VersionRun run;
  auto child = spawn(options);
  if (!child) {
    if (room_lacked(child.error().code)) run.short_of = child.error().code;
    return run;
  }
  run.started = true;
  base::ChildPump pump(*child, stop);
  for (;;) {
    auto ev = pump.next(base::kNoDeadline);
    using Kind = base::PumpEvent::Kind;
    if (ev.kind == Kind::kStdout) {
      const std::size_t room = kMaxVersionBytes - std::min(kMaxVersionBytes, run.out.size());
      run.out.append(ev.data, 0, std::min(room, ev.data.size()));
    } else if (ev.kind == Kind::kStopped) {
      return std::nullopt;
    } else if (ev.kind == Kind::kDone || ev.kind == Kind::kWaitFailed) {
      break;
    }
  }
  // Its caller's deadline is kept by whoever waits for this step, which
  // stops it then; a child left here is ended with its group.
  auto status = child->wait(base::ChildWait(base::kNoDeadline, stop));
  if (!status) {
    if (stop.stop_requested()) return std::nullopt;
    return run;
  }
  run.status = status->raw;
  return run;
}

}  // namespace

base::Result<ReadBound, base::OsError> ReadBound::beneath(int folder, const std::string& program,
                                                          const std::stop_token& stop,
                                                          int workspace,
                                                          FoldersWithoutIgnoreSources* seen) {
  if (landlock_abi() < 1) return base::Err(base::OsError{errno == 0 ? ENOSYS : errno});
  // Each file and folder the rules name is opened for a moment: where no
  // descriptor is free, the open waits for room (base::open_at); where it
  // still has none, the rule set is not made (the scope's shortage), never
  // made without that rule, which would refuse the program what it needs
  // or read an ignore file as absent. Every look-up below opens through
  // base::open_at, so none is left out of that count.
  const base::RoomOnThisThread room;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = kLandlockRead;
  base::UniqueFd ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return base::Err(base::OsError{errno});
  const int rs = ruleset.get();
  if (folder >= 0 && landlock_allow(rs, folder, /*folder=*/true) != 0) {
    return base::Err(base::OsError{errno});
  }

  // What the program needs to start.
  landlock_allow_if_there(rs, AT_FDCWD, program.c_str(), 0, /*folder=*/false);
  for (const char* dir : {"/usr/bin", "/bin", "/usr/lib", "/usr/lib64", "/usr/lib32", "/lib",
                          "/lib64", "/lib32", "/usr/local/lib"}) {
    allow_files_beneath(rs, dir);
  }
  const std::string library_path = env_value_or("LD_LIBRARY_PATH", "");
  for (std::string_view rest = library_path; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.starts_with('/')) allow_files_beneath(rs, dir.c_str());
  }
  for (const char* file : {"/etc/ld.so.cache", "/etc/ld.so.preload", "/dev/null"}) {
    landlock_allow_if_there(rs, AT_FDCWD, file, 0, /*folder=*/false);
  }

  // The ignore sources it honours.
  if (folder >= 0 && !allow_ancestor_ignore_files(rs, folder, workspace, stop, seen)) {
    return base::Err(base::OsError{ECANCELED});
  }
  // The user's own configuration: a link to it (a dotfiles folder) is
  // followed, as the program will follow it.
  // A relative name among them is the program's: from the folder it runs
  // in.
  const Holder user{};
  const int user_at = folder >= 0 ? folder : AT_FDCWD;
  const std::string home = env_value_or("HOME", "");
  const std::string config_home =
      env_value_or("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
  std::vector<std::string> configs;
  if (!home.empty()) configs.push_back(home + "/.gitconfig");
  if (!config_home.empty()) configs.push_back(config_home + "/git/config");
  std::optional<std::string> excludes;
  for (const std::string& config : configs) {
    allow_file(rs, user_at, config.c_str(), user);
    if (!excludes) excludes = git_excludes_file(user_at, config, home);
  }
  if (!excludes && !config_home.empty()) excludes = config_home + "/git/ignore";
  if (excludes) allow_file(rs, user_at, excludes->c_str(), user);
  if (const char* config = std::getenv("RIPGREP_CONFIG_PATH"); config != nullptr && *config) {
    allow_file(rs, user_at, config, user);
    for (const std::string& named : rg_configuration(user_at).files) {
      allow_file(rs, user_at, named.c_str(), user);
    }
  }
  if (room.shortage() != 0) return base::Err(base::OsError{room.shortage()});
  return ReadBound(std::move(ruleset));
}

FoldersWithoutIgnoreSources& FoldersWithoutIgnoreSources::process_wide() {
  static base::NeverDestroyed<FoldersWithoutIgnoreSources> seen;
  return *seen;
}

FoldersWithoutIgnoreSources::Times FoldersWithoutIgnoreSources::times_of(
    const struct stat& folder) {
  const auto ns = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
  };
  return Times{ns(folder.st_mtim), ns(folder.st_ctim)};
}

bool FoldersWithoutIgnoreSources::kept_on(int folder) {
  struct statfs about {};
  if (::fstatfs(folder, &about) != 0) return false;
  switch (static_cast<unsigned long>(about.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool FoldersWithoutIgnoreSources::holds_none(const struct stat& folder) const {
  std::lock_guard lock(mutex_);
  const auto kept = kept_.find(Key{folder.st_dev, folder.st_ino});
  return kept != kept_.end() && kept->second == times_of(folder);
}

bool FoldersWithoutIgnoreSources::settled(const struct stat& folder,
                                          const struct timespec& read_before) {
  const long long before =
      static_cast<long long>(read_before.tv_sec) * 1000000000LL + read_before.tv_nsec;
  // A time with a fraction is from a file system that keeps nanoseconds,
  // stamped from the clock: it must lie before it. One without may be from
  // a file system that keeps whole seconds (or two): a change made later in
  // that step would be stamped with the same time.
  constexpr long long kWholeSecondsStep = 2 * 1000000000LL;
  const auto trusted = [before](const timespec& t) {
    const long long at = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    return t.tv_nsec != 0 ? at < before : at + kWholeSecondsStep <= before;
  };
  return trusted(folder.st_mtim) && trusted(folder.st_ctim);
}

struct timespec FoldersWithoutIgnoreSources::now() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

void FoldersWithoutIgnoreSources::remember(const struct stat& folder,
                                           const struct timespec& read_before) {
  const Times times = times_of(folder);
  const Key key{folder.st_dev, folder.st_ino};
  std::lock_guard lock(mutex_);
  if (!settled(folder, read_before)) {
    kept_.erase(key);
    return;
  }
  if (kept_.size() >= kMaxFoldersWithoutIgnoreSources) kept_.clear();
  kept_[key] = times;
}

base::Result<void, base::OsError> ReadBound::list_every_folder() {
  base::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return base::Err(base::OsError{errno});
  landlock_path_beneath_attr rule{};
  rule.allowed_access = LANDLOCK_ACCESS_FS_READ_DIR;
  rule.parent_fd = root.get();
  if (::syscall(SYS_landlock_add_rule, ruleset_.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    return base::Err(base::OsError{errno});
  }
  return {};
}

base::Result<void, base::OsError> ReadBound::read_besides(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Err(base::OsError{errno});
  if (landlock_allow(ruleset_.get(), fd, S_ISDIR(st.st_mode)) != 0) {
    return base::Err(base::OsError{errno});
  }
  return {};
}

base::Result<base::Child, base::SpawnError> ReadBound::spawn(const base::SpawnOptions& options,
                                                             const base::WaitBounds& start,
                                                             bool* refused) const {
  std::optional<base::Result<base::Child, base::SpawnError>> started;
  // Landlock binds the calling thread and what it starts: a thread of its
  // own takes the bound, starts the child and ends.
  std::thread confined([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) {
      if (refused != nullptr) *refused = true;
      started.emplace(base::Err(base::SpawnError{errno}));
      return;
    }
    started.emplace(base::Child::spawn(options, start));
  });
  confined.join();
  return std::move(*started);
}

bool room_lacked(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

std::optional<ProgramIdentity> identify_program(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
  };
  return ProgramIdentity{path, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

RgConfiguration rg_configuration(int at) {
  RgConfiguration parsed;
  const char* config = std::getenv("RIPGREP_CONFIG_PATH");
  if (config == nullptr || *config == '\0') return parsed;
  auto text = read_configuration(at, config);
  if (!text) return parsed;
  // One argument a line; blank lines and those starting "#" are skipped.
  std::vector<std::string> args;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = config_trimmed(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && !line.starts_with('#')) args.emplace_back(line);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--pre" || arg.starts_with("--pre=")) parsed.runs_programs = true;
    for (const char* option : {"--ignore-file", "--file", "-f"}) {
      const std::string name(option);
      if (arg == name && i + 1 < args.size()) {
        parsed.files.push_back(args[++i]);
      } else if (arg.starts_with(name + "=")) {
        parsed.files.push_back(arg.substr(name.size() + 1));
      } else if (name == "-f" && arg.size() > 2 && arg.starts_with("-f")) {
        parsed.files.push_back(arg.substr(2));
      }
    }
  }
  return parsed;
}

const std::shared_ptr<BoundVerdicts>& BoundVerdicts::process_wide() {
  static const auto* verdicts =
      new std::shared_ptr<BoundVerdicts>(std::make_shared<BoundVerdicts>());
  return *verdicts;
}

namespace {

// Whether the file at `path` is a binary the kernel runs itself (ELF),
// not a script run by an interpreter it names.
bool is_binary(const std::string& path) {
  base::UniqueFd fd(
      base::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  char magic[4] = {};
  return fd.valid() && ::read(fd.get(), magic, sizeof magic) == 4 &&
         std::string_view(magic, 4) ==
             "\x7f"
             "ELF";
}

// Verdicts kept for programs decided in each folder, past which those
// are forgotten (each is decided again where it searches next).
constexpr std::size_t kMaxFolderVerdicts = 4096;
// Entries of one folder looked at for the repository's links.
constexpr int kMaxEntriesLooked = 4096;

// What the repository's links lead to outside the workspace (open at
// `workspace`), in the folder open at `folder` and in each folder above it
// up to the workspace: what a program started in `folder` may look for by
// name on its way up (a version manager's ".tool-versions").
std::vector<base::UniqueFd> outward_links(int folder, int workspace) {
  std::vector<base::UniqueFd> found;
  struct stat ws {};
  if (workspace < 0 || ::fstat(workspace, &ws) != 0) return found;
  const Holder holder{.repository = true, .workspace = identity_of(ws)};
  std::vector<base::UniqueFd> held;
  std::vector<Level> levels;
  bool met = false;
  static_cast<void>(climb(folder, {}, held, [&](const Level& level) {
    levels.push_back(level);
    met = identity_of(level.status) == *holder.workspace;
    return !met;
  }));
  if (!met) levels.resize(std::min<std::size_t>(levels.size(), 1));
  for (const Level& level : levels) {
    base::UniqueFd listed(base::open_at(level.at, level.up.empty() ? "." : level.up.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.valid()) continue;
    int looked = 0;
    static_cast<void>(base::for_each_directory_entry(
        listed.get(), [&](std::string_view name, unsigned char type) {
          if (++looked > kMaxEntriesLooked) return false;
          if (type != DT_LNK && type != DT_UNKNOWN) return true;
          const std::string entry(name);
          base::UniqueFd target(base::open_at(listed.get(), entry.c_str(), O_PATH | O_CLOEXEC));
          struct stat st {};
          if (!target.valid() ||
              ::fstatat(listed.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
              !S_ISLNK(st.st_mode) || leads_inside(target.get(), holder)) {
            return true;
          }
          found.push_back(std::move(target));
          return true;
        }));
  }
  return found;
}

}  // namespace

base::Result<Bounding, base::OsError> BoundVerdicts::bounded(
    const std::string& program, int folder, const std::function<base::UniqueFd()>& open_workspace,
    const ReadBoundMaker& make, const std::stop_token& stop) {
  const auto identity = identify_program(program);
  if (!identity) return Bounding::kUnbound;
  const Key key{*identity};
  std::optional<Kept> neutral;
  {
    std::lock_guard lock(mutex_);
    if (auto kept = kept_.find(key); kept != kept_.end()) neutral = kept->second;
  }
  // While deciding, whatever is opened waits for room (base::open_at); a
  // look-up, a bound or a start that still found none (room_lacked) leaves
  // nothing decided: it says nothing of the program, and a verdict made
  // without it (a run that could not start, a link not seen) would hold for
  // the process's life.
  std::optional<base::RoomOnThisThread> room;
  int short_of = 0;
  const auto lacked = [&] { return short_of != 0 ? short_of : room ? room->shortage() : 0; };
  const auto undecided = [&]() -> base::Result<Bounding, base::OsError> {
    return base::Err(base::OsError{lacked() != 0 ? lacked() : ECANCELED});
  };
  // How the program answers "--version" in the folder open at `in`, under
  // a bound for `folder` with `besides` readable too (`bound`), or unbound.
  const auto run_in = [&](int in, bool bound, int bound_folder,
                          const std::vector<int>& besides) -> std::optional<VersionRun> {
    if (!bound) {
      return run_version(program, in, stop, [&stop](const base::SpawnOptions& options) {
        return base::Child::spawn(options, base::WaitBounds(base::kNoDeadline, stop));
      });
    }
    auto made = make(bound_folder, program, stop);
    for (const int fd : besides) {
      if (!made) break;
      if (auto added = made->read_besides(fd); !added) {
        made = base::Err(room_lacked(added.error().code) ? added.error() : base::OsError{EPERM});
      }
    }
    if (!made) {
      if (room_lacked(made.error().code)) short_of = made.error().code;
      return VersionRun{};  // not started: the kernel gives no bound
    }
    bool refused = false;
    auto ran = run_version(program, in, stop, [&](const base::SpawnOptions& options) {
      return made->spawn(options, base::WaitBounds(base::kNoDeadline, stop), &refused);
    });
    if (ran && refused) ran->started = false;
    return ran;
  };
  // A run of either kind: nullopt where `stop` came first or room lacked.
  const auto run = [&](int in, bool bound, int bound_folder,
                       const std::vector<int>& besides) -> std::optional<VersionRun> {
    auto ran = run_in(in, bound, bound_folder, besides);
    if (ran && ran->short_of != 0) short_of = ran->short_of;
    if (!ran || lacked() != 0) return std::nullopt;
    return ran;
  };
  const auto alike = [](const VersionRun& a, const VersionRun& b) {
    return a.started && b.started && a.status == b.status && a.out == b.out;
  };
  // First where no repository holds anything: the root, with no folder to
  // read (what it needs to start is all it may).
  if (!neutral) {
    room.emplace();
    base::UniqueFd root(base::open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int in = root.valid() ? root.get() : -1;
    auto bound = run(in, true, -1, {});
    if (!bound) return undecided();
    Kept decided{Bounding::kUnbound, !is_binary(program)};
    if (bound->started) {
      auto unbound = run(in, false, -1, {});
      if (!unbound) return undecided();
      if (alike(*bound, *unbound)) decided.bounding = Bounding::kBound;
    }
    if (lacked() != 0) return undecided();
    std::lock_guard lock(mutex_);
    kept_.emplace(key, decided);
    neutral = decided;
  }
  if (!neutral->per_folder || neutral->bounding == Bounding::kUnbound) return neutral->bounding;

  // A script that answers bound there: decided again where it searches,
  // under that search's own bound.
  struct stat st {};
  if (folder < 0 || ::fstat(folder, &st) != 0) return Bounding::kUnbound;
  Key here = key;
  here.folder_dev = st.st_dev;
  here.folder_ino = st.st_ino;
  {
    std::lock_guard lock(mutex_);
    if (auto kept = kept_.find(here); kept != kept_.end()) return kept->second.bounding;
  }
  if (!room) room.emplace();
  const auto decide = [&]() -> std::optional<Bounding> {
    auto bound = run(folder, true, folder, {});
    if (!bound) return std::nullopt;
    if (!bound->started) return Bounding::kUnbound;  // the kernel gives no bound now
    auto unbound = run(folder, false, folder, {});
    if (!unbound) return std::nullopt;
    if (alike(*bound, *unbound)) return Bounding::kBound;
    if (!unbound->started) return Bounding::kUnbound;  // its start says why it fails
    const base::UniqueFd held_workspace = open_workspace();
    const int workspace = held_workspace.get();
    if (workspace < 0 && room_lacked(errno)) {
      short_of = errno;
      return std::nullopt;
    }
    // Where the workspace cannot be told, neither can what it lacks: bound.
    if (workspace < 0) return Bounding::kBoundRefusedHere;
    // What it lacks here: the project's folders above the one searched?
    auto with_workspace = run(folder, true, folder, {workspace});
    if (!with_workspace) return std::nullopt;
    if (alike(*with_workspace, *unbound)) return Bounding::kBoundWithWorkspace;
    // What the repository's links lead to outside: never unbound for it.
    const std::vector<base::UniqueFd> links = outward_links(folder, workspace);
    if (links.empty()) return Bounding::kUnbound;
    std::vector<int> besides = {workspace};
    for (const base::UniqueFd& link : links) besides.push_back(link.get());
    auto with_links = run(folder, true, folder, besides);
    if (!with_links) return std::nullopt;
    return alike(*with_links, *unbound) ? Bounding::kBoundRefusedHere : Bounding::kUnbound;
  };
  const std::optional<Bounding> verdict = decide();
  if (!verdict || lacked() != 0) return undecided();
  {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxFolderVerdicts) {
      std::erase_if(kept_, [](const auto& kept) {
        return kept.first.folder_dev != 0 || kept.first.folder_ino != 0;
      });
    }
    kept_.emplace(here, Kept{*verdict, true});
  }
  return *verdict;
}

void BoundVerdicts::unbind(const std::string& program) {
  const auto identity = identify_program(program);
  if (!identity) return;
  std::lock_guard lock(mutex_);
  kept_[Key{*identity}] = Kept{Bounding::kUnbound, false};
}

}  // namespace tessaron::tools::files
