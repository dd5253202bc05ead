/*
 * Reads JSON text in one pass and hands its values, in text order, to one of three builders: a
 * flat node tree, a generic nlohmann value or a caller's handler. Parser keeps its own stack of
 * open containers, so nesting uses no call stack, and a failure is reported with a line and column
 * worked out from the bytes consumed. In the tree a container's node comes before its children and
 * holds the index after its subtree, which the iterators, to_json() and the lookups rely on. The
 * read_ functions turn tree values into typed results or a message.
 */
#include "base/strict_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/json_string_bytes.h"

namespace tessaron::base {

namespace strict_json_internal {

struct Access {
  static JsonValue value(const Data* data, std::uint32_t index) { return JsonValue(data, index); }
};

}  // namespace strict_json_internal

namespace {

using strict_json_internal::Access;
using strict_json_internal::Data;
using strict_json_internal::kArenaFlag;
using strict_json_internal::kKeyFlag;
using strict_json_internal::Node;
using uchar = unsigned char;

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTooManyValues = "too many values";
constexpr std::string_view kRecursionLimit = kRecursionLimitExceeded;

// Offsets, lengths and node indices are kept in 32 bits. The entry points refuse a text of this
// size or more, so the longest one read has 4294967294 bytes and even the offset after its last
// byte fits.
constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max();

// JSON's four white space bytes and no others: a form feed or a vertical tab between values is an
// error.
inline bool is_space(uchar c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(uchar c) { return c >= '0' && c <= '9'; }

using json_string_bytes::hex_value;
using json_string_bytes::scan_plain;
using json_string_bytes::utf8_sequence;

// Encodes one code point in its shortest UTF-8 form. `cp` must be at most 0x10FFFF and no
// surrogate, which escape() sees to. For example 0x20AC takes the third branch: 0xE0 | 0x02, 0x80
// | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Whether a decimal number that std::from_chars found out of range is too
// large (rather than too small) for a double: the sign of its decimal
// magnitude decides, since only magnitudes beyond about 308 overflow and
// below about -324 underflow.
bool magnitude_is_positive(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  while (p < end && *p == '0') ++p;
  long long magnitude = 0;
  if (p < end && is_digit(static_cast<uchar>(*p))) {
    const char* digits = p;
    while (p < end && is_digit(static_cast<uchar>(*p))) ++p;
    // The power of ten of the first non-zero digit. 12.5e400 has two integer digits, so this is 1,
    // and the exponent makes it 401: too large.
    magnitude = (p - digits) - 1;
    if (p < end && *p == '.') {
      ++p;
      while (p < end && is_digit(static_cast<uchar>(*p))) ++p;
    }
  } else if (p < end && *p == '.') {
    ++p;
    const char* digits = p;
    while (p < end && *p == '0') ++p;
    // Zeros after the point lower the magnitude: 0.001 has two of them, which gives -3.
    magnitude = -((p - digits) + 1);
    while (p < end && is_digit(static_cast<uchar>(*p))) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    long long exponent = 0;
    while (p < end && is_digit(static_cast<uchar>(*p))) {
      // An exponent with any number of digits cannot overflow this way: growth stops at the first
      // value of a billion or more, which is still below ten billion.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// An upper bound of the number of nodes of `text`: every value or key but
// the first follows one of , : [ { (counting those inside strings too only
// makes the bound looser). Reserving it spares the copies of a growing tree.
std::size_t node_bound(std::string_view text) {
  const auto* p = reinterpret_cast<const uchar*>(text.data());
  const auto* end = p + text.size();
  // One for the root, then one per hit. {"a":[1,2]} has the four hits { : [ and the comma, so the
  // bound is 5, which here is also the node count: object, key, array, 1 and 2.
  std::size_t n = 1;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i colon = _mm_set1_epi8(':');
  // '[' and '{' differ only in bit 0x20.
  const __m128i open = _mm_set1_epi8('[');
  // Clearing this bit turns '{' (0x7B) into '[' (0x5B). No other byte ends up there, so one
  // comparison finds both.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, colon));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_andnot_si128(case_bit, v), open));
    n +=
        static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(hit))));
    p += 16;
  }
#endif
  // Counts the last bytes that do not fill a block of 16, or the whole text where SSE2 is not
  // available.
  for (; p < end; ++p) n += *p == ',' || *p == ':' || *p == '[' || *p == '{';
  return n;
}

// The offset after the scalar that starts at `begin` (it was read, so it is
// well formed).
std::size_t scalar_end(std::string_view text, std::size_t begin, JsonKind kind) {
  std::size_t i = begin;
  switch (kind) {
    case JsonKind::kNull:
      return begin + 4;
    case JsonKind::kBool:
      return begin + (text[begin] == 't' ? 4 : 5);
    case JsonKind::kString:
      for (++i; text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      return i + 1;
    default: {
      // The remaining kinds are numbers. A number may be the last thing in the text, as in a bare
      // 12, so here each look at a byte is bounded.
      auto digits = [&] {
        while (i < text.size() && is_digit(static_cast<uchar>(text[i]))) ++i;
      };
      if (text[i] == '-') ++i;
      digits();
      if (i < text.size() && text[i] == '.') {
        ++i;
        digits();
      }
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        digits();
      }
      return i;
    }
  }
}

// ---------------------------------------------------------------------------
// Builders: where the parser's values go.

// Builds the node tree of a JsonDocument.
class TreeBuilder {
 public:
  // Lets Parser::check_value() run, which needs the nodes of both the key and the value.
  static constexpr bool kTree = true;
  explicit TreeBuilder(Data& data) : data_(data) {}

  // Decoded strings are appended here (never cleared).
  std::string& string_buffer() { return data_.arena; }

