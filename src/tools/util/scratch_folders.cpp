#include "tools/util/scratch_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"

namespace tessaron::tools::util {

namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

}  // namespace

base::Result<void, std::string> make_folders_keeping_scratch(
    const fs::path& dir, const base::RemovedScratchFolders& removed,
    const std::function<void()>& opened) {
  std::error_code ec;
  fs::path standing = (dir.is_absolute() ? dir : fs::absolute(dir, ec)).lexically_normal();
  if (ec) return base::Err(ec.message());
  if (!standing.has_filename() && standing.has_relative_path()) standing = standing.parent_path();

  // The deepest folder on the way that stands; the names below it, from
  // the deepest up.
  std::vector<std::string> missing;
  base::UniqueFd at;
  for (;;) {
    at = base::UniqueFd(::open(standing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.valid()) break;
    const int error = errno;
    if (error != ENOENT || !standing.has_relative_path()) return base::Err(system_text(error));
    missing.push_back(standing.filename().native());
    standing = standing.parent_path();
  }
  if (missing.empty()) return {};
  if (opened) opened();

  // Only the first missing folder can be a removed scratch folder: its
  // parent stood before this call, and the record names a parent that
  // stands, by what it is.
  struct stat parent {};
  if (::fstat(at.get(), &parent) != 0) return base::Err(system_text(errno));
  if (removed.was_removed(parent.st_dev, parent.st_ino, missing.back())) {
    return base::Err("the scratch folder " + (standing / missing.back()).string() +
                     " is gone: its session was deleted");
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (::mkdirat(at.get(), name->c_str(), 0777) != 0 && errno != EEXIST) {
      return base::Err(system_text(errno));
    }
    base::UniqueFd next(::openat(at.get(), name->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return base::Err(system_text(errno));
    at = std::move(next);
  }
  return {};
}

}  // namespace tessaron::tools::util
