#pragma once

// What a sanitized build changes for a test. AddressSanitizer and
// ThreadSanitizer allocate through allocators of their own, which end the
// process ("allocator is out of memory", or the sanitizer's report of an
// allocation too large) where a plain build throws std::bad_alloc.
//
//   if (auto why = test::allocation_failure_ends_the_process()) GTEST_SKIP() << *why;

#include <optional>
#include <string>

namespace tessaron::test {

// Why an allocation that cannot be met ends this build's processes (the
// tests and the program built beside them) instead of throwing
// std::bad_alloc, naming the sanitizer; nullopt when it throws.
std::optional<std::string> allocation_failure_ends_the_process();

}  // namespace tessaron::test