  void on_null(std::uint32_t b, std::uint32_t) { push(JsonKind::kNull, 0, b).unsigned_value = 0; }
  void on_bool(bool v, std::uint32_t b, std::uint32_t) {
    Node& n = push(JsonKind::kBool, 0, b);
    n.unsigned_value = 0;
    n.boolean = v;
  }
  void on_unsigned(std::uint64_t v, std::uint32_t b, std::uint32_t) {
    push(JsonKind::kUnsigned, 0, b).unsigned_value = v;
  }
  void on_signed(std::int64_t v, std::uint32_t b, std::uint32_t) {
    push(JsonKind::kSigned, 0, b).signed_value = v;
  }
  void on_float(double v, std::uint32_t b, std::uint32_t) {
    push(JsonKind::kFloat, 0, b).float_value = v;
  }
  void on_string(std::string_view s, bool decoded, std::uint32_t b, std::uint32_t) {
    string(s, decoded, 0, b);
  }
  void on_key(std::string_view s, bool decoded, std::uint32_t b, std::uint32_t) {
    string(s, decoded, kKeyFlag, b);
  }
  std::uint32_t begin_container(bool object, std::uint32_t b) {
    const auto index = static_cast<std::uint32_t>(data_.nodes.size());
    Node& n = push(object ? JsonKind::kObject : JsonKind::kArray, 0, b);
    // A member check sees the container in this state, before its content is read. elements() and
    // members() then give an empty range instead of running past the nodes.
    n.container.next = index + 1;  // empty until it is closed
    n.container.end = b;
    return index;
  }
  void end_container(std::uint32_t index, std::uint32_t, std::uint32_t e) {
    // Looked up by index rather than kept as a reference, so it is right even if the vector has
    // moved its nodes since begin_container().
    Node& n = data_.nodes[index];
    n.container.end = e;
    // The nodes added since begin_container() all belong to this subtree, so the current size is
    // the index after it.
    n.container.next = static_cast<std::uint32_t>(data_.nodes.size());
  }
  std::uint32_t last_index() const { return static_cast<std::uint32_t>(data_.nodes.size() - 1); }

 private:
  Node& push(JsonKind kind, std::uint8_t flags, std::uint32_t b) {
    Node& n = data_.nodes.emplace_back();
    n.kind = kind;
    n.flags = flags;
    n.unused = 0;
    n.begin = b;
    return n;
  }
  void string(std::string_view s, bool decoded, std::uint8_t flags, std::uint32_t b) {
    // The flag records which bytes the offset below counts from: the arena for a string that had
    // escapes, the text for one taken as it stands. An offset is kept instead of a pointer because
    // the arena may move when a later string is appended.
    Node& n = push(JsonKind::kString, decoded ? flags | kArenaFlag : flags, b);
    n.string.length = static_cast<std::uint32_t>(s.size());
    n.string.offset =
        static_cast<std::uint32_t>(s.data() - (decoded ? data_.arena.data() : data_.text.data()));
  }

  Data& data_;
};

// Builds a generic value directly (JsonValueBuilder, called without the
// virtual dispatch).
class ValueBuilder {
 public:
  static constexpr bool kTree = false;

  std::string& string_buffer() { return v_.decode_buffer(); }

  void on_null(std::uint32_t, std::uint32_t) { v_.on_null(); }
  void on_bool(bool v, std::uint32_t, std::uint32_t) { v_.on_bool(v); }
  void on_unsigned(std::uint64_t v, std::uint32_t, std::uint32_t) { v_.on_unsigned(v); }
  void on_signed(std::int64_t v, std::uint32_t, std::uint32_t) { v_.on_signed(v); }
  void on_float(double v, std::uint32_t, std::uint32_t) { v_.on_float(v); }
  void on_string(std::string_view s, bool, std::uint32_t, std::uint32_t) { v_.on_string(s); }
  void on_key(std::string_view s, bool, std::uint32_t, std::uint32_t) { v_.on_key(s); }
  std::uint32_t begin_container(bool object, std::uint32_t) {
    v_.on_begin(object);
    // No handle is needed: end_container() ignores the index and closes whatever was opened last.
    return 0;
  }
  void end_container(std::uint32_t, std::uint32_t, std::uint32_t) { v_.on_end(); }

  nlohmann::json take() { return v_.take(); }

 private:
  JsonValueBuilder v_;
};

// Hands the values to a JsonHandler.
class HandlerBuilder {
 public:
  static constexpr bool kTree = false;
  explicit HandlerBuilder(JsonHandler& handler) : h_(handler) {}

  std::string& string_buffer() { return h_.decode_buffer(); }

  void on_null(std::uint32_t, std::uint32_t) { h_.on_null(); }
  void on_bool(bool v, std::uint32_t, std::uint32_t) { h_.on_bool(v); }
  void on_unsigned(std::uint64_t v, std::uint32_t, std::uint32_t) { h_.on_unsigned(v); }
  void on_signed(std::int64_t v, std::uint32_t, std::uint32_t) { h_.on_signed(v); }
  void on_float(double v, std::uint32_t, std::uint32_t) { h_.on_float(v); }
  void on_string(std::string_view s, bool, std::uint32_t, std::uint32_t) { h_.on_string(s); }
  void on_key(std::string_view s, bool, std::uint32_t, std::uint32_t) { h_.on_key(s); }
  std::uint32_t begin_container(bool object, std::uint32_t) {
    h_.on_begin(object);
    return 0;
  }
  void end_container(std::uint32_t, std::uint32_t, std::uint32_t) { h_.on_end(); }

