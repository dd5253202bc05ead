/*
 * Converts messages, content blocks, token usage and tool schemas to and from JSON, and computes
 * how long their compact JSON text would be without writing it out. Reading runs top down: a
 * reader checks the JSON type, picks a form by its tag where there is one, reads the members it
 * knows and passes nested values on, stopping at the first fault with an error text. The main
 * readers are templates over const or mutable JSON, so one body either copies or moves strings
 * out. Writers and length functions are parallel sets of overloads, so a change to a written
 * member has to be made in both.
 */
#include "ai/message.h"

#include <array>
#include <span>
#include <type_traits>
#include <utility>

#include "base/json_errors.h"
#include "base/json_write.h"

namespace tessaron::ai {
namespace {

using base::Err;
using base::Result;
using nlohmann::json;

// Position is meaning here: entry i is the text of the enumerator with value i, because the code
// casts between index and enumerator in both directions. Reordering one side alone would silently
// swap media types.
constexpr std::array<std::string_view, 4> kMediaTypeTexts = {"image/jpeg", "image/png", "image/gif",
                                                             "image/webp"};
// Indexed by StopReason's numeric value, under the same position rule as the media types.
constexpr std::array<std::string_view, 4> kStopReasonTexts = {"end_turn", "tool_use", "max_tokens",
                                                              "stop_sequence"};
// read_message takes index 0 as the user form and the other index as the assistant form.
constexpr std::array<std::string_view, 2> kRoles = {"user", "assistant"};
// The order matches the case numbers in read_content_block, where the last entry, index 4, is
// handled by the default branch.
constexpr std::array<std::string_view, 5> kContentBlockTypes = {"text", "image", "tool_use",
                                                                "thinking", "redacted_thinking"};
// Index 2, tool_result, is the form read_user_block handles after its switch.
constexpr std::array<std::string_view, 3> kUserBlockTypes = {"text", "image", "tool_result"};
constexpr std::array<std::string_view, 2> kToolResultBlockTypes = {"text", "image"};

// This text stands in for the detailed error of a faulty block, which read_untagged drops.
constexpr std::string_view kUserContentMismatch =
    "data did not match any variant of untagged enum UserContent";
constexpr std::string_view kToolResultContentMismatch =
    "data did not match any variant of untagged enum ToolResultContent";

// ---------------------------------------------------------------------------
// Writing. Objects are filled through their map with keys in ascending order,
// so every insertion lands at the end hint.

class ObjectWriter {
 public:
  // map_ refers to the object held by value_, so value_ has to be declared, and thus initialised,
  // first. A copied writer would still add to the original's map.
  ObjectWriter() : value_(json::value_t::object), map_(value_.get_ref<json::object_t&>()) {}

  // Keys must come in ascending byte order.
  void add(std::string_view key, json&& member) {
    // With ascending keys the end hint makes each insertion amortised constant time. A key out of
    // order would still land in its sorted place, just more slowly, and a repeated key would leave
    // the first member standing.
    map_.emplace_hint(map_.end(), std::string(key), std::move(member));
  }

  // Callers write std::move(out).take() to mark the writer as spent: value_ has been moved from,
  // so nothing may be added afterwards.
  json take() && { return std::move(value_); }

 private:
  json value_;
  json::object_t& map_;
};

// Copies the view into an owned string, so table entries and literals can be passed directly.
json string_value(std::string_view text) { return json(json::string_t(text)); }

// Overload resolution on the element type picks the writer, which lets one template serve block
// lists and message lists alike.
template <class Blocks>
json array_of(const Blocks& blocks) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json out(json::value_t::array);
  auto& array = out.get_ref<json::array_t&>();
  array.reserve(blocks.size());
  for (const auto& block : blocks) array.push_back(to_json(block));
  return out;
}

// ---------------------------------------------------------------------------
// Reading. `J` is `const json` (copying reads) or `json` (moving reads); the
// same code serves both, and only `take_*` differ.

template <class J>
using Map = std::conditional_t<std::is_const_v<J>, const json::object_t, json::object_t>;

// get_ref throws on a type mismatch, so callers must have checked is_object() first.
template <class J>
Map<J>& map_of(J& object) {
  return object.template get_ref<Map<J>&>();
}

// The member `key`, or nullptr when it is missing. With `null_is_absent` a
// null member counts as missing (the rule for optional fields).
template <class J>
J* member(Map<J>& map, std::string_view key, bool null_is_absent = false) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  // A null stop_reason is therefore treated as missing, while a null content, looked up without
  // the flag, is returned and fails its type check.
  if (null_is_absent && it->second.is_null()) return nullptr;
  return &it->second;
}

// The value must already be known to be a string. In the moving form the member stays in its map
// with its text moved out, so it can be read just once.
template <class J>
std::string take_string(J& value) {
  if constexpr (std::is_const_v<J>) {
    return value.template get_ref<const std::string&>();
  } else {
    return std::move(value.template get_ref<std::string&>());
  }
}

