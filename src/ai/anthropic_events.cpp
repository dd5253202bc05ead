#include "ai/anthropic_events.h"

#include <array>
#include <optional>
#include <utility>

#include "base/json_errors.h"
#include "base/strict_json.h"

namespace tessaron::ai {
namespace {

using base::DeclaredKeys;
using base::Err;
using base::JsonMember;
using base::JsonValue;
using base::Result;

constexpr std::array<std::string_view, 8> kTags = {"message_start",
                                                   "content_block_start",
                                                   "content_block_delta",
                                                   "content_block_stop",
                                                   "message_delta",
                                                   "message_stop",
                                                   "error",
                                                   "ping"};

// The variant named by a tag value, or the fault's message.
Result<std::size_t> variant_of(JsonValue tag) {
  if (!tag.is_string()) return Err(base::invalid_type(tag.describe(), "variant identifier"));
  const std::string_view text = tag.as_string();
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == text) return i;
  }
  return Err(base::unknown_variant(text, kTags));
}

// Tests the tag where it stands while the text is read, so that a bad tag is
// reported before a syntax fault that follows it.
class TagCheck final : public base::JsonMemberCheck {
 public:
  std::string check_key(std::string_view key) override {
    if (key != "type") return {};
    if (seen_) return base::duplicate_field("type");
    seen_ = true;
    return {};
  }

  std::string check_value(std::string_view key, JsonValue value) override {
    if (key != "type") return {};
    auto variant = variant_of(value);
    return variant ? std::string() : std::move(variant).error();
  }

 private:
  bool seen_ = false;
};

// Member readers. Each writes its target and returns the empty text, or
// returns the fault's message (without a position) and leaves the target in
// an unspecified state. They write straight into the record being built, so
// a decoded event is assembled without intermediate copies.

using Fault = std::string;

Fault read_into(JsonValue value, std::uint32_t& target) {
  auto n = base::read_u32(value);
  if (!n) return std::move(n).error();
  target = *n;
  return {};
}

Fault read_into(JsonValue value, std::optional<std::uint32_t>& target) {
  if (value.is_null()) {
    target.reset();
    return {};
  }
  return read_into(value, target.emplace());
}

Fault read_into(JsonValue value, std::string& target) {
  if (!value.is_string()) return base::invalid_type(value.describe(), "a string");
  target.assign(value.as_string());
  return {};
}

Fault read_into(JsonValue value, std::optional<std::string>& target) {
  if (value.is_null()) {
    target.reset();
    return {};
  }
  return read_into(value, target.emplace());
}

Fault not_struct(JsonValue value, std::string_view record) {
  return base::invalid_type(value.describe(), "struct " + std::string(record));
}

// Walks the members of the record object `value`: each declared one is read
// by `read(field, member value)`; a repeated declared name fails; the first
// missing required name (those below `required`) fails at the end.
template <std::size_t N, class Read>
Fault read_record(JsonValue value, DeclaredKeys<N>& keys, std::size_t required, Read read) {
  for (const JsonMember& m : value.members()) {
    auto field = keys.claim(m.key);
    if (!field) return std::move(field).error();
    if (*field == DeclaredKeys<N>::kUndeclared) continue;
    if (Fault fault = read(*field, m.value); !fault.empty()) return fault;
  }
  for (std::size_t i = 0; i < required; ++i) {
    if (!keys.seen(i)) return base::missing_field(keys.name(i));
  }
  return {};
}

Fault read_into(JsonValue value, AnthropicUsage& usage) {
  if (!value.is_object()) return not_struct(value, "AnthropicUsage");
  DeclaredKeys keys{"input_tokens", "output_tokens", "cache_creation_input_tokens",
                    "cache_read_input_tokens"};
  return read_record(value, keys, 0, [&](int field, JsonValue v) {
    switch (field) {
      case 0:
        return read_into(v, usage.input_tokens);
      case 1:
        return read_into(v, usage.output_tokens);
      case 2:
        return read_into(v, usage.cache_creation_input_tokens);
      default:
        return read_into(v, usage.cache_read_input_tokens);
    }
  });
}

Fault read_into(JsonValue value, AnthropicMessageStart& start) {
  if (!value.is_object()) return not_struct(value, "AnthropicMessageStart");
  DeclaredKeys keys{"usage"};
  return read_record(value, keys, 0, [&](int, JsonValue v) -> Fault {
    if (v.is_null()) {
      start.usage.reset();
      return {};
    }
    return read_into(v, start.usage.emplace());
  });
}