 private:
  JsonHandler& h_;
};

// A stack whose first N elements stay in place: reading a text of
// ordinary nesting allocates nothing for it.
template <class T, std::size_t N>
class SmallStack {
  static_assert(N > 0);

 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // front(), back() and pop_back() expect a non-empty stack; Parser looks at size() or empty()
  // first.
  const T& front() const { return near_[0]; }
  T& back() { return at(size_ - 1); }
  void push_back(const T& value) {
    // With N = 16 the 17th element goes to far_[0], and the first sixteen stay where they are.
    if (size_ < N) {
      near_[size_] = value;
    } else {
      far_.push_back(value);
    }
    ++size_;
  }
  void pop_back() {
    // The size drops first, so that it is the index of the element going away. From 17 to 16 that
    // element is in far_; from 16 to 15 it is in near_, whose slot is simply written again by the
    // next push.
    --size_;
    if (size_ >= N) far_.pop_back();
  }

 private:
  T& at(std::size_t i) { return i < N ? near_[i] : far_[i - N]; }

  std::array<T, N> near_;
  std::vector<T> far_;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// The parser: one pass over the text, no recursion, values handed to a
// builder. Errors keep the first message and the number of bytes consumed.

template <class Builder>
class Parser {
 public:
  // The text, builder, check and data are only referred to, so they must outlive the parser. A
  // `check` has an effect only with a builder whose kTree is true, and `data` must then be the
  // tree that builder fills.
  Parser(std::string_view text, Builder& builder, const StrictJsonOptions& options,
         JsonMemberCheck* check, const Data* data)
      : begin_(reinterpret_cast<const uchar*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        text_(text),
        b_(builder),
        limit_(options.recursion_limit),
        values_left_(options.max_values == 0 ? std::numeric_limits<std::size_t>::max()
                                             : options.max_values),
        allow_trailing_(options.allow_trailing_text),
        replace_lone_surrogates_(options.replace_lone_surrogates),
        check_(check),
        data_(data) {}

  // Reads the top value, then works on the innermost open container until none is left. Each turn
  // closes that container or reads one more member, and value() merely opens a nested one, so
  // depth grows frames_ instead of the call stack. After the outer bracket of [1,[2]] the turns
  // are: read 1, open the inner array, read 2, close, close.
  bool run() {
    skip_space();
    if (!value()) return false;
    while (!frames_.empty()) {
      const bool in_object = frames_.back().object;
      skip_space();
      if (p_ == end_) return fail(in_object ? kEofObject : kEofList, end_);
      uchar c = *p_;
      if (in_object) {
        if (c == '}') {
          close();
          continue;
        }
        // Right after '{' either a key or the end may come. Later a comma is needed, and after a
        // comma only a key will do, so {"a":1,} fails as a trailing comma with the brace counted
        // as read.
        if (first_) {
          if (c != '"') return fail_peek(kKeyMustBeString);
        } else {
          if (c != ',') return fail_peek(kExpectedObjectCommaOrEnd);
          ++p_;
          skip_space();
          if (p_ == end_) return fail(kEofValue, end_);
          c = *p_;
          if (c == '}') return fail_peek(kTrailingComma);
          if (c != '"') return fail_peek(kKeyMustBeString);
        }
        // Cleared before the value is read, since value() sets it again when it opens a container.
        first_ = false;
        ++frames_.back().count;
        if (!key()) return false;
        skip_space();
        if (p_ == end_) return fail(kEofObject, end_);
        if (*p_ != ':') return fail_peek(kExpectedColon);
        ++p_;
        skip_space();
        if (!value()) return false;
      } else {
        if (c == ']') {
          close();
          continue;
        }
        if (!first_) {
          if (c != ',') return fail_peek(kExpectedListCommaOrEnd);
          ++p_;
          skip_space();
          // The end of the text after a comma is an early end of a value; before the comma it is
          // an early end of the list, reported above.
          if (p_ == end_) return fail(kEofValue, end_);
          if (*p_ == ']') return fail_peek(kTrailingComma);
        }
        first_ = false;
        ++frames_.back().count;
        if (!value()) return false;
      }
    }
    // Taken before the white space after the value is skipped, so that expect_end() or the caller
    // can go on from right behind the value.
    value_end_ = offset(p_);
    if (!allow_trailing_) {
      skip_space();
      if (p_ != end_) return fail_peek(kTrailingCharacters);
    }
    return true;
  }

  std::string error() const {
    // Lines are counted only when an error is asked for, so a read that succeeds pays nothing for
    // positions.
    const TextPosition at = text_position(text_, error_offset_);
    return std::string(error_) + at_position(at.line, at.column);
  }
  std::size_t value_end() const { return value_end_; }

 private:
  // `index` is what the builder returned when the container was opened and is given back to it at
  // the end; `object` tells run() which grammar applies.
  struct Frame {
    std::uint32_t index;
    std::uint32_t count;
    bool object;
  };

  std::uint32_t offset(const uchar* p) const { return static_cast<std::uint32_t>(p - begin_); }

  // Stops with `message`, the first `consumed - begin_` bytes counting as read.
  bool fail(std::string_view message, const uchar* consumed) {
    // error_ is only a view, so the message must be one of the constants or, for text made at run
    // time, be moved into owned_error_ first, as fail_owned() does.
    error_ = message;
    error_offset_ = offset(consumed);
    return false;
  }
  // Stops at the byte under `p_`, which counts as read.
  bool fail_peek(std::string_view message) { return fail(message, p_ < end_ ? p_ + 1 : end_); }
  bool fail_owned(std::string message, std::size_t consumed) {
    owned_error_ = std::move(message);
    error_ = owned_error_;
    error_offset_ = consumed;
    return false;
  }

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  void close() {
    ++p_;
    const Frame f = frames_.back();
    frames_.pop_back();
    b_.end_container(f.index, f.count, offset(p_));
    first_ = false;
  }

  // Whether the value about to be read is a member of the top-level object.
  bool checked_member() const {
    return check_ != nullptr && frames_.size() == 1 && frames_.front().object;
  }

  // Runs the member check on the value just built.
  bool check_value() {
    if constexpr (Builder::kTree) {
      // The value is the newest node and its key the one right before it. This holds for a
      // container too, because it is checked as soon as it is opened, before its first child is
      // added.
      const std::uint32_t index = b_.last_index();
      const JsonValue value = Access::value(data_, index);
      const JsonValue key = Access::value(data_, index - 1);
      std::string message = check_->check_value(key.as_string(), value);
      if (!message.empty()) {
        // A scalar is reported after its last byte, a container where it begins, as its end is not
        // known yet. In {"a":5} the 5 sits at offset 5 and is reported with 6 bytes consumed; for
        // {"a":[ it is 5 bytes.
        const std::size_t at =
            value.is_array() || value.is_object() ? value.begin_offset() : value.end_offset();
        return fail_owned(std::move(message), at);
      }
    }
    return true;
  }

  // Reads one value, whose first byte is under p_ (white space skipped). A
  // scalar is read whole; an array or object is opened.
  bool value() {
    if (p_ == end_) return fail(kEofValue, end_);
    // Scalars and containers count, keys do not. With max_values at 2, [1,2] fails at the 2,
    // because the array itself was the first value.
    if (values_left_ == 0) return fail_peek(kTooManyValues);
    --values_left_;
    const uchar* start = p_;
    const std::uint32_t b = offset(start);
    switch (*p_) {
      case '"': {
        std::string_view s;
        bool decoded = false;
        if (!string(s, decoded)) return false;
        b_.on_string(s, decoded, b, offset(p_));
        break;
      }
      case '[':
      case '{': {
        // The new container would be number size() + 1, and that number has to stay below the
        // limit. With a limit of 3, [[1]] is read and [[[ fails at the third bracket. A limit of 0
        // or 1 admits scalars only.
        if (frames_.size() + 1 >= limit_) return fail_peek(kRecursionLimit);
        const bool object = *p_ == '{';
        ++p_;
        // Must be asked before the frame is pushed. Afterwards a top-level object would look like
        // a member of itself, although no key node comes before it. For the same reason this case
        // returns on its own instead of reaching the check after the switch, which is for scalars.
        const bool checked = checked_member();
        const std::uint32_t index = b_.begin_container(object, b);
        if (checked && !check_value()) return false;
        frames_.push_back(Frame{index, 0, object});
        first_ = true;
        return true;
      }
      case 't':
        ++p_;
        if (!literal("rue")) return false;
        b_.on_bool(true, b, offset(p_));
        break;
      case 'f':
        ++p_;
        if (!literal("alse")) return false;
        b_.on_bool(false, b, offset(p_));
        break;
      case 'n':
        ++p_;
        if (!literal("ull")) return false;
        b_.on_null(b, offset(p_));
        break;
      case '-':
        ++p_;
        // `start` stays at the minus sign, so the offsets and the text converted to a double
        // include it.
        if (!number(true, start)) return false;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!number(false, start)) return false;
        break;
      default:
        return fail_peek(kExpectedValue);
    }
    if (checked_member()) return check_value();
    return true;
  }

