/*
 * Turns a workspace path into a fixed-length directory name by hashing its text. The path is not
 * looked up on disk, so equal spellings, after the separator and "." rules, are what give equal
 * names.
 */
#include "tools/backup/workspace_hash.h"

#include <bit>
#include <cstdio>
#include <string_view>

#include "tools/backup/siphash.h"

namespace tessaron::tools::backup {

std::uint64_t workspace_hash_value(const std::filesystem::path& workspace) {
  const std::string_view bytes = workspace.native();
  SipHasher13 hasher;
  std::uint64_t counter = 0;
  auto hash_component = [&](std::size_t begin, std::size_t end) {
    if (end <= begin) return;
    hasher.write(bytes.substr(begin, end - begin));
    // The counter records where components end, as the separators are not hashed. "/a/bc" and
    // "/ab/c" both feed "abc", but their counters end as 0x9000000000000000 and
    // 0x6000000000000000.
    counter = std::rotr(counter + (end - begin), 2);
  };

  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '/') continue;
    hash_component(start, i);
    start = i + 1;
    // A "." component right after a separator names the same directory.
    const std::string_view rest = bytes.substr(start);
    if (rest == "." || (rest.size() >= 2 && rest[0] == '.' && rest[1] == '/')) ++start;
  }
  hash_component(start, bytes.size());
  hasher.write_u64_le(counter);
  return hasher.finish();
}

std::string workspace_hash(const std::filesystem::path& workspace) {
  char buffer[17];
  // Zero padding keeps the length at 16; the 17th byte holds the terminator.
  std::snprintf(buffer, sizeof buffer, "%016llx",
                static_cast<unsigned long long>(workspace_hash_value(workspace)));
  return std::string(buffer, 16);
}

}  // namespace tessaron::tools::backup
