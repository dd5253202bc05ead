#include "tools/util/scratch_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessaron::tools::util {

namespace fs = std::filesystem;

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string system_text(int error) { return std::system_category().message(error); }

std::string joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

base::Result<void, std::string> make_missing_folders(base::FileTarget& target,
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
  auto target = base::resolve_folder_target(dir);
  if (!target) return base::Err(std::move(target).error());
  if (auto made = make_missing_folders(*target, session, before_make); !made) {
    return base::Err(std::move(made).error());
  }
  return std::move(target->folder);
}

}  // namespace tessaron::tools::util
