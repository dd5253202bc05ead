#include "tools/backup/backup_error.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace tessaron::tools::backup {

BackupError BackupError::from_errno(int errno_value) {
  return BackupError{BackupErrorKind::kOs, std::generic_category().message(errno_value),
                     errno_value};
}

BackupError BackupError::not_found(std::string text) {
  return BackupError{BackupErrorKind::kNotFound, std::move(text), 0};
}

BackupError BackupError::invalid_input(std::string text) {
  return BackupError{BackupErrorKind::kInvalidInput, std::move(text), 0};
}

BackupError BackupError::invalid_data(std::string text) {
  return BackupError{BackupErrorKind::kInvalidData, std::move(text), 0};
}

BackupError BackupError::other(std::string text) {
  return BackupError{BackupErrorKind::kOther, std::move(text), 0};
}

bool is_absent_errno(int errno_value) { return errno_value == ENOENT || errno_value == ENOTDIR; }

}  // namespace tessaron::tools::backup
