#include "session/record_line_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "ai/message.h"
#include "base/json_string_bytes.h"
#include "base/strict_json.h"

namespace tessaron::session {
namespace {

// The members looked at, in every kind of object. A name of one kind met
// in another is looked at there too; its value counts only where the
// decoder reads it, and a repeat of it leaves the line unproven (which
// costs only the thorough reading).
enum Key : std::uint8_t {
  kType,
  kText,
  kSource,
  kContent,
  kIsError,
  kToolUseId,
  kId,
  kName,
  kInput,
  kThinking,
  kData,
  kMediaType,
  kRef,
  kRole,
  kStopReason,
  kUsage,
  kInputTokens,
  kOutputTokens,
  kCacheCreationInputTokens,
  kCacheReadInputTokens,
  kRecordId,
  kTs,
  kMessage,
  kKeyCount,
  kOtherKey = kKeyCount,
};

// Whether `name`, known to be N - 1 bytes long, is `literal`.
template <std::size_t N>
bool is(std::string_view name, const char (&literal)[N]) {
  return std::memcmp(name.data(), literal, N - 1) == 0;
}

// Every object member is looked up: by length first, so that a name is
// compared with one or a few candidates.
[[gnu::always_inline]] inline Key key_of(std::string_view name) {
  switch (name.size()) {
    case 2:
      if (is(name, "id")) return kId;
      if (is(name, "ts")) return kTs;
      break;
    case 3:
      if (is(name, "ref")) return kRef;
      break;
    case 4:
      if (is(name, "type")) return kType;
      if (is(name, "text")) return kText;
      if (is(name, "role")) return kRole;
      if (is(name, "name")) return kName;
      if (is(name, "data")) return kData;
      break;
    case 5:
      if (is(name, "input")) return kInput;
      if (is(name, "usage")) return kUsage;
      break;
    case 6:
      if (is(name, "source")) return kSource;
      break;
    case 7:
      if (is(name, "content")) return kContent;
      if (is(name, "message")) return kMessage;
      break;
    case 8:
      if (is(name, "is_error")) return kIsError;
      if (is(name, "thinking")) return kThinking;
      break;
    case 9:
      if (is(name, "record_id")) return kRecordId;
      break;
    case 10:
      if (is(name, "media_type")) return kMediaType;
      break;
    case 11:
      if (is(name, "tool_use_id")) return kToolUseId;
      if (is(name, "stop_reason")) return kStopReason;
      break;
    case 12:
      if (is(name, "input_tokens")) return kInputTokens;
      break;
    case 13:
      if (is(name, "output_tokens")) return kOutputTokens;
      break;
    case 23:
      if (is(name, "cache_read_input_tokens")) return kCacheReadInputTokens;
      break;
    case 27:
      if (is(name, "cache_creation_input_tokens")) return kCacheCreationInputTokens;
      break;
    default:
      break;
  }
  return kOtherKey;
}

constexpr std::uint32_t bit(Key key) { return std::uint32_t{1} << key; }

// The tag of a message ("role") or of a block or image source ("type").
enum class Tag : std::uint8_t {
  kNone,
  kUser,
  kAssistant,
  kText,
  kImage,
  kToolResult,
  kToolUse,
  kThinking,
  kRedactedThinking,
  kFileRef,
  kOther,
};

Tag tag_of(std::string_view text) {
  switch (text.size()) {
    case 4:
      if (is(text, "user")) return Tag::kUser;
      if (is(text, "text")) return Tag::kText;
      break;
    case 5:
      if (is(text, "image")) return Tag::kImage;
      break;
    case 8:
      if (is(text, "tool_use")) return Tag::kToolUse;
      if (is(text, "thinking")) return Tag::kThinking;
      if (is(text, "file_ref")) return Tag::kFileRef;
      break;
    case 9:
      if (is(text, "assistant")) return Tag::kAssistant;
      break;
    case 11:
      if (is(text, "tool_result")) return Tag::kToolResult;
      break;
    case 17:
      if (is(text, "redacted_thinking")) return Tag::kRedactedThinking;
      break;
    default:
      break;
  }
  return Tag::kOther;
}

// What a container is to the decoder.
enum class Role : std::uint8_t {
  kRecord,   // the line's object
  kMessage,  // its "message"
  kBlocks,   // the message's "content" array
  kBlock,    // a block of the message or of a tool result
  kResults,  // a tool result's "content" array
  kSource,   // an image block's "source"
  kUsage,    // an assistant message's "usage"
};

// One open container and what was seen in it: for an object, which known
// members it holds and of what kind; for an array, whether every element
// so far is a sound block.
struct Frame {
  Role role = Role::kRecord;
  Key key = kOtherKey;  // the member whose value comes next
  std::uint32_t seen = 0;
  std::uint32_t strings = 0;
  std::uint32_t nulls = 0;
  std::uint32_t bools = 0;
  std::uint32_t counts = 0;  // integers from 0 to 2^32 - 1
  std::uint32_t objects = 0;
  std::uint32_t arrays = 0;
  Tag tag = Tag::kNone;
  bool media_type_known = false;   // kSource
  bool stop_reason_known = false;  // kMessage
  // kMessage, kUsage: a "type" of "image", which makes the object one that
  // a load may replace by a text block (see typed_image_ok).
  bool typed_image = false;
  // Verdicts of the containers inside.
  bool message_ok = false;       // kRecord
  bool user_blocks_ok = false;   // kMessage
  bool reply_blocks_ok = false;  // kMessage
  bool usage_ok = false;         // kMessage
  bool source_ok = false;        // kBlock
  bool results_ok = false;       // kBlock
  bool all_user = true;          // kBlocks
  bool all_reply = true;         // kBlocks
  bool all_results = true;       // kResults

