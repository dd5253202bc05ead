/*
 * Computes a 64-bit SipHash-1-3 value over bytes that may arrive in pieces. write() packs them
 * into little-endian blocks for compress() and keeps up to seven leftovers in tail_; finish()
 * works on a copy of the state, so it changes nothing in the hasher.
 */
#include "tools/backup/siphash.h"

#include <bit>

namespace tessaron::tools::backup {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

void SipHasher13::compress(std::uint64_t block) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= block;
  s.round();
  s.v0 ^= block;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::string_view bytes) {
  total_len_ += bytes.size();
  std::size_t i = 0;
  // Fill the pending partial block first.
  while (tail_len_ != 0 && i < bytes.size()) {
    tail_ |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * tail_len_);
    ++i;
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  // Bytes are left here only if the tail is empty. With 3 bytes pending, a write of 15 uses 5 to
  // fill the block, 8 for the next, and leaves 2 in the tail.
  while (bytes.size() - i >= 8) {
    std::uint64_t block = 0;
    for (unsigned b = 0; b < 8; ++b) {
      block |= std::uint64_t{static_cast<unsigned char>(bytes[i + b])} << (8 * b);
    }
    compress(block);
    i += 8;
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * tail_len_);
    ++tail_len_;
  }
}

void SipHasher13::write_u64_le(std::uint64_t value) {
  char bytes[8];
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<char>((value >> (8 * b)) & 0xff);
  write(std::string_view(bytes, 8));
}

std::uint64_t SipHasher13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The tail's top byte is free, so it takes the length modulo 256: 260 bytes put 4 there.
  const std::uint64_t last = tail_ | (total_len_ << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view bytes) {
  SipHasher13 hasher;
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace tessaron::tools::backup
