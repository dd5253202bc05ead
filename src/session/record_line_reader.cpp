#include "session/record_line_reader.h"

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

bool source_ok(const Frame& f) {
  if (!f.media_type_known) return false;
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
  return count(kInputTokens) && count(kOutputTokens) &&
         (f.absent(kCacheCreationInputTokens) || count(kCacheCreationInputTokens)) &&
         (f.absent(kCacheReadInputTokens) || count(kCacheReadInputTokens));
}

bool message_ok(const Frame& f) {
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
std::optional<Role> child_role(const Frame& parent, bool object) {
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

class QuickReader final : public base::JsonHandler {
 public:
  QuickReader(RecordKeep keep, StoredSessionRecord& out) : keep_(keep), out_(out) {
    if (keep_ == RecordKeep::kWhole) {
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

  void on_string(std::string_view text) override {
    if (building_) builder_->on_string(text);
    string_value(text, true);
  }

  // A string value; `decoded` false: `text` is as written, escapes and
  // all, so a value whose text counts leaves the line unproven.
  [[gnu::always_inline]] void string_value(std::string_view text, bool decoded) {
    Frame* f = scalar(&Frame::strings);
    if (f == nullptr) return;
    switch (f->key) {
      case kType:
        if (f->role == Role::kBlock || f->role == Role::kSource) f->tag = tag_of(text);
        break;
      case kRole:
        if (f->role == Role::kMessage) f->tag = tag_of(text);
        break;
      case kMediaType:
        f->media_type_known = ai::image_media_type_from_text(text).has_value();
        break;
      case kStopReason:
        f->stop_reason_known = ai::stop_reason_from_text(text).has_value();
        break;
      case kTs:
        if (f->role == Role::kRecord && keep_ != RecordKeep::kNothing) out_.ts.assign(text);
        break;
      case kRecordId:
        if (f->role == Role::kRecord && keep_ == RecordKeep::kWhole) out_.record_id.emplace(text);
        return;  // its text counts only for the whole record
      default:
        return;
    }
    if (!decoded) sound_ = false;
  }

  void on_key(std::string_view name) override {
    if (building_) builder_->on_key(name);
    key(name);
  }

  // A member's name, decoded.
  [[gnu::always_inline]] void key(std::string_view name) {
    if (skipping_ > 0) return;
    Frame& f = slots_[depth_ - 1].frame;
    f.key = key_of(name);
    if (f.key == kOtherKey) return;
    if (f.has(f.key)) sound_ = false;
    f.seen |= bit(f.key);
  }

  [[gnu::always_inline]] void on_begin(bool object) override {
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

  [[gnu::always_inline]] void on_end() override {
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
    Frame& parent = slots_[depth_ - 1].frame;
    switch (f.role) {
      case Role::kMessage:
        parent.message_ok = message_ok(f);
        break;
      case Role::kBlocks:
        parent.user_blocks_ok = f.all_user;
        parent.reply_blocks_ok = f.all_reply;
        break;
      case Role::kUsage:
        parent.usage_ok = usage_ok(f);
        break;
      case Role::kSource:
        parent.source_ok = source_ok(f);
        break;
      case Role::kResults:
        parent.results_ok = f.all_results;
        break;
      case Role::kBlock:
        if (parent.role == Role::kResults) {
          parent.all_results = parent.all_results && text_or_image_ok(f);
        } else {
          parent.all_user = parent.all_user && user_block_ok(f);
          parent.all_reply = parent.all_reply && reply_block_ok(f);
        }
        break;
      case Role::kRecord:
        break;
    }
  }

 private:
  static void element_failed(Frame& array) {
    array.all_user = false;
    array.all_reply = false;
    array.all_results = false;
  }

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
// checks the JSON as the strict reader does, without its calls per value,
// and hands each value straight to the QuickReader. It proves no more than
// the strict reader would: whatever it is not sure of (a name with an
// escape, an exponent, a number of 20 digits or more, nesting past
// kMaxDepth, bytes it does not expect) leaves the line unproven.
class LineScanner {
 public:
  LineScanner(std::string_view line, QuickReader& reader)
      : p_(reinterpret_cast<const unsigned char*>(line.data())),
        end_(p_ + line.size()),
        reader_(reader) {}

  // True when the line is one JSON value (white space around it allowed)
  // that the strict reader reads, every value of it handed to the reader.
  bool run() {
    skip_space();
    if (!value()) return false;
    while (depth_ > 0) {
      skip_space();
      if (p_ == end_) return false;
      const bool in_object = object_[depth_ - 1];
      if (*p_ == (in_object ? '}' : ']')) {
        close();
        continue;
      }
      if (!first_) {
        if (*p_ != ',') return false;
        ++p_;
        skip_space();
      }
      first_ = false;
      if (in_object) {
        if (p_ == end_ || *p_ != '"') return false;
        std::string_view name;
        if (!string(name) || escaped_) return false;
        reader_.key(name);
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
      }
      if (!value()) return false;
    }
    skip_space();
    return p_ == end_;
  }

 private:
  // Well inside the strict reader's limit.
  static constexpr std::size_t kMaxDepth = 64;

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  void close() {
    ++p_;
    --depth_;
    first_ = false;
    reader_.on_end();
  }

  // Reads one value whose first byte is under p_: a scalar whole, an array
  // or object opened.
  [[gnu::always_inline]] bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        reader_.string_value(text, !escaped_);
        return true;
      }
      case '{':
      case '[': {
        if (depth_ == kMaxDepth) return false;
        const bool object = *p_ == '{';
        ++p_;
        object_[depth_++] = object;
        first_ = true;
        reader_.on_begin(object);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        reader_.on_bool(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        reader_.on_bool(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        reader_.on_null();
        return true;
      default:
        return number();
    }
  }

  template <std::size_t N>
  bool literal(const char (&word)[N]) {
    if (static_cast<std::size_t>(end_ - p_) < N - 1 || std::memcmp(p_, word, N - 1) != 0) {
      return false;
    }
    p_ += N - 1;
    return true;
  }

  // An integer of up to 19 digits, or one with a fraction; the value of
  // anything but a non-negative integer does not count.
  bool number() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    const unsigned char* digits = p_;
    std::uint64_t value = 0;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return false;
    } else {
      while (p_ < end_ && is_digit(*p_)) value = value * 10 + (*p_++ - '0');
      if (p_ - digits > 19) return false;
    }
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      fraction = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    if (fraction || negative) {
      reader_.on_float(0);
    } else {
      reader_.on_unsigned(value);
    }
    return true;
  }

  // p_ is under the opening quote. Gives the text between the quotes as
  // written (escaped_ tells whether it holds escapes) and moves p_ past the
  // closing quote.
  bool string(std::string_view& text) {
    using base::json_string_bytes::scan_plain;
    using base::json_string_bytes::utf8_sequence;
    const unsigned char* p = p_ + 1;
    escaped_ = false;
    for (;;) {
      p = scan_plain(p, end_);
      if (p == end_) return false;
      const unsigned char c = *p;
      if (c == '"') break;
      if (c == '\\') {
        escaped_ = true;
        if (!escape(p)) return false;
        continue;
      }
      if (c < 0x20) return false;
      const std::size_t n = utf8_sequence(p, end_);
      if (n == 0) return false;
      p += n;
    }
    text = std::string_view(reinterpret_cast<const char*>(p_ + 1), p - (p_ + 1));
    p_ = p + 1;
    return true;
  }

  // `p` is under a backslash; moves it past the escape. A surrogate escape
  // passes only as the high half of a pair whose low half follows.
  bool escape(const unsigned char*& p) const {
    ++p;
    if (p == end_) return false;
    switch (*p++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        std::uint32_t unit = 0;
        if (!hex4(p, unit)) return false;
        if (unit < 0xD800 || unit > 0xDFFF) return true;
        if (unit >= 0xDC00) return false;
        if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
        p += 2;
        return hex4(p, unit) && unit >= 0xDC00 && unit <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  bool hex4(const unsigned char*& p, std::uint32_t& unit) const {
    if (end_ - p < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = base::json_string_bytes::hex_value(*p++);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  QuickReader& reader_;
  std::array<bool, kMaxDepth> object_;
  std::size_t depth_ = 0;
  bool first_ = true;
  bool escaped_ = false;
};

}  // namespace

bool scan_record_line(std::string_view line, RecordKeep keep, StoredSessionRecord& out) {
  if (keep == RecordKeep::kWhole) return false;
  QuickReader reader(keep, out);
  return LineScanner(line, reader).run() && reader.proven();
}

bool read_record_line_quickly(std::string_view line, RecordKeep keep, StoredSessionRecord& out) {
  if (scan_record_line(line, keep, out)) return true;
  QuickReader reader(keep, out);
  auto read = base::read_strict_json(line, reader);
  return read && reader.proven();
}

}  // namespace tessaron::session
