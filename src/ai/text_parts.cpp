#include "ai/text_parts.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tessaron::ai {
namespace {

// Blocks of one huge page each where the system has them (transparent huge
// pages): a fresh page traps on its first write, and one trap per 2 MiB
// costs next to nothing where one per 4 KiB costs more than decoding the
// text. A piece larger than a block gets a block of its own size.
constexpr std::size_t kBlockBytes = 2 * 1024 * 1024;

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

// A private anonymous mapping of `size` bytes (a multiple of the page size)
// that starts on a kBlockBytes boundary, so that huge pages can back it.
char* map_aligned(std::size_t size) {
  const std::size_t padded = size + kBlockBytes;
  void* p = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto raw = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = round_up(raw, kBlockBytes);
  if (start > raw) ::munmap(p, start - raw);
  if (const std::uintptr_t tail = raw + padded - (start + size); tail > 0) {
    ::munmap(reinterpret_cast<void*>(start + size), tail);
  }
  auto* block = reinterpret_cast<char*>(start);
#ifdef MADV_HUGEPAGE
  (void)::madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

}  // namespace

TextParts::Block::Block(std::size_t capacity)
    : data_(nullptr), capacity_(round_up(std::max(capacity, kBlockBytes), page_size())) {
  data_ = map_aligned(capacity_);
}

TextParts::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      used_(std::exchange(other.used_, 0)) {}

TextParts::Block& TextParts::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    Block gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

TextParts::Block::~Block() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

void TextParts::Block::append(std::string_view piece) {
  std::memcpy(data_ + used_, piece.data(), piece.size());
  used_ += piece.size();
}

void TextParts::append(std::string_view piece) {
  if (piece.empty()) return;
  size_ += piece.size();
  if (blocks_.empty()) {
    if (head_.empty() || head_.size() + piece.size() <= kHeadBytes) {
      head_.append(piece);  // a first piece of any size stays whole here
      return;
    }
  } else {
    const std::size_t head = std::min(blocks_.back().room(), piece.size());
    blocks_.back().append(piece.substr(0, head));
    piece.remove_prefix(head);
    if (piece.empty()) return;
  }
  blocks_.emplace_back(piece.size());
  blocks_.back().append(piece);
}

std::string_view TextParts::view() {
  if (!blocks_.empty()) {
    std::string whole = take();
    size_ = whole.size();
    head_ = std::move(whole);
  }
  return head_;
}

std::string TextParts::take() {
  std::string whole;
  if (blocks_.empty()) {
    whole = std::move(head_);
  } else {
    whole.reserve(size_);
    whole.append(head_);
    std::string().swap(head_);
    for (Block& block : blocks_) {
      whole.append(block.text());
      Block gone(std::move(block));  // unmapped now: the text is held about once
    }
  }
  clear();
  return whole;
}

void TextParts::clear() {
  std::string().swap(head_);
  blocks_.clear();
  size_ = 0;
}

void join_text(std::string& target, TextParts& parts) {
  if (target.empty()) {
    target = parts.take();
  } else {
    target += parts.take();
  }
}

}  // namespace tessaron::ai
