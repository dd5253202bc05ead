#pragma once

// The argument readers that both process tools (run_process and
// python_execute) share.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/result.h"
#include "tools/process/env_pairs.h"

namespace tessaron::tools::process {

// The "env" member of a call's arguments object: absent gives no pairs;
// otherwise an object whose values are all strings, read in its (sorted)
// key order. Fails with "Parameter env must be an object with string
// values".
base::Result<EnvPairs, std::string> read_env_argument(const nlohmann::json& args);

// The "cwd" member when it is a string: an absolute one unchanged, a
// relative one joined to `fallback` (the call's working directory, as the
// cloud guard and the policy judge it, never the runtime's own folder), an
// empty one `fallback`; else `fallback`.
std::string read_cwd_argument(const nlohmann::json& args, const std::string& fallback);

// The "timeout" member in seconds when it is a finite number above zero,
// held at 2^64 - 1 (the run's timer counts whole seconds in 64 bits); else
// `fallback`.
double read_timeout_argument(const nlohmann::json& args, double fallback);

}  // namespace tessaron::tools::process
