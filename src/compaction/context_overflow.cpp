/*
 * Decides whether a failed model call means that the request was too large. The error's own kind
 * can settle it at once; otherwise the display text of a server's error answer is searched for
 * known phrases.
 */
#include "compaction/context_overflow.h"

#include <array>
#include <string>

#include "base/text.h"

namespace tessaron::compaction {
namespace {

// Entries must be in lower case, since they are sought in lower-cased text. A match anywhere is
// enough, so "context length" also matches a text with "maximum context length".
constexpr std::array<std::string_view, 15> kOverflowPhrases = {
    "maximum context length",
    "context length",
    "context window",
    "too many tokens",
    "input_tokens",
    "prompt is too long",
    "reduce the length of the input prompt",
    "exceeds the model context",
    "exceeds the model's maximum context",
    "max_tokens",
    "token limit",
    "request too large",
    "content too large",
    "payload too large",
    "input token count",
};

}  // namespace

bool is_context_overflow(std::string_view error_text) {
  const std::string lower = base::to_lower_unicode(error_text);
  for (std::string_view phrase : kOverflowPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool is_context_overflow_error(const ai::LlmError& error) {
  if (error.kind == ai::LlmErrorKind::kContextOverflow) return true;
  return error.error_answer && is_context_overflow(error.display());
}

}  // namespace tessaron::compaction
