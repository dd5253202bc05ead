#include "tools/files/reach.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace tessaron::tools::files {

bool names_nothing(std::string_view system_text) {
  return system_text == std::system_category().message(ENOENT) ||
         system_text == std::system_category().message(ENOTDIR);
}

int stat_entry(const base::FileTarget& target, struct stat& st) {
  if (!target.missing.empty()) return ENOENT;
  const char* const at = target.name.empty() ? "." : target.name.c_str();
  return ::fstatat(target.folder.get(), at, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

base::Result<base::UniqueFd, int> open_entry_folder(const base::FileTarget& target) {
  if (!target.missing.empty()) return base::Err(ENOENT);
  const char* const at = target.name.empty() ? "." : target.name.c_str();
  base::UniqueFd fd(
      ::openat(target.folder.get(), at, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Err(errno);
  return fd;
}

}  // namespace tessaron::tools::files
