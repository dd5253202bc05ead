#pragma once

// The strict JSON reader: UTF-8 JSON text (RFC 8259, nothing more) in, an
// immutable order-preserving tree out. Every object member is kept in text
// order, repeated keys included, so that a record reader can reject a repeat
// of one of its own declared keys; each value knows where it stands in the
// text, so that errors can name a line and column.
//
//   auto doc = base::parse_strict_json(text);
//   if (!doc) return Err("invalid JSON: " + doc.error());
//   for (const base::JsonMember& m : doc->root().members()) ...
//
// What is rejected (each with one message, followed by " at line L column C"):
// invalid UTF-8 anywhere, lone surrogate escapes (unless the options replace
// them), raw control characters in
// strings, trailing commas, leading zeros, NaN/Infinity and other bare words,
// a number that overflows to infinity, text after the value, nesting beyond
// the caller's limit. An integer beyond 64 bits is valid and is kept as a
// floating value. The messages read like these:
//
//   expected value at line 1 column 1
//   EOF while parsing an object at line 1 column 12
//   trailing characters at line 1 column 5
//   recursion limit exceeded at line 1 column 128
//   control character (\u0000-\u001F) found while parsing a string at ...
//   invalid unicode code point at ...        (invalid UTF-8 inside a string)
//   number out of range at ...
//
// Positions. A position is given as the number of bytes of the text that the
// reader had consumed when it stopped; `text_position` turns that into a
// 1-based line and a column that counts the bytes consumed on that line. So
// the column is the 1-based byte column of the last consumed byte (0 when
// nothing of the line was consumed). Where the reader stops at a byte it does
// not accept (an unexpected character, text after the value), that byte
// counts as consumed, so the column points at it; at the end of the text the
// column is that of the last byte.
//
// Nothing here throws (apart from std::bad_alloc). The reader never recurses:
// any depth of input is safe, the limit only decides where an error starts.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_errors.h"
#include "base/result.h"

namespace tessaron::base {

// The nesting limit most readers use. With limit L, arrays and objects may be
// nested L - 1 levels deep (the outermost one counting as the first level);
// opening level L fails with "recursion limit exceeded". So with 128, 127
// levels pass and 128 fail.
inline constexpr std::size_t kJsonRecursionLimit = 128;

// Line (1-based) and column (bytes consumed on that line) after the first
// `consumed` bytes of `text`. `consumed` is clamped to the text's size.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition text_position(std::string_view text, std::size_t consumed);

enum class JsonKind : std::uint8_t {
  kNull,
  kBool,
  kUnsigned,  // a non-negative integer that fits 64 bits
  kSigned,    // a negative integer that fits 64 bits
  kFloat,     // has a fraction or exponent, is "-0", or is an integer beyond 64 bits
  kString,
  kArray,
  kObject,
};

class JsonValue;
struct JsonMember;

namespace strict_json_internal {

// One value (or object key) of the tree, 16 bytes. Nodes are stored in text
// order: a container is followed by its whole subtree; an object's children
// are alternately key and value. Internal to the reader.
struct Node {
  JsonKind kind;
  std::uint8_t flags;  // kKeyFlag, kArenaFlag
  std::uint16_t unused;
  std::uint32_t begin;  // offset of the value's first byte
  union {
    bool boolean;
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
    double float_value;
    struct {
      std::uint32_t offset;  // into the text, or into the arena with kArenaFlag
      std::uint32_t length;
    } string;
    struct {
      std::uint32_t next;  // index of the first node after the subtree
      std::uint32_t end;   // offset after the closing bracket
    } container;
  };
};
inline constexpr std::uint8_t kKeyFlag = 1;
inline constexpr std::uint8_t kArenaFlag = 2;

struct Data {
  std::string_view text;
  std::vector<Node> nodes;
  std::string arena;  // strings that held escapes, decoded
  std::size_t value_end = 0;
};

struct Access;  // the reader's way to make handles

}  // namespace strict_json_internal

// The elements of an array, in order. Iterating yields JsonValue.
class JsonElements {
 public:
  class iterator;
  iterator begin() const;
  iterator end() const;

 private:
  friend class JsonValue;
  JsonElements(const strict_json_internal::Data* data, std::uint32_t first, std::uint32_t last)
      : data_(data), first_(first), last_(last) {}
  const strict_json_internal::Data* data_;
  std::uint32_t first_, last_;
};

// The members of an object in text order, repeated keys included. Iterating
// yields JsonMember.
class JsonMembers {
 public:
  class iterator;
  iterator begin() const;
  iterator end() const;

