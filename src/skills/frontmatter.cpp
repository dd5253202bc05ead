/*
 * Splits a text into typed keys and a trimmed body, working on views of the input.
 * parse_frontmatter finds both delimiters first, takes the body from behind the closing one, then
 * walks the block between them line by line and passes each trimmed value to
 * type_frontmatter_value. That function tries the narrow typings first and falls back to plain
 * text, so odd input is kept, not rejected.
 */
#include "skills/frontmatter.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace tessaron::skills {
namespace {

// The length of the opening "---" line with its line break, or 0.
std::size_t opening_line_length(std::string_view text) {
  if (text.starts_with("---\n")) return 4;
  if (text.starts_with("---\r\n")) return 5;
  return 0;
}

std::optional<std::int64_t> parse_integer(std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Without this check "+-5" would pass, because from_chars would accept the "-5" left after the
  // plus sign.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = value.front() == '+' ? digits : value;
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), result);
  // A number beyond 64 bits, such as 9223372036854775808, ends here and stays text.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return result;
}

}  // namespace

FrontMatterValue type_frontmatter_value(std::string_view value) {
  if (value.empty()) return std::string();
  if (value == "true") return true;
  if (value == "false") return false;
  if (auto integer = parse_integer(value)) return *integer;
  // The size test keeps a lone quote, which would match at both ends, from turning into empty
  // text.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

ParsedFrontMatter parse_frontmatter(std::string_view text) {
  ParsedFrontMatter parsed;
  const std::size_t opening = opening_line_length(text);
  // In "---\na: 1\n---\nhi" opening is 4 and close is 8, so the block is "a: 1" and the body "hi".
  const std::size_t close = opening == 0 ? std::string_view::npos : text.find("\n---", opening);
  if (close == std::string_view::npos) {
    parsed.body = std::string(text);
    return parsed;
  }

  std::string_view after = text.substr(close + 4);
  if (after.starts_with("\r\n")) {
    after.remove_prefix(2);
  } else if (after.starts_with('\n')) {
    after.remove_prefix(1);
  }
  parsed.body = std::string(base::trim_unicode(after));

  std::string_view block = text.substr(opening, close - opening);
  while (true) {
    // The last line has no "\n" left; npos then makes substr take the rest and ends the loop
    // below.
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      parsed.keys.insert_or_assign(
          std::string(base::trim_unicode(line.substr(0, colon))),
          type_frontmatter_value(base::trim_unicode(line.substr(colon + 1))));
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return parsed;
}

}  // namespace tessaron::skills
