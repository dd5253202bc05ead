/*
 * Parses a glob into components split at '/', each a list of tokens, and matches whole paths
 * against them. Parsing works on code points, so `?` and classes take a character rather than a
 * byte; a component without wildcards also keeps its text, for a plain comparison. Matching has
 * two levels: a set of reachable positions between path parts handles `**`, and a walk inside one
 * part handles `*`.
 */
#include "base/glob.h"

#include "base/text.h"

namespace tessaron::base {

namespace {

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = code_point_at(text, pos);
    out.push_back(cp.value);
    pos += cp.length;
  }
  return out;
}

GlobPattern::Token make_token(GlobPattern::Token::Kind kind, char32_t ch = 0) {
  GlobPattern::Token token;
  token.kind = kind;
  token.ch = ch;
  return token;
}

bool class_has(const GlobPattern::Token& token, char32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : token.ranges) {
    if (lo <= c && c <= hi) {
      in = true;
      break;
    }
  }
  // For [!a-c] the ranges hold 'b', so 'b' gives false and 'x' gives true. A reversed range such
  // as [z-a] holds nothing.
  return in != token.negated;
}

bool token_matches(const GlobPattern::Token& token, char32_t c) {
  switch (token.kind) {
    case GlobPattern::Token::Kind::Literal:
      return token.ch == c;
    case GlobPattern::Token::Kind::AnyChar:
      return true;
    case GlobPattern::Token::Kind::Class:
      return class_has(token, c);
    case GlobPattern::Token::Kind::AnyRun:
      // A run takes any number of characters, so match_component deals with it before asking here.
      return false;
  }
  return false;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = text.find('/', from);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, slash - from));
    from = slash + 1;
  }
}

}  // namespace

Result<GlobPattern, GlobSyntaxError> GlobPattern::parse(std::string_view pattern) {
  const std::vector<char32_t> chars = decode(pattern);
  GlobPattern out;
  Component current;
  std::string current_text;
  // Closes a component at each '/' and at the end of the pattern. "a/" therefore ends in an empty
  // literal component, which matches only an empty part.
  auto finish = [&] {
    current.is_literal = !current.recursive;
    for (const auto& t : current.tokens) {
      if (t.kind != Token::Kind::Literal) current.is_literal = false;
    }
    if (current.is_literal) current.literal = current_text;
    out.components_.push_back(std::move(current));
    current = Component{};
    current_text.clear();
  };
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'/') {
      finish();
      ++i;
      continue;
    }
    if (c == U'*') {
      const std::size_t start = i;
      while (i < chars.size() && chars[i] == U'*') ++i;
      const std::size_t run = i - start;
      if (run > 2) return Err(GlobSyntaxError{start, std::string(kGlobWildcardsReason)});
      if (run == 2) {
        const bool starts_component = current.tokens.empty() && !current.recursive;
        const bool ends_component = i == chars.size() || chars[i] == U'/';
        // `**` must fill its component: "a**" fails the first test and "**a" the second. After a
        // valid one, i stands at a '/' or the end, so nothing can be added to the component.
        if (!starts_component || !ends_component) {
          return Err(GlobSyntaxError{start, std::string(kGlobRecursiveReason)});
        }
        current.recursive = true;
        continue;
      }
      current.tokens.push_back(make_token(Token::Kind::AnyRun));
      continue;
    }
    if (c == U'?') {
      current.tokens.push_back(make_token(Token::Kind::AnyChar));
      ++i;
      continue;
    }
    if (c == U'[') {
      Token token = make_token(Token::Kind::Class);
      std::size_t j = i + 1;
      if (j < chars.size() && chars[j] == U'!') {
        token.negated = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      while (j < chars.size()) {
        // A ']' in first place is a member, not the end: []a] holds ']' and 'a'.
        if (chars[j] == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (chars[j] == U'/') break;  // a class never spans components
        // A '-' just before the closing bracket is an ordinary member: [a-] holds 'a' and '-',
        // while [a-c] is one range.
        if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          token.ranges.emplace_back(chars[j], chars[j + 2]);
          j += 3;
        } else {
          token.ranges.emplace_back(chars[j], chars[j]);
          ++j;
        }
      }
      if (!closed) return Err(GlobSyntaxError{i, std::string(kGlobRangeReason)});
      current.tokens.push_back(std::move(token));
      i = j + 1;
      continue;
    }
    current.tokens.push_back(make_token(Token::Kind::Literal, c));
    append_utf8(current_text, c);
    ++i;
  }
  finish();
  return out;
}

bool GlobPattern::match_component(const Component& component, std::string_view name) {
  if (component.is_literal) return component.literal == name;
  const std::vector<char32_t> text = decode(name);
  const auto& tokens = component.tokens;
  // Greedy walk with one back-tracking point: the last `*` seen.
  std::size_t t = 0, s = 0;
  std::size_t star = std::string::npos, star_s = 0;
  while (s < text.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) {
      star = t++;
      star_s = s;
    } else if (t < tokens.size() && token_matches(tokens[t], text[s])) {
      ++t;
      ++s;
    } else if (star != std::string::npos) {
      // The last `*` takes one more character and the tokens after it start again. For "*ab" on
      // "aab", 'b' fails on the second 'a', the star takes the first 'a', and "ab" then fits.
      // Earlier stars need no retry, as the last one can take up whatever they would have.
      t = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Kind::AnyRun) ++t;
  // Tokens left over mean the name was too short, as with "ab?" on "ab".
  return t == tokens.size();
}

bool GlobPattern::matches(std::string_view path) const {
  const auto parts = split(path);
  // reachable[k]: the components matched so far can end after part k.
  std::vector<char> reachable(parts.size() + 1, 0);
  reachable[0] = 1;
  for (const Component& c : components_) {
    std::vector<char> next(parts.size() + 1, 0);
    for (std::size_t k = 0; k <= parts.size(); ++k) {
      if (!reachable[k]) continue;
      if (c.recursive) {
        // Starting at k itself lets `**` stand for no parts at all.
        for (std::size_t e = k; e <= parts.size(); ++e) next[e] = 1;
      } else if (k < parts.size() && match_component(c, parts[k])) {
        next[k + 1] = 1;
      }
    }
    reachable = std::move(next);
  }
  // Only the position after the last part counts, so a pattern that fits just the beginning of a
  // path does not match.
  return reachable[parts.size()] != 0;
}

}  // namespace tessaron::base
