#pragma once

// Random small edits of a text, for tests that compare two readers over many
// near-valid inputs.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace tessaron::test {

// `text` after 1 to `max_edits` edits, each inserting, erasing or replacing
// one byte at a random position; inserted and replacing bytes come from
// `alphabet`.
inline std::string mutate(std::string text, std::mt19937& rng, std::string_view alphabet,
                          int max_edits) {
  for (int edits = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_edits)); edits > 0;
       --edits) {
    const std::size_t pos = rng() % (text.size() + 1);
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c);
        break;
      case 1:
        if (pos < text.size()) text.erase(pos, 1);
        break;
      default:
        if (pos < text.size()) text[pos] = c;
    }
  }
  return text;
}

}  // namespace tessaron::test