  bool has(Key k) const { return (seen & bit(k)) != 0; }
  bool is_string(Key k) const { return (strings & bit(k)) != 0; }
  bool is_object(Key k) const { return (objects & bit(k)) != 0; }
  bool is_array(Key k) const { return (arrays & bit(k)) != 0; }
  // An optional member: absent or null count alike.
  bool absent(Key k) const { return !has(k) || (nulls & bit(k)) != 0; }
};

// Each verdict below is the decoder's rule for that record (ai::Message
// and its parts), read off the members seen.

// An object of "type" "image" where the decoder reads no block (the
// message, its usage, an image's source) is left unproven: when it names
// its image by reference, a load whose file is gone puts a text block in
// its place, and the thorough reading refuses the line
// (check_stored_message). Lines the store writes hold none.
bool typed_image_ok(const Frame& f) { return !f.typed_image; }

bool source_ok(const Frame& f) {
  if (!f.media_type_known || f.tag == Tag::kImage) return false;
  // Loading puts the bytes where the reference stands.
  const bool attached = f.tag == Tag::kFileRef && f.is_string(kRef);
  if (attached) return true;
  return f.is_string(kType) && f.is_string(kData) && (f.absent(kRef) || f.is_string(kRef));
}

bool text_or_image_ok(const Frame& f) {
  if (f.tag == Tag::kText) return f.is_string(kText);
  if (f.tag == Tag::kImage) return f.is_object(kSource) && f.source_ok;
  return false;
}

bool user_block_ok(const Frame& f) {
  if (f.tag != Tag::kToolResult) return text_or_image_ok(f);
  const bool content = f.is_string(kContent) || (f.is_array(kContent) && f.results_ok);
  const bool is_error = !f.has(kIsError) || (f.bools & bit(kIsError)) != 0;
  return content && is_error && f.is_string(kToolUseId);
}

bool reply_block_ok(const Frame& f) {
  switch (f.tag) {
    case Tag::kToolUse:
      return f.is_string(kId) && f.is_string(kName) && f.has(kInput);
    case Tag::kThinking:
      return f.is_string(kThinking);
    case Tag::kRedactedThinking:
      return f.is_string(kData);
    default:
      return text_or_image_ok(f);
  }
}

bool usage_ok(const Frame& f) {
  auto count = [&](Key k) { return (f.counts & bit(k)) != 0; };
  return typed_image_ok(f) && count(kInputTokens) && count(kOutputTokens) &&
         (f.absent(kCacheCreationInputTokens) || count(kCacheCreationInputTokens)) &&
         (f.absent(kCacheReadInputTokens) || count(kCacheReadInputTokens));
}

bool message_ok(const Frame& f) {
  if (!typed_image_ok(f)) return false;
  if (f.tag == Tag::kUser) {
    return f.is_string(kContent) || (f.is_array(kContent) && f.user_blocks_ok);
  }
  if (f.tag != Tag::kAssistant) return false;
  return f.is_array(kContent) && f.reply_blocks_ok &&
         (f.absent(kStopReason) || f.stop_reason_known) &&
         (f.absent(kUsage) || (f.is_object(kUsage) && f.usage_ok));
}

bool record_ok(const Frame& f) {
  return f.is_string(kTs) && f.is_object(kMessage) && f.message_ok &&
         (f.absent(kRecordId) || f.is_string(kRecordId));
}

// The role of a container opened as the value of the pending member of
// `parent` (or as an element of it); nullopt: the decoder does not read
// into it.
[[gnu::always_inline]] inline std::optional<Role> child_role(const Frame& parent, bool object) {
  switch (parent.role) {
    case Role::kBlocks:
    case Role::kResults:
      if (object) return Role::kBlock;
      return std::nullopt;
    case Role::kRecord:
      if (object && parent.key == kMessage) return Role::kMessage;
      return std::nullopt;
    case Role::kMessage:
      if (!object && parent.key == kContent) return Role::kBlocks;
      if (object && parent.key == kUsage) return Role::kUsage;
      return std::nullopt;
    case Role::kBlock:
      if (object && parent.key == kSource) return Role::kSource;
      if (!object && parent.key == kContent) return Role::kResults;
      return std::nullopt;
    case Role::kSource:
    case Role::kUsage:
      return std::nullopt;
  }
  return std::nullopt;
}

// What a reader keeps of a record's texts: its time and its id, each
// where not null.
struct Keeping {
  std::string* ts = nullptr;
  std::optional<std::string>* record_id = nullptr;
};

// A string value of the pending member of `f` (a known one). False when
// `decoded` is false (`text` as written, escapes and all) and the text
// counts: the line is then left unproven.
[[gnu::always_inline]] inline bool note_string(Frame& f, std::string_view text, bool decoded,
                                               const Keeping& keeping) {
  switch (f.key) {
    case kType:
      if (f.role == Role::kBlock || f.role == Role::kSource) {
        f.tag = tag_of(text);
      } else if (f.role == Role::kMessage || f.role == Role::kUsage) {
        f.typed_image = tag_of(text) == Tag::kImage;
      }
      break;
    case kRole:
      if (f.role == Role::kMessage) f.tag = tag_of(text);
      break;
    case kMediaType:
      f.media_type_known = ai::image_media_type_from_text(text).has_value();
      break;
    case kStopReason:
      f.stop_reason_known = ai::stop_reason_from_text(text).has_value();
      break;
    case kTs:
      if (f.role == Role::kRecord && keeping.ts != nullptr) keeping.ts->assign(text);
      break;
    case kRecordId:
      if (f.role == Role::kRecord && keeping.record_id != nullptr) {
        keeping.record_id->emplace(text);
      }
      return true;  // its text counts only for the whole record
    default:
      return true;
  }
  return decoded;
}

// A member's name in `f`, decoded. False when a known name comes again.
[[gnu::always_inline]] inline bool note_key(Frame& f, std::string_view name) {
  f.key = key_of(name);
  if (f.key == kOtherKey) return true;
  const bool first = !f.has(f.key);
  f.seen |= bit(f.key);
  return first;
}

void element_failed(Frame& array) {
  array.all_user = false;
  array.all_reply = false;
  array.all_results = false;
}

// What the closed container `child` tells its `parent`.
inline void close_into(Frame& parent, const Frame& child) {
  switch (child.role) {
    case Role::kMessage:
      parent.message_ok = message_ok(child);
      break;
    case Role::kBlocks:
      parent.user_blocks_ok = child.all_user;
      parent.reply_blocks_ok = child.all_reply;
      break;
    case Role::kUsage:
      parent.usage_ok = usage_ok(child);
      break;
    case Role::kSource:
      parent.source_ok = source_ok(child);
      break;
    case Role::kResults:
      parent.results_ok = child.all_results;
      break;
    case Role::kBlock:
      if (parent.role == Role::kResults) {
        parent.all_results = parent.all_results && text_or_image_ok(child);
      } else {
        parent.all_user = parent.all_user && user_block_ok(child);
        parent.all_reply = parent.all_reply && reply_block_ok(child);
      }
      break;
    case Role::kRecord:
      break;
  }
}

class QuickReader final : public base::JsonHandler {
 public:
  QuickReader(RecordKeep keep, StoredSessionRecord& out) : keep_(keep), out_(out) {
    if (keep_ != RecordKeep::kNothing) keeping_.ts = &out_.ts;
    if (keep_ == RecordKeep::kWhole) {
      keeping_.record_id = &out_.record_id;
      out_.record_id.reset();
      builder_.emplace();
    }
  }

