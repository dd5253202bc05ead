#include "tools/util/scratch_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>

namespace tessaron::tools::util {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// Tries of one component whose entry changes between the look and the
// open (another writer made or replaced it meanwhile).
constexpr int kMaxTries = 8;
constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string system_text(int error) { return std::system_category().message(error); }

struct Component {
  std::string name;
  // Named by a link's text rather than by the path asked for.
  bool from_link = false;
};

// The components of `text` in order, empty and "." ones left out.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t cut = text.find('/');
    const std::string_view part = text.substr(0, cut);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return parts;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The text of the link `name` in `dir`.
base::Result<std::string, int> read_link_at(int dir, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) return base::Err(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The path of the folder open at `fd` as the kernel names it, or none
// where /proc is not mounted, the folder was removed, or the name does not
// fit: the caller then walks from "/".
std::optional<std::string> folder_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  if (text.front() != '/' || text.ends_with(" (deleted)")) return std::nullopt;
  return text;
}

// A resolution in progress: the folder reached and held, its path, and
// the folders still missing below it.
class Walk {
 public:
  Walk(base::UniqueFd at, std::string at_path) : at_(std::move(at)), at_path_(std::move(at_path)) {}

  // Walks `parts` from the point reached (see resolve_file_target).
  base::Result<void, int> walk(const std::vector<std::string>& parts, bool from_link) {
    std::deque<Component> rest;
    for (const std::string& part : parts) rest.push_back({part, from_link});
    return walk(std::move(rest));
  }

  // Where a link's text leads: an absolute one restarts at "/".
  base::Result<void, int> restart_if_absolute(std::string_view text) {
    if (text.empty() || text.front() != '/') return {};
    base::UniqueFd top(::open("/", kPathFlags));
    if (!top.valid()) return base::Err(errno);
    at_ = std::move(top);
    at_path_ = "/";
    missing_.clear();
    return {};
  }

  // Follows the final name while it is a link: `name` becomes the last
  // component of the link's text, the rest walked first.
  base::Result<void, int> follow_final(std::string& name) {
    for (int tries = 0; !name.empty() && missing_.empty();) {
      struct stat st {};
      if (::fstatat(at_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return base::Err(errno);
      }
      if (!S_ISLNK(st.st_mode)) return {};
      auto text = read_link_at(at_.get(), name);
      if (!text) {
        // Replaced meanwhile: looked at again.
        if ((text.error() == EINVAL || text.error() == ENOENT) && ++tries < kMaxTries) continue;
        return base::Err(text.error());
      }
      if (++links_ > kMaxLinks) return base::Err(ELOOP);
      if (text->empty()) return base::Err(ENOENT);
      if (auto restarted = restart_if_absolute(*text); !restarted) return restarted;
      std::vector<std::string> parts = split(*text);
      name.clear();
      if (!parts.empty() && parts.back() != "..") {
        name = std::move(parts.back());
        parts.pop_back();
      }
      if (auto walked = walk(parts, true); !walked) return walked;
    }
    return {};
  }

  FileTarget finish(fs::path given, std::string name) && {
    return FileTarget{std::move(given), std::move(at_), std::move(at_path_), std::move(missing_),
                      std::move(name)};
  }

  bool missing_any() const { return !missing_.empty(); }

 private:
  base::Result<void, int> walk(std::deque<Component> rest) {
    int tries = 0;
    while (!rest.empty()) {
      Component step = std::move(rest.front());
      rest.pop_front();
      if (step.name.empty() || step.name == ".") continue;
      if (step.name == "..") {
        // Above a folder still to be made: the folder it would be made in.
        if (!missing_.empty()) {
          missing_.pop_back();
          continue;
        }
        base::UniqueFd up(::openat(at_.get(), "..", kPathFlags));
        if (!up.valid()) return base::Err(errno);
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
        if (error != ENOENT || step.from_link) return base::Err(error);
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
          return base::Err(text.error());
        }
        if (++links_ > kMaxLinks) return base::Err(ELOOP);
        if (text->empty()) return base::Err(ENOENT);
        if (auto restarted = restart_if_absolute(*text); !restarted) return restarted;
        const std::vector<std::string> parts = split(*text);
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
          rest.push_front({*part, true});
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode)) return base::Err(ENOTDIR);
      base::UniqueFd next(::openat(at_.get(), step.name.c_str(), kPathFlags | O_NOFOLLOW));
      if (!next.valid()) {
        const int error = errno;
        // Taken away or replaced by a link between the look and the open.
        if ((error == ENOENT || error == ENOTDIR || error == ELOOP) && ++tries < kMaxTries) {
          rest.push_front(std::move(step));
          continue;
        }
        return base::Err(error);
      }
      at_ = std::move(next);
      at_path_ = joined(at_path_, step.name);
    }
    return {};
  }

