#include "tools/tool_search/segmenter.h"

#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace tessaron::tools::tool_search {

namespace {

bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every Han character of the range takes three bytes in UTF-8.
constexpr std::size_t kHanBytes = 3;

}  // namespace

std::string embedded_dictionary() {
  const std::string_view compressed = compressed_dictionary();
  const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    base::log::error("tool_search", "segmenter dictionary: unreadable frame");
    return {};
  }
  std::string text(size, '\0');
  const std::size_t n =
      ZSTD_decompress(text.data(), text.size(), compressed.data(), compressed.size());
  if (ZSTD_isError(n)) {
    base::log::error("tool_search", std::string("segmenter dictionary: ") + ZSTD_getErrorName(n));
    return {};
  }
  text.resize(n);
  return text;
}

// Words and word prefixes with their frequencies, in one open-addressing
// table whose keys view the dictionary text (a node per entry would cost
// half a million allocations on the first use).
class FrequencyTable {
 public:
  explicit FrequencyTable(std::size_t expected) { rehash(capacity_for(expected)); }

  // The entry's frequency; none when the text is neither a word nor a
  // prefix of one.
  std::optional<std::uint32_t> find(std::string_view key) const {
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.data == nullptr) return std::nullopt;
      if (slot.key() == key) return slot.freq;
    }
  }

  // Sets the frequency of `key`, adding it when missing; with `keep`, an
  // entry already there keeps its frequency.
  void set(std::string_view key, std::uint32_t freq, bool keep) {
    if ((size_ + 1) * 10 > slots_.size() * 7) rehash(slots_.size() * 2);
    for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.data == nullptr) {
        slot = {key.data(), static_cast<std::uint32_t>(key.size()), freq};
        ++size_;
        return;
      }
      if (slot.key() == key) {
        if (!keep) slot.freq = freq;
        return;
      }
    }
  }

 private:
  // 16 bytes, so that more of the table stays in the caches.
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t freq = 0;

    std::string_view key() const { return {data, size}; }
  };

  static std::size_t capacity_for(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity * 7 < expected * 10) capacity *= 2;
    return capacity;
  }

  std::size_t slot_of(std::string_view key) const {
    return std::hash<std::string_view>{}(key)&mask_;
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    mask_ = capacity - 1;
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.data != nullptr) set(slot.key(), slot.freq, false);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

struct Segmenter::Tables {
  explicit Tables(std::string text)
      : dictionary(std::move(text)), freq(dictionary.size() / 10 + 16) {}

  std::string dictionary;
  // Every word with its frequency, and every prefix of a word with 0 unless
  // it is a word itself. Keys view `dictionary`.
  FrequencyTable freq;
  std::uint64_t total = 0;
  double log_total = 0;
};

Segmenter::Segmenter(std::string dictionary)
    : tables_(std::make_unique<Tables>(std::move(dictionary))) {
  Tables& t = *tables_;
  std::string_view rest = t.dictionary;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    const std::string_view word = line.substr(0, space);
    std::string_view count = line.substr(space + 1);
    count = count.substr(0, count.find(' '));
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
    if (ec != std::errc() || end != count.data() + count.size() || word.size() > UINT32_MAX) {
      continue;
    }
    // Word frequencies are counts far below 2^32; larger ones are held there.
    t.freq.set(word, static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX)), false);
    t.total += value;
    for (std::size_t pos = 0; pos < word.size();) {
      pos += base::code_point_at(word, pos).length;
      if (pos < word.size()) t.freq.set(word.substr(0, pos), 0, true);
    }
  }
  t.log_total = std::log(static_cast<double>(t.total == 0 ? 1 : t.total));
}

Segmenter::~Segmenter() = default;

std::uint64_t Segmenter::total() const { return tables_->total; }

void Segmenter::cut_han(std::string_view run, std::vector<std::string_view>& out) const {
  const Tables& t = *tables_;
  const std::size_t n = run.size() / kHanBytes;
  const auto chars = [&](std::size_t from, std::size_t to) {
    return run.substr(from * kHanBytes, (to - from) * kHanBytes);
  };
  // The words that start at each character: their last character indices,
  // ascending; the character alone when no word starts there.
  std::vector<std::vector<std::size_t>> dag(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = k; i < n; ++i) {
      const auto found = t.freq.find(chars(k, i + 1));
      if (!found) break;
      if (*found > 0) dag[k].push_back(i);
    }
    if (dag[k].empty()) dag[k].push_back(k);
  }
  // The best route from each character to the end, computed backwards; a
  // tie goes to the longer word.
  std::vector<double> score(n + 1, 0.0);
  std::vector<std::size_t> last(n + 1, 0);
  for (std::size_t idx = n; idx-- > 0;) {
    double best = -std::numeric_limits<double>::infinity();
    std::size_t best_end = idx;
    for (const std::size_t x : dag[idx]) {
      const std::uint64_t f =
          std::max<std::uint64_t>(t.freq.find(chars(idx, x + 1)).value_or(0), 1);
      const double s = (std::log(static_cast<double>(f)) - t.log_total) + score[x + 1];
      if (s >= best) {
        best = s;
        best_end = x;
      }
    }
    score[idx] = best;
    last[idx] = best_end;
  }
  for (std::size_t x = 0; x < n;) {
    const std::size_t y = last[x] + 1;
    out.push_back(chars(x, y));
    x = y;
  }
}

std::vector<std::string_view> Segmenter::cut(std::string_view text) const {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto first = base::code_point_at(text, pos);
    std::size_t end = pos + first.length;
    const bool han = is_han(first.value);
    const bool alnum = is_ascii_alnum(first.value);
    if (han || alnum) {
      while (end < text.size()) {
        const auto next = base::code_point_at(text, end);
        if (han ? !is_han(next.value) : !is_ascii_alnum(next.value)) break;
        end += next.length;
      }
    }
    if (han) {
      cut_han(text.substr(pos, end - pos), out);
    } else {
      out.push_back(text.substr(pos, end - pos));
    }
    pos = end;
  }
  return out;
}

const Segmenter& default_segmenter() {
  static std::once_flag once;
  static Segmenter* instance = nullptr;
  std::call_once(once, [] { instance = new Segmenter(embedded_dictionary()); });
  return *instance;
}

}  // namespace tessaron::tools::tool_search