 private:
  friend class JsonValue;
  JsonMembers(const strict_json_internal::Data* data, std::uint32_t first, std::uint32_t last)
      : data_(data), first_(first), last_(last) {}
  const strict_json_internal::Data* data_;
  std::uint32_t first_, last_;
};

// A cheap handle to one value of a JsonDocument, passed by value. It stays
// valid while the document lives (moving the document keeps it valid) and the
// parsed text is unchanged. The accessors `as_*` require the matching kind.
class JsonValue {
 public:
  JsonKind kind() const { return node().kind; }
  bool is_null() const { return kind() == JsonKind::kNull; }
  bool is_bool() const { return kind() == JsonKind::kBool; }
  bool is_integer() const { return kind() == JsonKind::kUnsigned || kind() == JsonKind::kSigned; }
  bool is_number() const { return is_integer() || kind() == JsonKind::kFloat; }
  bool is_string() const { return kind() == JsonKind::kString; }
  bool is_array() const { return kind() == JsonKind::kArray; }
  bool is_object() const { return kind() == JsonKind::kObject; }

  bool as_bool() const { return node().boolean; }
  std::uint64_t as_unsigned() const { return node().unsigned_value; }
  std::int64_t as_signed() const { return node().signed_value; }
  // Any number as a double.
  double as_double() const;
  // The string's text with escapes decoded (valid UTF-8).
  std::string_view as_string() const {
    const auto& n = node();
    const char* base =
        (n.flags & strict_json_internal::kArenaFlag) ? data_->arena.data() : data_->text.data();
    return {base + n.string.offset, n.string.length};
  }

  // Number of elements of an array or members of an object (repeats
  // counted), 0 for any other value. Linear in that number.
  std::size_t size() const;
  // The elements of an array; empty for any other value.
  JsonElements elements() const;
  // The members of an object; empty for any other value.
  JsonMembers members() const;
  // The value of the LAST member named `key` (the one a generic value keeps),
  // or nullopt (also when this is not an object). Linear in the number of
  // members.
  std::optional<JsonValue> find(std::string_view key) const;

  // The value as a generic JSON value; of a repeated key the last occurrence
  // is kept. Not recursive: any depth is safe.
  nlohmann::json to_json() const;

  // How the value is described in "invalid type: " and "invalid value: "
  // texts: "null", "boolean `true`", "integer `7`", "floating point `1.5`",
  // "string \"abc\"", "sequence", "map".
  std::string describe() const;

  // Offsets of the value's first byte and of the byte after its last.
  std::size_t begin_offset() const { return node().begin; }
  std::size_t end_offset() const;

  // `message` followed by " at line L column C" for an error about this value
  // found by a reader that has just met it: after a scalar; for an array or
  // object just before its opening bracket (a reader does not enter a
  // container whose kind is already wrong).
  std::string located(std::string_view message) const;
  // `message` with the position after the value; for an object that is its
  // closing brace (where "missing field" is found).
  std::string located_at_end(std::string_view message) const;

 private:
  friend class JsonDocument;
  friend class JsonElements;
  friend class JsonMembers;
  friend struct JsonMember;
  friend struct strict_json_internal::Access;
  JsonValue(const strict_json_internal::Data* data, std::uint32_t index)
      : data_(data), index_(index) {}
  const strict_json_internal::Node& node() const { return data_->nodes[index_]; }

  const strict_json_internal::Data* data_;
  std::uint32_t index_;
};

// One member of an object.
struct JsonMember {
  std::string_view key;
  JsonValue value;
  JsonValue key_node;  // the key as a string value, for its offsets

  // `message` followed by the position after the key and the white space
  // after it, where a reader finds that a key is repeated.
  std::string located(std::string_view message) const;
};

class JsonElements::iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = JsonValue;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = JsonValue;
  iterator() = default;
  JsonValue operator*() const { return JsonValue(data_, index_); }
  iterator& operator++();
  iterator operator++(int) {
    iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const iterator& other) const { return index_ == other.index_; }

 private:
  friend class JsonElements;
  iterator(const strict_json_internal::Data* data, std::uint32_t index)
      : data_(data), index_(index) {}
  const strict_json_internal::Data* data_ = nullptr;
  std::uint32_t index_ = 0;
};

class JsonMembers::iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = JsonMember;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = JsonMember;
  iterator() = default;
  JsonMember operator*() const;
  iterator& operator++();
  iterator operator++(int) {
    iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const iterator& other) const { return index_ == other.index_; }

 private:
  friend class JsonMembers;
  iterator(const strict_json_internal::Data* data, std::uint32_t index)
      : data_(data), index_(index) {}
  const strict_json_internal::Data* data_ = nullptr;
  std::uint32_t index_ = 0;  // the member's key node
};

