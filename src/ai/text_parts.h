#pragma once

// Text that a stream delivers in many pieces and that is wanted whole only
// at the end: a streamed answer, a tool call's arguments.
//
//   TextParts text;
//   for (...) text.append(delta);     // never moves what is already there
//   block.text = text.take();         // one copy, into a string of the final size
//
// A std::string grown piece by piece copies its whole content each time its
// capacity doubles, each time into fresh memory that the system supplies a
// page at a time, and holds the old and the new buffer at once while it
// copies. Here the text's start grows as a string up to kHeadBytes (a short
// text is handed over without a copy); the rest goes into 2 MiB blocks
// mapped for huge pages (one page fault per block), never moved, each
// unmapped as soon as take() has copied it, so taking a long text holds
// about its size once, not twice.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::ai {

class TextParts {
 public:
  static constexpr std::size_t kHeadBytes = 64 * 1024;

  TextParts() = default;
  TextParts(TextParts&&) noexcept = default;
  TextParts& operator=(TextParts&&) noexcept = default;

  void append(std::string_view piece);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The whole text so far, contiguous (the blocks are joined into the start
  // when there are any). Valid until the next call of a non-const member.
  std::string_view view();

  // The whole text; leaves this empty.
  std::string take();

  void clear();

 private:
  // Anonymous memory of whole pages, unmapped on destruction.
  class Block {
   public:
    explicit Block(std::size_t capacity);  // throws std::bad_alloc
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    ~Block();

    std::size_t room() const { return capacity_ - used_; }
    void append(std::string_view piece);  // at most room() bytes
    std::string_view text() const { return {data_, used_}; }

   private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
  };

  std::string head_;
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

// Appends the text of `parts` to `target`, taken over without a copy when
// `target` is empty; leaves `parts` empty.
void join_text(std::string& target, TextParts& parts);

}  // namespace tessaron::ai
