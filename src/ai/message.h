#pragma once

// The conversation message model: the records in which a conversation with a
// language model is held, and their JSON form.
//
// Every record is a plain value: lists own their elements, copies are deep and
// nothing is shared between two records. Tagged records (`Message`,
// `ContentBlock`, `UserContentBlock`, `ToolResultBlock`) and untagged content
// (`UserContent`, `ToolResultContent`) hold their form in a `std::variant`
// member named `value` (a default-constructed one holds its first form with
// empty members); each form converts implicitly, so
//
//   Message m = Message::User{UserContent("hello")};
//   ContentBlock b = ContentBlock::ToolUse{"call_1", "read", {{"path", "a"}}};
//   if (auto* user = std::get_if<Message::User>(&m.value)) ...
//
// Optional members have default initializers, so aggregate initialisation may
// leave them out: `TokenUsage{10, 20}`, `ContentBlock::Thinking{"..."}`.
//
// JSON: every record is written to a generic value (`nlohmann::json`, whose
// objects keep their keys in ascending byte order) by `to_json`, which never
// fails. `Message`, lists of messages and `ToolSchema` are read back from a
// generic value; a read yields the whole record or one error text, never a
// partial record, and never throws. Readers taking an rvalue move strings and
// JSON members out of the value instead of copying them.
//
// Readers accept only the object forms the writers produce (plus unknown keys,
// which are ignored, and null for optional fields); records given as arrays of
// their field values, or forms and keys named by position number, are refused
// with the usual type message.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace tessaron::ai {

// The format of an image. JSON form and text: "image/jpeg", "image/png",
// "image/gif", "image/webp".
enum class ImageMediaType { kJpeg, kPng, kGif, kWebp };

// The wire text of `type`, e.g. "image/png".
std::string_view image_media_type_text(ImageMediaType type);
// The media type named by `text` (exact bytes: no case folding, no trimming),
// or nullopt for any other text.
std::optional<ImageMediaType> image_media_type_from_text(std::string_view text);

// Why the model stopped. JSON form: "end_turn", "tool_use", "max_tokens",
// "stop_sequence".
enum class StopReason { kEndTurn, kToolUse, kMaxTokens, kStopSequence };

// The wire text of `reason`, e.g. "end_turn".
std::string_view stop_reason_text(StopReason reason);
// The stop reason named by `text` (exact bytes), or nullopt for any other text.
std::optional<StopReason> stop_reason_from_text(std::string_view text);

// One image. JSON keys: "type", "media_type", "data", "ref".
struct ImageSource {
  // How `data` is encoded; every producer writes "base64".
  std::string type = "base64";
  ImageMediaType media_type = ImageMediaType::kPng;
  // The encoded image bytes (standard base64 when `type` is "base64").
  std::string data;
  // Reference of the image in the image store (a `tessaron-image://`
  // address); left out of the JSON form when absent.
  std::optional<std::string> ref = std::nullopt;

  bool operator==(const ImageSource&) const = default;
};

// Token counts of one model reply. The two cache counts are left out of the
// JSON form when absent.
struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_creation_input_tokens = std::nullopt;
  std::optional<std::uint32_t> cache_read_input_tokens = std::nullopt;

  bool operator==(const TokenUsage&) const = default;
};

// One block of a tool result inside a message, tagged by "type":
// "text" {text} or "image" {source}.
struct ToolResultBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };

  std::variant<Text, Image> value;

  ToolResultBlock() = default;
  ToolResultBlock(Text text) : value(std::move(text)) {}     // NOLINT(google-explicit-constructor)
  ToolResultBlock(Image image) : value(std::move(image)) {}  // NOLINT(google-explicit-constructor)

  bool operator==(const ToolResultBlock&) const = default;
};

// The content of a "tool_result" block, written bare: a JSON string (`Text`)
// or a JSON array of blocks (`Blocks`).
struct ToolResultContent {
  using Text = std::string;
  using Blocks = std::vector<ToolResultBlock>;

  std::variant<Text, Blocks> value;

