#pragma once

// The request methods of hooks:
//   "hooks.list"        {"config_path"?, "cwd"?}
//     -> {"errors", "hooks": [metadata...], "project_hooks_path"?,
//         "user_hooks_path", "warnings"}
//   "hooks.trust"       {"key", "current_hash", "config_path"?}
//     -> {"key", "ok": true, "trusted_hash"}
//   "hooks.set-enabled" {"key", "enabled", "config_path"?}
//     -> {"enabled", "key", "ok": true}
// A parameter of the wrong JSON type counts as absent. Every handler is
// blocking and thread-safe; none throws (apart from std::bad_alloc).

#include "base/protocol.h"
#include "config/config_file_ops.h"

namespace tessaron::core::hooks {

// Unreadable hooks files and unsupported handlers are reported inside the
// result. The one error: -3 with the reason when a hook's content hash
// cannot be computed ("cannot load libcrypto.so.3: {why}").
base::Response cmd_list(const base::Request& request);

// Store the trusted hash of one hook key, or its enable flag, in the
// configuration ("config_path", else the default file): under
// config::config_mutex(), load, give the key a record when it has none, set
// the one member, drop records with neither member, save. Any key and hash
// are stored. Errors: -2 "missing params", "missing params.key", "missing
// params.current_hash" / "missing params.enabled" (JSON booleans only),
// -3 "failed to load config: {}" (nothing written), -3 "failed to save
// config: {}". File calls go through `ops`.
base::Response cmd_trust(const base::Request& request,
                         config::ConfigFileOps& ops = config::posix_config_file_ops());
base::Response cmd_set_enabled(const base::Request& request,
                               config::ConfigFileOps& ops = config::posix_config_file_ops());

// Routes a method whose name begins with "hooks." by its exact name; any
// other name is -1 "unknown hooks method: {method}".
base::Response handle_hooks_request(const base::Request& request);

}  // namespace tessaron::core::hooks