Fault read_into(JsonValue value, AnthropicContentBlock& block) {
  if (!value.is_object()) return not_struct(value, "AnthropicContentBlock");
  DeclaredKeys keys{"type", "id", "name", "input"};
  return read_record(value, keys, 1, [&](int field, JsonValue v) -> Fault {
    switch (field) {
      case 0:
        return read_into(v, block.type);
      case 1:
        return read_into(v, block.id);
      case 2:
        return read_into(v, block.name);
      default:
        if (v.is_null()) {
          block.input.reset();
        } else {
          block.input = v.to_json();
        }
        return {};
    }
  });
}

Fault read_into(JsonValue value, AnthropicDelta& delta) {
  if (!value.is_object()) return not_struct(value, "AnthropicDelta");
  DeclaredKeys keys{"type", "text", "thinking", "partial_json", "signature"};
  return read_record(value, keys, 1, [&](int field, JsonValue v) {
    switch (field) {
      case 0:
        return read_into(v, delta.type);
      case 1:
        return read_into(v, delta.text);
      case 2:
        return read_into(v, delta.thinking);
      case 3:
        return read_into(v, delta.partial_json);
      default:
        return read_into(v, delta.signature);
    }
  });
}

Fault read_into(JsonValue value, AnthropicMessageDeltaPayload& payload) {
  if (!value.is_object()) return not_struct(value, "AnthropicMessageDeltaPayload");
  DeclaredKeys keys{"stop_reason"};
  return read_record(value, keys, 0,
                     [&](int, JsonValue v) { return read_into(v, payload.stop_reason); });
}

Fault read_into(JsonValue value, std::optional<AnthropicUsageDelta>& usage) {
  if (value.is_null()) {
    usage.reset();
    return {};
  }
  if (!value.is_object()) return not_struct(value, "AnthropicUsageDelta");
  AnthropicUsageDelta& target = usage.emplace();
  DeclaredKeys keys{"output_tokens"};
  return read_record(value, keys, 0,
                     [&](int, JsonValue v) { return read_into(v, target.output_tokens); });
}

Fault read_into(JsonValue value, AnthropicError& error) {
  if (!value.is_object()) return not_struct(value, "AnthropicError");
  DeclaredKeys keys{"message"};
  return read_record(value, keys, 0, [&](int, JsonValue v) { return read_into(v, error.message); });
}

// Reads the members of the variant that a tag selects into an event, one
// member at a time, in member order.
class VariantReader {
 public:
  // Declared member names per variant, required ones first.
  static constexpr std::array<std::array<std::string_view, 2>, 8> kNames = {{
      {"message", ""},
      {"index", "content_block"},
      {"index", "delta"},
      {"index", ""},
      {"delta", "usage"},
      {"", ""},
      {"error", ""},
      {"", ""},
  }};
  static constexpr std::array<std::size_t, 8> kRequired = {1, 2, 2, 1, 1, 0, 1, 0};

  VariantReader(std::size_t tag, AnthropicEvent& event) : tag_(tag), event_(event) {
    switch (tag) {
      case 0:
        event.value.emplace<AnthropicEvent::MessageStart>();
        break;
      case 1:
        event.value.emplace<AnthropicEvent::ContentBlockStart>();
        break;
      case 2:
        event.value.emplace<AnthropicEvent::ContentBlockDelta>();
        break;
      case 3:
        event.value.emplace<AnthropicEvent::ContentBlockStop>();
        break;
      case 4:
        event.value.emplace<AnthropicEvent::MessageDelta>();
        break;
      case 5:
        event.value.emplace<AnthropicEvent::MessageStop>();
        break;
      case 6:
        event.value.emplace<AnthropicEvent::Error>();
        break;
      default:
        event.value.emplace<AnthropicEvent::Ping>();
        break;
    }
  }

  // Reads `m` when the variant declares it; skips it otherwise.
  Fault member(const JsonMember& m) {
    const auto& names = kNames[tag_];
    std::size_t field = 0;
    while (field < names.size() && (names[field].empty() || names[field] != m.key)) ++field;
    if (field == names.size()) return {};
    if (seen_[field]) return base::duplicate_field(m.key);
    seen_[field] = true;
    const JsonValue v = m.value;
    auto& e = event_.value;
    switch (tag_ * 2 + field) {
      case 0:
        return read_into(v, std::get<AnthropicEvent::MessageStart>(e).message);
      case 2:
        return read_into(v, std::get<AnthropicEvent::ContentBlockStart>(e).index);
      case 3:
        return read_into(v, std::get<AnthropicEvent::ContentBlockStart>(e).content_block);
      case 4:
        return read_into(v, std::get<AnthropicEvent::ContentBlockDelta>(e).index);
      case 5:
        return read_into(v, std::get<AnthropicEvent::ContentBlockDelta>(e).delta);
      case 6:
        return read_into(v, std::get<AnthropicEvent::ContentBlockStop>(e).index);
      case 8:
        return read_into(v, std::get<AnthropicEvent::MessageDelta>(e).delta);
      case 9:
        return read_into(v, std::get<AnthropicEvent::MessageDelta>(e).usage);
      default:  // 12
        return read_into(v, std::get<AnthropicEvent::Error>(e).error);
    }
  }

