#include "agent/markdown_quoting.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessaron::agent {
namespace {

constexpr std::size_t kMaxContainers = 64;
constexpr std::size_t kTabStop = 4;
// Indentation that makes a line code, and the most a block marker may have.
constexpr std::size_t kCodeIndent = 4;
constexpr std::size_t kMaxMarkerIndent = 3;
// Blank columns after a list marker beyond which the item's text is code.
constexpr std::size_t kMaxListItemGap = 4;
constexpr std::size_t kMinFence = 3;
constexpr std::size_t kMaxHeadingLevel = 6;

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

std::size_t next_column(char c, std::size_t column) {
  return c == '\t' ? (column / kTabStop + 1) * kTabStop : column + 1;
}

// The length of the run of `c` at `at`.
std::size_t run_length(std::string_view text, std::size_t at, char c) {
  const std::size_t end = text.find_first_not_of(c, at);
  return (end == std::string_view::npos ? text.size() : end) - at;
}

bool all_blank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// A list item's marker at the start of a line's rest.
struct ListMarker {
  std::size_t length;  // "-" 1, "12." 3
  bool may_interrupt;  // a paragraph: a bullet or "1", not an empty item
};

std::optional<ListMarker> list_marker(std::string_view rest) {
  std::size_t length = 0;
  bool starts_at_one = true;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+' || rest[0] == '*')) {
    length = 1;
  } else {
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits > 9 || digits == std::string_view::npos) return std::nullopt;
    if (rest[digits] != '.' && rest[digits] != ')') return std::nullopt;
    starts_at_one =
        rest.substr(0, digits).find_first_not_of('0') == digits - 1 && rest[digits - 1] == '1';
    length = digits + 1;
  }
  if (length < rest.size() && !is_blank_char(rest[length])) return std::nullopt;
  return ListMarker{length, starts_at_one && !all_blank(rest.substr(length))};
}

// Three or more of one of "-", "*", "_" and blanks, nothing else.
bool thematic_break(std::string_view rest) {
  if (rest.empty() || (rest[0] != '-' && rest[0] != '*' && rest[0] != '_')) return false;
  std::size_t count = 0;
  for (char c : rest) {
    if (c == rest[0]) {
      ++count;
    } else if (!is_blank_char(c)) {
      return false;
    }
  }
  return count >= kMinFence;
}

bool atx_heading(std::string_view rest) {
  const std::size_t level = run_length(rest, 0, '#');
  return level >= 1 && level <= kMaxHeadingLevel &&
         (level == rest.size() || is_blank_char(rest[level]));
}

// A line of "=" or of "-" under a paragraph, blanks after it.
bool setext_underline(std::string_view rest) {
  if (rest.empty() || (rest[0] != '=' && rest[0] != '-')) return false;
  return all_blank(rest.substr(run_length(rest, 0, rest[0])));
}

// The fence character and length that open a fenced block here.
std::optional<std::pair<char, std::size_t>> fence_opening(std::string_view rest) {
  if (rest.empty() || (rest[0] != '`' && rest[0] != '~')) return std::nullopt;
  const std::size_t length = run_length(rest, 0, rest[0]);
  if (length < kMinFence) return std::nullopt;
  // A backquote fence's info text holds no backquote.
  if (rest[0] == '`' && rest.find('`', length) != std::string_view::npos) return std::nullopt;
  return std::pair{rest[0], length};
}

// One line, read left to right: containers take their markers and the
// indentation they own from its start. `used` is the column up to which
// they took it, which may lie inside a tab (the rest of the tab is then
// indentation of what follows).
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // Columns of indentation after `used`.
  std::size_t indent() const {
    const std::size_t column = first().column;
    return column > used_ ? column - used_ : 0;
  }
  bool blank() const { return first().pos == text_.size(); }
  // The text from its first character that is not blank.
  std::string_view rest() const { return text_.substr(first().pos); }

  // Takes `n` columns of indentation (at most indent()).
  void take_columns(std::size_t n) {
    used_ += n;
    while (pos_ < text_.size() && is_blank_char(text_[pos_])) {
      const std::size_t next = next_column(text_[pos_], column_);
      if (next > used_) break;
      column_ = next;
      ++pos_;
    }
  }

  // Takes the indentation and a marker of `length` characters after it;
  // returns the column after the marker.
  std::size_t take_marker(std::size_t length) {
    const Place at = first();
    pos_ = at.pos + length;
    column_ = at.column + length;
    used_ = column_;
    return column_;
  }

  // Blank columns right after the reading place, up to the next character.
  std::size_t blank_columns_ahead() const { return first().column - used_; }

  std::size_t used() const { return used_; }

 private:
  struct Place {
    std::size_t pos;
    std::size_t column;
  };

  Place first() const {
    Place at{pos_, column_};
    while (at.pos < text_.size() && is_blank_char(text_[at.pos])) {
      at.column = next_column(text_[at.pos], at.column);
      ++at.pos;
    }
    return at;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t column_ = 0;
  std::size_t used_ = 0;
};