  bool key() {
    const std::uint32_t b = offset(p_);
    std::string_view s;
    bool decoded = false;
    if (!string(s, decoded)) return false;
    b_.on_key(s, decoded, b, offset(p_));
    // The key is judged before its colon is looked at, so a refused key is reported even where the
    // colon is missing.
    if (check_ != nullptr && frames_.size() == 1) {
      std::string message = check_->check_key(s);
      if (!message.empty()) {
        // The position is after the white space behind the key: {"a" :1} is reported with 5 bytes
        // consumed. JsonMember::located() gives the same place.
        const uchar* q = p_;
        while (q < end_ && is_space(*q)) ++q;
        return fail_owned(std::move(message), offset(q));
      }
    }
    return true;
  }

  // Expects the first letter to be consumed already. A text that ends inside the word, such as
  // tru, counts as an early end, while a wrong byte counts as read: trux fails with 4 bytes
  // consumed.
  bool literal(std::string_view rest) {
    for (char expected : rest) {
      if (p_ == end_) return fail(kEofValue, end_);
      if (*p_++ != static_cast<uchar>(expected)) return fail(kExpectedIdent, p_);
    }
    return true;
  }

  // p_ is under the first digit (after a minus sign, if any).
  bool number(bool negative, const uchar* start) {
    // Works on a copy of p_ and stores it back once the whole number has been scanned; the
    // failures before that name their own position.
    const uchar* p = p_;
    if (p == end_) return fail(kEofValue, end_);
    const uchar first = *p++;
    std::uint64_t significand = 0;
    bool too_long = false;
    if (first == '0') {
      // A leading zero has to stand alone: 01 is refused with the 1 counted as read, while 0, 0.5
      // and 0e1 go on.
      if (p < end_ && is_digit(*p)) return fail(kInvalidNumber, p + 1);
    } else if (first >= '1' && first <= '9') {
      significand = first - '0';
      while (p < end_ && is_digit(*p)) {
        const unsigned digit = *p - '0';
        // Tests whether the next step would pass the 64-bit maximum before taking it. At
        // 1844674407370955161 a final 5 still fits and gives 18446744073709551615; a 6 does not.
        // too_long is not reset, so from then on the significand no longer matters and the number
        // becomes a float.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          too_long = true;
        } else {
          significand = significand * 10 + digit;
        }
        ++p;
      }
    } else {
      return fail(kInvalidNumber, p);
    }
    bool is_float = false;
    if (p < end_ && *p == '.') {
      ++p;
      is_float = true;
      if (p == end_) return fail(kEofValue, end_);
      // A point needs at least one digit after it, and so does an exponent below: 1.x and 1ex are
      // refused, while a text that ends there is an early end.
      if (!is_digit(*p)) return fail(kInvalidNumber, p + 1);
      while (p < end_ && is_digit(*p)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      is_float = true;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_) return fail(kEofValue, end_);
      if (!is_digit(*p)) return fail(kInvalidNumber, p + 1);
      while (p < end_ && is_digit(*p)) ++p;
    }
    p_ = p;
    const std::uint32_t b = offset(start);
    const std::uint32_t e = offset(p);
    if (!is_float && !too_long) {
      if (!negative) {
        b_.on_unsigned(significand, b, e);
        return true;
      }
      // -0 and negative integers below the 64-bit range become floats.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        // Negates in unsigned arithmetic, where nothing overflows: for 2^63 the result is 2^63
        // again, which converts to the smallest signed value, -9223372036854775808. Since zero is
        // left out, kSigned nodes hold negative values only, and read_integer() counts on that.
        b_.on_signed(static_cast<std::int64_t>(0 - significand), b, e);
        return true;
      }
    }
    const char* first_char = reinterpret_cast<const char*>(start);
    const char* last_char = reinterpret_cast<const char*>(p);
    double v = 0;
    // Converts from the text itself, so integers too long for 64 bits are rounded once and not
    // twice. Unlike strtod, from_chars does not depend on the locale.
    const auto [ptr, ec] = std::from_chars(first_char, last_char, v);
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_is_positive(first_char, last_char)) return fail(kNumberOutOfRange, p);
      // Too small for a double is no error: 1e-400 reads as 0 and -1e-400 as -0. The value is set
      // here because from_chars leaves it alone when it is out of range.
      v = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != last_char) {
      return fail(kInvalidNumber, p);
    }
    if (std::isinf(v)) return fail(kNumberOutOfRange, p);
    b_.on_float(v, b, e);
    return true;
  }

  // p_ is under the opening quote. On success `out` holds the string's text
  // (in the input, or decoded into the builder's buffer when it had escapes)
  // and p_ is after the closing quote.
  [[gnu::always_inline]] bool string(std::string_view& out, bool& decoded) {
    const uchar* p = p_ + 1;
    // Start of the bytes not yet copied. Without an escape nothing is copied at all. In a string
    // made of ab, an escape and cd, ab is appended at the backslash, then the decoded character,
    // and cd at the closing quote.
    const uchar* segment = p;
    std::string* buffer = nullptr;
    std::size_t buffer_start = 0;
    bool bad_utf8 = false;
    for (;;) {
      p = scan_plain(p, end_);
      if (p == end_) return fail(kEofString, end_);
      const uchar c = *p;
      if (c == '"') break;
      if (c == '\\') {
        if (buffer == nullptr) {
          buffer = &b_.string_buffer();
          // The buffer may hold earlier text, as the tree's arena does with the strings before
          // this one, so the string begins at the current size and not at 0.
          buffer_start = buffer->size();
        }
        buffer->append(reinterpret_cast<const char*>(segment), p - segment);
        ++p;
        if (!escape(p, *buffer)) return false;
        segment = p;
        continue;
      }
      // Catches raw control bytes only; the same characters written as escapes are taken by the
      // branch above.
      if (c < 0x20) return fail(kControlCharacter, p + 1);
      const std::size_t n = utf8_sequence(p, end_);
      if (n == 0) {
        // Reported at the closing quote, after any fault of the escapes.
        bad_utf8 = true;
        ++p;
      } else {
        p += n;
      }
    }
    if (bad_utf8) return fail(kInvalidCodePoint, p + 1);
    if (buffer == nullptr) {
      out = std::string_view(reinterpret_cast<const char*>(segment), p - segment);
      decoded = false;
    } else {
      buffer->append(reinterpret_cast<const char*>(segment), p - segment);
      // The view points into the buffer and is good only until the buffer changes, so the builder
      // has to use or record it before the next string is decoded.
      out = std::string_view(buffer->data() + buffer_start, buffer->size() - buffer_start);
      decoded = true;
    }
    p_ = p + 1;
    return true;
  }

  bool hex4(const uchar*& p, std::uint32_t& value) {
    if (end_ - p < 4) return fail(kEofString, end_);
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(*p++);
      if (digit < 0) return fail(kInvalidEscape, p);
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // The code point of the surrogate escape `cp` whose four digits end at
  // `p`: with a low surrogate escape right after a high one, the pair's code
  // point (`p` then moves past the second escape); otherwise U+FFFD, and
  // whatever follows is read as it stands (another escape included).
  std::uint32_t pair_or_replacement(const uchar*& p, std::uint32_t cp) const {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    // A low surrogate cannot begin a pair. The caller passes surrogates only, so below this line
    // `cp` is a high one.
    if (cp >= 0xDC00) return kReplacement;
    if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return kReplacement;
    std::uint32_t low = 0;
    for (int i = 2; i < 6; ++i) {
      const int digit = hex_value(p[i]);
      if (digit < 0) return kReplacement;
      low = low * 16 + static_cast<std::uint32_t>(digit);
    }
    if (low < 0xDC00 || low > 0xDFFF) return kReplacement;
    p += 6;
    // Each half carries ten bits, counted from 0x10000: D83D and DE00 give 0x10000 + 0xF400 +
    // 0x200 = 0x1F600. The largest pair gives 0x10FFFF, the last code point.
    return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }

  // `p` is after the backslash.
  bool escape(const uchar*& p, std::string& out) {
    if (p == end_) return fail(kEofString, end_);
    const uchar c = *p++;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(p, cp)) return false;
        // With the option set, a surrogate escape whose own four digits are good no longer fails
        // the read. Without it, the checks below demand a proper pair.
        if (replace_lone_surrogates_ && cp >= 0xD800 && cp <= 0xDFFF) {
          cp = pair_or_replacement(p, cp);
          append_utf8(out, cp);
          return true;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(kLoneLeadingSurrogate, p);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p == end_) return fail(kEofString, end_);
          if (*p != '\\') return fail(kUnexpectedEndOfHexEscape, p + 1);
          ++p;
          if (p == end_) return fail(kEofString, end_);
          if (*p != 'u') return fail(kUnexpectedEndOfHexEscape, p + 1);
          ++p;
          std::uint32_t low = 0;
          if (!hex4(p, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail(kLoneLeadingSurrogate, p);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
      }
      default:
        return fail(kInvalidEscape, p);
    }
  }

  const uchar* begin_;
  const uchar* p_;
  const uchar* end_;
  std::string_view text_;
  Builder& b_;
  std::size_t limit_;
  std::size_t values_left_;
  bool allow_trailing_;
  bool replace_lone_surrogates_;
  JsonMemberCheck* check_;
  const Data* data_;

  SmallStack<Frame, 16> frames_;
  // Whether the innermost open container has had no member yet. One flag serves all levels:
  // opening a container sets it, and closing one clears it, as the parent then has at least that
  // container as a member.
  bool first_ = true;
  std::size_t value_end_ = 0;
  std::string_view error_;
  std::string owned_error_;
  std::size_t error_offset_ = 0;
};