  bool proven() const { return sound_ && done_; }

  void on_null() override {
    if (building_) builder_->on_null();
    scalar(&Frame::nulls);
  }
  void on_bool(bool value) override {
    if (building_) builder_->on_bool(value);
    scalar(&Frame::bools);
  }
  void on_unsigned(std::uint64_t value) override {
    if (building_) builder_->on_unsigned(value);
    scalar(value <= std::numeric_limits<std::uint32_t>::max() ? &Frame::counts : nullptr);
  }
  void on_signed(std::int64_t value) override {
    if (building_) builder_->on_signed(value);
    scalar(nullptr);
  }
  void on_float(double value) override {
    if (building_) builder_->on_float(value);
    scalar(nullptr);
  }

  // The strict reader hands every text decoded.
  void on_string(std::string_view text) override {
    if (building_) builder_->on_string(text);
    Frame* f = scalar(&Frame::strings);
    if (f != nullptr) note_string(*f, text, /*decoded=*/true, keeping_);
  }

  void on_key(std::string_view name) override {
    if (building_) builder_->on_key(name);
    if (skipping_ > 0) return;
    if (!note_key(slots_[depth_ - 1].frame, name)) sound_ = false;
  }

  void on_begin(bool object) override {
    if (building_) {
      builder_->on_begin(object);
      ++building_;
    } else if (keep_ == RecordKeep::kWhole && skipping_ == 0 && depth_ == 1 &&
               slots_[0].frame.key == kMessage) {
      builder_->on_begin(object);
      building_ = 1;
    }
    if (skipping_ > 0) {
      ++skipping_;
      return;
    }
    if (depth_ == 0) {
      // The array form is left to the thorough reading.
      if (!object) {
        sound_ = false;
        skipping_ = 1;
        return;
      }
      slots_[depth_++].frame = Frame{};
      return;
    }
    Frame& parent = slots_[depth_ - 1].frame;
    if (parent.role == Role::kBlocks || parent.role == Role::kResults) {
      if (!object) element_failed(parent);
    } else if (parent.key != kOtherKey) {
      (object ? parent.objects : parent.arrays) |= bit(parent.key);
    }
    const std::optional<Role> role = child_role(parent, object);
    if (!role || depth_ == slots_.size()) {
      skipping_ = 1;
      return;
    }
    slots_[depth_].frame = Frame{};
    slots_[depth_++].frame.role = *role;
  }

