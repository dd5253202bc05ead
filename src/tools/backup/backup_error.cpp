/*
 * Builds the errors of checkpoint operations, each pairing a kind with its text, and puts paths in
 * front of them. Only from_errno fills in os_error; the other makers leave it 0.
 */
#include "tools/backup/backup_error.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

BackupError BackupError::from_errno(int errno_value) {
  // The text comes from the value passed in, not from the current errno, so the caller must save
  // errno before another call can change it.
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

BackupError at_path(const std::filesystem::path& path, BackupError error) {
  // Only the text changes; kind and os_error stay as they were, so callers can still test them.
  // Applied twice, the later path stands first.
  error.text = path_text(path) + ": " + error.text;
  return error;
}

BackupError errno_at(const std::filesystem::path& path, int error) {
  return at_path(path, BackupError::from_errno(error));
}

}  // namespace tessaron::tools::backup