std::string too_large(std::size_t size) {
  return "JSON text of " + std::to_string(size) + " bytes is too large (the limit is " +
         std::to_string(kMaxText - 1) + " bytes)";
}

// The index after the value and all it contains, which is its next sibling or the end of its
// parent. A scalar takes one node; a container's node has the answer stored, so its content is not
// walked.
inline std::uint32_t subtree_end(const Data* data, std::uint32_t index) {
  const Node& n = data->nodes[index];
  return n.kind == JsonKind::kArray || n.kind == JsonKind::kObject ? n.container.next : index + 1;
}

}  // namespace

// ---------------------------------------------------------------------------

TextPosition text_position(std::string_view text, std::size_t consumed) {
  // A position past the end is pulled back to it, so memchr stays inside the text.
  if (consumed > text.size()) consumed = text.size();
  TextPosition position;
  std::size_t line_start = 0;
  const char* base = text.data();
  for (;;) {
    // Each line feed among the consumed bytes starts a new line, and the column is the number of
    // bytes, not characters, consumed on the last one. For an open brace, a line feed, a space and
    // x, all 4 consumed, the line starts at 2 and the column is 2.
    const void* nl = std::memchr(base + line_start, '\n', consumed - line_start);
    if (nl == nullptr) break;
    ++position.line;
    line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
  }
  position.column = consumed - line_start;
  return position;
}

