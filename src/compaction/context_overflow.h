#pragma once

#include <string_view>

namespace tessaron::compaction {

// True when the error text of a failed model call says that the request was
// too large for the model's context: the text, lower-cased with the full
// Unicode mapping, contains one of the known overflow phrases ("maximum
// context length", "context window", "prompt is too long", "max_tokens", ...).
// An empty text is no overflow.
bool is_context_overflow(std::string_view error_text);

}  // namespace tessaron::compaction