  base::UniqueFd at_;
  std::string at_path_;
  std::vector<std::string> missing_;
  int links_ = 0;
};

// Resolves the folder `dir` (absolute) and then `name` in it. `file`: the
// path names a file, which a missing folder cannot be opened as.
base::Result<FileTarget, std::string> resolve(const fs::path& given, std::string_view dir,
                                              std::string name, bool file) {
  const std::vector<std::string> parts = split(dir);
  std::optional<Walk> walk;
  // The longest prefix of the folder that opens: where every folder
  // exists, the kernel resolves it in one call. A path too long for the
  // kernel to take whole is walked from "/" instead.
  if (dir.size() < PATH_MAX) {
    std::size_t kept = parts.size();
    base::UniqueFd at;
    for (;;) {
      std::string prefix = "/";
      for (std::size_t i = 0; i < kept; ++i) prefix = joined(prefix, parts[i]);
      at = base::UniqueFd(::open(prefix.c_str(), kPathFlags));
      if (at.valid() || errno == ENAMETOOLONG) break;
      if (errno != ENOENT || kept == 0) return base::Err(system_text(errno));
      --kept;
    }
    std::optional<std::string> at_path;
    if (at.valid()) at_path = folder_path_of(at.get());
    if (at_path) {
      walk.emplace(std::move(at), std::move(*at_path));
      const std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(kept),
                                          parts.end());
      if (auto walked = walk->walk(rest, false); !walked) {
        return base::Err(system_text(walked.error()));
      }
    }
  }
  if (!walk) {
    base::UniqueFd top(::open("/", kPathFlags));
    if (!top.valid()) return base::Err(system_text(errno));
    walk.emplace(std::move(top), "/");
    if (auto walked = walk->walk(parts, false); !walked) {
      return base::Err(system_text(walked.error()));
    }
  }
  if (file && name.empty() && walk->missing_any()) return base::Err(system_text(EISDIR));
  if (auto followed = walk->follow_final(name); !followed) {
    return base::Err(system_text(followed.error()));
  }
  return std::move(*walk).finish(given, std::move(name));
}

fs::path absolute_of(const fs::path& path, std::error_code& ec) {
  return path.is_absolute() ? path : fs::absolute(path, ec);
}

}  // namespace

std::string FileTarget::path() const {
  std::string out = folder_path;
  for (const std::string& dir : missing) out = joined(out, dir);
  return name.empty() ? out : joined(out, name);
}

base::Result<FileTarget, std::string> resolve_file_target(const fs::path& file) {
  std::error_code ec;
  const fs::path absolute = absolute_of(file, ec);
  if (ec) return base::Err(ec.message());
  const std::string& text = absolute.native();
  const std::size_t cut = text.rfind('/');
  std::string name = text.substr(cut + 1);
  // "." and ".." name a folder, as a trailing separator does.
  if (name == "." || name == "..") return resolve(absolute, text, "", true);
  return resolve(absolute, std::string_view(text).substr(0, cut), std::move(name), true);
}

base::Result<FileTarget, std::string> resolve_folder_target(const fs::path& dir) {
  std::error_code ec;
  const fs::path absolute = absolute_of(dir, ec);
  if (ec) return base::Err(ec.message());
  return resolve(absolute, absolute.native(), "", false);
}

base::Result<void, std::string> make_missing_folders(FileTarget& target,
                                                     const SessionStanding* session,
                                                     const std::function<void()>& before_make) {
  if (!target.missing.empty() && before_make) before_make();
  while (!target.missing.empty()) {
    const std::string& name = target.missing.front();
    const int dir_fd = target.folder.get();
    const auto make = [dir_fd, &name]() -> int {
      return ::mkdirat(dir_fd, name.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno;
    };
    const std::string path = joined(target.folder_path, name);
    if (session != nullptr) {
      if (auto made = session->make_folder(path, make); !made) {
        return base::Err(std::move(made).error());
      }
    } else if (const int failed = make(); failed != 0) {
      return base::Err(system_text(failed));
    }
    // Whatever stands there now is used only if it is a folder, not a link.
    base::UniqueFd next(::openat(dir_fd, name.c_str(), kPathFlags | O_NOFOLLOW));
    if (!next.valid()) return base::Err(system_text(errno));
    target.folder = std::move(next);
    target.folder_path = path;
    target.missing.erase(target.missing.begin());
  }
  return {};
}

base::Result<base::UniqueFd, std::string> make_folders_as_resolved(
    const fs::path& dir, const SessionStanding* session, const std::function<void()>& before_make) {
  auto target = resolve_folder_target(dir);
  if (!target) return base::Err(std::move(target).error());
  if (auto made = make_missing_folders(*target, session, before_make); !made) {
    return base::Err(std::move(made).error());
  }
  return std::move(target->folder);
}

}  // namespace tessaron::tools::util
