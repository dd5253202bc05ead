#pragma once

// The request of the Gemini client (provider type google): address, body,
// and the removal of the API key from texts that could carry the address.
// Every function here is pure and never fails.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ai/message.h"
#include "ai/provider.h"

namespace tessaron::ai {

// Used when the settings carry no base URL.
inline constexpr std::string_view kGoogleDefaultBaseUrl =
    "https://generativelanguage.googleapis.com";

// "{base}/v1beta/models/{model}:streamGenerateContent?alt=sse&key={key}":
// `base_url` (the default when absent; a present empty text is kept) with
// every trailing "/" removed; the model percent-encoded as one path segment
// and the key as a query value (every byte but A-Z a-z 0-9 - . _ ~ as %XX).
// An empty model leaves the segment empty. The result carries the key: it
// must not reach an error text or a log unredacted (see redact_api_key).
std::string gemini_url(const ProviderConfig& config, std::string_view model);

// The text with the credential removed: first, when `api_key` is at least 8
// bytes long, every occurrence of it in any form base::redact_secret finds
// (as given, JSON-escaped, percent-encoded in either letter case) is replaced
// by "[redacted]" (a shorter text cannot be told apart from ordinary words,
// and the error texts this runs over carry the client's own words as well);
// then, after each "key=" (any letter case), the run of bytes that a
// percent-encoded query value is made of (A-Z a-z 0-9 - . _ ~ % +) is
// replaced too. In this order a key that holds "key=" is never cut apart.
// Nothing else changes, so status codes and fixed phrases stay readable.
std::string redact_api_key(std::string_view text, std::string_view api_key);

// The streamGenerateContent body, keys in ascending byte order at every
// depth:
//  - "contents": one entry {role, parts} per message with at least one part:
//    a user text as one text part; user blocks as text, inlineData
//    {mimeType, data} and functionResponse {name, response: {content: the
//    result's text}} parts; assistant text and tool calls as text and
//    functionCall {name, args} parts, a call's signature as
//    "thoughtSignature" beside "functionCall" in the same part; images and
//    reasoning of assistant messages are not sent; empty text parts are
//    never sent (the API refuses them);
//  - "generationConfig": "maxOutputTokens" (8192 when absent) and
//    "temperature" (the float widened to double; null when not finite) when
//    set;
//  - "systemInstruction" {"parts": [{"text": ...}]} when a system prompt is
//    present and not empty;
//  - "tools": [{"functionDeclarations": [{name, description, parameters}]}]
//    when tools are present and not empty.
// The user turn after a model turn with calls holds exactly one
// functionResponse per call: a response that answers none of that turn's
// calls, or one already answered, is left out; a call left unanswered gets
// one with kUnansweredToolCallText under its name (after the turn's real
// responses, or in a user turn of its own when none follows). Elsewhere a
// functionResponse takes the name of the nearest earlier call with the
// result's id (the messages before the result's message searched newest
// first, the blocks of each in order), or the id itself. A message that is
// left with no part adds no entry and answers nothing.
nlohmann::json build_gemini_request_body(const StreamOptions& options);

}  // namespace tessaron::ai