// A check run on the members of the top-level object WHILE it is read, for a
// record reader whose faults must be reported in member order, before any
// syntax fault further on (a tagged record whose tag is tested where it
// stands, a record that rejects a repeated declared key at once). Both calls
// return an empty string to go on, or a message that ends the read with that
// message and a position. Not called when the top-level value is not an
// object, nor for members of nested containers.
class JsonMemberCheck {
 public:
  virtual ~JsonMemberCheck() = default;
  // Right after a member's key. An error is positioned after the key and the
  // white space after it.
  virtual std::string check_key(std::string_view key) = 0;
  // A scalar value after it is read, or an array or object when its opening
  // bracket is met, before its contents are read (it then looks empty; its
  // kind, describe() and begin_offset() are what count). `value` may be used
  // during the call only. An error is positioned as JsonValue::located does.
  virtual std::string check_value(std::string_view key, JsonValue value) = 0;
};

struct StrictJsonOptions {
  // See kJsonRecursionLimit.
  std::size_t recursion_limit = kJsonRecursionLimit;
  // When set, the read stops after the first value and text after it is left
  // for JsonDocument::expect_end (for readers that decode the value before
  // looking at the rest); otherwise anything but white space after the value
  // is the error "trailing characters".
  bool allow_trailing_text = false;
  // Optional; must outlive the call.
  JsonMemberCheck* member_check = nullptr;
  // When set, a surrogate escape that is not half of a pair (a high one not
  // followed by a low one, or a low one alone) reads as U+FFFD instead of
  // failing, as malformed UTF-8 does where a body is decoded leniently; for
  // text from peers whose encoders cut pairs apart. What follows a lone high
  // surrogate is read as it stands.
  bool replace_lone_surrogates = false;
  // The most values (scalars, arrays and objects; keys not counted) the text
  // may hold; the first one over fails with "too many values". 0: no limit.
  // Bounds the memory a generic value of an untrusted text takes.
  std::size_t max_values = 0;
};

// A parsed text. Refers to the text it was parsed from, which the caller must
// keep alive and unchanged while the document or any JsonValue of it is used.
// Movable; moving keeps the JsonValue handles valid.
class JsonDocument {
 public:
  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;

  JsonValue root() const { return JsonValue(data_.get(), 0); }
  std::string_view text() const { return data_->text; }
  // Offset after the top-level value (before any white space after it).
  std::size_t value_end() const { return data_->value_end; }
  // Succeeds when only white space follows the top-level value; otherwise
  // "trailing characters at line L column C" pointing at the first other byte.
  Result<void> expect_end() const;

  TextPosition position(std::size_t consumed) const { return text_position(data_->text, consumed); }
  // " at line L column C" for `consumed` bytes.
  std::string at(std::size_t consumed) const;

 private:
  friend Result<JsonDocument> parse_strict_json(std::string_view, const StrictJsonOptions&);
  JsonDocument();
  std::unique_ptr<strict_json_internal::Data> data_;
};

// Reads `text` (which must hold exactly one JSON value, white space around it
// allowed, unless `options.allow_trailing_text`). The error text ends with
// " at line L column C". Texts of 4 GiB or more are refused.
Result<JsonDocument> parse_strict_json(std::string_view text,
                                       const StrictJsonOptions& options = {});

// Reads `text` strictly, as parse_strict_json, straight into a generic value
// (faster than building the tree first); of a repeated key the last
// occurrence is kept.
Result<nlohmann::json> parse_strict_json_value(std::string_view text,
                                               std::size_t recursion_limit = kJsonRecursionLimit);
// The same with options; `allow_trailing_text` and `member_check` are not
// used (the whole text must be the one value).
Result<nlohmann::json> parse_strict_json_value(std::string_view text,
                                               const StrictJsonOptions& options);

// Receives the values of a text as the reader meets them, in text order: an
// object's key before its value, a container's end after its last element.
// For readers that want a few values of a known shape without a tree.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void on_null() = 0;
  virtual void on_bool(bool value) = 0;
  virtual void on_unsigned(std::uint64_t value) = 0;  // a non-negative integer of 64 bits
  virtual void on_signed(std::int64_t value) = 0;     // a negative integer of 64 bits
  virtual void on_float(double value) = 0;            // any other number
  // `text` (escapes decoded) is valid only during the call.
  virtual void on_string(std::string_view text) = 0;
  virtual void on_key(std::string_view key) = 0;
  virtual void on_begin(bool object) = 0;  // an object or an array opens
  virtual void on_end() = 0;               // the innermost open one closes

  // Where the reader decodes the next string that holds escapes, appending
  // to what the string holds (cleared by default). A handler may return its
  // target for the value it expects, so that the decoded text lands there;
  // `on_string` then views that target's new text.
  virtual std::string& decode_buffer() {
    scratch_.clear();
    return scratch_;
  }

 private:
  std::string scratch_;
};

