/*
 * Opens a folder below a runtime host directory and returns its descriptor or an error text; the
 * overload without a host descriptor opens the host first and passes it to the other.
 */
#include "tools/python_runtime/runtime_folders.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/beneath.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {

base::Result<base::UniqueFd, std::string> open_runtime_folder(
    int host_fd, const std::filesystem::path& host, std::span<const std::string> components) {
  auto opened = base::open_directory_beneath(host_fd, components, mode_t{0777});
  // host serves only the error text; the lookup starts at host_fd.
  if (!opened) return base::Err(base::beneath_error_text(host.native(), opened.error()));
  return std::move(*opened);
}

base::Result<base::UniqueFd, std::string> open_runtime_folder(
    const std::filesystem::path& host, std::span<const std::string> components) {
  base::UniqueFd host_fd(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!host_fd.valid()) return base::Err(path_text(host) + ": " + std::strerror(errno));
  // host_fd closes on return, which leaves the returned descriptor usable.
  return open_runtime_folder(host_fd.get(), host, components);
}

}  // namespace tessaron::tools::python_runtime
