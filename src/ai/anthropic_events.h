#pragma once

// The events of an Anthropic messages stream: the records into which the data
// of each server-sent event is decoded, and the strict decoder.
//
//   auto event = decode_anthropic_event(payload.data);
//   if (!event) report(event.error());        // e.g. "missing field `index`"
//   else if (auto* d = std::get_if<AnthropicEvent::ContentBlockDelta>(&event->value)) ...
//
// The records are only read, never written. Every record owns its values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace tessaron::ai {

// Token counts known when the message starts.
struct AnthropicUsage {
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> cache_read_input_tokens;

  friend bool operator==(const AnthropicUsage&, const AnthropicUsage&) = default;
};

// The `message` of a message_start event; every member but `usage` is skipped.
struct AnthropicMessageStart {
  std::optional<AnthropicUsage> usage;

  friend bool operator==(const AnthropicMessageStart&, const AnthropicMessageStart&) = default;
};

// The `content_block` of a content_block_start event. A block's text arrives
// only through deltas (a `text` member here is skipped).
struct AnthropicContentBlock {
  std::string type;  // any text, e.g. "text", "tool_use", "thinking"
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<nlohmann::json> input;  // never null

  friend bool operator==(const AnthropicContentBlock&, const AnthropicContentBlock&) = default;
};

// The `delta` of a content_block_delta event.
struct AnthropicDelta {
  std::string type;  // any text, e.g. "text_delta", "input_json_delta"
  std::optional<std::string> text;
  std::optional<std::string> thinking;
  std::optional<std::string> partial_json;
  // The signature of a reasoning block ("signature_delta"), which must be
  // sent back with the block in later requests.
  std::optional<std::string> signature;

  friend bool operator==(const AnthropicDelta&, const AnthropicDelta&) = default;
};

// The `delta` of a message_delta event.
struct AnthropicMessageDeltaPayload {
  std::optional<std::string> stop_reason;

  friend bool operator==(const AnthropicMessageDeltaPayload&,
                         const AnthropicMessageDeltaPayload&) = default;
};

// The `usage` of a message_delta event; other counts are skipped.
struct AnthropicUsageDelta {
  std::optional<std::uint32_t> output_tokens;

  friend bool operator==(const AnthropicUsageDelta&, const AnthropicUsageDelta&) = default;
};

// The `error` of an error event; its own `type` is skipped.
struct AnthropicError {
  std::optional<std::string> message;

  friend bool operator==(const AnthropicError&, const AnthropicError&) = default;
};

// One event, tagged by its member "type" (which may stand anywhere in the
// object). `index` is a content block's position in the message, from 0.
struct AnthropicEvent {
  struct MessageStart {
    AnthropicMessageStart message;
    friend bool operator==(const MessageStart&, const MessageStart&) = default;
  };
  struct ContentBlockStart {
    std::uint32_t index = 0;
    AnthropicContentBlock content_block;
    friend bool operator==(const ContentBlockStart&, const ContentBlockStart&) = default;
  };
  struct ContentBlockDelta {
    std::uint32_t index = 0;
    AnthropicDelta delta;
    friend bool operator==(const ContentBlockDelta&, const ContentBlockDelta&) = default;
  };
  struct ContentBlockStop {
    std::uint32_t index = 0;
    friend bool operator==(const ContentBlockStop&, const ContentBlockStop&) = default;
  };
  struct MessageDelta {
    AnthropicMessageDeltaPayload delta;
    std::optional<AnthropicUsageDelta> usage;
    friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
  };
  struct MessageStop {
    friend bool operator==(const MessageStop&, const MessageStop&) = default;
  };
  struct Error {
    AnthropicError error;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };

  // Tag values in this order: "message_start", "content_block_start",
  // "content_block_delta", "content_block_stop", "message_delta",
  // "message_stop", "error", "ping".
  std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta,
               MessageStop, Error, Ping>
      value;

  friend bool operator==(const AnthropicEvent&, const AnthropicEvent&) = default;
};

// Decodes the data of one server-sent event. A pure function of `data`.
//
// Rules: member names match exactly; undeclared members are skipped at every
// level; an optional member that is null counts as absent, a required one that
// is null is a type error; a declared member given twice fails ("duplicate
// field `usage`"), also a second "type"; indexes and counts are JSON integers
// from 0 to 4294967295; arrays and objects may nest 127 levels (the event
// object being the first). Records written as arrays are not accepted.
//
// Of several faults the first in member order is reported; a missing member
// ("missing field `index`") only when no member failed; text after the object
// only when the event itself decoded. Faults found while the text is read
// (syntax, the payload not being an object, a missing, repeated, non-string or
// unknown tag) end with " at line L column C"; faults in the variant's
// members carry no position. Type faults read
// "invalid type: <value>, expected <u32 | a string | struct AnthropicDelta | ...>",
// an unknown tag "unknown variant `Ping`, expected one of `message_start`, ...".
base::Result<AnthropicEvent> decode_anthropic_event(std::string_view data);

}  // namespace tessaron::ai
