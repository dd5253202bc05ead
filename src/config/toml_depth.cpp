#include "config/toml_depth.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "base/json_errors.h"
#include "base/text.h"

namespace tessaron::config {
namespace {

// The name a key's text stands for: a bare key itself, a literal string's
// content, a basic string's content with its escapes read: "a", 'a' and
// the escaped form of "a" name one key. A malformed key, which toml++ refuses, gives
// whatever is read of it.
std::string key_name(std::string_view key) {
  if (key.size() < 2 || (key.front() != '"' && key.front() != '\'')) return std::string(key);
  const char quote = key.front();
  std::string_view inner = key.substr(1);
  if (inner.back() == quote) inner.remove_suffix(1);
  if (quote == '\'') return std::string(inner);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\' || i + 1 == inner.size()) {
      out += inner[i];
      continue;
    }
    const char e = inner[++i];
    std::size_t digits = 0;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'e':
        out += '\x1B';
        break;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        out += e;
        break;
    }
    if (digits == 0) continue;
    char32_t code = 0;
    std::size_t read = 0;
    while (read < digits && i + 1 < inner.size() &&
           std::isxdigit(static_cast<unsigned char>(inner[i + 1]))) {
      const char h = inner[++i];
      code = code * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      ++read;
    }
    base::append_utf8(out, code);
  }
  return out;
}

