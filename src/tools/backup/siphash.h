#pragma once

// SipHash-1-3 (one compression round per 8-byte block, three finalisation
// rounds) with both 64-bit keys zero. Names the checkpoint workspace
// directories and the saved copies of files, so its output is part of the
// on-disk layout and must never change.

#include <cstdint>
#include <string_view>

namespace tessaron::tools::backup {

// Streams bytes into the hash. Feeding "ab" then "c" gives the same result as
// feeding "abc". Plain value; not shared between threads.
class SipHasher13 {
 public:
  SipHasher13() = default;

  // Appends `bytes` to the stream.
  void write(std::string_view bytes);
  // Appends `value` as 8 bytes, least significant first.
  void write_u64_le(std::uint64_t value);
  // The hash of everything written so far; the hasher stays usable.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;       // pending bytes, little-endian
  unsigned tail_len_ = 0;        // 0..7
  std::uint64_t total_len_ = 0;  // bytes written, modulo 2^64
};

// SipHash-1-3 with zero keys of `bytes`.
std::uint64_t siphash13(std::string_view bytes);

}  // namespace tessaron::tools::backup
