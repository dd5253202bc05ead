#pragma once

// The chat-completions client (provider types openai, openrouter,
// openai-compatible and ostgrove): one streaming POST per `stream` call to
// openai_endpoint, the response read as server-sent events whose data are
// read by decode_openai_chunk and applied to an OpenAIStreamState.
//
// A stream yields what request_events describes (sse_request_stream.h): a
// RequestFailed, HTTP-status or cancellation error that ends it; the events
// of each chunk as it arrives; a ParseError for a chunk that does not read
// (the stream goes on, nothing of that chunk takes effect); a StreamError
// that ends it, without Done, when the body fails or a chunk would take the
// reply past kMaxReplyBlocks (OpenAIStreamState::within_bounds); and Done
// with the assembled message at the end of the body or at "[DONE]". A
// success answer that is not an event stream, and a stream that ends before
// its first chunk, are errors (not_an_event_stream; "... (no chunk):
// unexpected eof"). The settings'
// model is not used: every request sends the model of its options.

#include <memory>
#include <stop_token>

#include "ai/provider.h"
#include "ai/sse.h"
#include "base/http.h"

namespace tessaron::ai {

class OpenAIProvider final : public Provider {
 public:
  // Creates its own HTTP client (connection pool).
  explicit OpenAIProvider(ProviderConfig config);

  // The type of the settings (openai, openrouter, openai-compatible or
  // ostgrove).
  ProviderType provider_type() const override { return config_.provider_type; }

  // Does no I/O; the stream holds copies of the settings and its own
  // reference to the connection pool, and builds the request when first
  // pulled.
  std::unique_ptr<EventStream> stream(StreamOptions options) const override;

 private:
  ProviderConfig config_;
  base::HttpClient http_;
};

// The reading half of a stream over the body of a success response (see
// payload_decoding_events), with the chat-completions decoder.
std::unique_ptr<EventStream> openai_body_events(SseChunkPull pull, std::stop_token stop);

}  // namespace tessaron::ai
