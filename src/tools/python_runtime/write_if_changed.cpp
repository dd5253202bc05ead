/*
 * Compares a generated file with its wanted content and replaces it only on a difference. The path
 * form makes and opens the parent folder, then hands over to the descriptor form, which reads
 * through read_small_file_at and writes through an atomic replacement. From there on the work is
 * relative to one directory descriptor, so renaming the folder meanwhile does not redirect it.
 */
#include "tools/python_runtime/write_if_changed.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/atomic_file.h"
#include "base/capped_read.h"
#include "base/fd_write.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tools/util/scratch_folders.h"

namespace tessaron::tools::python_runtime {

std::optional<std::string> read_small_file_at(int dir_fd, const std::string& name,
                                              std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is then
  // checked on the open descriptor, so the file checked is the file read.
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto content = base::read_capped(fd.get(), limit);
  if (!content) return std::nullopt;
  return std::move(*content);
}

base::Result<bool, std::string> write_if_changed_at(int dir_fd, const std::string& name,
                                                    std::string_view content,
                                                    const std::filesystem::path& shown) {
  // The wanted size serves as the limit: for 10 bytes of content, an 11-byte file counts as
  // unreadable and is replaced without being read whole. Content that is not valid UTF-8 never
  // counts as unchanged, so it is written each time.
  if (auto current = read_small_file_at(dir_fd, name, content.size());
      current && *current == content && base::is_valid_utf8(*current)) {
    return false;
  }
  base::AtomicWriteOptions options;
  options.keep_existing_mode = true;
  auto replaced = base::replace_file_at(
      dir_fd, name, 0644, [&](int fd) { return base::write_all(fd, content); }, options);
  if (!replaced) {
    return base::Err("failed to write " + path_text(shown) + ": " +
                     replaced.error().code.message());
  }
  return true;
}

base::Result<bool, std::string> write_if_changed_with_status(const std::filesystem::path& path,
                                                             std::string_view content) {
  std::filesystem::path parent = path.parent_path();
  // A bare file name has no parent part and means the current directory.
  if (parent.empty()) parent = ".";
  // A session's scratch folder that its deletion removed is not made again
  // (and nothing is written into it).
  // The file lands in the folder the walk ended in, where the kernel
  // resolves the path.
  auto made = util::make_folders_as_resolved(parent);
  if (!made) return base::Err("failed to create parent dir: " + made.error());
  // Opening "." from the descriptor reaches the folder the walk ended in without resolving the
  // path a second time.
  base::UniqueFd dir(::openat(made->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return base::Err("failed to write " + path_text(path) + ": " + std::strerror(errno));
  }
  return write_if_changed_at(dir.get(), path.filename().native(), content, path);
}

}  // namespace tessaron::tools::python_runtime
