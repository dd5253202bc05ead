#pragma once

// Waiting in real time for something another thread or process brings
// about, without bounding the machine's speed: the guard is a liveness limit
// that only a hang reaches, never a measure of how fast the work went.
//
//   EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }));

#include <chrono>
#include <functional>

namespace tessaron::test {

// Far beyond what any loaded machine needs for work that takes
// milliseconds; only a hang reaches it.
inline constexpr std::chrono::seconds kLivenessGuard{30};

// Calls `check` every few milliseconds until it holds; false when it still
// does not after kLivenessGuard.
bool eventually(const std::function<bool()>& check);

}  // namespace tessaron::test