// The block structure line by line, as far as quoting depends on it.
class BlockReader {
 public:
  // Reads the line that starts at `offset` of the whole text (no line feed).
  void read(std::string_view text, std::size_t offset) {
    LineReader line(text);
    const bool all_matched = match_containers(line);
    if (all_matched && leaf_ == Leaf::kFenced) {
      if (closes_fence(line)) leaf_ = Leaf::kNone;
      return;
    }
    if (all_matched && leaf_ == Leaf::kIndented) {
      if (line.blank() || line.indent() >= kCodeIndent) return;
      leaf_ = Leaf::kNone;
    }
    if (!all_matched) {
      // A paragraph goes on lazily where its containers' markers are left
      // out, unless the line begins a block of its own.
      if (leaf_ == Leaf::kParagraph && !line.blank() && !interrupts_paragraph(line)) return;
      open_.resize(matched_);
      leaf_ = Leaf::kNone;
    }
    open_containers(line);
    read_leaf(line, offset);
  }

  // Whether the last line read stands in code or in a block quote.
  bool quoted() const {
    if (too_deep_ || leaf_ == Leaf::kFenced || leaf_ == Leaf::kIndented) return true;
    for (const Container& container : open_) {
      if (container.quote) return true;
    }
    return false;
  }

  // Where the paragraph of the last line read began.
  std::size_t paragraph_start() const { return paragraph_start_; }

 private:
  struct Container {
    bool quote;         // a block quote, else a list item
    std::size_t width;  // a list item's: columns its lines are indented by
  };
  enum class Leaf { kNone, kParagraph, kFenced, kIndented };

  // Takes the markers and indentation of the open containers, outermost
  // first; whether every one of them goes on in this line.
  bool match_containers(LineReader& line) {
    for (matched_ = 0; matched_ < open_.size(); ++matched_) {
      const Container& container = open_[matched_];
      if (container.quote) {
        if (line.indent() > kMaxMarkerIndent || line.rest().empty() || line.rest()[0] != '>') {
          break;
        }
        take_quote_marker(line);
      } else if (!line.blank()) {
        if (line.indent() < container.width) break;
        line.take_columns(container.width);
      }
    }
    return matched_ == open_.size();
  }

  static void take_quote_marker(LineReader& line) {
    line.take_marker(1);
    if (line.blank_columns_ahead() > 0) line.take_columns(1);
  }

  bool interrupts_paragraph(const LineReader& line) const {
    if (line.indent() > kMaxMarkerIndent) return false;
    const std::string_view rest = line.rest();
    if (rest[0] == '>' || thematic_break(rest) || atx_heading(rest) || fence_opening(rest)) {
      return true;
    }
    const std::optional<ListMarker> marker = list_marker(rest);
    return marker && marker->may_interrupt;
  }

  bool closes_fence(const LineReader& line) const {
    if (line.indent() > kMaxMarkerIndent) return false;
    const std::string_view rest = line.rest();
    if (rest.empty() || rest[0] != fence_) return false;
    const std::size_t length = run_length(rest, 0, fence_);
    return length >= fence_length_ && all_blank(rest.substr(length));
  }