// Data is on the heap, so its address stays the same when the document is moved, and values that
// point to it stay good.
JsonDocument::JsonDocument() : data_(std::make_unique<Data>()) {}

Result<void> JsonDocument::expect_end() const {
  const std::string_view text = data_->text;
  // Goes on from where the value ended, for a text read with allow_trailing_text, and accepts only
  // white space up to the end.
  std::size_t i = data_->value_end;
  while (i < text.size() && is_space(static_cast<uchar>(text[i]))) ++i;
  if (i == text.size()) return {};
  // The offending byte counts as read, as in the parser's own check for trailing text.
  return Err(std::string(kTrailingCharacters) + at(i + 1));
}

std::string JsonDocument::at(std::size_t consumed) const {
  const TextPosition p = position(consumed);
  return at_position(p.line, p.column);
}

Result<JsonDocument> parse_strict_json(std::string_view text, const StrictJsonOptions& options) {
  if (text.size() >= kMaxText) return Err(too_large(text.size()));
  JsonDocument doc;
  Data& data = *doc.data_;
  // String nodes without escapes are offsets into this text and not copies, and end_offset() scans
  // it again, so the caller's text must stay alive and unchanged for as long as the document is
  // used.
  data.text = text;
  data.nodes.reserve(node_bound(text));
  TreeBuilder builder(data);
  Parser<TreeBuilder> parser(text, builder, options, options.member_check, &data);
  // On failure the partly built tree goes away with `doc`, and the caller gets the message alone.
  if (!parser.run()) return Err(parser.error());
  data.value_end = parser.value_end();
  return doc;
}

Result<nlohmann::json> parse_strict_json_value(std::string_view text, std::size_t recursion_limit) {
  return parse_strict_json_value(text, StrictJsonOptions{.recursion_limit = recursion_limit});
}

Result<nlohmann::json> parse_strict_json_value(std::string_view text,
                                               const StrictJsonOptions& options) {
  if (text.size() >= kMaxText) return Err(too_large(text.size()));
  ValueBuilder builder;
  // The result has nowhere to say how far the value reached, so trailing text is refused whatever
  // the caller asked for. The member check is left out too, as it works on tree nodes and none are
  // built here.
  StrictJsonOptions whole = options;
  whole.allow_trailing_text = false;
  Parser<ValueBuilder> parser(text, builder, whole, nullptr, nullptr);
  if (!parser.run()) return Err(parser.error());
  return builder.take();
}

void JsonValueBuilder::on_begin(bool object) {
  // stack_ holds plain pointers into the value being built. They stay good because a parent gets
  // no further element, which could move its children, while one of its children is still open.
  stack_.push_back(place(
      nlohmann::json(object ? nlohmann::json::value_t::object : nlohmann::json::value_t::array)));
}