  void on_end() override {
    if (building_ && --building_ == 0) {
      builder_->on_end();
      out_.message = builder_->take();
    } else if (building_) {
      builder_->on_end();
    }
    if (skipping_ > 0) {
      --skipping_;
      return;
    }
    const Frame& f = slots_[--depth_].frame;
    if (depth_ == 0) {
      done_ = record_ok(f);
      return;
    }
    close_into(slots_[depth_ - 1].frame, f);
  }

 private:
  // Notes a scalar of the kind `mask` names (nullptr: none the decoder
  // takes) as the pending member's value; returns the object it belongs
  // to, or nullptr when it is no member of an object looked at.
  [[gnu::always_inline]] Frame* scalar(std::uint32_t Frame::*mask) {
    if (skipping_ > 0) return nullptr;
    if (depth_ == 0) {
      sound_ = false;
      return nullptr;
    }
    Frame& f = slots_[depth_ - 1].frame;
    if (f.role == Role::kBlocks || f.role == Role::kResults) {
      element_failed(f);
      return nullptr;
    }
    if (f.key == kOtherKey) return nullptr;
    if (mask != nullptr) f.*mask |= bit(f.key);
    return &f;
  }

  RecordKeep keep_;
  StoredSessionRecord& out_;
  Keeping keeping_;
  bool sound_ = true;
  bool done_ = false;
  // Deep enough for every container the decoder reads into: record,
  // message, blocks, block, results, block, source. A frame is made when
  // its container opens; the rest are left unmade.
  union Slot {
    Slot() {}
    Frame frame;
  };
  std::array<Slot, 7> slots_;
  std::size_t depth_ = 0;
  // Depth inside a container the decoder does not read into.
  std::size_t skipping_ = 0;
  // Depth inside the message while it is built (RecordKeep::kWhole).
  std::size_t building_ = 0;
  std::optional<base::JsonValueBuilder> builder_;  // RecordKeep::kWhole
};

// The walk of a line for a reader that needs no decoded text but names
// and tags (RecordKeep::kNothing, kTime): one pass over the bytes that
// checks the JSON as the strict reader does and follows the record's
// shape as it goes, so that each container the decoder reads into is
// walked by the code for its kind with its frame at hand, and every other
// value is only checked. It proves no more than the strict reader would:
// whatever it is not sure of (a name with an escape, an exponent, a number
// of 20 digits or more, nesting past kMaxDepth, bytes it does not expect)
// leaves the line unproven.
//
// Each step takes the position and gives the one after what it read, or
// nullptr on any fault, so that the position stays in a register.
class RecordScanner {
 public:
  using Byte = unsigned char;
  using Token = RecordLineShape::Token;

