#include "base/redact.h"

#include "base/text.h"

namespace tessaron::base {

std::string redact_secret(std::string_view text, std::string_view secret) {
  return replace_all(std::string(text), secret, kRedacted);
}

std::string redacted_prefix(std::string_view text, std::string_view secret, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (chars < max_chars && pos < text.size()) {
    if (!secret.empty() && text.substr(pos).starts_with(secret)) {
      const std::size_t room = std::min(max_chars - chars, kRedacted.size());
      out.append(kRedacted.substr(0, room));
      chars += room;
      pos += secret.size();
      continue;
    }
    const std::size_t length = code_point_at(text, pos).length;
    out.append(text, pos, length);
    pos += length;
    ++chars;
  }
  return out;
}

}  // namespace tessaron::base
