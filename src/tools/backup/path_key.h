#pragma once

// `PathKey`: a file path as the identity of a file within one checkpoint
// turn, and the name of the file's saved copy.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaron::tools::backup {

// Wraps one path. Its key text is the path's bytes exactly as they are: the
// file systems here tell names apart by their bytes, so README.md and
// readme.md, or two names that are not valid UTF-8 and differ only in their
// invalid bytes, are two files and two keys. (On a file system that folds
// case the walk only ever meets the name a file has, and a file saved under
// two spellings is recorded twice, which a rollback undoes in order.) Keys
// are equal when their key texts are byte-equal; the wrapped path is kept
// to reach the file. Plain value; thread-compatible.
class PathKey {
 public:
  explicit PathKey(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  const std::string& key_text() const { return path_.native(); }

  // SipHash-1-3 (zero keys) of the key text's bytes followed by one 0xFF.
  std::uint64_t hash() const;
  // The name of the file's saved copy: hash() in lower-case hexadecimal
  // without leading zeros (1 to 16 digits), then ".bak".
  std::string copy_name() const;

  friend bool operator==(const PathKey& a, const PathKey& b) {
    return a.key_text() == b.key_text();
  }

 private:
  std::filesystem::path path_;
};

// Hash functor for unordered containers of keys (not the on-disk hash).
struct PathKeyHash {
  std::size_t operator()(const PathKey& key) const noexcept;
};

// The copy-name stem of `path`: PathKey(path).hash() in hexadecimal without
// leading zeros. Callers append ".bak".
std::string path_hash(const std::filesystem::path& path);

// The canonical absolute form of `path` (symbolic links, "." and ".."
// resolved by the operating system) when that succeeds; otherwise `path`
// unchanged. Never fails.
std::filesystem::path canonicalize_or_normalize(const std::filesystem::path& path);

// The text form of a path for manifests and responses: its bytes as UTF-8,
// each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tessaron::tools::backup
