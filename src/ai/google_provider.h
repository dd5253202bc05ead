#pragma once

// The Gemini client (provider type google): one streaming POST per `stream`
// call to gemini_url, the response read as server-sent events whose data are
// read by decode_gemini_chunk and applied to a GeminiStreamState.
//
// A stream yields what request_events describes (sse_request_stream.h): a
// RequestFailed, HTTP-status or cancellation error that ends it; the events
// of each chunk as it arrives; a ParseError for a chunk that does not read
// (the stream goes on); a StreamError that ends it, without Done, when the
// body fails or a chunk would take the reply past kMaxReplyBlocks
// (GeminiStreamState::within_bounds); and Done with the assembled message at
// the end of the body or at "[DONE]". A success answer that is not an event
// stream, and a stream that ends before any chunk with a candidate, are
// errors (not_an_event_stream; "... (no candidate): unexpected eof").
//
// The API key travels in the address's query string, so every error text the
// stream yields passes through redact_api_key first. The only header sent is
// "content-type"; the settings' extra headers and model are not used.

#include <memory>
#include <stop_token>

#include "ai/provider.h"
#include "ai/sse.h"
#include "base/http.h"

namespace tessaron::ai {

class GoogleProvider final : public Provider {
 public:
  // Creates its own HTTP client (connection pool).
  explicit GoogleProvider(ProviderConfig config);

  // Always kGoogle, whatever the settings say.
  ProviderType provider_type() const override { return ProviderType::kGoogle; }

  // Does no I/O; the stream holds copies of the key and base URL and its own
  // reference to the connection pool, and builds the request when first
  // pulled.
  std::unique_ptr<EventStream> stream(StreamOptions options) const override;

 private:
  ProviderConfig config_;
  base::HttpClient http_;
};

// The reading half of a stream over the body of a success response (see
// payload_decoding_events), with the Gemini decoder; error texts are
// redacted for `api_key`.
std::unique_ptr<EventStream> google_body_events(SseChunkPull pull, std::stop_token stop,
                                                std::string api_key = {});

}  // namespace tessaron::ai
