#include "tools/files/read_bound.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/capped_read.h"
#include "base/directory_entries.h"
#include "base/text.h"

namespace tessaron::tools::files {

namespace {

constexpr __u64 kLandlockRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// A git configuration larger than this is not looked into for its
// core.excludesFile.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
// No tree is this deep; the walk up stops here whatever it meets.
constexpr int kMaxAncestors = 4096;

int landlock_abi() {
  return static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

// Lets the rule set read `fd`'s object (and, for a folder, what lies beneath
// it). A file gets only the right to read it: folder rights on a file are
// refused by the kernel.
int landlock_allow(int ruleset, int fd, bool folder) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = folder ? kLandlockRead : LANDLOCK_ACCESS_FS_READ_FILE;
  rule.parent_fd = fd;
  return static_cast<int>(
      ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
}

// Allows what stands at `name` (from `at`) when it is of a kind the rule
// is for: a folder, or a regular file. Absent or of another kind: nothing.
void landlock_allow_if_there(int ruleset, int at, const char* name, int follow, bool folder) {
  base::UniqueFd fd(::openat(at, name, O_PATH | O_CLOEXEC | follow));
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

// The file a git configuration names as core.excludesFile, when it does
// (the last such line; "~/" is the home folder).
std::optional<std::string> git_excludes_file(const std::string& config, const std::string& home) {
  auto text = base::read_regular_file_capped(config, kMaxConfigBytes);
  if (!text) return std::nullopt;
  std::optional<std::string> named;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = config_trimmed(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::ascii_lower(config_trimmed(line.substr(0, eq))) != "excludesfile") continue;
    std::string value(config_trimmed(line.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("~/")) value = home + value.substr(1);
    named = value;
  }
  return named;
}

// The names of ignore sources a folder may hold, as ripgrep looks for them.
bool is_ignore_file(std::string_view name) {
  return name == ".gitignore" || name == ".ignore" || name == ".rgignore";
}

// The first line of a small file ("gitdir: …" of a worktree's ".git",
// the path in its git folder's "commondir"), trimmed.
std::optional<std::string> first_line_of(int at, const char* name) {
  base::UniqueFd fd(::openat(at, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto text = base::read_capped(fd.get(), 64 * 1024);
  if (!text) return std::nullopt;
  return std::string(config_trimmed(std::string_view(*text).substr(0, text->find('\n'))));
}

// The exclude file of the git folder at `git` (a descriptor of a folder),
// and for a linked worktree's git folder, the exclude file of the folder
// its "commondir" names, as ripgrep reads them.
void allow_git_folder_excludes(int ruleset, int git) {
  landlock_allow_if_there(ruleset, git, "info/exclude", 0, /*folder=*/false);
  const auto common = first_line_of(git, "commondir");
  if (!common || common->empty()) return;
  landlock_allow_if_there(ruleset, git, "commondir", 0, /*folder=*/false);
  landlock_allow_if_there(ruleset, git, (*common + "/info/exclude").c_str(), 0, false);
}

// The ignore sources in the folder `at`, whose entries `listed` names
// (the ignore files and ".git", each with its type): an ignore file, as
// the file it is or the file a link there leads to; a ".git" folder's
// exclude file, through a link too; a ".git" file's ("gitdir: …", a
// linked worktree) git folder's exclude files. `all` takes every ignore
// file; otherwise only those that are links (a folder beneath the folder
// searched: its own files are readable already).
void allow_ignore_sources(int ruleset, int at,
                          const std::vector<std::pair<std::string, unsigned char>>& listed,
                          bool all) {
  for (const auto& [name, type] : listed) {
    if (is_ignore_file(name)) {
      if (all || type == DT_LNK || type == DT_UNKNOWN) {
        landlock_allow_if_there(ruleset, at, name.c_str(), 0, /*folder=*/false);
      }
      continue;
    }
    // ".git".
    if (type == DT_DIR && !all) continue;  // beneath: readable already
    base::UniqueFd git(::openat(at, ".git", O_PATH | O_CLOEXEC));
    if (!git.valid()) continue;
    struct stat st {};
    if (::fstat(git.get(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      allow_git_folder_excludes(ruleset, git.get());
    } else if (S_ISREG(st.st_mode)) {
      static_cast<void>(landlock_allow(ruleset, git.get(), /*folder=*/false));
      const auto line = first_line_of(at, ".git");
      if (!line || !line->starts_with("gitdir:")) continue;
      const std::string gitdir(config_trimmed(std::string_view(*line).substr(7)));
      base::UniqueFd dir(::openat(at, gitdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.valid()) allow_git_folder_excludes(ruleset, dir.get());
    }
  }
}

// The entries of the folder open at `fd` that are ignore sources; false
// where it cannot be listed.
bool ignore_entries(int fd, std::vector<std::pair<std::string, unsigned char>>& listed,
                    std::vector<std::string>* folders) {
  listed.clear();
  return base::for_each_directory_entry(fd, [&](std::string_view name, unsigned char type) {
           if (is_ignore_file(name) || name == ".git") {
             listed.emplace_back(name, type);
           } else if (folders != nullptr && !name.starts_with('.') && name != "node_modules" &&
                      (type == DT_DIR || type == DT_UNKNOWN)) {
             folders->emplace_back(name);
           }
           return true;
         }) == 0;
}

// The ignore sources of every folder above `folder`, reached by "..", as
// they stand when the call starts: each folder is listed once, and only
// what it holds is looked at.
void allow_ancestor_ignore_files(int ruleset, int folder, const std::stop_token& stop) {
  base::UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  struct stat here {};
  if (!at.valid() || ::fstat(at.get(), &here) != 0) return;
  std::vector<std::pair<std::string, unsigned char>> listed;
  for (int depth = 0; depth < kMaxAncestors && !stop.stop_requested(); ++depth) {
    base::UniqueFd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return;
    struct stat there {};
    if (::fstat(up.get(), &there) != 0) return;
    if (here.st_dev == there.st_dev && here.st_ino == there.st_ino) return;  // the root
    if (ignore_entries(up.get(), listed, nullptr)) {
      allow_ignore_sources(ruleset, up.get(), listed, /*all=*/true);
    }
    at = std::move(up);
    here = there;
  }
}

// The ignore sources beneath `folder` that lead outside it: ignore files
// that are links, ".git" entries that are links or a worktree's file.
// Walks what ripgrep walks by default (hidden entries and node_modules
// left out), each folder by its path from `folder`: one whose path the
// system does not take is not reached by ripgrep's first run either.
// False where `stop` came first.
bool allow_ignore_links_beneath(int ruleset, int folder, const std::stop_token& stop) {
  std::vector<std::string> pending{"."};
  std::vector<std::pair<std::string, unsigned char>> listed;
  while (!pending.empty()) {
    if (stop.stop_requested()) return false;
    const std::string path = std::move(pending.back());
    pending.pop_back();
    base::UniqueFd fd(
        ::openat(folder, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    std::vector<std::string> folders;
    if (!ignore_entries(fd.get(), listed, &folders)) continue;
    allow_ignore_sources(ruleset, fd.get(), listed, /*all=*/false);
    for (std::string& name : folders) pending.push_back(path + "/" + name);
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
};
constexpr std::size_t kMaxVersionBytes = 64 * 1024;

std::optional<VersionRun> run_version(
    const std::string& program, const std::stop_token& stop,
    const std::function<base::Result<base::Child, base::SpawnError>(const base::SpawnOptions&)>&
        spawn) {
  base::SpawnOptions options;
  options.program = program;
  options.args = {"--version"};
  options.new_process_group = true;
  options.stderr_mode = base::OutputMode::kNull;
  VersionRun run;
  auto child = spawn(options);
  if (!child) return run;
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
                                                          const std::stop_token& stop) {
  if (landlock_abi() < 1) return base::Err(base::OsError{errno == 0 ? ENOSYS : errno});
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
    base::UniqueFd fd(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
      landlock_path_beneath_attr rule{};
      rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
      rule.parent_fd = fd.get();
      static_cast<void>(::syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
    }
  }
  const std::string library_path = env_value_or("LD_LIBRARY_PATH", "");
  for (std::string_view rest = library_path; !rest.empty();) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.starts_with('/')) continue;
    base::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) continue;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
    rule.parent_fd = fd.get();
    static_cast<void>(::syscall(SYS_landlock_add_rule, rs, LANDLOCK_RULE_PATH_BENEATH, &rule, 0));
  }
  for (const char* file : {"/etc/ld.so.cache", "/etc/ld.so.preload", "/dev/null"}) {
    landlock_allow_if_there(rs, AT_FDCWD, file, 0, /*folder=*/false);
  }

  // The ignore files it honours.
  if (folder >= 0) {
    allow_ancestor_ignore_files(rs, folder, stop);
    if (!allow_ignore_links_beneath(rs, folder, stop)) return base::Err(base::OsError{ECANCELED});
  }
  const std::string home = env_value_or("HOME", "");
  const std::string config_home =
      env_value_or("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
  std::vector<std::string> files;
  if (!home.empty()) files.push_back(home + "/.gitconfig");
  if (!config_home.empty()) {
    files.push_back(config_home + "/git/config");
    files.push_back(config_home + "/git/ignore");
  }
  for (std::size_t i = 0, configs = files.size(); i < configs; ++i) {
    if (files[i].ends_with("/ignore")) continue;
    if (auto named = git_excludes_file(files[i], home)) files.push_back(*named);
  }
  if (const char* config = std::getenv("RIPGREP_CONFIG_PATH"); config != nullptr && *config) {
    files.emplace_back(config);
  }
  // The user's own configuration: a link to it (a dotfiles folder) is
  // followed, as the program will follow it.
  for (const std::string& file : files)
    landlock_allow_if_there(rs, AT_FDCWD, file.c_str(), 0, false);
  return ReadBound(std::move(ruleset));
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

std::optional<ProgramIdentity> identify_program(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
  };
  return ProgramIdentity{path, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

const std::shared_ptr<BoundVerdicts>& BoundVerdicts::process_wide() {
  static const auto* verdicts =
      new std::shared_ptr<BoundVerdicts>(std::make_shared<BoundVerdicts>());
  return *verdicts;
}

std::optional<bool> BoundVerdicts::bounded(const std::string& program, const ReadBoundMaker& make,
                                           const std::stop_token& stop) {
  const auto identity = identify_program(program);
  if (!identity) return false;
  {
    std::lock_guard lock(mutex_);
    if (auto kept = kept_.find(*identity); kept != kept_.end()) return kept->second;
  }
  // Tried with no folder to read (what it needs to start is all it may),
  // against the same run unbound: the bound holds where both answer alike.
  const auto decide = [&]() -> std::optional<bool> {
    auto bound = make(-1, program, stop);
    if (!bound) return false;
    bool refused = false;
    auto bounded_run = run_version(program, stop, [&](const base::SpawnOptions& options) {
      return bound->spawn(options, base::WaitBounds(base::kNoDeadline, stop), &refused);
    });
    if (!bounded_run) return std::nullopt;
    if (refused || !bounded_run->started) return false;
    auto unbound_run = run_version(program, stop, [&stop](const base::SpawnOptions& options) {
      return base::Child::spawn(options, base::WaitBounds(base::kNoDeadline, stop));
    });
    if (!unbound_run) return std::nullopt;
    return unbound_run->started && unbound_run->status == bounded_run->status &&
           unbound_run->out == bounded_run->out;
  };
  const std::optional<bool> verdict = decide();
  if (verdict) {
    std::lock_guard lock(mutex_);
    kept_.emplace(*identity, *verdict);
  }
  return verdict;
}

void BoundVerdicts::unbind(const std::string& program) {
  const auto identity = identify_program(program);
  if (!identity) return;
  std::lock_guard lock(mutex_);
  kept_[*identity] = false;
}

}  // namespace tessaron::tools::files
