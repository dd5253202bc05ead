#pragma once

// The front matter of a skill file: a block of "key: value" lines between an
// opening "---" line and the next line that begins with "---". This is not
// YAML: there is no nesting, no comment syntax, no value spanning lines, and
// only three kinds of value.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace tessaron::skills {

// Text, Bool or Integer (signed 64-bit).
using FrontMatterValue = std::variant<std::string, bool, std::int64_t>;

struct ParsedFrontMatter {
  std::string body;
  std::map<std::string, FrontMatterValue> keys;

  bool operator==(const ParsedFrontMatter&) const = default;
};

// Splits `text` into front matter and body. Never fails.
//   1. There is front matter only when the text begins with "---\n" or
//      "---\r\n". Otherwise (also for the text "---" alone) the body is the
//      whole text, untouched, and there are no keys.
//   2. The block ends at the first "\n---" after the opening line (a line
//      "----x" closes it too; a closing line right after the opening line is
//      not seen there). Without one, the body is the whole text, no keys.
//   3. The body is what follows those three hyphens, less one leading "\n"
//      or "\r\n", trimmed of Unicode white space.
//   4. Block lines split at "\n", a trailing "\r" dropped; a line without
//      ":" is ignored; the key is the text before the first ":", the value
//      the text after it, both trimmed; an empty key is allowed; a later
//      line with the same key wins.
//   5. Values: empty -> Text ""; exactly "true"/"false" -> Bool; an optional
//      sign and ASCII digits that fit in 64 bits -> Integer; two or more
//      characters beginning and ending with '"' -> Text without that pair;
//      anything else -> Text as written.
ParsedFrontMatter parse_frontmatter(std::string_view text);

// The typing of step 5, for one trimmed value.
FrontMatterValue type_frontmatter_value(std::string_view value);

}  // namespace tessaron::skills
