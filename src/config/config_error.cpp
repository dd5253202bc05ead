#include "config/config_error.h"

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
  return "IO error: ";
}

std::string ConfigError::display() const {
  std::string out(config_error_prefix(kind));
  out += cause;
  return out;
}

}  // namespace tessaron::config