  ToolResultContent() = default;
  ToolResultContent(Text text) : value(std::move(text)) {}    // NOLINT(google-explicit-constructor)
  ToolResultContent(const char* text) : value(Text(text)) {}  // NOLINT(google-explicit-constructor)
  ToolResultContent(Blocks blocks) : value(std::move(blocks)) {}  // NOLINT

  // The result as one text: the text form unchanged; for the block form the
  // texts of the "text" blocks in order, joined by a single line feed (image
  // blocks add neither text nor separator; an empty text still takes its
  // place between separators). No text block gives "".
  std::string as_text() const;

  bool operator==(const ToolResultContent&) const = default;
};

// One block of a user message, tagged by "type": "text" {text}, "image"
// {source}, "tool_result" {tool_use_id, content, is_error}.
struct UserContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };
  struct ToolResult {
    // The `id` of the "tool_use" block this block answers.
    std::string tool_use_id;
    ToolResultContent content;
    // True when the tool failed; written only when true.
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };

  std::variant<Text, Image, ToolResult> value;

  UserContentBlock() = default;
  UserContentBlock(Text text) : value(std::move(text)) {}     // NOLINT(google-explicit-constructor)
  UserContentBlock(Image image) : value(std::move(image)) {}  // NOLINT(google-explicit-constructor)
  UserContentBlock(ToolResult result) : value(std::move(result)) {}  // NOLINT

  bool operator==(const UserContentBlock&) const = default;
};

// The content of a user message, written bare: a JSON string (`Text`) or a
// JSON array of blocks (`Blocks`).
struct UserContent {
  using Text = std::string;
  using Blocks = std::vector<UserContentBlock>;

  std::variant<Text, Blocks> value;

  UserContent() = default;
  UserContent(Text text) : value(std::move(text)) {}        // NOLINT(google-explicit-constructor)
  UserContent(const char* text) : value(Text(text)) {}      // NOLINT(google-explicit-constructor)
  UserContent(Blocks blocks) : value(std::move(blocks)) {}  // NOLINT(google-explicit-constructor)

  bool operator==(const UserContent&) const = default;
};

// One block of an assistant message, tagged by "type": "text" {text}, "image"
// {source}, "tool_use" {id, name, input, signature}, "thinking" {thinking,
// signature}, "redacted_thinking" {data}.
struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageSource source;
    bool operator==(const Image&) const = default;
  };
  struct ToolUse {
    // The call's identifier.
    std::string id;
    // The tool's name.
    std::string name;
    // The call's arguments (an object in practice), written as held.
    nlohmann::json input;
    // The provider's signature of the call, replayed with the history. Written
    // only when present and not empty.
    std::optional<std::string> signature = std::nullopt;
    bool operator==(const ToolUse&) const = default;
  };
  struct Thinking {
    // The model's reasoning text.
    std::string thinking;
    // The provider's signature of the reasoning, replayed with the history.
    // Written only when present and not empty.
    std::optional<std::string> signature = std::nullopt;
    bool operator==(const Thinking&) const = default;
  };
  struct RedactedThinking {
    // Opaque payload the provider returned in place of reasoning.
    std::string data;
    bool operator==(const RedactedThinking&) const = default;
  };

  std::variant<Text, Image, ToolUse, Thinking, RedactedThinking> value;

  ContentBlock() = default;
  ContentBlock(Text text) : value(std::move(text)) {}     // NOLINT(google-explicit-constructor)
  ContentBlock(Image image) : value(std::move(image)) {}  // NOLINT(google-explicit-constructor)
  ContentBlock(ToolUse tool_use) : value(std::move(tool_use)) {}           // NOLINT
  ContentBlock(Thinking thinking) : value(std::move(thinking)) {}          // NOLINT
  ContentBlock(RedactedThinking redacted) : value(std::move(redacted)) {}  // NOLINT

  bool operator==(const ContentBlock&) const = default;
};

// A provider's reply to one model call. JSON form: the assistant message's
// object without "role": "content", "stop_reason" (null when absent), "usage"
// (left out when absent).
struct AssistantMessage {
  std::vector<ContentBlock> content;
  std::optional<StopReason> stop_reason = std::nullopt;
  std::optional<TokenUsage> usage = std::nullopt;

