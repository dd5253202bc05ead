#include "base/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/text.h"

namespace tessaron::base {
namespace {

// O_PATH: passing through a directory needs only the right to search it,
// not to read its entries, so a traverse-only (0711) directory of another
// user is no obstacle. With O_NOFOLLOW a link is opened as itself, and
// O_DIRECTORY then refuses it with ENOTDIR.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joined(std::span<const std::string> components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out.append(components[i]);
  }
  return out;
}

// What stands at `name` when opening it as a directory failed with ENOTDIR
// (O_NOFOLLOW reports a link that way too, and ELOOP on older kernels).
BeneathError::Kind what_is_in_the_way(int dir_fd, const char* name, FileOps& ops) {
  struct stat st {};
  if (ops.fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return BeneathError::Kind::kLink;
  }
  return BeneathError::Kind::kNotDirectory;
}

}  // namespace

std::string beneath_error_text(std::string_view root, const BeneathError& why) {
  std::string at = decode_utf8_lossy(std::string(root) + "/" + why.at);
  switch (why.kind) {
    case BeneathError::Kind::kLink:
      return at + " is a symbolic link, not followed";
    case BeneathError::Kind::kNotDirectory:
      return at + " is not a directory";
    default:
      return at + ": " + std::error_code(why.error, std::system_category()).message();
  }
}

Result<std::vector<std::string>, BeneathError> beneath_components(std::string_view relative) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view component = relative.substr(start, end - start);
    if (component == ".." || component.find('\0') != std::string_view::npos) {
      return Err(BeneathError{BeneathError::Kind::kInvalidPath, std::string(relative), EINVAL});
    }
    if (!component.empty() && component != ".") components.emplace_back(component);
    start = end + 1;
  }
  if (components.empty()) {
    return Err(BeneathError{BeneathError::Kind::kInvalidPath, std::string(relative), EINVAL});
  }
  return components;
}

Result<UniqueFd, BeneathError> open_directory_beneath(int root_fd,
                                                      std::span<const std::string> components,
                                                      std::optional<mode_t> create_mode,
                                                      FileOps& ops) {
  UniqueFd dir(ops.openat(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return Err(BeneathError{BeneathError::Kind::kSystem, "", errno});
  for (std::size_t i = 0; i < components.size(); ++i) {
    const char* name = components[i].c_str();
    int fd = ops.openat(dir.get(), name, kDirectoryFlags, 0);
    if (fd < 0 && errno == ENOENT && create_mode) {
      // EEXIST: made by someone else meanwhile; the open below judges it.
      if (ops.mkdirat(dir.get(), name, *create_mode) == 0 || errno == EEXIST) {
        fd = ops.openat(dir.get(), name, kDirectoryFlags, 0);
      }
    }
    if (fd < 0) {
      const int error = errno;
      BeneathError failure{BeneathError::Kind::kSystem, joined(components, i + 1), error};
      if (error == ENOENT) {
        failure.kind = BeneathError::Kind::kMissing;
      } else if (error == ENOTDIR || error == ELOOP) {
        failure.kind = what_is_in_the_way(dir.get(), name, ops);
        failure.error = ENOTDIR;
      }
      return Err(std::move(failure));
    }
    dir.reset(fd);
  }
  return dir;
}

Result<BeneathEntry, BeneathError> open_parent_beneath(int root_fd, std::string_view relative,
                                                       std::optional<mode_t> create_mode,
                                                       FileOps& ops) {
  auto components = beneath_components(relative);
  if (!components) return Err(std::move(components).error());
  std::string name = std::move(components->back());
  components->pop_back();
  auto dir = open_directory_beneath(root_fd, *components, create_mode, ops);
  if (!dir) return Err(std::move(dir).error());
  return BeneathEntry{std::move(*dir), std::move(name)};
}

}  // namespace tessaron::base