  // `shape`, when given, receives the tokens of the line whose content the
  // walk does not read (its bytes are the caller's to keep).
  RecordScanner(std::string_view line, std::string* ts, RecordLineShape* shape = nullptr)
      : begin_(reinterpret_cast<const Byte*>(line.data())),
        end_(begin_ + line.size()),
        shape_(shape) {
    keeping_.ts = ts;
  }

  bool run() {
    const Byte* p = space(begin_);
    // The array form, like anything but an object, is left to the
    // thorough reading.
    if (p == end_ || *p != '{') return false;
    Frame record;
    p = object(p + 1, record, 1);
    if (p == nullptr) return false;
    return space(p) == end_ && sound_ && record_ok(record);
  }

  // Whether the line is `shape`'s line but in its tokens, each of them
  // sound and of its kind. The walk of such a line reads the same bytes
  // wherever it decides anything, and meets in each token what it met
  // there in the shape's line: it comes to the same verdict.
  bool matches(const RecordLineShape& shape) const {
    const Byte* const known = reinterpret_cast<const Byte*>(shape.bytes.data());
    const Byte* p = begin_;
    std::size_t at = 0;
    for (const RecordLineShape::Span& span : shape.spans) {
      const std::size_t same = span.begin - at;
      if (static_cast<std::size_t>(end_ - p) <= same || !equal(p, known + at, same)) return false;
      p += same;
      at = span.end;
      switch (span.token) {
        case Token::kText:
        case Token::kPlainText: {
          if (*p != '"') return false;
          std::string_view text;
          bool escaped = false;
          p = string(p, text, escaped);
          if (p == nullptr || (escaped && span.token == Token::kPlainText)) return false;
          break;
        }
        case Token::kNumber:
        case Token::kCount:
        case Token::kNotCount: {
          std::uint32_t Frame::*kind = nullptr;
          p = number(p, kind);
          if (p == nullptr) return false;
          const bool count = kind == &Frame::counts;
          if (span.token == Token::kCount && !count) return false;
          if (span.token == Token::kNotCount && count) return false;
          break;
        }
      }
    }
    const std::size_t rest = shape.bytes.size() - at;
    return static_cast<std::size_t>(end_ - p) == rest && equal(p, known + at, rest);
  }

 private:
  // Open containers allowed, well inside the strict reader's limit.
  static constexpr int kMaxDepth = 64;

  static bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

  // Whether the `n` bytes at `a` and `b` are the same: a shape's stretches
  // are short, and a call to memcmp for each costs more than the compare.
  // The last load of each size may overlap the one before it.
  [[gnu::always_inline]] static bool equal(const Byte* a, const Byte* b, std::size_t n) {
    if (n >= 8) {
      for (; n > 8; n -= 8, a += 8, b += 8) {
        if (!same<std::uint64_t>(a, b)) return false;
      }
      return same<std::uint64_t>(a + n - 8, b + n - 8);
    }
    if (n >= 4) return same<std::uint32_t>(a, b) && same<std::uint32_t>(a + n - 4, b + n - 4);
    if (n >= 2) return same<std::uint16_t>(a, b) && same<std::uint16_t>(a + n - 2, b + n - 2);
    return n == 0 || *a == *b;
  }

