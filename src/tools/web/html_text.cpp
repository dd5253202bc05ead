/*
 * Turns HTML into plain text and percent-encodes text for queries. The full conversion drops
 * hidden elements and comments, turns line-ending markup into line feeds, blanks the remaining
 * tags, decodes entities and finally tidies white space. That order matters, since each stage
 * relies on what the earlier ones removed or left. The smaller entry points reuse the tag, entity
 * and white space stages on their own.
 */
#include "tools/web/html_text.h"

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "base/text.h"
#include "tools/web/re2_options.h"

namespace tessaron::tools::web {
namespace {

// Unicode white space, spelled out: RE2's \s is ASCII only.
constexpr std::string_view kWhiteSpace =
    "[\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}]";

// Every match of "<[^>]+>" replaced by a space. The pattern's leftmost-first
// matches are found by plain search: a "<" not followed by ">", up to the next
// ">" ("<>" is no tag; a "<" with no ">" after it ends the search).
std::string replace_tags(const std::string& text) {
  // `copied` marks the end of the input already dealt with, and `pos` where the search goes on.
  // They differ after a "<>", which stays in the text. For "a<b>c" the tag spans bytes 1 to 3,
  // `copied` becomes 4 and the result is "a c".
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  for (;;) {
    const auto lt = text.find('<', pos);
    if (lt == std::string::npos || lt + 1 >= text.size()) break;
    if (text[lt + 1] == '>') {
      pos = lt + 2;
      continue;
    }
    const auto gt = text.find('>', lt + 2);
    if (gt == std::string::npos) break;
    if (copied == 0) out.reserve(text.size());
    out.append(text, copied, lt - copied);
    out += ' ';
    copied = gt + 1;
    pos = gt + 1;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// Replaces every match of `re` in `text` (leftmost-first, left to right) by
// what `rewrite` makes of its first group.
std::string replace_each(const std::string& text, const RE2& re,
                         const std::function<std::string(std::string_view)>& rewrite) {
  // The pattern must have one group, since `rewrite` is given groups[1]. Replacements go to `out`
  // and are not searched again. In "x&#65;y" the match spans bytes 1 to 5, so "x", the rewritten
  // "65" and then "y" are joined.
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  std::size_t copied = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    const auto end = start + groups[0].size();
    out.append(text, copied, start - copied);
    out += rewrite(std::string_view(groups[1].data(), groups[1].size()));
    copied = end;
    pos = end > start ? end : end + 1;  // the patterns here never match empty
  }
  // A match that is not empty moves `copied` past zero, so zero here means nothing matched.
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view digits, int radix) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : digits) {
    int d = -1;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    if (radix == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    if (radix == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    if (d < 0 || d >= radix) return std::nullopt;  // non-ASCII digits fail too
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Testing after each digit keeps `v` within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the digits are.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string reference_text(std::string_view digits, int radix) {
  auto v = parse_u32(digits, radix);
  // A number that is no Unicode scalar value yields empty text, so the whole reference vanishes:
  // "&#xD800;" leaves nothing, while "&#65;" becomes "A".
  if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return {};
  std::string out;
  base::append_utf8(out, static_cast<char32_t>(*v));
  return out;
}

std::string decode_entities(std::string text) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&nbsp;", " "},  {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"},
  };
  for (const auto& [from, to] : kNamed) text = base::replace_all(std::move(text), from, to);
  if (text.find("&#") == std::string::npos) return text;
  // \p{Nd} also matches digits outside ASCII. parse_u32 rejects those, so such a reference is
  // removed rather than left standing.
  static const RE2 decimal("&#(\\p{Nd}+);", re2_options());
  static const RE2 hex("&#x([0-9a-fA-F]+);", re2_options());
  text = replace_each(text, decimal, [](std::string_view d) { return reference_text(d, 10); });
  return replace_each(text, hex, [](std::string_view d) { return reference_text(d, 16); });
}

}  // namespace

std::string normalize_line(std::string_view text) {
  std::string out;
  // Joining with single spaces drops white space at both ends, and a line of nothing but white
  // space becomes empty, which html_to_text relies on to spot blank lines.
  for (auto word : base::split_unicode_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string decode_html_entities(std::string_view text) {
  return decode_entities(std::string(text));
}

std::string clean_html_text(std::string_view html) {
  return decode_entities(replace_tags(std::string(html)));
}

std::string html_to_text(std::string_view html) {
  static const RE2 script("(?is)<script[^>]*>.*?</script>", re2_options());
  static const RE2 style("(?is)<style[^>]*>.*?</style>", re2_options());
  static const RE2 noscript("(?is)<noscript[^>]*>.*?</noscript>", re2_options());
  static const RE2 comment("(?s)<!--.*?-->", re2_options());
  static const std::string ws(kWhiteSpace);
  static const RE2 line_break("(?i)<" + ws + "*br" + ws + "*/?>", re2_options());
  static const RE2 block_end("(?i)</" + ws + "*(?:p|div|li|tr|h[1-6]|section|article)" + ws + "*>",
                             re2_options());

  std::string text(html);
  // Hidden elements go first, with their contents; blanking only their tags would leave script and
  // style source in the text. The space keeps the words on either side apart, whereas a comment is
  // removed without one, so "foo<!-- x -->bar" reads "foobar".
  for (const RE2* hidden : {&script, &style, &noscript}) RE2::GlobalReplace(&text, *hidden, " ");
  RE2::GlobalReplace(&text, comment, "");
  RE2::GlobalReplace(&text, line_break, "\n");
  RE2::GlobalReplace(&text, block_end, "\n");
  // Entities are decoded after the tags are gone, so "&lt;b&gt;" survives as the visible text
  // "<b>" instead of being taken for a tag.
  text = decode_entities(replace_tags(text));

  // White space line by line; a run of blank lines becomes one.
  std::string out;
  out.reserve(text.size());
  bool last_kept_blank = false;
  // `out` may still be empty after a blank first line, so a flag of its own tells whether a
  // separator is due.
  bool first = true;
  std::size_t start = 0;
  // With "<=", the empty line after a final line feed is visited too, and the loop ends once
  // `start` passes the size. "a\n\n\nb" keeps "a", one blank line and "b".
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = normalize_line(std::string_view(text).substr(start, nl - start));
    if (!line.empty() || !last_kept_blank) {
      if (!first) out += '\n';
      out += line;
      first = false;
      last_kept_blank = line.empty();
    }
    start = nl + 1;
  }
  return std::string(base::trim_unicode(out));
}

std::string urlencoding_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes for each input byte is the largest possible result, so the string does not grow
  // again.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Encoding works byte by byte, so a character of several UTF-8 bytes becomes several
      // escapes: "a b/é" gives "a+b%2F%C3%A9".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tessaron::tools::web