nlohmann::json* JsonValueBuilder::place(nlohmann::json&& value) {
  if (stack_.empty()) {
    // With nothing open this is the top value, and it stays in root_ so that its address holds
    // while it is filled.
    root_ = std::move(value);
    return &root_;
  }
  nlohmann::json* top = stack_.back();
  if (top->is_array()) {
    return &top->get_ref<nlohmann::json::array_t&>().emplace_back(std::move(value));
  }
  // Keys often come sorted (this system writes them so); the hint makes
  // that case cheap and costs little otherwise.
  auto& object = top->get_ref<nlohmann::json::object_t&>();
  // A key that comes twice keeps its last value, as in JsonValue::find(). key_ is used up when the
  // value is placed, for a container already at its opening: in {"a":{"b":1}} the "a" is gone
  // before "b" arrives.
  return &object.insert_or_assign(object.end(), std::move(key_), std::move(value))->second;
}

Result<std::size_t> read_strict_json(std::string_view text, JsonHandler& handler,
                                     const StrictJsonOptions& options) {
  if (text.size() >= kMaxText) return Err(too_large(text.size()));
  // The handler gets each value as it is read, so before an error it may have received the values
  // ahead of the fault; the caller must treat them as incomplete when this returns an error. On
  // success the result is the offset after the value, which matters where trailing text is
  // allowed.
  HandlerBuilder builder(handler);
  Parser<HandlerBuilder> parser(text, builder, options, nullptr, nullptr);
  if (!parser.run()) return Err(parser.error());
  return parser.value_end();
}

// ---------------------------------------------------------------------------

double JsonValue::as_double() const {
  // Integers beyond 2^53 are rounded: 9007199254740993 comes back as 9007199254740992. The default
  // case reads the float field without asking the kind, so callers make sure of a number first, as
  // read_f64() does.
  switch (kind()) {
    case JsonKind::kUnsigned:
      return static_cast<double>(node().unsigned_value);
    case JsonKind::kSigned:
      return static_cast<double>(node().signed_value);
    default:
      return node().float_value;
  }
}

JsonElements JsonValue::elements() const {
  // Anything but an array gives an empty range, so a loop over it just does nothing.
  if (!is_array()) return JsonElements(data_, index_, index_);
  // The first child is the node after the container, and `next` is the index after the last
  // child's subtree. For an empty array both are index_ + 1.
  return JsonElements(data_, index_ + 1, node().container.next);
}

JsonMembers JsonValue::members() const {
  if (!is_object()) return JsonMembers(data_, index_, index_);
  return JsonMembers(data_, index_ + 1, node().container.next);
}

JsonElements::iterator JsonElements::begin() const { return iterator(data_, first_); }
JsonElements::iterator JsonElements::end() const { return iterator(data_, last_); }
JsonMembers::iterator JsonMembers::begin() const { return iterator(data_, first_); }
JsonMembers::iterator JsonMembers::end() const { return iterator(data_, last_); }

JsonElements::iterator& JsonElements::iterator::operator++() {
  // Steps over the element together with its content. In [[1,2],3] the inner array is node 1 and
  // its subtree ends at 4, so the step goes from 1 straight to the 3 at node 4.
  index_ = subtree_end(data_, index_);
  return *this;
}

JsonMember JsonMembers::iterator::operator*() const {
  // The iterator stands on the key's node, and the value's node always follows it directly.
  const JsonValue key = Access::value(data_, index_);
  return JsonMember{key.as_string(), Access::value(data_, index_ + 1), key};
}

JsonMembers::iterator& JsonMembers::iterator::operator++() {
  // Passes the key, then the value with its whole subtree, to reach the next key.
  index_ = subtree_end(data_, index_ + 1);
  return *this;
}

std::size_t JsonValue::size() const {
  // Walks the direct children on each call, so it takes time in proportion to their number.
  // Repeated keys count each time, and a scalar has size 0.
  std::size_t n = 0;
  if (is_array()) {
    for ([[maybe_unused]] JsonValue e : elements()) ++n;
  } else {
    for ([[maybe_unused]] const JsonMember& m : members()) ++n;
  }
  return n;
}

std::size_t JsonValue::end_offset() const {
  const Node& n = node();
  if (n.kind == JsonKind::kArray || n.kind == JsonKind::kObject) return n.container.end;
  // A scalar's node holds only where it begins, so its end is found by scanning the text again; a
  // container's end was recorded when it was closed.
  return scalar_end(data_->text, n.begin, n.kind);
}

std::optional<JsonValue> JsonValue::find(std::string_view key) const {
  std::optional<JsonValue> found;
  for (const JsonMember& m : members()) {
    // Does not stop at the first match: of repeated keys the last one counts, the same as in a
    // value built by JsonValueBuilder. find_declared() refuses such repeats instead.
    if (m.key == key) found = m.value;
  }
  return found;
}

nlohmann::json JsonValue::to_json() const {
  ValueBuilder builder;
  const auto& nodes = data_->nodes;
  // Replays the nodes of this value's subtree in order, as the parser would have handed them over,
  // so the result follows the same rules for repeated keys.
  const std::uint32_t last = subtree_end(data_, index_);
  // The indices at which the open containers end, innermost last.
  std::vector<std::uint32_t> open_ends;
  for (std::uint32_t i = index_; i < last; ++i) {
    // Closes the containers whose subtree ends before this node; several may end at once. In
    // [[1],2] the inner array ends at index 3, where the 2 stands, so it is closed first and the 2
    // goes to the outer array. An empty container is closed at the very next node.
    while (!open_ends.empty() && open_ends.back() == i) {
      builder.end_container(0, 0, 0);
      open_ends.pop_back();
    }
    const Node& n = nodes[i];
    switch (n.kind) {
      case JsonKind::kNull:
        builder.on_null(0, 0);
        break;
      case JsonKind::kBool:
        builder.on_bool(n.boolean, 0, 0);
        break;
      case JsonKind::kUnsigned:
        builder.on_unsigned(n.unsigned_value, 0, 0);
        break;
      case JsonKind::kSigned:
        builder.on_signed(n.signed_value, 0, 0);
        break;
      case JsonKind::kFloat:
        builder.on_float(n.float_value, 0, 0);
        break;
      case JsonKind::kString: {
        const std::string_view s = Access::value(data_, i).as_string();
        // Keys and string values share one kind, so the flag alone decides whether the text names
        // the next value or is one.
        if (n.flags & kKeyFlag) {
          builder.on_key(s, false, 0, 0);
        } else {
          builder.on_string(s, false, 0, 0);
        }
        break;
      }
      case JsonKind::kArray:
      case JsonKind::kObject:
        builder.begin_container(n.kind == JsonKind::kObject, 0);
        open_ends.push_back(n.container.next);
        break;
    }
  }
  // Containers that reach to the end of the subtree have no node after them to close them in the
  // loop.
  while (!open_ends.empty()) {
    builder.end_container(0, 0, 0);
    open_ends.pop_back();
  }
  return builder.take();
}

