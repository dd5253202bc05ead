/*
 * Builds the texts of configuration errors: the two makers at the end join operation, path and
 * reason into the cause of a kIo error, and display() puts the kind's prefix before it.
 */
#include "config/config_error.h"

#include <system_error>

namespace tessaron::config {

std::string_view config_error_prefix(ConfigErrorKind kind) {
  switch (kind) {
    case ConfigErrorKind::kIo:
      return "IO error: ";
    case ConfigErrorKind::kParse:
      return "Parse error: ";
    case ConfigErrorKind::kSerialize:
      return "Serialize error: ";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast, since each case
  // returns.
  return "IO error: ";
}

std::string ConfigError::display() const {
  std::string out(config_error_prefix(kind));
  out += cause;
  return out;
}

ConfigError io_error_of(std::string_view operation, const std::filesystem::path& path, int error) {
  std::string cause(operation);
  cause += ' ';
  cause += path.string();
  cause += ": ";
  // The code comes in as an argument, so the string building above cannot disturb it as it could
  // errno.
  cause += std::error_code(error, std::system_category()).message();
  return ConfigError{ConfigErrorKind::kIo, std::move(cause)};
}

ConfigError lock_error_of(const std::filesystem::path& path, const base::FileLockFailure& failure) {
  return ConfigError{ConfigErrorKind::kIo, "lock " + path.string() + ": " + failure.message()};
}

}  // namespace tessaron::config