  template <class Word>
  [[gnu::always_inline]] static bool same(const Byte* a, const Byte* b) {
    Word x;
    Word y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x == y;
  }

  // More tokens than this and the line is kept as no shape.
  static constexpr std::size_t kMaxSpans = 256;

  // Notes the token from `from` to `to` for the shape, if one is made.
  [[gnu::always_inline]] void note_token(const Byte* from, const Byte* to, Token token) {
    if (shape_ == nullptr) return;
    if (shape_->spans.size() == kMaxSpans) {
      shape_ = nullptr;
      too_many_spans_ = true;
      return;
    }
    shape_->spans.push_back({static_cast<std::uint32_t>(from - begin_),
                             static_cast<std::uint32_t>(to - begin_), token});
  }

  // How a text that is the value of `key` (kOtherKey: of no member looked
  // at) counts to the walk; nullopt when its content does.
  static std::optional<Token> text_token(Key key) {
    switch (key) {
      case kType:
      case kRole:
      case kMediaType:
      case kStopReason:
        return std::nullopt;
      case kTs:
        // Kept by a reader that asks, and left unproven when escaped.
        return Token::kPlainText;
      default:
        return Token::kText;
    }
  }

 public:
  bool shape_made() const { return !too_many_spans_; }

 private:
  // Lines as the store writes them hold no white space between tokens:
  // one look settles the usual case.
  [[gnu::always_inline]] const Byte* space(const Byte* p) const {
    if (p<end_&& * p> ' ') [[likely]]
      return p;
    while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
  }

  // The members of an object the decoder reads, as `f` (its role set);
  // `p` is past the opening brace, `depth` counts the open containers.
  const Byte* object(const Byte* p, Frame& f, int depth) {
    p = space(p);
    if (p < end_ && *p == '}') return p + 1;
    for (;;) {
      if (p == end_ || *p != '"') return nullptr;
      std::string_view name;
      bool escaped = false;
      p = string(p, name, escaped);
      if (p == nullptr || escaped) return nullptr;
      if (!note_key(f, name)) sound_ = false;
      p = space(p);
      if (p == end_ || *p != ':') return nullptr;
      p = member(space(p + 1), f, depth);
      if (!next_item(p, '}')) return p;
    }
  }

  // After a member or an element, `p` past it (null when it was not
  // read): true with `p` moved past the comma to the next one; false with
  // `p` moved past `close`, or null when neither follows.
  [[gnu::always_inline]] bool next_item(const Byte*& p, Byte close) const {
    if (p == nullptr) return false;
    p = space(p);
    if (p < end_ && *p == ',') {
      p = space(p + 1);
      return true;
    }
    p = p < end_ && *p == close ? p + 1 : nullptr;
    return false;
  }

  // The value of the pending member of `f`.
  const Byte* member(const Byte* p, Frame& f, int depth) {
    if (p == end_) return nullptr;
    const bool known = f.key != kOtherKey;
    switch (*p) {
      case '"': {
        const Byte* const from = p;
        std::string_view text;
        bool escaped = false;
        p = string(p, text, escaped);
        if (p == nullptr) return p;
        if (known) {
          f.strings |= bit(f.key);
          if (!note_string(f, text, !escaped, keeping_)) sound_ = false;
        }
        if (const std::optional<Token> token = text_token(f.key)) note_token(from, p, *token);
        return p;
      }
      case '{':
      case '[': {
        const bool is_object = *p == '{';
        if (known) (is_object ? f.objects : f.arrays) |= bit(f.key);
        const std::optional<Role> role = child_role(f, is_object);
        if (!role) return skip_container(p, depth);
        if (depth == kMaxDepth) return nullptr;
        Frame child;
        child.role = *role;
        p = is_object ? object(p + 1, child, depth + 1) : elements(p + 1, child, depth + 1);
        if (p != nullptr) close_into(f, child);
        return p;
      }
      default: {
        const Byte* const from = p;
        std::uint32_t Frame::*kind = nullptr;
        p = scalar(p, kind);
        if (p == nullptr) return p;
        if (known && kind != nullptr) f.*kind |= bit(f.key);
        if (is_number(*from)) {
          const bool count = kind == &Frame::counts;
          note_token(from, p, !known ? Token::kNumber : count ? Token::kCount : Token::kNotCount);
        }
        return p;
      }
    }
  }

