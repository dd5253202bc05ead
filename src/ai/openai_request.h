#pragma once

// The request of the chat-completions client (provider types openai,
// openrouter, openai-compatible and ostgrove): endpoint, headers and body.
// Every function here is pure and never fails.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"
#include "ai/provider.h"
#include "ai/tool_pairing.h"
#include "base/http.h"

namespace tessaron::ai {

// Used when the settings carry no base URL (openai and openrouter only; the
// other two types have no default and use the empty text).
inline constexpr std::string_view kOpenAIDefaultBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kOpenRouterDefaultBaseUrl = "https://openrouter.ai/api";

// `base_url` (the type's default when absent; a present empty text is kept)
// with every trailing "/" removed; then "/chat/completions" when it ends in
// "/v1", otherwise "/v1/chat/completions". An empty base gives the bare
// "/v1/chat/completions", which fails when sent.
std::string openai_endpoint(const ProviderConfig& config);

// The request headers, in order: "content-type" "application/json",
// "authorization" "Bearer {api_key}" (also for an empty key; left out when
// the key holds a control byte other than tab), then each extra header in
// the map's order, replacing in place an earlier one of the same name in any
// letter case. An extra header whose name is not an HTTP token or whose value
// holds a control byte other than tab is skipped. Names are sent in lower
// case. The same for every provider type.
std::vector<base::HttpHeader> build_openai_headers(const ProviderConfig& config);

// Appends one tool message answering each call of `pending`, in order, with
// the text kUnansweredToolCallText, to `messages`; then empties `pending`.
void flush_missing_tool_results(PendingToolCalls& pending, nlohmann::json::array_t& messages);

// The conversation as chat-completions messages: the system prompt first
// when present (also when empty); an assistant message as {content: its text
// blocks joined, or null when that is empty; reasoning: its thinking blocks
// joined, when not empty, also as reasoning_content for openai-compatible;
// tool_calls when it has tool-use blocks}, left out (and not counted as the
// message before the next) when it has neither text nor tool calls, which
// the API refuses; a plain user text as is; a user
// block list as its tool results (only those answering a pending call, each
// once) as tool messages, then synthetic answers for the calls still
// pending, then its text and image parts (images as data URLs) as one user
// message when there is any. Every tool call is answered, by a real or a
// synthetic result, before the next assistant or user text message and at
// the end.
nlohmann::json openai_wire_messages(const StreamOptions& options, ProviderType type);

// The request body: "max_tokens" (8192 when absent), "messages"
// (openai_wire_messages), "model" (as given, also when empty), "stream"
// true, "stream_options" {"include_usage": true}, "temperature" (the float
// widened to double; null when not finite) when set, "tools" (one
// {"type": "function", "function": {name, description, parameters}} per
// schema) when present and not empty. Nothing else: no reasoning settings.
// Keys in ascending byte order at every depth.
nlohmann::json build_openai_request_body(const StreamOptions& options, ProviderType type);

}  // namespace tessaron::ai