  // The first required member that never came.
  Fault finish() const {
    for (std::size_t i = 0; i < kRequired[tag_]; ++i) {
      if (!seen_[i]) return base::missing_field(kNames[tag_][i]);
    }
    return {};
  }

 private:
  std::size_t tag_;
  AnthropicEvent& event_;
  std::array<bool, 2> seen_{};
};

}  // namespace

namespace {

// Reads the event object `root` into `event`. Faults of the tag carry a
// position; faults of the variant's members do not.
Fault read_event(JsonValue root, AnthropicEvent& event) {
  if (!root.is_object()) {
    return root.located(
        base::invalid_type(root.describe(), "internally tagged enum AnthropicEvent"));
  }
  // One walk over the members. A fault of a variant member is kept while the
  // rest is still searched for a fault of the tag, which is reported first
  // (the tag is tested where it stands, as the text is read).
  std::optional<VariantReader> reader;
  bool before_tag = false;  // members came before the tag
  Fault fault;
  for (const JsonMember& m : root.members()) {
    if (m.key == "type") {
      if (reader) return m.located(base::duplicate_field("type"));
      auto variant = variant_of(m.value);
      if (!variant) return m.value.located(variant.error());
      reader.emplace(*variant, event);
      if (before_tag) {
        for (const JsonMember& early : root.members()) {
          if (early.key == "type") break;
          if (fault.empty()) fault = reader->member(early);
        }
      }
    } else if (!reader) {
      before_tag = true;
    } else if (fault.empty()) {
      fault = reader->member(m);
    }
  }
  if (!reader) return root.located_at_end(base::missing_field("type"));
  if (fault.empty()) fault = reader->finish();
  return fault;
}

}  // namespace

namespace {

// The common event, a content_block_delta that puts its tag first, read in
// one pass without a tree. It gives up (and the full reader takes over, with
// its exact error texts) on anything else: another tag, a member before the
// tag, a repeated or mistyped member, a missing one, a syntax fault, text
// after the object. What it accepts it decodes exactly as the full reader.
class DeltaReader final : public base::JsonHandler {
 public:
  // Reads into `event` (made a content_block_delta), where the result of
  // decode_anthropic_event is built; false when the full reader must decide,
  // which then builds `event` anew.
  explicit DeltaReader(AnthropicEvent& event)
      : target_(event.value.emplace<AnthropicEvent::ContentBlockDelta>()), delta_(target_.delta) {}

  bool read(std::string_view data) {
    base::StrictJsonOptions options;
    options.recursion_limit = base::kJsonRecursionLimit;
    return base::read_strict_json(data, *this, options) && !failed_ && done_ && index_seen_ &&
           delta_seen_ && delta_type_seen_;
  }

