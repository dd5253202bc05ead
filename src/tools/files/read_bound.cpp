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
#include <vector>

#include "base/capped_read.h"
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

// The ignore files of every folder above `folder`, reached by "..", each
// as it stands now and only where it is a file of its own.
void allow_ancestor_ignore_files(int ruleset, int folder) {
  base::UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; at.valid() && depth < kMaxAncestors; ++depth) {
    base::UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return;
    struct stat here {};
    struct stat there {};
    if (::fstat(at.get(), &here) != 0 || ::fstat(up.get(), &there) != 0) return;
    if (here.st_dev == there.st_dev && here.st_ino == there.st_ino) return;  // the root
    for (const char* name : {".gitignore", ".ignore", ".rgignore", ".git"}) {
      landlock_allow_if_there(ruleset, up.get(), name, O_NOFOLLOW, /*folder=*/false);
    }
    // ".git/info/exclude" is reached name by name, following no link.
    base::UniqueFd git(::openat(up.get(), ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (git.valid()) {
      base::UniqueFd info_here(
          ::openat(git.get(), "info", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (info_here.valid()) {
        landlock_allow_if_there(ruleset, info_here.get(), "exclude", O_NOFOLLOW, /*folder=*/false);
      }
    }
    at = std::move(up);
  }
}

}  // namespace

base::Result<ReadBound, base::OsError> ReadBound::beneath(int folder, const std::string& program) {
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
  if (folder >= 0) allow_ancestor_ignore_files(rs, folder);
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

base::Result<base::Child, base::SpawnError> ReadBound::spawn(
    const base::SpawnOptions& options) const {
  std::optional<base::Result<base::Child, base::SpawnError>> started;
  // Landlock binds the calling thread and what it starts: a thread of its
  // own takes the bound, starts the child and ends.
  std::thread confined([&] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) {
      started.emplace(base::Err(base::SpawnError{errno}));
      return;
    }
    started.emplace(base::Child::spawn(options));
  });
  confined.join();
  return std::move(*started);
}

}  // namespace tessaron::tools::files
