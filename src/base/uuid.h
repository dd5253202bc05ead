#pragma once

// Random identifiers.

#include <string>

namespace tessaron::base {

// A random UUID, version 4 (RFC 4122 variant), hyphenated and in lower case:
// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx" with N one of 8, 9, a, b. The bits
// come from std::random_device. Thread-safe.
std::string new_uuid_v4();

}  // namespace tessaron::base
