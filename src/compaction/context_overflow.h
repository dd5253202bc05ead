#pragma once

#include <string_view>

#include "ai/error.h"

namespace tessaron::compaction {

// True when the error text of a failed model call says that the request was
// too large for the model's context: the text, lower-cased with the full
// Unicode mapping, contains one of the known overflow phrases ("maximum
// context length", "context window", "prompt is too long", "max_tokens", ...).
// An empty text is no overflow.
bool is_context_overflow(std::string_view error_text);

// True when a failed model call's error is the server's report that the
// request was too large: an error of kind ContextOverflow, or an error
// answer of the server (a status outside 200-299 or an error event, see
// `LlmError::error_answer`) whose display text is_context_overflow. Any
// other error is no overflow whatever its text holds: a success body quoted
// in an error (a whole JSON message carries "input_tokens") says nothing
// about the request's size.
bool is_context_overflow_error(const ai::LlmError& error);

}  // namespace tessaron::compaction