  void on_null() override {
    if (skip_ == 0 && expect_ == Expect::kDeltaText) {
      field_->reset();  // null counts as absent
      field_ = nullptr;
      expect_ = Expect::kNone;
    } else {
      scalar();
    }
  }
  void on_bool(bool) override { scalar(); }
  void on_unsigned(std::uint64_t value) override {
    if (skip_ == 0 && expect_ == Expect::kIndex && value <= 0xFFFFFFFFu) {
      target_.index = static_cast<std::uint32_t>(value);
      expect_ = Expect::kNone;
    } else {
      scalar();
    }
  }
  void on_signed(std::int64_t) override { scalar(); }
  void on_float(double) override { scalar(); }
  void on_string(std::string_view text) override {
    if (skip_ != 0) return;
    switch (expect_) {
      case Expect::kTag:
        if (text != "content_block_delta") failed_ = true;
        break;
      case Expect::kDeltaType:
        delta_.type.assign(text);
        break;
      case Expect::kDeltaText:
        // Decoded in place when it had escapes (decode_buffer), else copied.
        if (text.data() != field_->value().data()) field_->value().assign(text);
        field_ = nullptr;
        break;
      case Expect::kSkip:
        break;
      default:
        failed_ = true;
    }
    expect_ = Expect::kNone;
  }
  void on_key(std::string_view key) override {
    if (skip_ != 0) return;
    if (depth_ == 1) {
      if (!tag_seen_) {
        tag_seen_ = key == "type";
        expect_ = tag_seen_ ? Expect::kTag : Expect::kNone;
        failed_ |= !tag_seen_;
      } else if (key == "type") {
        failed_ = true;
      } else if (key == "index") {
        failed_ |= index_seen_;
        index_seen_ = true;
        expect_ = Expect::kIndex;
      } else if (key == "delta") {
        failed_ |= delta_seen_;
        delta_seen_ = true;
        expect_ = Expect::kDelta;
      } else {
        expect_ = Expect::kSkip;
      }
      return;
    }
    // In the delta.
    std::optional<std::string>* field = key == "text"           ? &delta_.text
                                        : key == "thinking"     ? &delta_.thinking
                                        : key == "partial_json" ? &delta_.partial_json
                                        : key == "signature"    ? &delta_.signature
                                                                : nullptr;
    if (field != nullptr) {
      failed_ |= (seen_fields_ & bit(key)) != 0;
      seen_fields_ |= bit(key);
      field_ = field;
      field_->emplace();
      expect_ = Expect::kDeltaText;
    } else if (key == "type") {
      failed_ |= delta_type_seen_;
      delta_type_seen_ = true;
      expect_ = Expect::kDeltaType;
    } else {
      expect_ = Expect::kSkip;
    }
  }
  void on_begin(bool object) override {
    if (skip_ != 0 || expect_ == Expect::kSkip) {
      ++skip_;
      expect_ = Expect::kNone;
      return;
    }
    if (!object || (depth_ == 0 ? expect_ != Expect::kNone : expect_ != Expect::kDelta)) {
      failed_ = true;
      ++skip_;
      return;
    }
    ++depth_;
    expect_ = Expect::kNone;
  }
  void on_end() override {
    if (skip_ != 0) {
      --skip_;
      return;
    }
    --depth_;
    if (depth_ == 0) done_ = true;
  }
  std::string& decode_buffer() override {
    if (skip_ == 0 && expect_ == Expect::kDeltaText) return field_->value();
    return JsonHandler::decode_buffer();
  }

 private:
  enum class Expect { kNone, kTag, kIndex, kDelta, kDeltaType, kDeltaText, kSkip };

  static unsigned bit(std::string_view key) {
    return key == "text" ? 1u : key == "thinking" ? 2u : key == "partial_json" ? 4u : 8u;
  }
  // A scalar where none of the declared members wants one fails; in a
  // skipped member it is ignored.
  void scalar() {
    if (skip_ != 0) return;
    if (expect_ != Expect::kSkip) failed_ = true;
    expect_ = Expect::kNone;
  }

  int depth_ = 0;  // 1 in the event object, 2 in its delta
  int skip_ = 0;   // containers open inside a skipped member
  Expect expect_ = Expect::kNone;
  std::optional<std::string>* field_ = nullptr;
  bool failed_ = false;
  bool done_ = false;
  bool tag_seen_ = false;
  bool index_seen_ = false;
  bool delta_seen_ = false;
  bool delta_type_seen_ = false;
  unsigned seen_fields_ = 0;
  AnthropicEvent::ContentBlockDelta& target_;
  AnthropicDelta& delta_;
};

}  // namespace

base::Result<AnthropicEvent> decode_anthropic_event(std::string_view data) {
  // Built in place, so that the event is not moved on its way out.
  base::Result<AnthropicEvent> result{AnthropicEvent{}};
  if (DeltaReader(*result).read(data)) return result;
  base::StrictJsonOptions options;
  options.recursion_limit = base::kJsonRecursionLimit;
  options.allow_trailing_text = true;  // looked at only once the event has decoded
  auto document = base::parse_strict_json(data, options);
  if (!document) {
    // A fault of the tag that stands before the syntax fault is the one to
    // report: read again, testing the tag where it stands. Only failing
    // payloads pay for this.
    TagCheck check;
    options.member_check = &check;
    auto again = base::parse_strict_json(data, options);
    return Err(again ? std::move(document).error() : std::move(again).error());
  }
  if (Fault fault = read_event(document->root(), *result); !fault.empty()) {
    return Err(std::move(fault));
  }
  if (auto end = document->expect_end(); !end) return Err(end.error());
  return result;
}

}  // namespace tessaron::ai
