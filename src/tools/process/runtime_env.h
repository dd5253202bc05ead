#pragma once

// The runtime's own environment variables (SHELL, PATH, PYTHONPATH), read
// through a seam so that tests never change their own environment.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace tessaron::tools::process {

class RuntimeEnv {
 public:
  virtual ~RuntimeEnv() = default;
  // The variable's value, or none when it is not set (an empty value is set).
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

// The process environment (getenv). Shared; thread-safe as far as nobody
// calls setenv concurrently.
const RuntimeEnv& system_runtime_env();

// A fixed set of variables, for tests and for callers that pin one.
class FixedRuntimeEnv : public RuntimeEnv {
 public:
  FixedRuntimeEnv() = default;
  FixedRuntimeEnv(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : vars_(vars) {}
  std::optional<std::string> get(const std::string& name) const override;

 private:
  std::map<std::string, std::string> vars_;
};

// The platform's separator of path lists (":").
inline constexpr char kPathListSeparator = ':';

}  // namespace tessaron::tools::process
