/*
 * Looks variables up in the process environment or in a fixed map; both give none for an unset
 * name and an empty string for a set but empty one.
 */
#include "tools/process/runtime_env.h"

#include <cstdlib>

namespace tessaron::tools::process {
namespace {

class SystemRuntimeEnv : public RuntimeEnv {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const RuntimeEnv& system_runtime_env() {
  static const SystemRuntimeEnv env;
  return env;
}

std::optional<std::string> FixedRuntimeEnv::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessaron::tools::process
