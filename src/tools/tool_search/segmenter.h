#pragma once

// A Chinese and English word segmenter for search queries. A text is cut
// into consecutive pieces that together give it back:
//   - a maximal run of Han characters (U+4E00..U+9FD5) is divided into
//     dictionary words along the most probable route (no guessing of words
//     the dictionary lacks; a character that starts no word is a piece);
//   - a maximal run of ASCII letters and digits is one piece;
//   - every other character (white space, punctuation, full-width forms,
//     accented letters) is a piece of its own; so is a byte that is not
//     well-formed UTF-8.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::tools::tool_search {

class Segmenter {
 public:
  // Reads a dictionary of lines "word frequency [tag]". Lines without a
  // whole-number frequency are skipped. Never fails.
  explicit Segmenter(std::string dictionary);
  ~Segmenter();
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // The pieces of `text`, as views into it. Thread-safe.
  std::vector<std::string_view> cut(std::string_view text) const;

  // The sum of every line's frequency (a repeated word counts each time).
  std::uint64_t total() const;

 private:
  struct Tables;
  void cut_han(std::string_view run, std::vector<std::string_view>& out) const;

  std::unique_ptr<Tables> tables_;
};

// The process's segmenter over the embedded dictionary, built by its first
// caller (the others wait) and kept for the process's lifetime.
const Segmenter& default_segmenter();

// The embedded dictionary, zstd-compressed (generated at build time).
std::string_view compressed_dictionary();

// The embedded dictionary's text, decompressed anew on every call; empty
// (with an error logged) when it cannot be decompressed.
std::string embedded_dictionary();

}  // namespace tessaron::tools::tool_search
