#include "tools/util/scratch_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"

namespace tessaron::tools::util {

namespace fs = std::filesystem;

std::optional<fs::path> scratch_folder_of(const fs::path& path) {
  fs::path prefix;
  std::string parent_name;
  for (const fs::path& part : path.lexically_normal()) {
    if (part.empty()) continue;
    prefix /= part;
    if (part == prefix.root_path()) continue;
    if (parent_name == "scratch" && part != "." && part != "..") return prefix;
    parent_name = part.native();
  }
  return std::nullopt;
}

base::Result<void, std::string> make_folders_keeping_scratch(const fs::path& dir,
                                                             const std::function<void()>& opened) {
  const fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir);
  const std::optional<fs::path> scratch = scratch_folder_of(absolute);
  std::error_code ec;
  if (!scratch) {
    fs::create_directories(dir, ec);
    if (ec) return base::Err(ec.message());
    return {};
  }
  base::UniqueFd at(::open(scratch->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) {
    if (errno == ENOENT) {
      return base::Err("the scratch folder " + scratch->string() +
                       " is gone: its session was deleted");
    }
    return base::Err(std::system_category().message(errno));
  }
  if (opened) opened();
  const fs::path below = absolute.lexically_normal().lexically_relative(*scratch);
  for (const fs::path& part : below) {
    if (part.empty() || part == ".") continue;
    if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return base::Err(std::system_category().message(errno));
    }
    base::UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return base::Err(std::system_category().message(errno));
    at = std::move(next);
  }
  return {};
}

}  // namespace tessaron::tools::util
