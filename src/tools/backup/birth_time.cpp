/*
 * Reads an entry's birth time through statx and compares it with a given moment, with unknown
 * times kept apart as nullopt.
 */
#include "tools/backup/birth_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

namespace tessaron::tools::backup {

base::SystemTime to_system_time(std::int64_t seconds, std::int64_t nanoseconds) {
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

std::optional<base::SystemTime> birth_time(int dir_fd, const std::string& name) {
  struct statx sx;
  // statx can succeed without supplying a birth time, so the returned mask is checked before
  // stx_btime is used.
  if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  return to_system_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
}

bool born_after(int dir_fd, const std::string& name, std::optional<base::SystemTime> began) {
  if (!began) return false;
  const std::optional<base::SystemTime> born = birth_time(dir_fd, name);
  // Strictly later: a birth time equal to the beginning gives false.
  return born && *born > *began;
}

}  // namespace tessaron::tools::backup
