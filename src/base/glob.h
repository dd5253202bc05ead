#pragma once

// Glob patterns over "/"-separated text: `*` (any run of characters within
// one component), `?` (one character), `[...]` and `[!...]` (one character
// in, or not in, a set of characters and ranges such as `a-z`; a `]` right
// after the opening `[` or `[!` is a member), and `**` as a whole component
// (zero or more components). Matching is case-sensitive, characters are
// Unicode scalar values, and names beginning with "." are matched by
// wildcards like any other name. Everything else stands for itself.
//
//   auto p = GlobPattern::parse("src/**/*.ts");
//   p->matches("src/a/b/x.ts")  // true
//   p->matches("src/x.ts")      // true: ** may stand for no component

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaron::base {

// Why a pattern was refused, and where: `position` is the 0-based index,
// in characters, of the offending `*` run or `[` in the pattern text.
struct GlobSyntaxError {
  std::size_t position = 0;
  std::string reason;  // one of the three texts below
};

inline constexpr std::string_view kGlobWildcardsReason =
    "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kGlobRecursiveReason =
    "recursive wildcards must form a single path component";
inline constexpr std::string_view kGlobRangeReason = "invalid range pattern";

class GlobPattern {
 public:
  // One element of a component pattern.
  struct Token {
    enum class Kind { Literal, AnyChar, AnyRun, Class };
    Kind kind = Kind::Literal;
    char32_t ch = 0;                                    // Literal
    bool negated = false;                               // Class
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class, inclusive
  };
  // One "/"-separated component of the pattern.
  struct Component {
    bool recursive = false;     // the whole component is `**`
    std::vector<Token> tokens;  // otherwise
    std::string literal;        // the component's text when it has no wildcard
    bool is_literal = false;
  };

  // Refuses a run of three or more `*`, a `**` that is not a whole
  // component, and a `[` without a closing `]`.
  static Result<GlobPattern, GlobSyntaxError> parse(std::string_view pattern);

  // True when the whole of `path` matches, component for component.
  bool matches(std::string_view path) const;

  // The pattern's components, in order (a leading "/" gives an empty first
  // component).
  const std::vector<Component>& components() const { return components_; }

  // True when the single component `name` matches `component` (which must
  // not be recursive).
  static bool match_component(const Component& component, std::string_view name);

 private:
  std::vector<Component> components_;
};

}  // namespace tessaron::base
