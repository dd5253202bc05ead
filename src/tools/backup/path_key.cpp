/*
 * Hashes a path's raw bytes to 64 bits and spells the result in hexadecimal to name its saved
 * copy; no path is resolved before hashing, so two spellings of one file give different hash
 * inputs unless the caller canonicalizes first.
 */
#include "tools/backup/path_key.h"

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "base/text.h"
#include "tools/backup/siphash.h"

namespace tessaron::tools::backup {
namespace {

// Digits come out lowest first and are read back in reverse: 0x1a3 is buffered as 3, a, 1 and
// returned as "1a3".
std::string to_hex(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buffer[16];
  int n = 0;
  // The body runs once even for zero, which gives "0" and not an empty name.
  do {
    buffer[n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  while (n > 0) out.push_back(buffer[--n]);
  return out;
}

}  // namespace

PathKey::PathKey(std::filesystem::path path) : path_(std::move(path)) {}

std::uint64_t PathKey::hash() const {
  SipHasher13 hasher;
  hasher.write(key_text());
  // Part of the hash input: without it the copy names would change.
  hasher.write(std::string_view("\xff", 1));
  return hasher.finish();
}

std::string PathKey::copy_name() const { return to_hex(hash()) + ".bak"; }

std::size_t PathKeyHash::operator()(const PathKey& key) const noexcept {
  return std::hash<std::string>{}(key.key_text());
}

std::string path_hash(const std::filesystem::path& path) { return to_hex(PathKey(path).hash()); }

std::filesystem::path canonicalize_or_normalize(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  // A path that does not exist yet ends here, its links and dots unresolved.
  if (resolved == nullptr) return path;
  return std::filesystem::path(resolved.get());
}

std::string path_text(const std::filesystem::path& path) {
  // Distinct invalid names can become the same text, so this cannot replace key_text() as an
  // identity.
  return base::decode_utf8_lossy(path.native());
}

}  // namespace tessaron::tools::backup
