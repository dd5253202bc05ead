#pragma once

#include <cstddef>
#include <string_view>

namespace tessaron::compaction {

// The first `chars` characters (Unicode scalar values) of the UTF-8 `text`,
// or all of it when it is shorter. Never cuts inside a character: a
// continuation byte never starts a character, so ill-formed bytes stay with
// the character before them.
std::string_view char_prefix(std::string_view text, std::size_t chars);

}  // namespace tessaron::compaction