  // The elements of an array of blocks, as `a` (its role set).
  const Byte* elements(const Byte* p, Frame& a, int depth) {
    p = space(p);
    if (p < end_ && *p == ']') return p + 1;
    for (;;) {
      if (p == end_) return nullptr;
      if (*p == '{') {
        if (depth == kMaxDepth) return nullptr;
        Frame block;
        block.role = Role::kBlock;
        p = object(p + 1, block, depth + 1);
        if (p != nullptr) close_into(a, block);
      } else {
        element_failed(a);
        p = skip_value(p, depth);
      }
      if (!next_item(p, ']')) return p;
    }
  }

  // A value nothing reads into, only checked.
  const Byte* skip_value(const Byte* p, int depth) {
    if (*p == '{' || *p == '[') return skip_container(p, depth);
    const Byte* const from = p;
    if (*p == '"') {
      std::string_view text;
      bool escaped = false;
      p = string(p, text, escaped);
      if (p != nullptr) note_token(from, p, Token::kText);
      return p;
    }
    std::uint32_t Frame::*kind = nullptr;
    p = scalar(p, kind);
    if (p != nullptr && is_number(*from)) note_token(from, p, Token::kNumber);
    return p;
  }

  // Whether a scalar starting with `c` is read as a number.
  static bool is_number(Byte c) { return c != 't' && c != 'f' && c != 'n'; }

  // `p` is under the bracket of a container nothing reads into.
  const Byte* skip_container(const Byte* p, int depth) {
    if (depth == kMaxDepth) return nullptr;
    const bool is_object = *p == '{';
    const Byte close = is_object ? '}' : ']';
    p = space(p + 1);
    if (p < end_ && *p == close) return p + 1;
    for (;;) {
      if (p == end_) return nullptr;
      if (is_object) {
        if (*p != '"') return nullptr;
        std::string_view name;
        bool escaped = false;
        p = string(p, name, escaped);
        if (p == nullptr || escaped) return nullptr;
        p = space(p);
        if (p == end_ || *p != ':') return nullptr;
        p = space(p + 1);
        if (p == end_) return nullptr;
      }
      p = skip_value(p, depth + 1);
      if (!next_item(p, close)) return p;
    }
  }

  // A literal or a number under `p` (not at the end); `kind` is set to the
  // frame's mask for it (left null for a number the decoder takes for no
  // count).
  [[gnu::always_inline]] const Byte* scalar(const Byte* p, std::uint32_t Frame::*& kind) const {
    switch (*p) {
      case 't':
        kind = &Frame::bools;
        return literal(p, "true");
      case 'f':
        kind = &Frame::bools;
        return literal(p, "false");
      case 'n':
        kind = &Frame::nulls;
        return literal(p, "null");
      default:
        return number(p, kind);
    }
  }

  template <std::size_t N>
  const Byte* literal(const Byte* p, const char (&word)[N]) const {
    if (static_cast<std::size_t>(end_ - p) < N - 1 || std::memcmp(p, word, N - 1) != 0) {
      return nullptr;
    }
    return p + N - 1;
  }

  // An integer of up to 19 digits, or one with a fraction; only a
  // non-negative integer below 2^32 is a count.
  [[gnu::always_inline]] const Byte* number(const Byte* p, std::uint32_t Frame::*& kind) const {
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || !is_digit(*p)) return nullptr;
    const Byte* digits = p;
    std::uint64_t value = 0;
    if (*p == '0') {
      ++p;
      if (p < end_ && is_digit(*p)) return nullptr;
    } else {
      while (p < end_ && is_digit(*p)) value = value * 10 + (*p++ - '0');
      if (p - digits > 19) return nullptr;
    }
    bool fraction = false;
    if (p < end_ && *p == '.') {
      ++p;
      if (p == end_ || !is_digit(*p)) return nullptr;
      while (p < end_ && is_digit(*p)) ++p;
      fraction = true;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) return nullptr;
    if (!fraction && !negative && value <= std::numeric_limits<std::uint32_t>::max()) {
      kind = &Frame::counts;
    }
    return p;
  }

