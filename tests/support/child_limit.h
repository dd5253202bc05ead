#pragma once

// The bound a test gives a helper program it runs (a git, a python, the
// program under test): far beyond what the helper needs, so that one that
// hangs fails its test instead of holding the suite.

#include <chrono>
#include <stop_token>

#include "base/spawn.h"

namespace tessaron::test {

inline base::ChildWait helper_limit(std::chrono::seconds limit = std::chrono::minutes(10),
                                    std::stop_token stop = {}) {
  return base::ChildWait::within(limit, std::move(stop));
}

}  // namespace tessaron::test
