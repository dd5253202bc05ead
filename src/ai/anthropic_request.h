#pragma once

// The request of the Anthropic messages client: endpoint, headers and body.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"
#include "ai/provider.h"
#include "ai/tool_pairing.h"
#include "base/http.h"

namespace tessaron::ai {

// Used when the settings carry no base URL.
inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";

// `base_url` (the default when absent; a present empty text is kept) with
// every trailing "/" removed, followed by "/v1/messages".
std::string anthropic_endpoint(const ProviderConfig& config);

// The request headers, in order: "x-api-key" (the key, also when empty; left
// out when a byte of it is a control byte other than tab), "anthropic-version"
// "2023-06-01", "content-type" "application/json", then each extra header in
// the map's order. An extra header replaces, in place, an earlier one of the
// same name in any letter case; one whose name is not an HTTP token or whose
// value holds a control byte other than tab is skipped. Names are sent in
// lower case.
std::vector<base::HttpHeader> build_headers(const ProviderConfig& config);

// The messages as the API accepts them, member by member:
//   message {role, content}; text {type, text}; image {type, source {type,
//   media_type, data}} (also inside tool results); tool_use {type, id, name,
//   input}; tool_result {type, tool_use_id, content, is_error only when true};
//   thinking {type, thinking, signature}; redacted_thinking {type, data}.
// The stored history is never changed; what the API refuses is left out:
//  - text blocks that are empty or only white space (in every role, also
//    inside tool results), a user message whose string is blank, thinking
//    blocks without a signature, and a message left with no block (it then
//    does not count as the message before the next one);
//  - a tool result that answers no call of the assistant message just
//    before it, and a second result for one call.
// In a user message the tool results come first, in their order, then the
// other blocks. An error result without content (empty, blank, or no block
// left) gets the text "Tool execution failed". Every call that the next
// message does not answer gets an error result with kUnansweredToolCallText,
// after that user message's results, or in a user message of its own when
// none follows. A user string stays a string unless such results join it.
nlohmann::json anthropic_wire_messages(const std::vector<Message>& messages);

// The request body: "model", "max_tokens" (8192 when absent), "stream" true,
// "messages" (anthropic_wire_messages), "system" when present (also when
// empty), "tools" (name, description, input_schema) when present and not
// empty, "temperature" (the float widened to double; null when not finite)
// when present without a thinking budget, and with a budget B "thinking"
// {"type": "enabled", "budget_tokens": B}, no "temperature", and "max_tokens"
// raised to B + 4096 when below it. Keys in ascending byte order.
nlohmann::json build_request_body(const StreamOptions& options);

}  // namespace tessaron::ai