  // `p` is under the opening quote. Gives the text between the quotes as
  // written (`escaped` tells whether it holds escapes) and the position
  // past the closing quote.
  [[gnu::always_inline]] const Byte* string(const Byte* p, std::string_view& text,
                                            bool& escaped) const {
    const Byte* q = base::json_string_bytes::scan_plain(p + 1, end_);
    // Most strings are plain ASCII to the closing quote.
    if (q == end_ || *q != '"') [[unlikely]] {
      q = rest_of_string(q, escaped);
      if (q == nullptr) return nullptr;
    }
    text = std::string_view(reinterpret_cast<const char*>(p + 1), q - (p + 1));
    return q + 1;
  }

  // string() past its plain start: `q` is under the first byte that is not
  // plain ASCII (or at the end). Gives the closing quote, or nullptr when
  // the string is not sound.
  [[gnu::noinline]] const Byte* rest_of_string(const Byte* q, bool& escaped) const {
    using base::json_string_bytes::scan_plain;
    using base::json_string_bytes::utf8_sequence;
    for (;;) {
      q = scan_plain(q, end_);
      if (q == end_) return nullptr;
      const Byte c = *q;
      if (c == '"') return q;
      if (c == '\\') {
        escaped = true;
        q = escape(q);
        if (q == nullptr) return nullptr;
        continue;
      }
      if (c < 0x20) return nullptr;
      const std::size_t n = utf8_sequence(q, end_);
      if (n == 0) return nullptr;
      q += n;
    }
  }

  // `p` is under a backslash; gives the position past the escape. A
  // surrogate escape passes only as the high half of a pair whose low half
  // follows.
  const Byte* escape(const Byte* p) const {
    ++p;
    if (p == end_) return nullptr;
    switch (*p++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return p;
      case 'u': {
        std::uint32_t unit = 0;
        if (!hex4(p, unit)) return nullptr;
        if (unit < 0xD800 || unit > 0xDFFF) return p;
        if (unit >= 0xDC00) return nullptr;
        if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
        p += 2;
        return hex4(p, unit) && unit >= 0xDC00 && unit <= 0xDFFF ? p : nullptr;
      }
      default:
        return nullptr;
    }
  }

  bool hex4(const Byte*& p, std::uint32_t& unit) const {
    if (end_ - p < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = base::json_string_bytes::hex_value(*p++);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  const Byte* const begin_;
  const Byte* const end_;
  Keeping keeping_;
  bool sound_ = true;
  RecordLineShape* shape_;
  bool too_many_spans_ = false;
};

}  // namespace

bool scan_record_line(std::string_view line, std::string* ts) {
  return RecordScanner(line, ts).run();
}

bool RecordLineScanner::scan(std::string_view line) {
  if (line.size() > kMaxShapeBytes) return scan_record_line(line, nullptr);
  RecordScanner scanner(line, nullptr, &spare_);
  const std::size_t first = last_ < kept_ ? next_[last_] : 0;
  for (std::size_t k = 0; k < kept_; ++k) {
    const std::size_t i = first + k < kept_ ? first + k : first + k - kept_;
    if (!scanner.matches(shapes_[i])) continue;
    matched(i);
    return true;
  }
  spare_.spans.clear();
  if (!scanner.run()) return false;
  if (!scanner.shape_made()) return true;
  spare_.bytes.assign(line);
  std::size_t slot = kept_;
  if (kept_ < kShapes) {
    ++kept_;
  } else {
    slot = static_cast<std::size_t>(std::min_element(used_.begin(), used_.end()) - used_.begin());
  }
  std::swap(spare_, shapes_[slot]);
  next_[slot] = slot;
  matched(slot);
  return true;
}

void RecordLineScanner::matched(std::size_t i) {
  if (last_ < kept_) next_[last_] = i;
  last_ = i;
  used_[i] = ++clock_;
}

bool read_record_line_quickly(std::string_view line, RecordKeep keep, StoredSessionRecord& out) {
  QuickReader reader(keep, out);
  auto read = base::read_strict_json(line, reader);
  return read && reader.proven();
}

}  // namespace tessaron::session