  bool operator==(const AssistantMessage&) const = default;
};

// The most content blocks a streamed reply may hold. Real replies carry a
// few, at most some hundreds (text, reasoning and parallel tool calls). Each
// stream decoder ends a stream that would go past this with a stream error
// (too_many_reply_blocks), so that a misbehaving server or proxy cannot grow
// one reply, which is kept and sent back with every later request, without
// bound.
inline constexpr std::size_t kMaxReplyBlocks = 16384;

// "{what}: a reply holds at most 16384 content blocks", the message of that
// stream error; `what` names the part of the stream that went past it.
std::string too_many_reply_blocks(std::string_view what);

// One conversation message, tagged by "role": "user" {content} or
// "assistant" {content, stop_reason, usage}. The assistant form is the
// provider's `AssistantMessage` itself, so a reply becomes a history entry by
// `Message{std::move(reply)}`.
struct Message {
  struct User {
    UserContent content;
    bool operator==(const User&) const = default;
  };
  using Assistant = AssistantMessage;

  std::variant<User, Assistant> value;

  Message() = default;
  Message(User user) : value(std::move(user)) {}  // NOLINT(google-explicit-constructor)
  Message(Assistant assistant)
      : value(std::move(assistant)) {}  // NOLINT(google-explicit-constructor)

  bool operator==(const Message&) const = default;
};

// One tool as handed to a provider client. JSON keys: "name", "description",
// "input_schema"; reading ignores every other key of a tool's schema object.
struct ToolSchema {
  std::string name;
  std::string description;
  // A JSON Schema object describing the tool's arguments, written as held.
  nlohmann::json input_schema;

  bool operator==(const ToolSchema&) const = default;
};

// Writing. Each returns the record's generic JSON value (a string for the two
// enums, a string or an array for the untagged contents, an object otherwise).
// Never fails; invalid UTF-8 in text is kept as is and only matters when the
// value is dumped (use the lossy dump).
nlohmann::json to_json(ImageMediaType type);
nlohmann::json to_json(StopReason reason);
nlohmann::json to_json(const ImageSource& source);
nlohmann::json to_json(const TokenUsage& usage);
nlohmann::json to_json(const ToolResultBlock& block);
nlohmann::json to_json(const ToolResultContent& content);
nlohmann::json to_json(const UserContentBlock& block);
nlohmann::json to_json(const UserContent& content);
nlohmann::json to_json(const ContentBlock& block);
nlohmann::json to_json(const AssistantMessage& message);
nlohmann::json to_json(const Message& message);
// A JSON array of the messages, in order.
nlohmann::json to_json(const std::vector<Message>& messages);
nlohmann::json to_json(const ToolSchema& schema);

// The exact byte length of base::dump_lossy(to_json(x)) (the compact text),
// computed from the record itself: no value or text is built. Never fails.
std::size_t compact_json_length(const Message& message);
std::size_t compact_json_length(const ToolSchema& schema);

// Reading. Each yields the record or the reader's error text, e.g.
//   missing field `role`
//   unknown variant `system`, expected `user` or `assistant`
//   data did not match any variant of untagged enum UserContent
//   invalid type: sequence, expected internally tagged enum Message
// Any fault inside a user message's content is reported as the UserContent
// text above.
base::Result<Message> message_from_json(const nlohmann::json& value);
base::Result<Message> message_from_json(nlohmann::json&& value);
// A JSON array of messages; a non-array fails with
// "invalid type: ..., expected a sequence", a bad element with its own text.
base::Result<std::vector<Message>> messages_from_json(const nlohmann::json& value);
base::Result<std::vector<Message>> messages_from_json(nlohmann::json&& value);
// An object with "name", "description" and "input_schema" (other keys
// ignored); anything else fails, e.g. "missing field `input_schema`",
// "invalid type: string \"x\", expected struct ToolSchema".
base::Result<ToolSchema> tool_schema_from_json(const nlohmann::json& value);
base::Result<ToolSchema> tool_schema_from_json(nlohmann::json&& value);

}  // namespace tessaron::ai
