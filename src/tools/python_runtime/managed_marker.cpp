/*
 * Writes and checks a marker file whose text is derived from the directory's own device and inode
 * numbers. marker_text builds that text for both sides: mark_managed_directory stores it, and
 * is_marked_managed builds it afresh and compares. Both work on an open descriptor, so a path
 * renamed meanwhile does not switch them to another directory.
 */
#include "tools/python_runtime/managed_marker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "base/unique_fd.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {
namespace {

// The mark's text for the directory open at `dir_fd`; none when it cannot
// be looked at.
std::optional<std::string> marker_text(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return "tessaron managed directory\ndevice=" + std::to_string(st.st_dev) +
         "\ninode=" + std::to_string(st.st_ino) + "\n";
}

}  // namespace

base::Result<void, std::string> mark_managed_directory(int dir_fd,
                                                       const std::filesystem::path& shown) {
  const auto text = marker_text(dir_fd);
  if (!text) return base::Err("failed to mark " + path_text(shown) + ": not a directory");
  auto written = write_if_changed_at(dir_fd, std::string(kManagedMarkerName), *text,
                                     shown / kManagedMarkerName);
  if (!written) return base::Err(std::move(written).error());
  return {};
}

bool is_marked_managed(int dir_fd) {
  const auto expected = marker_text(dir_fd);
  if (!expected) return false;
  // The expected size serves as the reading limit, since a longer file could not match anyway.
  const auto found = read_small_file_at(dir_fd, std::string(kManagedMarkerName), expected->size());
  return found && *found == *expected;
}

bool is_managed_directory(const std::filesystem::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd.valid() && is_marked_managed(fd.get());
}

}  // namespace tessaron::tools::python_runtime
