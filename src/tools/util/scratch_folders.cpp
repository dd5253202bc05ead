/*
 * Creates the folders a resolved write target still lacks, one path component at a time. Each step
 * makes a folder relative to the descriptor of its parent and then opens it, and that new
 * descriptor becomes the parent of the next step. The target is updated along the way, so after a
 * failure it shows how far the work came. When a session is given, it stands between the request
 * and the mkdirat call and may refuse it.
 */
#include "tools/util/scratch_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessaron::tools::util {

namespace fs = std::filesystem;

namespace {

// O_PATH gives a handle that serves as a base for further *at calls but not for reading the
// folder. With O_NOFOLLOW alone it would open a link itself; O_DIRECTORY makes that open fail
// instead.
constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string system_text(int error) { return std::system_category().message(error); }

std::string joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Makes the folder `name` in the folder open at `dir_fd` (named `dir_path`)
// and opens it, without following a link: whatever stands there now is used
// only if it is a folder.
base::Result<base::UniqueFd, std::string> make_one(int dir_fd, const std::string& dir_path,
                                                   const std::string& name,
                                                   const SessionStanding* session) {
  const auto make = [dir_fd, &name]() -> int {
    // A folder that exists already counts as made, so another process creating it first does no
    // harm. The open that follows decides whether it really is a folder.
    return ::mkdirat(dir_fd, name.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno;
  };
  const std::string path = joined(dir_path, name);
  if (session != nullptr) {
    if (auto made = session->make_folder(path, make); !made) {
      return base::Err(std::move(made).error());
    }
  } else if (const int failed = make(); failed != 0) {
    return base::Err(system_text(failed));
  }
  base::UniqueFd next(::openat(dir_fd, name.c_str(), kPathFlags | O_NOFOLLOW));
  if (!next.valid()) return base::Err(system_text(errno));
  return next;
}

}  // namespace

base::Result<void, std::string> make_missing_folders(base::FileTarget& target,
                                                     const SessionStanding* session,
                                                     const std::function<void()>& before_make) {
  if ((!target.missing.empty() || !target.made_aside.empty()) && before_make) before_make();
  // The folders a ".." climbed out of, made as `mkdir -p` makes them,
  // in the folder held for them.
  while (!target.made_aside.empty()) {
    // `top` is only borrowed: the entry keeps owning the descriptor, and `rest` views the entry's
    // names, so the entry must stay in place until the inner loop ends.
    const int top = target.made_aside.front().at.get();
    base::UniqueFd at;
    std::string at_path = target.made_aside.front().at_path;
    std::string_view rest = target.made_aside.front().names;
    for (std::string_view part = base::next_path_component(rest); !part.empty();
         part = base::next_path_component(rest)) {
      // The first component is made in the held folder, later ones in the folder just opened:
      // "a/b" makes "a" in `top`, then "b" in "a".
      auto next = make_one(at.valid() ? at.get() : top, at_path, std::string(part), session);
      if (!next) return base::Err(std::move(next).error());
      at = std::move(*next);
      at_path = joined(at_path, part);
    }
    target.made_aside.erase(target.made_aside.begin());
  }
  while (!target.missing.empty()) {
    const std::string& name = target.missing.front();
    auto next = make_one(target.folder.get(), target.folder_path, name, session);
    if (!next) return base::Err(std::move(next).error());
    target.folder_path = joined(target.folder_path, name);
    target.folder = std::move(*next);
    // Erasing comes last because `name` refers to this element and is still needed for the new
    // folder_path.
    target.missing.erase(target.missing.begin());
  }
  return {};
}

base::Result<base::UniqueFd, std::string> make_folders_as_resolved(
    const fs::path& dir, const SessionStanding* session, const std::function<void()>& before_make) {
  auto target = base::resolve_folder_target(dir);
  if (!target) return base::Err(std::move(target).error());
  if (auto made = make_missing_folders(*target, session, before_make); !made) {
    return base::Err(std::move(made).error());
  }
  return std::move(target->folder);
}

}  // namespace tessaron::tools::util