std::string JsonValue::describe() const {
  // Scalars are shown with their content, containers by kind alone, so that a message does not
  // grow with the data.
  switch (kind()) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::kUnsigned:
      return "integer `" + std::to_string(as_unsigned()) + "`";
    case JsonKind::kSigned:
      return "integer `" + std::to_string(as_signed()) + "`";
    case JsonKind::kFloat:
      return describe_float(node().float_value);
    case JsonKind::kString:
      return describe_string(as_string());
    case JsonKind::kArray:
      return "sequence";
    case JsonKind::kObject:
      return "map";
  }
  return "unknown value";
}

std::string JsonValue::located(std::string_view message) const {
  // The same place as the parser's member check reports: a container where it begins, a scalar
  // after its last byte.
  const std::size_t at = is_array() || is_object() ? begin_offset() : end_offset();
  const TextPosition p = text_position(data_->text, at);
  return std::string(message) + at_position(p.line, p.column);
}

std::string JsonValue::located_at_end(std::string_view message) const {
  // For a container this is after its closing bracket, where located() points at its beginning;
  // for a scalar both give the same place.
  const TextPosition p = text_position(data_->text, end_offset());
  return std::string(message) + at_position(p.line, p.column);
}

std::string JsonMember::located(std::string_view message) const {
  // The key's data pointer is not needed: its node knows the text.
  const std::string_view text = key_node.data_->text;
  // Moves past the white space behind the key, normally up to the colon, to match what the parser
  // reports for a refused key.
  std::size_t at = key_node.end_offset();
  while (at < text.size() && is_space(static_cast<uchar>(text[at]))) ++at;
  const TextPosition p = text_position(text, at);
  return std::string(message) + at_position(p.line, p.column);
}

std::string describe_value(JsonValue value) { return value.describe(); }

Result<std::string> read_string(JsonValue value) {
  // Nothing is converted by the read_ functions for strings and booleans: a number or a null is an
  // error here and not text.
  if (!value.is_string()) return Err(invalid_type(value.describe(), "a string"));
  return std::string(value.as_string());
}

Result<std::optional<std::string>> read_optional_string(JsonValue value) {
  // Only null stands for no value. Any other kind that is not a string is still an error.
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_string(value);
  if (!text) return Err(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

Result<bool> read_bool(JsonValue value) {
  if (!value.is_bool()) return Err(invalid_type(value.describe(), "a boolean"));
  return value.as_bool();
}

namespace {

template <class Int>
Result<Int> read_integer(JsonValue value, std::string_view expected) {
  if (value.kind() == JsonKind::kUnsigned) {
    const std::uint64_t v = value.as_unsigned();
    // Compared as unsigned 64-bit values, before the cast could lose bits. For a 32-bit signed
    // target 2147483647 passes and 2147483648 is an invalid value.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return Err(invalid_value(value.describe(), expected));
    }
    return static_cast<Int>(v);
  }
  if (value.kind() == JsonKind::kSigned) {
    const std::int64_t v = value.as_signed();
    if constexpr (std::is_unsigned_v<Int>) {
      // The parser makes a signed node only for a number below zero, so an unsigned target can
      // hold none of them. For a signed target the lower bound is the only one left to test.
      return Err(invalid_value(value.describe(), expected));
    } else {
      if (v < std::numeric_limits<Int>::min()) {
        return Err(invalid_value(value.describe(), expected));
      }
      return static_cast<Int>(v);
    }
  }
  // Floats are of the wrong type even when they are whole, such as 1.0 or 1e3. So are -0 and
  // integers too long for 64 bits, which the parser has turned into floats.
  return Err(invalid_type(value.describe(), expected));
}

}  // namespace

Result<std::uint32_t> read_u32(JsonValue value) {
  return read_integer<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> read_u64(JsonValue value) {
  return read_integer<std::uint64_t>(value, "u64");
}
Result<std::int32_t> read_i32(JsonValue value) { return read_integer<std::int32_t>(value, "i32"); }
Result<std::int64_t> read_i64(JsonValue value) { return read_integer<std::int64_t>(value, "i64"); }

Result<double> read_f64(JsonValue value) {
  if (!value.is_number()) return Err(invalid_type(value.describe(), "f64"));
  // Integers are accepted as well and converted, with rounding where they need more than 53 bits.
  return value.as_double();
}

Result<std::optional<JsonValue>> find_declared(JsonValue object, std::string_view key,
                                               bool with_position) {
  std::optional<JsonValue> found;
  // Walks all members even after a match, because a second one with the same key is an error.
  // Repeats of other keys are not looked at, and a value that is no object yields nothing found.
  for (const JsonMember& m : object.members()) {
    if (m.key != key) continue;
    if (found) {
      std::string message = duplicate_field(key);
      // The position, when asked for, is that of the second occurrence, after its key.
      return Err(with_position ? m.located(message) : std::move(message));
    }
    found = m.value;
  }
  return found;
}

}  // namespace tessaron::base
