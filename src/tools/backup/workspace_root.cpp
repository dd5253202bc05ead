#include "tools/backup/workspace_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/path_key.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

BackupError os_error_at(const std::string& where, int error) {
  BackupError out = BackupError::from_errno(error);
  out.text = where + ": " + out.text;
  return out;
}

// True when the directory open at `fd`, or one above it, is in `own`. The
// way up follows ".." to "/", which is its own parent.
Result<bool, int> lies_inside(int fd, const FileIdSet& own) {
  base::UniqueFd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Err(errno);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return Err(errno);
  while (true) {
    if (own.contains(file_id(st))) return true;
    base::UniqueFd parent(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return Err(errno);
    struct stat up;
    if (::fstat(parent.get(), &up) != 0) return Err(errno);
    if (file_id(up) == file_id(st)) return false;
    dir = std::move(parent);
    st = up;
  }
}

}  // namespace

Result<WorkspaceRoot, BackupError> WorkspaceRoot::fix(const std::filesystem::path& workspace,
                                                      const FileIdSet& own) {
  const std::string shown = path_text(workspace);
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(workspace.c_str(), nullptr),
                                                             &std::free);
  if (resolved == nullptr) return Err(os_error_at(shown, errno));
  std::string canonical = resolved.get();
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0) return Err(os_error_at(shown, errno));
  if (!S_ISDIR(st.st_mode)) return Err(BackupError::invalid_input(shown + " is not a directory"));

  base::UniqueFd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return Err(os_error_at(shown, errno));
  const base::PathKey root{std::filesystem::path(canonical)};
  auto dir = base::open_directory_beneath(top.get(), root.components());
  if (!dir) return Err(beneath_error("", dir.error()));
  if (::fstat(dir->get(), &st) != 0) return Err(os_error_at(shown, errno));
  auto inside = lies_inside(dir->get(), own);
  if (!inside) return Err(os_error_at(shown, inside.error()));
  if (*inside) {
    return Err(BackupError::invalid_input(shown + " lies inside the runtime's own folders"));
  }
  return WorkspaceRoot(workspace, std::move(canonical), std::move(*dir), file_id(st));
}

std::optional<std::string> WorkspaceRoot::relative(const std::filesystem::path& path) const {
  const base::PathKey root{std::filesystem::path(canonical_)};
  const base::PathKey key(path);
  if (!key.is_within(root) || key.components().size() == root.components().size()) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = root.components().size(); i < key.components().size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(key.components()[i]);
  }
  return out;
}

Result<void, BackupError> WorkspaceRoot::check_present() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return Err(os_error_at(path_text(canonical_), errno));
  // A removed directory keeps no link, not even its own ".".
  if (st.st_nlink == 0) return Err(os_error_at(path_text(canonical_), ENOENT));
  return {};
}

BackupError beneath_error(const std::string& root, const base::BeneathError& why) {
  return BackupError{BackupErrorKind::kOs, base::beneath_error_text(root, why), why.error};
}

bool is_absent_beneath(const base::BeneathError& why) {
  return why.kind == base::BeneathError::Kind::kMissing ||
         why.kind == base::BeneathError::Kind::kNotDirectory;
}

}  // namespace tessaron::tools::backup
