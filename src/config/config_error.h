#pragma once

// The failure of a configuration store operation.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_lock.h"

namespace tessaron::config {

enum class ConfigErrorKind {
  kIo,         // creating a directory, reading or writing the file
  kParse,      // a file text that is not TOML or does not fit AppConfig
  kSerialize,  // a configuration that cannot be written as TOML
};

// "IO error: ", "Parse error: " or "Serialize error: ".
std::string_view config_error_prefix(ConfigErrorKind kind);

struct ConfigError {
  ConfigErrorKind kind;
  std::string cause;  // the operating system's, reader's or writer's own text

  // The prefix of `kind` followed by `cause`, e.g. "IO error: Is a directory".
  std::string display() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// kIo with the cause "<operation> <path>: <errno text>", the form of the
// atomic writer's errors, e.g. "write /h/.tessaron/config.toml: No space
// left on device".
ConfigError io_error_of(std::string_view operation, const std::filesystem::path& path, int error);

// kIo with the cause "lock <path>: <failure's message>", for a wait for the
// file's lock that ended first, e.g. "lock /h/.tessaron/config.toml: timed
// out waiting for another process that holds the lock".
ConfigError lock_error_of(const std::filesystem::path& path, const base::FileLockFailure& failure);

}  // namespace tessaron::config