  // Opens the block quotes and list items this line begins.
  void open_containers(LineReader& line) {
    while (!line.blank() && line.indent() <= kMaxMarkerIndent) {
      const std::string_view rest = line.rest();
      const bool quote = rest[0] == '>';
      std::optional<ListMarker> marker;
      if (!quote && !thematic_break(rest)) marker = list_marker(rest);
      if (!quote && !(marker && (leaf_ != Leaf::kParagraph || marker->may_interrupt))) return;
      if (open_.size() == kMaxContainers) {
        too_deep_ = true;
        return;
      }
      leaf_ = Leaf::kNone;
      if (quote) {
        take_quote_marker(line);
        open_.push_back({true, 0});
        continue;
      }
      const std::size_t start = line.used();
      const std::size_t after_marker = line.take_marker(marker->length);
      const std::size_t gap = line.blank() ? 0 : line.blank_columns_ahead();
      const std::size_t taken = gap >= 1 && gap <= kMaxListItemGap ? gap : 1;
      if (!line.blank()) line.take_columns(taken);
      open_.push_back({false, after_marker + taken - start});
    }
  }

  // The leaf block the rest of the line belongs to.
  void read_leaf(const LineReader& line, std::size_t offset) {
    if (line.blank()) {
      if (leaf_ == Leaf::kParagraph) leaf_ = Leaf::kNone;
      return;
    }
    if (line.indent() >= kCodeIndent) {
      // Indented code cannot interrupt a paragraph: the line goes on with it.
      if (leaf_ != Leaf::kParagraph) leaf_ = Leaf::kIndented;
      return;
    }
    const std::string_view rest = line.rest();
    if (leaf_ == Leaf::kParagraph && setext_underline(rest)) {
      leaf_ = Leaf::kNone;
      return;
    }
    if (auto fence = fence_opening(rest)) {
      leaf_ = Leaf::kFenced;
      fence_ = fence->first;
      fence_length_ = fence->second;
      return;
    }
    if (thematic_break(rest)) {
      leaf_ = Leaf::kNone;
      return;
    }
    if (atx_heading(rest)) {
      // A paragraph of one line, as far as code spans go.
      leaf_ = Leaf::kNone;
      paragraph_start_ = offset;
      return;
    }
    if (leaf_ != Leaf::kParagraph) {
      leaf_ = Leaf::kParagraph;
      paragraph_start_ = offset;
    }
  }

  std::vector<Container> open_;
  std::size_t matched_ = 0;
  Leaf leaf_ = Leaf::kNone;
  char fence_ = 0;
  std::size_t fence_length_ = 0;
  std::size_t paragraph_start_ = 0;
  bool too_deep_ = false;
};

// The lengths of the backquote strings of `text`, in order.
std::vector<std::size_t> backquote_strings(std::string_view text) {
  std::vector<std::size_t> lengths;
  for (std::size_t at = text.find('`'); at != std::string_view::npos; at = text.find('`', at)) {
    lengths.push_back(run_length(text, at, '`'));
    at += lengths.back();
  }
  return lengths;
}

// Whether a backquote string of `before` opens a code span that `after`
// closes. A string pairs with the next one of the same length; one without
// any is plain text. Linear: each string's partner is found once, from the
// end.
bool code_span_reaches(std::string_view before, std::string_view after) {
  const std::vector<std::size_t> strings = backquote_strings(before);
  if (strings.empty()) return false;
  std::vector<std::size_t> partner(strings.size(), strings.size());
  std::unordered_map<std::size_t, std::size_t> next_of_length;
  for (std::size_t i = strings.size(); i-- > 0;) {
    auto [it, fresh] = next_of_length.try_emplace(strings[i], i);
    if (!fresh) {
      partner[i] = it->second;
      it->second = i;
    }
  }
  std::unordered_set<std::size_t> in_after;
  for (std::size_t length : backquote_strings(after)) in_after.insert(length);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (partner[i] < strings.size()) {
      i = partner[i];
    } else if (in_after.contains(strings[i])) {
      return true;
    }
  }
  return false;
}

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool quoted_in_markdown(std::string_view before, std::string_view after) {
  BlockReader blocks;
  std::size_t line = 0;
  for (std::size_t nl = before.find('\n'); nl != std::string_view::npos;
       nl = before.find('\n', line)) {
    blocks.read(without_carriage_return(before.substr(line, nl - line)), line);
    line = nl + 1;
  }
  // The line the place stands on goes on in `after`.
  std::string last(before.substr(line));
  last.append(after.substr(0, after.find('\n')));
  blocks.read(without_carriage_return(last), line);
  if (blocks.quoted()) return true;
  return code_span_reaches(before.substr(blocks.paragraph_start()), after);
}

}  // namespace tessaron::agent
