#include "tools/backup/workspace_root.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/path_key.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

WorkspaceRoot::WorkspaceRoot(const std::filesystem::path& workspace) : workspace_(workspace) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(workspace.c_str(), nullptr),
                                                             &std::free);
  if (resolved != nullptr) {
    canonical_ = resolved.get();
  } else {
    resolve_error_ = errno;
  }
}

std::optional<std::string> WorkspaceRoot::relative(const std::filesystem::path& path) const {
  if (!canonical_) return std::nullopt;
  const base::PathKey root{std::filesystem::path(*canonical_)};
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

Result<base::UniqueFd, BackupError> WorkspaceRoot::open() const {
  if (!canonical_) {
    BackupError error = BackupError::from_errno(resolve_error_);
    error.text = path_text(workspace_) + ": " + error.text;
    return Err(std::move(error));
  }
  base::UniqueFd top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return Err(BackupError::from_errno(errno));
  const base::PathKey root{std::filesystem::path(*canonical_)};
  auto dir = base::open_directory_beneath(top.get(), root.components());
  if (!dir) return Err(beneath_error("", dir.error()));
  return std::move(*dir);
}

BackupError beneath_error(const std::string& root, const base::BeneathError& why) {
  const bool errno_kind = why.kind != base::BeneathError::Kind::kLink &&
                          why.kind != base::BeneathError::Kind::kNotDirectory;
  BackupError error = errno_kind ? BackupError::from_errno(why.error)
                                 : BackupError{BackupErrorKind::kOs, "", why.error};
  error.text = base::beneath_error_text(root, why);
  return error;
}

}  // namespace tessaron::tools::backup
