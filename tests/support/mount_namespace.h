#pragma once

// Mounts a test may make where nobody else sees them.

#include <functional>
#include <string>

#include "base/result.h"

namespace tessaron::test {

// Runs `body` in a forked child with a mount namespace of its own (and a
// user namespace where this process is not root), mounts made private
// there, so that it may mount file systems that nobody else sees; gives
// what `body` returned, or why no such child could be had. Where the
// namespace cannot be had, the text is "SKIP: " and the reason. `body`
// runs in the child only: its test assertions are not seen.
base::Result<std::string, std::string> in_mount_namespace(const std::function<std::string()>& body);

}  // namespace tessaron::test