// Takes a whole JSON value of whatever type. The moving form leaves null behind in the source
// object.
template <class J>
json take_value(J& value) {
  if constexpr (std::is_const_v<J>) {
    return value;
  } else {
    return std::move(value);
  }
}

// A required or optional text field; `*out` is written only on success.
template <class J>
Result<void> read_text(J* value, std::string& out) {
  if (!value->is_string()) return Err(base::invalid_type_of(*value, "a string"));
  out = take_string(*value);
  return {};
}

// Overload for optional fields: success engages the optional, and a failure leaves it as it was.
// The caller has already ruled out a null pointer.
template <class J>
Result<void> read_text(J* value, std::optional<std::string>& out) {
  if (!value->is_string()) return Err(base::invalid_type_of(*value, "a string"));
  out = take_string(*value);
  return {};
}

// A provider's signature: kept only when it is a non-empty string. Anything
// else reads as no signature, so a stray value never makes a history
// unreadable, and writing (which leaves an empty one out) then reading again
// gives the same record.
template <class J>
std::optional<std::string> read_signature(J* value) {
  // A missing member arrives as a null pointer, so callers can pass the result of member()
  // straight in.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text = take_string(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// Numbers gain nothing from being moved, so one const version serves both reading modes. The
// pointer must not be null.
Result<void> read_count(const json* value, std::uint32_t& out) {
  auto count = base::read_u32(*value);
  if (!count) return Err(std::move(count).error());
  out = *count;
  return {};
}

// Overload for the cache counts, where a successful read engages the optional, even for zero.
Result<void> read_count(const json* value, std::optional<std::uint32_t>& out) {
  auto count = base::read_u32(*value);
  if (!count) return Err(std::move(count).error());
  out = *count;
  return {};
}

// The index of the tag string in `names`, or the tag's error text.
Result<std::size_t> read_tag(const json& tag, std::span<const std::string_view> names) {
  if (!tag.is_string()) return Err(base::invalid_type_of(tag, "variant identifier"));
  const auto& text = tag.get_ref<const std::string&>();
  // The match is exact and case-sensitive. With kUserBlockTypes, "image" gives 1 and "Image" ends
  // in the unknown-variant error.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return Err(base::unknown_variant(text, names));
}

// The form index of a tagged object: the object's tag member must name one
// of `names`.
template <class J>
Result<std::size_t> read_form(Map<J>& map, std::string_view tag_key,
                              std::span<const std::string_view> names) {
  // The lookup does not treat null as absent, so "type": null is reported as a wrong type and not
  // as a missing field.
  J* tag = member<J>(map, tag_key);
  if (tag == nullptr) return Err(base::missing_field(tag_key));
  return read_tag(*tag, names);
}

// Relies on E's values running from 0 to N-1 in table order: "image/png" is entry 1 and becomes
// the enumerator with value 1. Callers name E explicitly because no argument reveals it.
template <class E, std::size_t N>
Result<E> read_enum(const json& value, const std::array<std::string_view, N>& names,
                    std::string_view expected) {
  if (!value.is_string()) return Err(base::invalid_type_of(value, expected));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return Err(base::unknown_variant(text, names));
}

// Every record reader follows the same order: the fields it knows are read
// in the object's key order (ascending), so the first bad field by key wins;
// then required fields that were missing are reported in declaration order.

template <class J>
Result<ImageSource> read_image_source(J& value) {
  // This check must precede map_of, which needs an object.
  if (!value.is_object()) return Err(base::invalid_type_of(value, "struct ImageSource"));
  auto& map = map_of(value);
  ImageSource source;
  // The lookups can all be done up front because reading moves text out of members but erases
  // none, so the pointers stay valid throughout.
  J* data = member<J>(map, "data");
  J* media_type = member<J>(map, "media_type");
  // With the flag set, a null ref leaves source.ref unset and raises no error.
  J* ref = member<J>(map, "ref", true);
  J* type = member<J>(map, "type");
  if (data) {
    if (auto r = read_text(data, source.data); !r) return Err(std::move(r).error());
  }
  if (media_type) {
    auto parsed = read_enum<ImageMediaType>(*media_type, kMediaTypeTexts, "enum ImageMediaType");
    if (!parsed) return Err(std::move(parsed).error());
    source.media_type = *parsed;
  }
  if (ref) {
    if (auto r = read_text(ref, source.ref); !r) return Err(std::move(r).error());
  }
  if (type) {
    if (auto r = read_text(type, source.type); !r) return Err(std::move(r).error());
  }
  // Missing fields are checked after the present ones have been read. For {"data": 5} the wrong
  // type of data is reported, although type and media_type are missing too.
  if (!type) return Err(base::missing_field("type"));
  if (!media_type) return Err(base::missing_field("media_type"));
  if (!data) return Err(base::missing_field("data"));
  return source;
}

// Holds nothing but numbers, so it takes const JSON even when the surrounding message is being
// moved from.
Result<TokenUsage> read_token_usage(const json& value) {
  if (!value.is_object()) return Err(base::invalid_type_of(value, "struct TokenUsage"));
  const auto& map = map_of(value);
  TokenUsage usage;
  // A null cache count is taken as unset. The two required counts below are looked up without that
  // rule, so a null there goes on to read_count as a present value.
  const json* cache_creation = member<const json>(map, "cache_creation_input_tokens", true);
  const json* cache_read = member<const json>(map, "cache_read_input_tokens", true);
  const json* input = member<const json>(map, "input_tokens");
  const json* output = member<const json>(map, "output_tokens");
  if (cache_creation) {
    if (auto r = read_count(cache_creation, usage.cache_creation_input_tokens); !r)
      return Err(std::move(r).error());
  }
  if (cache_read) {
    if (auto r = read_count(cache_read, usage.cache_read_input_tokens); !r)
      return Err(std::move(r).error());
  }
  if (input) {
    if (auto r = read_count(input, usage.input_tokens); !r) return Err(std::move(r).error());
  }
  if (output) {
    if (auto r = read_count(output, usage.output_tokens); !r) return Err(std::move(r).error());
  }
  // Reached once every present count has been accepted, so a bad output_tokens is reported ahead
  // of a missing input_tokens.
  if (!input) return Err(base::missing_field("input_tokens"));
  if (!output) return Err(base::missing_field("output_tokens"));
  return usage;
}

// The single field of a one-field block form, e.g. `text` of a text block.
template <class J>
Result<std::string> read_only_text(Map<J>& map, std::string_view key) {
  // Other members of the block are ignored, not rejected. A null under the key counts as present
  // and fails in read_text.
  J* value = member<J>(map, key);
  if (!value) return Err(base::missing_field(key));
  std::string out;
  if (auto r = read_text(value, out); !r) return Err(std::move(r).error());
  return out;
}

// Map<J> is an alias over conditional_t, from which J cannot be deduced, so calls have to spell
// out read_only_source<J>.
template <class J>
Result<ImageSource> read_only_source(Map<J>& map) {
  J* source = member<J>(map, "source");
  if (!source) return Err(base::missing_field("source"));
  return read_image_source(*source);
}

template <class J>
Result<ToolResultBlock> read_tool_result_block(J& value) {
  if (!value.is_object()) {
    return Err(base::invalid_type_of(value, "internally tagged enum ToolResultBlock"));
  }
  auto& map = map_of(value);
  auto form = read_form<J>(map, "type", kToolResultBlockTypes);
  if (!form) return Err(std::move(form).error());
  // read_tag has already turned unknown tags into errors, so an index other than 0 here means the
  // image form.
  if (*form == 0) {
    auto text = read_only_text<J>(map, "text");
    if (!text) return Err(std::move(text).error());
    return ToolResultBlock(ToolResultBlock::Text{std::move(*text)});
  }
  auto source = read_only_source<J>(map);
  if (!source) return Err(std::move(source).error());
  return ToolResultBlock(ToolResultBlock::Image{std::move(*source)});
}

// Untagged content: a string is the text form, an array of blocks the block
// form; anything else, and any fault inside any block, is `mismatch`.
template <class Content, class J, class ReadBlock>
Result<Content> read_untagged(J& value, std::string_view mismatch, ReadBlock read_block) {
  // An empty string is accepted as text too. Content with one text block and the same content as a
  // bare string stay distinct forms.
  if (value.is_string()) return Content(take_string(value));
  if (!value.is_array()) return Err(std::string(mismatch));
  // The reference carries J's constness on to the elements, so read_block copies or moves in step
  // with the outer value.
  auto& array = value.template get_ref<
      std::conditional_t<std::is_const_v<J>, const json::array_t&, json::array_t&>>();
  typename Content::Blocks blocks;
  blocks.reserve(array.size());
  for (auto& element : array) {
    auto block = read_block(element);
    // The block's own error is replaced by the general text. For [{"type": "text"}], the missing
    // text field comes out as the mismatch message, with no hint of which block failed.
    if (!block) return Err(std::string(mismatch));
    blocks.push_back(std::move(*block));
  }
  return Content(std::move(blocks));
}

// The lambda is needed because a function template's name cannot be passed as a callable until its
// type argument is settled.
template <class J>
Result<ToolResultContent> read_tool_result_content(J& value) {
  return read_untagged<ToolResultContent>(value, kToolResultContentMismatch,
                                          [](J& block) { return read_tool_result_block(block); });
}

template <class J>
Result<UserContentBlock> read_user_block(J& value) {
  if (!value.is_object()) {
    return Err(base::invalid_type_of(value, "internally tagged enum UserContentBlock"));
  }
  auto& map = map_of(value);
  auto form = read_form<J>(map, "type", kUserBlockTypes);
  if (!form) return Err(std::move(form).error());
  switch (*form) {
    case 0: {
      auto text = read_only_text<J>(map, "text");
      if (!text) return Err(std::move(text).error());
      return UserContentBlock(UserContentBlock::Text{std::move(*text)});
    }
    case 1: {
      auto source = read_only_source<J>(map);
      if (!source) return Err(std::move(source).error());
      return UserContentBlock(UserContentBlock::Image{std::move(*source)});
    }
    // Index 2 is the remaining possibility, and its longer reading follows the switch.
    default:
      break;
  }
  UserContentBlock::ToolResult result;
  // Looked up without the null rule, so a null content reaches read_tool_result_content and gives
  // the mismatch text.
  J* content = member<J>(map, "content");
  J* is_error = member<J>(map, "is_error");
  J* tool_use_id = member<J>(map, "tool_use_id");
  if (content) {
    auto read = read_tool_result_content(*content);
    if (!read) return Err(std::move(read).error());
    result.content = std::move(*read);
  }
  // When is_error is missing, the field keeps its initial value. A null counts as present here and
  // is handed to read_bool.
  if (is_error) {
    auto flag = base::read_bool(*is_error);
    if (!flag) return Err(std::move(flag).error());
    result.is_error = *flag;
  }
  if (tool_use_id) {
    if (auto r = read_text(tool_use_id, result.tool_use_id); !r) return Err(std::move(r).error());
  }
  // When both required fields are missing, tool_use_id is the one named, even though content sorts
  // first as a key.
  if (!tool_use_id) return Err(base::missing_field("tool_use_id"));
  if (!content) return Err(base::missing_field("content"));
  return UserContentBlock(std::move(result));
}

// Errors collapse at two levels: a fault within a tool result's content first becomes the
// ToolResultContent mismatch, and this call then replaces that with the UserContent one.
template <class J>
Result<UserContent> read_user_content(J& value) {
  return read_untagged<UserContent>(value, kUserContentMismatch,
                                    [](J& block) { return read_user_block(block); });
}

// Unlike the user block path, errors from here reach the caller of read_message unchanged, so they
// name the actual field or tag at fault.
template <class J>
Result<ContentBlock> read_content_block(J& value) {
  if (!value.is_object()) {
    return Err(base::invalid_type_of(value, "internally tagged enum ContentBlock"));
  }
  auto& map = map_of(value);
  auto form = read_form<J>(map, "type", kContentBlockTypes);
  if (!form) return Err(std::move(form).error());
  switch (*form) {
    case 0: {
      auto text = read_only_text<J>(map, "text");
      if (!text) return Err(std::move(text).error());
      return ContentBlock(ContentBlock::Text{std::move(*text)});
    }
    case 1: {
      auto source = read_only_source<J>(map);
      if (!source) return Err(std::move(source).error());
      return ContentBlock(ContentBlock::Image{std::move(*source)});
    }
    case 2: {
      ContentBlock::ToolUse call;
      J* id = member<J>(map, "id");
      J* input = member<J>(map, "input");
      J* name = member<J>(map, "name");
      // Reading the signature ahead of the other members does not disturb the rule that the first
      // bad key wins, because read_signature cannot fail.
      call.signature = read_signature(member<J>(map, "signature"));
      if (id) {
        if (auto r = read_text(id, call.id); !r) return Err(std::move(r).error());
      }
      // No type check is made: input may be an object, a number or even null, as long as the
      // member is there.
      if (input) call.input = take_value(*input);
      if (name) {
        if (auto r = read_text(name, call.name); !r) return Err(std::move(r).error());
      }
      // The reporting order is id, name, input, which differs from the key order used for reading.
      if (!id) return Err(base::missing_field("id"));
      if (!name) return Err(base::missing_field("name"));
      if (!input) return Err(base::missing_field("input"));
      return ContentBlock(std::move(call));
    }
    case 3: {
      ContentBlock::Thinking thinking;
      // A signature of the wrong type is dropped here without an error, whereas a wrong type in
      // thinking fails the block.
      thinking.signature = read_signature(member<J>(map, "signature"));
      J* text = member<J>(map, "thinking");
      if (!text) return Err(base::missing_field("thinking"));
      if (auto r = read_text(text, thinking.thinking); !r) return Err(std::move(r).error());
      return ContentBlock(std::move(thinking));
    }
    // Index 4, redacted_thinking. Being the default branch, it also ensures that each path through
    // the switch returns.
    default: {
      auto data = read_only_text<J>(map, "data");
      if (!data) return Err(std::move(data).error());
      return ContentBlock(ContentBlock::RedactedThinking{std::move(*data)});
    }
  }
}

template <class J>
Result<Message> read_message(J& value) {
  if (!value.is_object()) {
    return Err(base::invalid_type_of(value, "internally tagged enum Message"));
  }
  auto& map = map_of(value);
  auto form = read_form<J>(map, "role", kRoles);
  if (!form) return Err(std::move(form).error());
  J* content = member<J>(map, "content");
  if (*form == 0) {
    // The user form has no other members to read, so missing content can be reported at once.
    if (!content) return Err(base::missing_field("content"));
    auto read = read_user_content(*content);
    if (!read) return Err(std::move(read).error());
    return Message(Message::User{std::move(*read)});
  }

  AssistantMessage message;
  // assistant_to_json writes null for an unset stop_reason, and the null rule here turns it back
  // into an unset field.
  J* stop_reason = member<J>(map, "stop_reason", true);
  J* usage = member<J>(map, "usage", true);
  if (content) {
    // A bare string, which user content allows, is an error in an assistant message.
    if (!content->is_array()) return Err(base::invalid_type_of(*content, "a sequence"));
    auto& array = content->template get_ref<
        std::conditional_t<std::is_const_v<J>, const json::array_t&, json::array_t&>>();
    message.content.reserve(array.size());
    for (auto& element : array) {
      auto block = read_content_block(element);
      // One bad block fails the whole message, and the blocks read so far are discarded.
      if (!block) return Err(std::move(block).error());
      message.content.push_back(std::move(*block));
    }
  }
  if (stop_reason) {
    auto reason = read_enum<StopReason>(*stop_reason, kStopReasonTexts, "enum StopReason");
    if (!reason) return Err(std::move(reason).error());
    message.stop_reason = *reason;
  }
  if (usage) {
    auto counts = read_token_usage(*usage);
    if (!counts) return Err(std::move(counts).error());
    message.usage = *counts;
  }
  // Comes last on purpose of the shared order: with content missing and stop_reason unknown, the
  // error is about stop_reason.
  if (!content) return Err(base::missing_field("content"));
  return Message(std::move(message));
}

// Stops at the first bad message and returns its error without saying which position it held. An
// empty array gives an empty list.
template <class J>
Result<std::vector<Message>> read_messages(J& value) {
  if (!value.is_array()) return Err(base::invalid_type_of(value, "a sequence"));
  auto& array = value.template get_ref<
      std::conditional_t<std::is_const_v<J>, const json::array_t&, json::array_t&>>();
  std::vector<Message> messages;
  messages.reserve(array.size());
  for (auto& element : array) {
    auto message = read_message(element);
    if (!message) return Err(std::move(message).error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

template <class J>
Result<ToolSchema> read_tool_schema(J& value) {
  if (!value.is_object()) return Err(base::invalid_type_of(value, "struct ToolSchema"));
  auto& map = map_of(value);
  ToolSchema schema;
  J* description = member<J>(map, "description");
  J* input_schema = member<J>(map, "input_schema");
  J* name = member<J>(map, "name");
  if (description) {
    if (auto r = read_text(description, schema.description); !r) return Err(std::move(r).error());
  }
  // Accepts whatever JSON value is present, null included, without checking that it is a schema.
  if (input_schema) schema.input_schema = take_value(*input_schema);
  if (name) {
    if (auto r = read_text(name, schema.name); !r) return Err(std::move(r).error());
  }
  // For an empty object the error names the field name, since the missing fields are checked in
  // the order name, description, input_schema.
  if (!name) return Err(base::missing_field("name"));
  if (!description) return Err(base::missing_field("description"));
  if (!input_schema) return Err(base::missing_field("input_schema"));
  return schema;
}

}  // namespace

// ---------------------------------------------------------------------------
// Enumerations.

std::string_view image_media_type_text(ImageMediaType type) {
  // The index is not range-checked, so type must be one of the enumerators that the table covers.
  return kMediaTypeTexts[static_cast<std::size_t>(type)];
}

// Compares exactly, with no trimming or case folding: "image/PNG" gives nullopt, while "image/png"
// gives the enumerator with value 1.
std::optional<ImageMediaType> image_media_type_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kMediaTypeTexts.size(); ++i) {
    if (kMediaTypeTexts[i] == text) return static_cast<ImageMediaType>(i);
  }
  return std::nullopt;
}

// Builds the message and nothing more; comparing a block count with kMaxReplyBlocks is up to the
// caller. The what text goes in front of the colon.
std::string too_many_reply_blocks(std::string_view what) {
  return std::string(what) + ": a reply holds at most " + std::to_string(kMaxReplyBlocks) +
         " content blocks";
}

// Unchecked table lookup, as for media types; to_json and the length code share it, so both see
// the same text.
std::string_view stop_reason_text(StopReason reason) {
  return kStopReasonTexts[static_cast<std::size_t>(reason)];
}

// Inverse of stop_reason_text; an unknown text gives nullopt and leaves the caller to decide what
// that means.
std::optional<StopReason> stop_reason_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStopReasonTexts.size(); ++i) {
    if (kStopReasonTexts[i] == text) return static_cast<StopReason>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// as_text.

std::string ToolResultContent::as_text() const {
  if (const auto* text = std::get_if<Text>(&value)) return *text;
  const auto& blocks = std::get<Blocks>(value);
  // The first pass sums the text sizes plus one for each text block, which is one more than the
  // newlines needed. For "ab" and "c" it reserves 5 bytes and the result "ab\nc" takes 4.
  std::size_t size = 0;
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<ToolResultBlock::Text>(&block.value)) {
      size += text->text.size() + 1;
    }
  }
  std::string out;
  out.reserve(size);
  // A flag is used because testing out.empty() would lose the newline after a leading empty text:
  // "" and "a" give "\na". Image blocks are skipped and add no separator.
  bool first = true;
  for (const auto& block : blocks) {
    if (const auto* text = std::get_if<ToolResultBlock::Text>(&block.value)) {
      if (!first) out += '\n';
      out += text->text;
      first = false;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writing.

json to_json(ImageMediaType type) { return string_value(image_media_type_text(type)); }

json to_json(StopReason reason) { return string_value(stop_reason_text(reason)); }

json to_json(const ImageSource& source) {
  ObjectWriter out;
  out.add("data", json(source.data));
  out.add("media_type", to_json(source.media_type));
  // An unset ref is left out entirely. Its place between media_type and type keeps the keys
  // ascending, as ObjectWriter requires.
  if (source.ref) out.add("ref", json(*source.ref));
  out.add("type", json(source.type));
  return std::move(out).take();
}

// Unset cache counts are omitted, but one that is set to zero is written as 0, so reading can tell
// the two apart.
json to_json(const TokenUsage& usage) {
  ObjectWriter out;
  if (usage.cache_creation_input_tokens) {
    out.add("cache_creation_input_tokens", json(*usage.cache_creation_input_tokens));
  }
  if (usage.cache_read_input_tokens) {
    out.add("cache_read_input_tokens", json(*usage.cache_read_input_tokens));
  }
  out.add("input_tokens", json(usage.input_tokens));
  out.add("output_tokens", json(usage.output_tokens));
  return std::move(out).take();
}

// The tag goes in after the payload because "source" and "text" both sort before "type".
json to_json(const ToolResultBlock& block) {
  ObjectWriter out;
  if (const auto* text = std::get_if<ToolResultBlock::Text>(&block.value)) {
    out.add("text", json(text->text));
    out.add("type", string_value("text"));
  } else {
    out.add("source", to_json(std::get<ToolResultBlock::Image>(block.value).source));
    out.add("type", string_value("image"));
  }
  return std::move(out).take();
}

// The two forms stay apart in the output: text becomes a bare JSON string and blocks become an
// array, which is how read_untagged tells them apart.
json to_json(const ToolResultContent& content) {
  if (const auto* text = std::get_if<ToolResultContent::Text>(&content.value)) return json(*text);
  return array_of(std::get<ToolResultContent::Blocks>(content.value));
}

json to_json(const UserContentBlock& block) {
  ObjectWriter out;
  // The case numbers follow the order of the variant's alternatives. If the two fell out of step,
  // std::get would throw.
  switch (block.value.index()) {
    case 0:
      out.add("text", json(std::get<UserContentBlock::Text>(block.value).text));
      out.add("type", string_value("text"));
      break;
    case 1:
      out.add("source", to_json(std::get<UserContentBlock::Image>(block.value).source));
      out.add("type", string_value("image"));
      break;
    default: {
      const auto& result = std::get<UserContentBlock::ToolResult>(block.value);
      out.add("content", to_json(result.content));
      // A false flag is omitted, and read_user_block then leaves the field at its initial value.
      if (result.is_error) out.add("is_error", json(true));
      out.add("tool_use_id", json(result.tool_use_id));
      out.add("type", string_value("tool_result"));
      break;
    }
  }
  return std::move(out).take();
}

json to_json(const UserContent& content) {
  if (const auto* text = std::get_if<UserContent::Text>(&content.value)) return json(*text);
  return array_of(std::get<UserContent::Blocks>(content.value));
}

json to_json(const ContentBlock& block) {
  ObjectWriter out;
  // As in the user block writer, the cases depend on the order of alternatives in ContentBlock's
  // variant.
  switch (block.value.index()) {
    case 0:
      out.add("text", json(std::get<ContentBlock::Text>(block.value).text));
      out.add("type", string_value("text"));
      break;
    case 1:
      out.add("source", to_json(std::get<ContentBlock::Image>(block.value).source));
      out.add("type", string_value("image"));
      break;
    case 2: {
      const auto& call = std::get<ContentBlock::ToolUse>(block.value);
      out.add("id", json(call.id));
      out.add("input", json(call.input));
      out.add("name", json(call.name));
      // An empty signature is treated like an unset one, and length_of repeats this condition so
      // that the lengths agree.
      if (call.signature && !call.signature->empty()) out.add("signature", json(*call.signature));
      out.add("type", string_value("tool_use"));
      break;
    }
    case 3: {
      const auto& thinking = std::get<ContentBlock::Thinking>(block.value);
      if (thinking.signature && !thinking.signature->empty()) {
        out.add("signature", json(*thinking.signature));
      }
      out.add("thinking", json(thinking.thinking));
      out.add("type", string_value("thinking"));
      break;
    }
    default:
      out.add("data", json(std::get<ContentBlock::RedactedThinking>(block.value).data));
      out.add("type", string_value("redacted_thinking"));
      break;
  }
  return std::move(out).take();
}

namespace {

// The assistant fields; `role` is inserted between `content` and
// `stop_reason` when writing a message.
json assistant_to_json(const AssistantMessage& message, bool with_role) {
  ObjectWriter out;
  out.add("content", array_of(message.content));
  if (with_role) out.add("role", string_value("assistant"));
  // An unset stop_reason is written as null, while an unset usage is left out. compact_json_length
  // counts the four bytes of that null.
  out.add("stop_reason", message.stop_reason ? to_json(*message.stop_reason) : json(nullptr));
  if (message.usage) out.add("usage", to_json(*message.usage));
  return std::move(out).take();
}

}  // namespace

// The result has no role, so message_from_json would reject it with a missing-field error; the
// Message overload below adds the role.
json to_json(const AssistantMessage& message) { return assistant_to_json(message, false); }

json to_json(const Message& message) {
  if (const auto* user = std::get_if<Message::User>(&message.value)) {
    ObjectWriter out;
    out.add("content", to_json(user->content));
    out.add("role", string_value("user"));
    return std::move(out).take();
  }
  // Message::Assistant is taken as the alternative left once User is ruled out, and std::get would
  // throw for another one.
  return assistant_to_json(std::get<Message::Assistant>(message.value), true);
}

json to_json(const std::vector<Message>& messages) { return array_of(messages); }

// Keys go in by byte order, which is neither the order in which missing fields are reported nor a
// sign of importance.
json to_json(const ToolSchema& schema) {
  ObjectWriter out;
  out.add("description", json(schema.description));
  out.add("input_schema", json(schema.input_schema));
  out.add("name", json(schema.name));
  return std::move(out).take();
}

// ---------------------------------------------------------------------------
// Compact length: mirrors the writers above member by member.

namespace {

// ObjectLength adds nothing for a value's own quotes, so this figure has to include them along
// with any escapes.
std::size_t text_length(std::string_view text) { return base::compact_json_string_length(text); }

// Builds a small JSON number so that the digits are counted by the same library code as other
// values.
std::size_t count_length(std::uint32_t count) { return base::compact_json_length(json(count)); }

// Adds up an object's compact text; every key the writers use is plain ASCII.
class ObjectLength {
 public:
  ObjectLength& add(std::string_view key, std::size_t value_length) {
    // The 3 covers the key's two quotes and the colon, and each member after the first adds a
    // comma. The key is counted without escapes, so it must contain nothing that JSON would
    // escape.
    length_ += (members_++ == 0 ? 0 : 1) + key.size() + 3 + value_length;  // ,"key":value
    return *this;
  }
  // The 2 is for the braces. For {"a":1} the member adds 0 + 1 + 3 + 1 = 5, and the total is 7;
  // with no members the total is 2.
  std::size_t total() const { return length_ + 2; }

 private:
  std::size_t length_ = 0;
  std::size_t members_ = 0;
};

// These must be declared before array_length. The functions sit in an unnamed namespace, which
// argument-dependent lookup on the block types does not search, so the template finds just the
// overloads visible at its definition.
std::size_t length_of(const ToolResultBlock& block);
std::size_t length_of(const UserContentBlock& block);
std::size_t length_of(const ContentBlock& block);

template <class Blocks>
std::size_t array_length(const Blocks& blocks) {
  // Three blocks need two brackets and two commas, which is 3 + 1 = 4. The empty list is a
  // separate case because the same sum would give 1 for [], which takes 2.
  std::size_t n = blocks.empty() ? 2 : blocks.size() + 1;  // brackets and commas
  for (const auto& block : blocks) n += length_of(block);
  return n;
}

// Follows to_json(const ImageSource&), including its condition on ref. The order of the add calls
// does not affect the sum.
std::size_t length_of(const ImageSource& source) {
  ObjectLength out;
  out.add("data", text_length(source.data));
  out.add("media_type", text_length(image_media_type_text(source.media_type)));
  if (source.ref) out.add("ref", text_length(*source.ref));
  return out.add("type", text_length(source.type)).total();
}

std::size_t length_of(const TokenUsage& usage) {
  ObjectLength out;
  // The presence tests must match those of the writer: a count that is set to zero still
  // contributes its key and one digit.
  if (usage.cache_creation_input_tokens) {
    out.add("cache_creation_input_tokens", count_length(*usage.cache_creation_input_tokens));
  }
  if (usage.cache_read_input_tokens) {
    out.add("cache_read_input_tokens", count_length(*usage.cache_read_input_tokens));
  }
  out.add("input_tokens", count_length(usage.input_tokens));
  return out.add("output_tokens", count_length(usage.output_tokens)).total();
}

// A "text" or "image" block, the forms the three block kinds share.
std::size_t text_block_length(std::string_view text) {
  // For the text hi, the members take 4 + 3 + 4 = 11 and 1 + 4 + 3 + 6 = 14 bytes, and the braces
  // make it 27.
  return ObjectLength().add("text", text_length(text)).add("type", text_length("text")).total();
}

std::size_t image_block_length(const ImageSource& source) {
  // add returns a reference to the temporary, which lives until the end of the full expression, so
  // chaining through to total() is valid.
  return ObjectLength().add("source", length_of(source)).add("type", text_length("image")).total();
}

std::size_t length_of(const ToolResultBlock& block) {
  if (const auto* text = std::get_if<ToolResultBlock::Text>(&block.value)) {
    return text_block_length(text->text);
  }
  return image_block_length(std::get<ToolResultBlock::Image>(block.value).source);
}

// Needs no brackets or braces of its own, since the string length and array_length each cover
// their own delimiters.
std::size_t length_of(const ToolResultContent& content) {
  if (const auto* text = std::get_if<ToolResultContent::Text>(&content.value)) {
    return text_length(*text);
  }
  return array_length(std::get<ToolResultContent::Blocks>(content.value));
}

std::size_t length_of(const UserContentBlock& block) {
  switch (block.value.index()) {
    case 0:
      return text_block_length(std::get<UserContentBlock::Text>(block.value).text);
    case 1:
      return image_block_length(std::get<UserContentBlock::Image>(block.value).source);
    default: {
      const auto& result = std::get<UserContentBlock::ToolResult>(block.value);
      ObjectLength out;
      out.add("content", length_of(result.content));
      // Added under the writer's condition, so a false flag adds no key, comma or value.
      if (result.is_error) out.add("is_error", 4);  // true
      out.add("tool_use_id", text_length(result.tool_use_id));
      return out.add("type", text_length("tool_result")).total();
    }
  }
}

std::size_t length_of(const ContentBlock& block) {
  ObjectLength out;
  switch (block.value.index()) {
    case 0:
      return text_block_length(std::get<ContentBlock::Text>(block.value).text);
    case 1:
      return image_block_length(std::get<ContentBlock::Image>(block.value).source);
    case 2: {
      const auto& call = std::get<ContentBlock::ToolUse>(block.value);
      out.add("id", text_length(call.id));
      // The input can be any JSON value, so its length comes from the general function and not
      // from an overload here.
      out.add("input", base::compact_json_length(call.input));
      out.add("name", text_length(call.name));
      // Must stay the same test as in to_json; counting an empty signature would overstate the
      // length by a whole member.
      if (call.signature && !call.signature->empty()) {
        out.add("signature", text_length(*call.signature));
      }
      return out.add("type", text_length("tool_use")).total();
    }
    case 3: {
      const auto& thinking = std::get<ContentBlock::Thinking>(block.value);
      if (thinking.signature && !thinking.signature->empty()) {
        out.add("signature", text_length(*thinking.signature));
      }
      out.add("thinking", text_length(thinking.thinking));
      return out.add("type", text_length("thinking")).total();
    }
    default:
      out.add("data", text_length(std::get<ContentBlock::RedactedThinking>(block.value).data));
      return out.add("type", text_length("redacted_thinking")).total();
  }
}

}  // namespace

// Matches the length of to_json(message) in compact form and so includes the role. The result
// counts bytes of output, with no whitespace between tokens.
std::size_t compact_json_length(const Message& message) {
  ObjectLength out;
  if (const auto* user = std::get_if<Message::User>(&message.value)) {
    const auto& content = user->content.value;
    if (const auto* text = std::get_if<UserContent::Text>(&content)) {
      out.add("content", text_length(*text));
    } else {
      out.add("content", array_length(std::get<UserContent::Blocks>(content)));
    }
    return out.add("role", text_length("user")).total();
  }
  const auto& reply = std::get<Message::Assistant>(message.value);
  out.add("content", array_length(reply.content));
  out.add("role", text_length("assistant"));
  // The 4 is the length of null. An unset stop_reason thus adds 1 + 11 + 3 + 4 = 19 bytes, the
  // size of ,"stop_reason":null.
  out.add("stop_reason", reply.stop_reason ? text_length(stop_reason_text(*reply.stop_reason)) : 4);
  if (reply.usage) out.add("usage", length_of(*reply.usage));
  return out.total();
}

// Has to cover the same three members as to_json(const ToolSchema&), none of which is conditional.
std::size_t compact_json_length(const ToolSchema& schema) {
  return ObjectLength()
      .add("description", text_length(schema.description))
      .add("input_schema", base::compact_json_length(schema.input_schema))
      .add("name", text_length(schema.name))
      .total();
}

// ---------------------------------------------------------------------------
// Reading.

Result<Message> message_from_json(const json& value) { return read_message(value); }
// The named parameter is an lvalue of type json, so J is deduced as json and strings are moved
// out; the const overload deduces const json and copies. After this call the caller's value should
// count as consumed, even on an error, since members read before the fault may already be empty.
Result<Message> message_from_json(json&& value) { return read_message(value); }

Result<std::vector<Message>> messages_from_json(const json& value) { return read_messages(value); }
// Moving avoids a second copy of long message texts, at the cost of leaving the source array's
// strings moved out.
Result<std::vector<Message>> messages_from_json(json&& value) { return read_messages(value); }

Result<ToolSchema> tool_schema_from_json(const json& value) { return read_tool_schema(value); }
// Here the description, the name and the whole input_schema tree are moved and not copied.
Result<ToolSchema> tool_schema_from_json(json&& value) { return read_tool_schema(value); }

}  // namespace tessaron::ai
