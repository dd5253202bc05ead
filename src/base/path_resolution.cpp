#include "base/path_resolution.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/descriptor_budget.h"
#include "base/directory_entries.h"
#include "base/never_destroyed.h"
#include "base/path_key.h"

namespace tessaron::base {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The held folder's path

namespace {

// PROC_SUPER_MAGIC of <linux/magic.h>.
constexpr unsigned long kProcSuperMagic = 0x9fa0;

// The descriptor of this process's /proc/<pid>/fd once it was shown to be
// the kernel's; kNotTheKernels where it could not be; kUnknown until the
// first look (and again in a forked child).
constexpr int kUnknown = -2;
constexpr int kNotTheKernels = -1;
std::atomic<int> descriptor_table_fd{kUnknown};

// A forked child has a table of its own: it looks again. Closing is safe
// here (the child runs one thread) and keeps the parent's table from being
// read as the child's.
void forget_descriptor_table_in_child() {
  const int fd = descriptor_table_fd.exchange(kUnknown);
  if (fd >= 0) ::close(fd);
}

int open_descriptor_table() {
  UniqueFd table(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!table.valid() || !is_own_descriptor_table(table.get())) return kNotTheKernels;
  return table.release();
}

int descriptor_table() {
  const int known = descriptor_table_fd.load(std::memory_order_acquire);
  if (known != kUnknown) return known;
  static const int registered =
      ::pthread_atfork(nullptr, nullptr, forget_descriptor_table_in_child);
  (void)registered;
  const int opened = open_descriptor_table();
  int expected = kUnknown;
  if (descriptor_table_fd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) {
    return opened;
  }
  // Another thread looked first: its answer stands.
  if (opened >= 0) ::close(opened);
  return expected;
}

}  // namespace

bool is_own_descriptor_table(int folder) {
  struct statfs about {};
  if (::fstatfs(folder, &about) != 0 ||
      static_cast<unsigned long>(about.f_type) != kProcSuperMagic) {
    return false;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  const UniqueFd read_end(ends[0]);
  const UniqueFd write_end(ends[1]);
  struct stat pipe_st {};
  if (::fstat(read_end.get(), &pipe_st) != 0) return false;
  const std::string want = "pipe:[" + std::to_string(pipe_st.st_ino) + "]";
  std::array<char, 64> link;
  const ssize_t n =
      ::readlinkat(folder, std::to_string(read_end.get()).c_str(), link.data(), link.size());
  return n >= 0 && std::string_view(link.data(), static_cast<std::size_t>(n)) == want;
}

std::optional<std::string> held_folder_path(int fd) {
  const int table = descriptor_table();
  if (table < 0) return std::nullopt;
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(table, std::to_string(fd).c_str(), text.data(), text.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  if (text.front() != '/' || text.ends_with(" (deleted)")) return std::nullopt;
  return text;
}

Result<UniqueFd, int> reopen_held(int fd, int flags) {
  const int table = descriptor_table();
  if (table < 0) return Err(EOPNOTSUPP);
  UniqueFd opened(open_at(table, std::to_string(fd).c_str(), flags | O_CLOEXEC));
  if (!opened.valid()) return Err(errno);
  return opened;
}

int change_held_mode(int fd, mode_t mode) {
  const int table = descriptor_table();
  if (table < 0) return EOPNOTSUPP;
  return ::fchmodat(table, std::to_string(fd).c_str(), mode, 0) == 0 ? 0 : errno;
}

std::optional<std::size_t> open_descriptor_count() {
  const int table = descriptor_table();
  if (table < 0) return std::nullopt;
  // Listed through a descriptor of its own: the O_PATH one held cannot be.
  const UniqueFd listed(::openat(table, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed.valid()) return std::nullopt;
  std::size_t count = 0;
  if (for_each_directory_entry(listed.get(), [&count](std::string_view, unsigned char) {
        ++count;
        return true;
      }) != 0) {
    return std::nullopt;
  }
  return count == 0 ? 0 : count - 1;
}

// ---------------------------------------------------------------------------
// The place a write acts on, held

namespace {

// Tries of one component whose entry changes between the look and the
// open (another writer made or replaced it meanwhile).
constexpr int kMaxTries = 8;
constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string system_error_text(int error) { return std::system_category().message(error); }

struct PathStep {
  std::string name;
  // Named by a link's text rather than by the path asked for.
  bool from_link = false;
};

// The components of `text` in order, empty and "." ones left out.
std::vector<std::string> components_of(std::string_view text) {
  std::vector<std::string> parts;
  for (std::string_view part = next_path_component(text); !part.empty();
       part = next_path_component(text)) {
    if (part != ".") parts.emplace_back(part);
  }
  return parts;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The text of the link `name` in `dir`.
Result<std::string, int> read_link_at(int dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) return Err(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// A resolution in progress: the folder reached and held, its path, and
// the folders still missing below it. Where a step fails, stopped_at()
// names the place: the folder held joined with the name it could not pass.
class HeldWalk {
 public:
  HeldWalk(UniqueFd at, std::string at_path, MissingFolders missing)
      : at_(std::move(at)), at_path_(std::move(at_path)), missing_folders_(missing) {}

  // Walks `parts` from the point reached (see resolve_file_target).
  Result<void, int> walk(const std::vector<std::string>& parts, bool from_link) {
    std::deque<PathStep> rest;
    for (const std::string& part : parts) rest.push_back({part, from_link});
    return walk(std::move(rest));
  }

  // Where a link's text leads: an absolute one restarts at "/".
  Result<void, int> restart_if_absolute(std::string_view text) {
    if (text.empty() || text.front() != '/') return {};
    UniqueFd top(::open("/", kPathFlags));
    if (!top.valid()) return failed_at("/", errno);
    at_ = std::move(top);
    at_path_ = "/";
    missing_.clear();
    return {};
  }

  // Follows the final name while it is a link: `name` becomes the last
  // component of the link's text, the rest walked first.
  Result<void, int> follow_final(std::string& name) {
    for (int tries = 0; !name.empty() && missing_.empty();) {
      struct stat st {};
      if (::fstatat(at_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return failed_at(join_path(at_path_, name), errno);
      }
      if (!S_ISLNK(st.st_mode)) {
        final_status_ = st;
        return {};
      }
      auto text = read_link_at(at_.get(), name);
      if (!text) {
        // Replaced meanwhile: looked at again.
        if ((text.error() == EINVAL || text.error() == ENOENT) && ++tries < kMaxTries) continue;
        return failed_at(join_path(at_path_, name), text.error());
      }
      if (++links_ > kMaxSymlinkFollows) return failed_at(join_path(at_path_, name), ELOOP);
      if (text->empty()) return failed_at(join_path(at_path_, name), ENOENT);
      if (auto restarted = restart_if_absolute(*text); !restarted) return restarted;
      std::vector<std::string> parts = components_of(*text);
      name.clear();
      if (!parts.empty() && parts.back() != "..") {
        name = std::move(parts.back());
        parts.pop_back();
      }
      if (auto walked = walk(parts, true); !walked) return walked;
    }
    return {};
  }

  // The place reached, the missing folders included.
  std::string place() const {
    std::string out = at_path_;
    for (const std::string& dir : missing_) out = join_path(out, dir);
    return out;
  }

  const std::string& stopped_at() const { return stopped_at_; }

  FileTarget finish(fs::path given, std::string name) && {
    return FileTarget{
        std::move(given), std::move(at_), std::move(at_path_), std::move(missing_), std::move(name),
        UniqueFd(),       false,          final_status_,       std::move(aside_)};
  }

  bool missing_any() const { return !missing_.empty(); }

 private:
  Err<int> failed_at(std::string place, int error) {
    stopped_at_ = std::move(place);
    return Err(error);
  }

  Result<void, int> walk(std::deque<PathStep> rest) {
    int tries = 0;
    while (!rest.empty()) {
      PathStep step = std::move(rest.front());
      rest.pop_front();
      if (step.name.empty() || step.name == ".") continue;
      if (step.name == "..") {
        // Above a folder still to be made: the folder it would be made in,
        // the folder climbed out of still made, as `mkdir -p` makes it.
        if (!missing_.empty()) {
          if (auto noted = note_aside(); !noted) return noted;
          missing_.pop_back();
          continue;
        }
        UniqueFd up(::openat(at_.get(), "..", kPathFlags));
        if (!up.valid()) return failed_at(at_path_, errno);
        at_ = std::move(up);
        const std::size_t cut = at_path_.rfind('/');
        at_path_.resize(cut == 0 || cut == std::string::npos ? 1 : cut);
        continue;
      }
      if (!missing_.empty()) {
        missing_.push_back(std::move(step.name));
        continue;
      }
      struct stat st {};
      if (::fstatat(at_.get(), step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error != ENOENT || step.from_link || missing_folders_ == MissingFolders::kNothingThere)
          return failed_at(join_path(at_path_, step.name), error);
        missing_.push_back(std::move(step.name));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        auto text = read_link_at(at_.get(), step.name);
        if (!text) {
          if ((text.error() == EINVAL || text.error() == ENOENT) && ++tries < kMaxTries) {
            rest.push_front(std::move(step));  // replaced meanwhile
            continue;
          }
          return failed_at(join_path(at_path_, step.name), text.error());
        }
        if (++links_ > kMaxSymlinkFollows) return failed_at(join_path(at_path_, step.name), ELOOP);
        if (text->empty()) return failed_at(join_path(at_path_, step.name), ENOENT);
        if (auto restarted = restart_if_absolute(*text); !restarted) return restarted;
        const std::vector<std::string> parts = components_of(*text);
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
          rest.push_front({*part, true});
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return failed_at(join_path(at_path_, step.name), ENOTDIR);
      UniqueFd next(::openat(at_.get(), step.name.c_str(), kPathFlags | O_NOFOLLOW));
      if (!next.valid()) {
        const int error = errno;
        // Taken away or replaced by a link between the look and the open.
        if ((error == ENOENT || error == ENOTDIR || error == ELOOP) && ++tries < kMaxTries) {
          rest.push_front(std::move(step));
          continue;
        }
        return failed_at(join_path(at_path_, step.name), error);
      }
      at_ = std::move(next);
      at_path_ = join_path(at_path_, step.name);
    }
    return {};
  }

  // Notes the folders still missing, about to be climbed out of, unless
  // a deeper chain noted already holds them.
  Result<void, int> note_aside() {
    std::string chain;
    for (const std::string& dir : missing_) chain = chain.empty() ? dir : join_path(chain, dir);
    if (!aside_.empty() && aside_.back().at_path == at_path_ &&
        (aside_.back().names == chain || aside_.back().names.starts_with(chain + "/"))) {
      return {};
    }
    UniqueFd at(::fcntl(at_.get(), F_DUPFD_CLOEXEC, 0));
    if (!at.valid()) return failed_at(place(), errno);
    aside_.push_back(AsideFolders{std::move(at), at_path_, std::move(chain)});
    return {};
  }

  UniqueFd at_;
  std::string at_path_;
  std::vector<std::string> missing_;
  std::vector<AsideFolders> aside_;
  int links_ = 0;
  std::string stopped_at_;
  MissingFolders missing_folders_;
  // The status of the final name, where follow_final found an entry there.
  std::optional<struct stat> final_status_;
};

// The failure of a resolution, with where it stopped.
Err<std::string> unresolved(int error, std::string place, std::string* stopped_at) {
  if (stopped_at != nullptr) *stopped_at = std::move(place);
  return Err(system_error_text(error));
}

// The folder `dir` (absolute) opened whole, where it exists: the kernel
// resolves it in one call. Else the longest prefix of it that opens, and
// the count of its components that prefix holds. Nothing where a step
// fails for any reason but a missing folder, or the text is too long to
// open whole: the caller walks from "/" and finds the failure where it
// happens.
std::optional<std::pair<UniqueFd, std::size_t>> open_longest_prefix(
    const std::vector<std::string>& parts) {
  std::size_t kept = parts.size();
  for (;;) {
    std::string prefix = "/";
    for (std::size_t i = 0; i < kept; ++i) prefix = join_path(prefix, parts[i]);
    UniqueFd at(::open(prefix.c_str(), kPathFlags));
    if (at.valid()) return std::pair(std::move(at), kept);
    if (errno != ENOENT || kept == 0) return std::nullopt;
    --kept;
  }
}

// Resolves the folder `dir` (absolute) and then `name` in it. `file`: the
// path names a file, which a missing folder cannot be opened as.
Result<FileTarget, std::string> resolve(const fs::path& given, std::string_view dir,
                                        std::string name, bool file, std::string* stopped_at,
                                        MissingFolders missing) {
  const std::vector<std::string> parts = components_of(dir);
  std::optional<HeldWalk> walk;
  // Without the kernel's /proc the folder opened whole could not be named.
  if (dir.size() < PATH_MAX && descriptor_table() >= 0) {
    if (auto opened = open_longest_prefix(parts)) {
      if (std::optional<std::string> at_path = held_folder_path(opened->first.get())) {
        walk.emplace(std::move(opened->first), std::move(*at_path), missing);
        const std::vector<std::string> rest(
            parts.begin() + static_cast<std::ptrdiff_t>(opened->second), parts.end());
        if (auto walked = walk->walk(rest, false); !walked) {
          return unresolved(walked.error(), walk->stopped_at(), stopped_at);
        }
      }
    }
  }
  if (!walk) {
    UniqueFd top(::open("/", kPathFlags));
    if (!top.valid()) return unresolved(errno, "/", stopped_at);
    walk.emplace(std::move(top), "/", missing);
    if (auto walked = walk->walk(parts, false); !walked) {
      return unresolved(walked.error(), walk->stopped_at(), stopped_at);
    }
  }
  if (file && name.empty() && walk->missing_any()) {
    return unresolved(EISDIR, walk->place(), stopped_at);
  }
  if (auto followed = walk->follow_final(name); !followed) {
    return unresolved(followed.error(), walk->stopped_at(), stopped_at);
  }
  return std::move(*walk).finish(given, std::move(name));
}

// `path` made absolute against the process's directory, read once.
Result<std::string, std::string> absolute_text(const fs::path& path, std::string* stopped_at) {
  if (path.is_absolute()) return path.native();
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    if (stopped_at != nullptr) stopped_at->clear();
    return Err(ec.message());
  }
  return std::move(absolute).native();
}

}  // namespace

std::string FileTarget::path() const {
  std::string out = folder_path;
  for (const std::string& dir : missing) out = join_path(out, dir);
  return name.empty() ? out : join_path(out, name);
}

Result<FileTarget, std::string> resolve_file_target(const fs::path& file, std::string* stopped_at,
                                                    MissingFolders missing) {
  auto absolute = absolute_text(file, stopped_at);
  if (!absolute) return Err(std::move(absolute).error());
  const std::string& text = *absolute;
  const std::size_t cut = text.rfind('/');
  std::string name = text.substr(cut + 1);
  // "." and ".." name a folder, as a trailing separator does.
  if (name == "." || name == "..") return resolve(file, text, "", true, stopped_at, missing);
  return resolve(file, std::string_view(text).substr(0, cut), std::move(name), true, stopped_at,
                 missing);
}

Result<FileTarget, std::string> resolve_entry_target(const fs::path& path, EntryKind kind,
                                                     std::string* stopped_at) {
  const std::string& text = path.native();
  if (!text.empty() && text.size() < PATH_MAX && descriptor_table() >= 0) {
    const int flags = kind == EntryKind::kFolder ? O_RDONLY | O_DIRECTORY | O_NONBLOCK : O_PATH;
    UniqueFd entry(::open(text.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (entry.valid()) {
      std::optional<std::string> at = held_folder_path(entry.get());
      struct stat st {};
      // A link as the last component was opened itself (O_PATH): the
      // walk follows it.
      if (at && ::fstat(entry.get(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        const std::size_t cut = at->rfind('/');
        FileTarget target;
        target.given = path;
        target.folder_path = cut == 0 ? "/" : at->substr(0, cut);
        target.name = at->substr(cut + 1);
        target.entry = std::move(entry);
        target.entry_only_names = kind == EntryKind::kAny;
        target.entry_status = st;
        return target;
      }
    }
  }
  return resolve_file_target(path, stopped_at, MissingFolders::kNothingThere);
}

Result<FileTarget, std::string> resolve_folder_target(const fs::path& dir, std::string* stopped_at,
                                                      MissingFolders missing) {
  auto absolute = absolute_text(dir, stopped_at);
  if (!absolute) return Err(std::move(absolute).error());
  return resolve(dir, *absolute, "", false, stopped_at, missing);
}

// ---------------------------------------------------------------------------
// Where a path leads as text

ssize_t PathLookupOps::readlink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}

char* PathLookupOps::getcwd(char* buffer, std::size_t size) { return ::getcwd(buffer, size); }

PathLookupOps& posix_path_lookup_ops() {
  // Never destroyed: a lookup let go at the process's end may still use it.
  static NeverDestroyed<PathLookupOps> ops;
  return *ops;
}

std::string_view next_path_component(std::string_view& rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::size_t end = rest.find('/');
  const std::string_view component = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return component;
}

namespace {

void drop_last_component(std::string& path) {
  const std::size_t slash = path.rfind('/');
  path.resize(slash == std::string::npos ? 0 : slash);
}

enum class Lookup { kNotLink, kMissing, kLink, kTooLong };

// Looks `path` up with one readlink; on kLink `target` holds the link's
// target. kMissing covers every failure other than "not a link" (the name
// does not exist, a component above is a file, no permission): nothing below
// it can be resolved either.
Lookup look_up(const std::string& path, PathLookupOps& ops, std::string& target) {
  std::array<char, PATH_MAX> buffer;
  const ssize_t n = ops.readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return errno == EINVAL ? Lookup::kNotLink : Lookup::kMissing;
  // A target that fills the buffer may have been cut short.
  if (static_cast<std::size_t>(n) >= buffer.size()) return Lookup::kTooLong;
  target.assign(buffer.data(), static_cast<std::size_t>(n));
  return Lookup::kLink;
}

}  // namespace

bool PhysicalWalk::walk(std::string_view path, PathLookupOps& ops) {
  std::string pending;  // holds the rest of the path once a link was spliced in
  std::string target;
  std::string_view rest = path;
  for (;;) {
    const std::string_view component = next_path_component(rest);
    if (component.empty()) return true;
    if (component == ".") continue;
    if (component == "..") {
      drop_last_component(resolved_);
      if (unresolved_depth_ > 0) --unresolved_depth_;
      continue;
    }
    // No file has a NUL in its name, and the system calls would see only the
    // text before it.
    if (component.find('\0') != std::string_view::npos) return false;
    resolved_ += '/';
    resolved_ += component;
    if (unresolved_depth_ > 0) {
      ++unresolved_depth_;
      continue;
    }
    const Lookup lookup = look_up(resolved_, ops, target);
    if (lookup == Lookup::kNotLink) continue;
    if (lookup == Lookup::kMissing) {
      unresolved_depth_ = 1;
      continue;
    }
    if (lookup == Lookup::kTooLong || ++links_followed_ > kMaxSymlinkFollows) return false;
    drop_last_component(resolved_);
    if (!target.empty() && target.front() == '/') resolved_.clear();
    target += '/';
    target += rest;
    pending.swap(target);
    rest = pending;
  }
}

Result<std::string, std::string> make_absolute(std::string_view path, PathLookupOps& ops) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::array<char, PATH_MAX> buffer;
  if (ops.getcwd(buffer.data(), buffer.size()) == nullptr) {
    return Err(std::string(path));
  }
  std::string absolute(buffer.data());
  absolute += '/';
  absolute += path;
  return absolute;
}

std::string lexically_normal_absolute(std::string_view absolute) {
  std::string normal;
  std::string_view rest = absolute;
  for (;;) {
    const std::string_view component = next_path_component(rest);
    if (component.empty()) break;
    if (component == ".") continue;
    if (component == "..") {
      drop_last_component(normal);
      continue;
    }
    normal += '/';
    normal += component;
  }
  return normal.empty() ? std::string("/") : normal;
}

Result<std::string, std::string> resolve_physical(std::string_view path, PathLookupOps& ops) {
  auto absolute = make_absolute(path, ops);
  if (!absolute) return Err(std::move(absolute).error());
  PhysicalWalk walk;
  if (!walk.walk(*absolute, ops)) return Err(lexically_normal_absolute(*absolute));
  return walk.path();
}

std::optional<std::string> resolve_within(std::string_view path, std::string_view root,
                                          PathLookupOps& ops) {
  const auto resolved_root = resolve_physical(root, ops);
  if (!resolved_root) return std::nullopt;
  auto resolved = resolve_physical(path, ops);
  if (!resolved) return std::nullopt;
  if (!PathKey(std::filesystem::path(*resolved))
           .is_within(PathKey(std::filesystem::path(*resolved_root)))) {
    return std::nullopt;
  }
  return std::move(*resolved);
}

bool resolves_within(std::string_view path, std::string_view root, PathLookupOps& ops) {
  return resolve_within(path, root, ops).has_value();
}

}  // namespace tessaron::base
