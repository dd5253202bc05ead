/*
 * Makes the directory if needed, opens it, and reads type, owner and mode from the open descriptor
 * rather than from the name.
 */
#include "base/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessaron::base {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<UniqueFd> open_private_dir(const std::filesystem::path& dir) {
  const bool created = ::mkdir(dir.c_str(), 0700) == 0;
  // An entry that already exists goes on to the checks, but its mode is not repaired.
  if (!created && errno != EEXIST) return Err(errno_text(errno));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Err(errno_text(errno));
  // The process's mask may have narrowed the mode of a directory made just now.
  if (created && ::fchmod(fd.get(), 0700) != 0) return Err(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(errno_text(errno));
  // The mask keeps the setuid, setgid and sticky bits, so 01700 is refused just as 0750 is.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return Err(dir.string() + " is not a directory owned by the current user with mode 0700");
  }
  return fd;
}

}  // namespace tessaron::base