// A JsonHandler that builds the generic value of the values it receives, as
// parse_strict_json_value does (of a repeated key the last value is kept).
// For a handler that keeps one part of a text as a generic value while it
// reads the rest itself: it hands that part's values on here, in order.
class JsonValueBuilder final : public JsonHandler {
 public:
  void on_null() override { place(nlohmann::json(nullptr)); }
  void on_bool(bool value) override { place(nlohmann::json(value)); }
  void on_unsigned(std::uint64_t value) override { place(nlohmann::json(value)); }
  void on_signed(std::int64_t value) override { place(nlohmann::json(value)); }
  void on_float(double value) override { place(nlohmann::json(value)); }
  void on_string(std::string_view text) override { place(nlohmann::json(text)); }
  void on_key(std::string_view key) override { key_.assign(key); }
  void on_begin(bool object) override;
  void on_end() override { stack_.pop_back(); }

  // The value built (null when nothing was received).
  nlohmann::json take() { return std::move(root_); }

 private:
  nlohmann::json* place(nlohmann::json&& value);

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

// Reads `text` as parse_strict_json does (same checks, same error texts;
// `options.member_check` is not used), handing the values to `handler`
// instead of building a tree. Returns the offset just after the value. The
// handler may have received values before a fault.
Result<std::size_t> read_strict_json(std::string_view text, JsonHandler& handler,
                                     const StrictJsonOptions& options = {});

// ---------------------------------------------------------------------------
// Helpers for record readers over the tree.

// describe_value for a tree value (see JsonValue::describe).
std::string describe_value(JsonValue value);

// Scalar readers with the texts of json_errors.h (no position; add one with
// JsonValue::located where the record's text asks for it). Integers accept
// only JSON integers: a float (also an integer beyond 64 bits, or 3.0) is a
// type error, an integer outside the range a value error.
Result<std::string> read_string(JsonValue value);
// A string, or none for null.
Result<std::optional<std::string>> read_optional_string(JsonValue value);
Result<bool> read_bool(JsonValue value);
Result<std::uint32_t> read_u32(JsonValue value);
Result<std::uint64_t> read_u64(JsonValue value);
Result<std::int32_t> read_i32(JsonValue value);
Result<std::int64_t> read_i64(JsonValue value);
Result<double> read_f64(JsonValue value);

// The declared member names of one record while its object is walked in
// member order, to reject a repeat of a declared name ("duplicate field
// `name`"); undeclared names may repeat and are not tracked. Names must be
// string literals or otherwise outlive the object.
//
//   DeclaredKeys keys{"id", "method", "params"};
//   for (const JsonMember& m : object.members()) {
//     auto field = keys.claim(m);
//     if (!field) return Err(field.error());
//     switch (*field) { case 0: ...; case DeclaredKeys<3>::kUndeclared: break; }
//   }
template <std::size_t N>
class DeclaredKeys {
 public:
  static constexpr int kUndeclared = -1;
  template <class... Names>
  explicit DeclaredKeys(Names... names) : names_{std::string_view(names)...} {}

  // The index of `key` among the names, or kUndeclared. A name met the
  // second time fails with "duplicate field `name`" (no position).
  Result<int> claim(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names_[i] == key) {
        if (seen_[i]) return Err(duplicate_field(key));
        seen_[i] = true;
        return static_cast<int>(i);
      }
    }
    return kUndeclared;
  }
  // As above for a member; the error carries the position after its key
  // unless `with_position` is false.
  Result<int> claim(const JsonMember& member, bool with_position = true) {
    auto r = claim(member.key);
    if (!r && with_position) return Err(member.located(r.error()));
    return r;
  }
  bool seen(std::size_t index) const { return seen_[index]; }
  std::string_view name(std::size_t index) const { return names_[index]; }

 private:
  std::array<std::string_view, N> names_;
  std::bitset<N> seen_;
};
template <class... Names>
DeclaredKeys(Names...) -> DeclaredKeys<sizeof...(Names)>;

// The member `key` of `object`, or nullopt when it is missing; a second
// member with that name fails with "duplicate field `key`", positioned unless
// `with_position` is false. Requires an object.
Result<std::optional<JsonValue>> find_declared(JsonValue object, std::string_view key,
                                               bool with_position = true);

}  // namespace tessaron::base
