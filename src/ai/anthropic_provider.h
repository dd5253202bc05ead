#pragma once

// The client of the Anthropic messages API (provider type "anthropic"): one
// streaming POST per `stream` call, the response read as server-sent events
// whose data are decoded by decode_anthropic_event and applied to a
// StreamState.
//
// The stream is the shared request loop (sse_request_stream.h) with the
// Anthropic decoder. It yields, in order:
//  - when the request fails before a response head: RequestFailed with the
//    HTTP layer's message, then ends;
//  - for a status outside 200-299: the error of map_http_error (the body read
//    at most 1 MiB, raced against the cancellation token), then ends;
//  - for a success status whose declared Content-Type is not an event
//    stream (an HTML page, plain JSON): the error of not_an_event_stream,
//    which names the type and the body's start and is not retried, then
//    ends;
//  - otherwise the events of each payload as they arrive; a payload that does
//    not decode (or names a block index too far ahead) yields ParseError
//    "Failed to parse SSE payload: {reader's message} — event: {event} id:
//    {id} raw: {data}" and the stream goes on; an error event of the server
//    yields StreamError and the stream goes on; a block started at an index
//    of kMaxReplyBlocks or more yields StreamError "content_block_start at
//    index {i}: a reply holds at most 16384 content blocks" and ends it,
//    without Done;
//  - a failure while reading or framing the body (a reset, a cut, bytes that
//    are not UTF-8, a line or event over 64 MiB): StreamError with its
//    message, then ends, without Done;
//  - at the end of the body or at "[DONE]": Done with the gathered message;
//    a body that ended before any message_start yields StreamError "the
//    stream ended before the message began (no message_start): unexpected
//    eof" instead, as a cut stream does.
// Stopping the request's cancel token while the stream waits for the head,
// the error body or the next payload yields StreamError("Request aborted")
// and ends it. No time-out of its own: a silent server is ended only by the
// token or by destroying the stream.

#include <memory>
#include <optional>
#include <stop_token>

#include "ai/provider.h"
#include "ai/sse_request_stream.h"
#include "base/http.h"

namespace tessaron::ai {

class AnthropicProvider final : public Provider {
 public:
  // Creates its own HTTP client (connection pool).
  explicit AnthropicProvider(ProviderConfig config);

  // Always kAnthropic, whatever the settings say.
  ProviderType provider_type() const override { return ProviderType::kAnthropic; }

  // Does no I/O; the stream holds copies of the settings and its own
  // reference to the connection pool.
  std::unique_ptr<EventStream> stream(StreamOptions options) const override;

 private:
  ProviderConfig config_;
  base::HttpClient http_;
};

// The protocol half of a stream: decodes each payload with
// decode_anthropic_event and applies it to a fresh StreamState (a payload
// that does not decode, or whose block index StreamState::check refuses, is
// refused with the reader's message); `finish` gives the gathered message.
std::unique_ptr<PayloadDecoder> anthropic_payload_decoder();

}  // namespace tessaron::ai