// One pass over the text; the inline tables and arrays open at the current
// point are on a stack that never grows past the limit.
class DepthScanner {
 public:
  DepthScanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  // The offset of the byte that opens the first level past the limit, or
  // npos.
  std::size_t run() {
    while (!failed() && i_ < text_.size()) {
      const std::size_t before = i_;
      const char c = text_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        skip_comment();
      } else if (stack_.empty()) {
        if (c == '[') {
          header();
        } else {
          key_value(table_level_);
        }
      } else if (c == ',') {
        ++i_;
      } else if (stack_.back().is_array) {
        if (c == ']') {
          ++i_;
          stack_.pop_back();
        } else {
          value(stack_.back().level + 1);
        }
      } else if (c == '}') {
        ++i_;
        stack_.pop_back();
      } else {
        key_value(stack_.back().level);
      }
      // A byte that means nothing where it stands (a stray bracket): the
      // parser reports it; the scan steps over it.
      if (i_ == before) ++i_;
    }
    return failed_at_;
  }

 private:
  struct Container {
    bool is_array;
    std::size_t level;
  };

  bool failed() const { return failed_at_ != std::string_view::npos; }

  // Opens `level` at the offset `where`; false once past the limit.
  bool open(std::size_t level, std::size_t where) {
    if (level < limit_) return true;
    failed_at_ = where;
    return false;
  }

  bool at(char c) const { return i_ < text_.size() && text_[i_] == c; }

  void skip_blanks() {
    while (at(' ') || at('\t')) ++i_;
  }

  void skip_comment() {
    while (i_ < text_.size() && text_[i_] != '\n') ++i_;
  }

  // A string of either quote at i_, single-line or multi-line. A string
  // left open runs to the end of its line (single-line) or of the text.
  void skip_string() {
    const char quote = text_[i_];
    const bool escapes = quote == '"';
    if (text_.size() - i_ >= 3 && text_[i_ + 1] == quote && text_[i_ + 2] == quote) {
      i_ += 3;
      while (i_ < text_.size()) {
        const char c = text_[i_];
        if (escapes && c == '\\') {
          skip_escape();
        } else if (c == quote) {
          std::size_t run = 0;
          while (at(quote) && run < 5) {
            ++i_;
            ++run;
          }
          // Up to two quotes before the closing three belong to the text.
          if (run >= 3) return;
        } else {
          ++i_;
        }
      }
      return;
    }
    ++i_;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '\n') return;
      if (escapes && c == '\\') {
        skip_escape();
        continue;
      }
      ++i_;
      if (c == quote) return;
    }
  }

  // A backslash and the byte after it, which may be a quote.
  void skip_escape() { i_ = std::min(i_ + 2, text_.size()); }

  static bool ends_key(char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case '.':
      case '=':
      case '[':
      case ']':
      case '{':
      case '}':
      case ',':
      case '#':
      case '"':
      case '\'':
        return true;
      default:
        return false;
    }
  }

  // A dotted key at i_ whose first key lies one level below `base`. Each key
  // followed by a dot opens a table; gives the number of those, with i_ after
  // the last key and the blanks after it.
  std::size_t key_path(std::size_t base) {
    std::size_t dots = 0;
    while (true) {
      skip_blanks();
      const std::size_t start = i_;
      skip_key();
      skip_blanks();
      if (!at('.')) {
        return dots;
      }
      ++dots;
      if (!open(base + dots, start)) return dots;
      ++i_;
    }
  }

  void skip_key() {
    if (at('"') || at('\'')) {
      skip_string();
    } else {
      while (i_ < text_.size() && !ends_key(text_[i_])) ++i_;
    }
  }

  // One key of a header: where it begins and its name as toml++ reads it.
  struct HeaderKey {
    std::size_t start;
    std::string name;
  };

  // The dotted key of a header at i_, i_ left after the last key and the
  // blanks after it.
  std::vector<HeaderKey> header_keys() {
    std::vector<HeaderKey> keys;
    while (true) {
      skip_blanks();
      const std::size_t start = i_;
      skip_key();
      keys.push_back({start, key_name(text_.substr(start, i_ - start))});
      skip_blanks();
      if (!at('.')) return keys;
      ++i_;
    }
  }

  void key_value(std::size_t base) {
    const std::size_t dots = key_path(base);
    if (failed() || !at('=')) return;
    ++i_;
    value(base + dots + 1);
  }

  // A value at i_ (after blanks); an inline table or array opens `level`.
  void value(std::size_t level) {
    skip_blanks();
    if (i_ >= text_.size()) return;
    const char c = text_[i_];
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '[' || c == '{') {
      if (!open(level, i_)) return;
      ++i_;
      stack_.push_back({c == '[', level});
    } else {
      // Numbers, booleans and dates (which may hold a blank) run to the
      // next delimiter.
      while (i_ < text_.size()) {
        const char d = text_[i_];
        if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\r' || d == '\n') break;
        ++i_;
      }
    }
  }

  // `[a.b]` or `[[a.b]]` at i_; what follows the closing brackets is left
  // to the main loop. Each key opens a table one level deeper; a key whose
  // path an earlier `[[...]]` made an array of tables opens the array and,
  // one more level down, its last element; the last key of `[[...]]` opens
  // an array and its new element.
  void header() {
    ++i_;
    const bool array = at('[');
    if (array) ++i_;
    const std::vector<HeaderKey> keys = header_keys();
    std::string path;
    std::size_t level = 1;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      append_path_key(path, keys[k].name);
      const bool last = k + 1 == keys.size();
      level += 1;
      if (last ? array : table_arrays_.contains(path)) level += 1;
      if (!open(level, keys[k].start)) return;
    }
    if (array) {
      // A new element: the arrays of tables in the one before it are not
      // in this one.
      auto below = table_arrays_.upper_bound(path);
      while (below != table_arrays_.end() && below->starts_with(path)) {
        below = table_arrays_.erase(below);
      }
      table_arrays_.insert(std::move(path));
    }
    table_level_ = level;
    if (at(']')) ++i_;
    if (array && at(']')) ++i_;
  }

  // A header's keys as one text in which one path begins another exactly
  // when its keys are the first keys of the other: each key is written
  // after its length.
  static void append_path_key(std::string& path, std::string_view name) {
    path += std::to_string(name.size());
    path += ':';
    path += name;
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t i_ = 0;
  std::size_t table_level_ = 1;
  std::vector<Container> stack_;
  // The paths (append_path_key) that `[[...]]` headers made arrays of
  // tables, in the current element of each array above them.
  std::set<std::string> table_arrays_;
  std::size_t failed_at_ = std::string_view::npos;
};

}  // namespace

base::Result<void> check_toml_depth(std::string_view text, std::size_t limit) {
  // toml++ skips a byte-order mark: it is no character of the first line.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::size_t failed_at = DepthScanner(text, limit).run();
  if (failed_at == std::string_view::npos) return {};
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < failed_at; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return base::Err(std::string(base::kRecursionLimitExceeded) + base::at_position(line, column));
}

}  // namespace tessaron::config
