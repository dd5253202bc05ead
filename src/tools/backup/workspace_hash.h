#pragma once

// The name of a workspace's directory under the per-user checkpoints
// directory.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tessaron::tools::backup {

// SipHash-1-3 (zero keys) over the workspace path's components: the path is
// split at "/", empty components are skipped and so is a "." that directly
// follows a separator (a "." at the very start is hashed like any other
// component). The bytes of each remaining component are hashed without
// separators; a counter c (starting at 0) becomes rotr(c + length, 2) after
// each component, and is hashed last as 8 little-endian bytes. So "/w",
// "/w/", "//w" and "/w/./" hash alike; a symbolic link to "/w" does not.
std::uint64_t workspace_hash_value(const std::filesystem::path& workspace);

// workspace_hash_value as exactly 16 lower-case hexadecimal digits.
std::string workspace_hash(const std::filesystem::path& workspace);

}  // namespace tessaron::tools::backup
