#include "tools/util/scratch_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

namespace tessaron::tools::util {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// Tries of one component whose entry changes between the look and the
// open (another writer made or replaced it meanwhile).
constexpr int kMaxTries = 8;

std::string system_text(int error) { return std::system_category().message(error); }

struct Component {
  std::string name;
  // Named by a link's text rather than by the path asked for.
  bool from_link = false;
};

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

fs::path path_of(const std::vector<std::string>& reached) {
  fs::path out("/");
  for (const std::string& name : reached) out /= name;
  return out;
}

}  // namespace

base::Result<base::UniqueFd, std::string> make_folders_as_resolved(
    const fs::path& dir, const SessionStanding* session, const std::function<void()>& before_make) {
  std::error_code ec;
  const fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir, ec);
  if (ec) return base::Err(ec.message());
  base::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return base::Err(system_text(errno));
  // The folder `at` names, as the walk reached it: for the error texts.
  std::vector<std::string> reached;
  std::deque<Component> rest;
  for (const fs::path& part : absolute.relative_path()) rest.push_back({part.native(), false});
  int links = 0;
  bool made_any = false;

  while (!rest.empty()) {
    const Component step = std::move(rest.front());
    rest.pop_front();
    if (step.name.empty() || step.name == ".") continue;
    if (step.name == "..") {
      base::UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid()) return base::Err(system_text(errno));
      at = std::move(up);
      if (!reached.empty()) reached.pop_back();
      continue;
    }
    for (int tries = 0;; ++tries) {
      if (tries == kMaxTries) return base::Err(system_text(ENOENT));
      struct stat st {};
      if (::fstatat(at.get(), step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          if (++links > kMaxLinks) return base::Err(system_text(ELOOP));
          auto text = read_link_at(at.get(), step.name);
          if (!text) {
            if (text.error() == EINVAL || text.error() == ENOENT) continue;  // replaced meanwhile
            return base::Err(system_text(text.error()));
          }
          const fs::path target(*text);
          if (target.empty()) return base::Err(system_text(ENOENT));
          std::vector<Component> parts;
          for (const fs::path& part : target.relative_path())
            parts.push_back({part.native(), true});
          rest.insert(rest.begin(), parts.begin(), parts.end());
          if (target.is_absolute()) {
            base::UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!top.valid()) return base::Err(system_text(errno));
            at = std::move(top);
            reached.clear();
          }
          break;
        }
        if (!S_ISDIR(st.st_mode)) return base::Err(system_text(ENOTDIR));
        base::UniqueFd next(
            ::openat(at.get(), step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
          const int error = errno;
          // Taken away or replaced by a link between the look and the open.
          if (error == ENOENT || error == ENOTDIR || error == ELOOP) continue;
          return base::Err(system_text(error));
        }
        at = std::move(next);
        reached.push_back(step.name);
        break;
      }
      const int error = errno;
      if (error != ENOENT || step.from_link) return base::Err(system_text(error));
      if (!made_any && before_make) before_make();
      made_any = true;
      const int dir_fd = at.get();
      const auto make = [dir_fd, &step]() -> int {
        return ::mkdirat(dir_fd, step.name.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno;
      };
      if (session != nullptr) {
        if (auto made = session->make_folder(path_of(reached) / step.name, make); !made) {
          return base::Err(std::move(made).error());
        }
      } else if (const int failed = make(); failed != 0) {
        return base::Err(system_text(failed));
      }
      // Opened as any folder on the next try.
    }
  }
  return at;
}

}  // namespace tessaron::tools::util
