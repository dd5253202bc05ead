#pragma once

// The one interface through which the system talks to a language model: the
// client settings, one model request, the events a client yields while the
// answer streams in, and the factory that builds a client for a provider type.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/error.h"
#include "ai/message.h"
#include "base/result.h"

namespace tessaron::ai {

// Which wire protocol and default endpoint a client uses. The numeric codes
// are part of the contract.
enum class ProviderType : std::uint8_t {
  kAnthropic = 0,
  kOpenAI = 1,
  kGoogle = 2,
  kOpenRouter = 3,
  kOpenAICompatible = 4,
  kOstgrove = 5,
};

// "anthropic", "openai", "google", "openrouter", "openai-compatible",
// "ostgrove".
std::string_view provider_type_name(ProviderType type);
// The type whose name (above) is exactly `name` (case-sensitive), or none.
std::optional<ProviderType> parse_provider_type(std::string_view name);

// The settings of one client (not the configuration file's record of the same
// name). Copied whole; never written as JSON.
struct ProviderConfig {
  // Credential; each client puts it where its protocol wants it.
  std::string api_key;
  // Replaces the provider's default endpoint when present, also when empty.
  std::optional<std::string> base_url;
  // The model chosen when the settings were resolved. Requests send the model
  // of their `StreamOptions`.
  std::string model;
  // Further request headers (the Gemini client sends none).
  std::optional<std::map<std::string, std::string>> extra_headers;
  ProviderType provider_type = ProviderType::kAnthropic;
};

// One model request.
struct StreamOptions {
  // Sent unchanged, also when empty.
  std::string model;
  // The conversation so far, oldest first.
  std::vector<Message> messages;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<ToolSchema>> tools;
  // Every client sends 8192 when absent.
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  // Extended-reasoning budget; only the Anthropic client uses it.
  std::optional<std::uint32_t> thinking_budget;
  // Stopping it aborts the request: the stream then ends with
  // `StreamError("Request aborted")`.
  std::optional<std::stop_token> cancel_token;
};

// The events of a stream, in arrival order.
struct TextDelta {
  std::string text;
};
struct ThinkingDelta {
  std::string text;
};
struct ToolCallStart {
  std::string id;
};
struct ToolUseStart {
  std::string id;
  std::string name;
};
struct ToolInputDelta {
  std::string id;
  std::string partial_json;
};
// The complete answer; the authoritative result of the stream.
struct Done {
  AssistantMessage message;
};
// A failure; each client says whether the stream goes on after it.
struct Error {
  LlmError error;
};

using StreamEvent = std::variant<TextDelta, ThinkingDelta, ToolCallStart, ToolUseStart,
                                 ToolInputDelta, Done, Error>;

// The stream of one model request. Owned by its caller; it may move to another
// thread but is used by one thread at a time. The HTTP request is sent on the
// first `next()`. Destroying the stream at any point abandons the request.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Blocks until the next event arrives; nullopt once the stream has ended
  // (after `Done`, after an ending error, or when nothing more can come).
  // Stopping the request's `cancel_token` makes a blocked call return
  // promptly.
  virtual std::optional<StreamEvent> next() = 0;
};

// The interface of every model client. A client keeps no state between
// requests; several streams of one client may run at once on different
// threads, sharing only its immutable settings and HTTP connection pool.
class Provider {
 public:
  virtual ~Provider() = default;

  virtual ProviderType provider_type() const = 0;

  // Does no I/O: copies what it needs into the returned stream, which does
  // not depend on this object staying alive.
  virtual std::unique_ptr<EventStream> stream(StreamOptions options) const = 0;

  // Runs `stream(options)` to its end and returns the last `Done` message;
  // the first error event is returned at once; a stream that ends without
  // `Done` gives `StreamError` "No message received".
  virtual base::Result<AssistantMessage, LlmError> complete(StreamOptions options) const;
};

// Builds the client for `config.provider_type`: Anthropic, Gemini, or the
// chat-completions client for the four other types. Reports no errors.
std::unique_ptr<Provider> create_provider(ProviderConfig config);

}  // namespace tessaron::ai
