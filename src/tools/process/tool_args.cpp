/*
 * Takes optional settings out of a call's JSON arguments, each reader on its own. A malformed env
 * ends in an error, while a missing or unusable cwd or timeout gives the caller's fallback without
 * any report.
 */
#include "tools/process/tool_args.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "tools/util/path.h"

namespace tessaron::tools::process {
namespace {

constexpr double kMaxTimeoutSecs = 18446744073709551615.0;

}  // namespace

base::Result<EnvPairs, std::string> read_env_argument(const nlohmann::json& args) {
  EnvPairs env;
  const auto it = args.find("env");
  if (it == args.end()) return env;
  // A null env is present but no object, so it fails here, unlike an absent one.
  if (!it->is_object()) {
    return base::Err(std::string("Parameter env must be an object with string values"));
  }
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) {
      return base::Err(std::string("Parameter env must be an object with string values"));
    }
    env.emplace_back(name, value.get<std::string>());
  }
  return env;
}

std::string read_cwd_argument(const nlohmann::json& args, const std::string& fallback) {
  const auto it = args.find("cwd");
  if (it == args.end() || !it->is_string()) return fallback;
  const std::string& given = it->get_ref<const std::string&>();
  // Anchored as the guard and the policy anchor it when they judge it, not
  // to the runtime's own folder.
  if (given.empty()) return fallback;
  // Without a base there is nothing to join to, so a relative path stays relative.
  if (fallback.empty()) return given;
  return util::resolve_path(given, fallback).native();
}

double read_timeout_argument(const nlohmann::json& args, double fallback) {
  const auto it = args.find("timeout");
  if (it == args.end() || !it->is_number()) return fallback;
  const double value = it->get<double>();
  // Zero, -5 and infinity all give the fallback, which is returned without the cap below.
  if (!std::isfinite(value) || value <= 0) return fallback;
  return std::min(value, kMaxTimeoutSecs);
}

}  // namespace tessaron::tools::process
