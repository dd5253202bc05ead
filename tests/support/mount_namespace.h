#pragma once

// A forked child with a mount namespace of its own, where a test mounts
// file systems that nobody else sees (a tmpfs of a chosen size, a tmpfs
// over a folder), as root or as root of a user namespace.
//
//   auto said = test::in_mount_namespace([&] { ... return "" or "SKIP: why"; });
//   if (!said) ADD_FAILURE() << said.error();

#include <functional>
#include <string>

#include "base/result.h"

namespace tessaron::test {

// Runs `body` in a forked child with a mount namespace of its own (and a
// user namespace where this process is not root; mounts made private), so
// that it may mount file systems that nobody else sees; gives what `body`
// returned, or "SKIP: <why>" where no such namespace could be had, or why
// the child failed (it ended otherwise than by returning from `body`).
// `body` runs in the child only: its test assertions are not seen.
base::Result<std::string, std::string> in_mount_namespace(const std::function<std::string()>& body);

}  // namespace tessaron::test
