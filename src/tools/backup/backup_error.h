#pragma once

// The error of a checkpoint operation: a kind and the display text. Callers
// show only the text.

#include <filesystem>
#include <string>

namespace tessaron::tools::backup {

enum class BackupErrorKind {
  kNotFound,      // something the operation needs does not exist
  kInvalidInput,  // the caller asked for something that cannot be done
  kInvalidData,   // a stored file is not valid for its format
  kOther,         // anything else (serialisation, an internal failure)
  kOs,            // an operating-system call failed; `os_error` holds errno
};

struct BackupError {
  BackupErrorKind kind = BackupErrorKind::kOther;
  std::string text;
  int os_error = 0;

  // An operating-system error from `errno_value`; the text is the system's
  // description of it, e.g. "No such file or directory".
  static BackupError from_errno(int errno_value);
  static BackupError not_found(std::string text);
  static BackupError invalid_input(std::string text);
  static BackupError invalid_data(std::string text);
  static BackupError other(std::string text);
};

// True when `errno_value` says that a path does not exist (ENOENT, ENOTDIR).
// Every other failure to inspect a path means "cannot tell", never "absent".
bool is_absent_errno(int errno_value);

// `error` with the path it happened at in front: "<path>: <text>" (the path
// as answers show it, path_text).
BackupError at_path(const std::filesystem::path& path, BackupError error);

// at_path of from_errno(`error`).
BackupError errno_at(const std::filesystem::path& path, int error);

}  // namespace tessaron::tools::backup
