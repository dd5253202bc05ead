#pragma once

// The request loop shared by the chat-completions and Gemini clients: one
// streaming POST, its response read as server-sent events, the data of each
// event handed to the protocol's decoder.
//
// A stream yields, in order:
//  - when the request fails before a response head: RequestFailed with the
//    HTTP layer's message, then ends;
//  - for a status outside 200-299: the error of map_http_error (the body read
//    at most 1 MiB, raced against the cancellation token), then ends;
//  - otherwise the events that the decoder makes of each payload, as they
//    arrive; a payload the decoder refuses yields ParseError
//    "Failed to parse SSE payload: {decoder's message} — event: {event} id:
//    {id} raw: {data}" and the stream goes on, unless the refusal ends the
//    stream (a reply past its bounds): then StreamError with the decoder's
//    message, and the stream ends without Done;
//  - for a success status that declares no body (declares_no_body), or
//    without a Content-Type and with a body that ends before its first byte:
//    the error of no_body, "HTTP {status} with no body", then ends;
//  - for a success status whose Content-Type is declared and is not an
//    event stream (is_event_stream_type): the error of not_an_event_stream,
//    then ends;
//  - a failure while reading or framing the body (a reset, a cut, bytes that
//    are not UTF-8, a line or event over 64 MiB): StreamError with its
//    message, then ends, without Done;
//  - at the end of the body or at "[DONE]": Done with the decoder's message,
//    or, when no payload began a message (the decoder's began()), StreamError
//    "the stream ended before the message began (no {beginning}): unexpected
//    eof", which the retry rules take as the cut stream it is.
// Stopping the cancellation token while the stream waits for the head, the
// error body or the next payload yields StreamError("Request aborted") and
// ends it. No time-out of its own.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/error.h"
#include "ai/provider.h"
#include "ai/sse.h"
#include "base/http.h"
#include "base/result.h"

namespace tessaron::ai {

// The protocol half of a stream: the decoding state of one response. Used by
// one thread at a time.
// Why a decoder did not apply a payload.
struct PayloadRefusal {
  std::string message;
  // The payload would take the reply past its bounds (kMaxReplyBlocks): no
  // later payload can be trusted to mend it, so the stream ends.
  bool ends_stream = false;
};

class PayloadDecoder {
 public:
  virtual ~PayloadDecoder() = default;
  // Decodes one payload and appends the events to yield for it to `out`, in
  // order. On failure nothing of the payload takes effect.
  virtual base::Result<void, PayloadRefusal> decode(const SsePayload& payload,
                                                    std::vector<StreamEvent>& out) = 0;
  // The final message, once the payloads have ended. Called at most once.
  virtual AssistantMessage finish() = 0;
  // Whether a payload has begun the message (the protocol's beginning
  // event has been decoded). A stream that ends before then carried no
  // message at all.
  virtual bool began() const = 0;
  // What begins a message in this protocol, for the error of a stream that
  // ended without it: "message_start", "chunk", "candidate".
  virtual std::string_view beginning() const = 0;
};

// "the stream ended before the message began (no {beginning}): unexpected
// eof".
std::string unbegun_stream_message(std::string_view beginning);

// "Failed to parse SSE payload: {message} — event: {event} id: {id} raw:
// {data}" (an em dash between blanks).
std::string payload_parse_failure(std::string_view message, const SsePayload& payload);

// Applied to every error before it is yielded (for example to remove a
// credential); may change the message, not the kind.
using ErrorFilter = std::function<void(LlmError&)>;

// The reading half over the body of a success response: frames the chunks
// that `pull` returns into payloads and yields their events as described
// above. `stop` is checked before each wait for a payload and passed to
// `pull`.
std::unique_ptr<EventStream> payload_decoding_events(SseChunkPull pull, std::stop_token stop,
                                                     std::unique_ptr<PayloadDecoder> decoder,
                                                     ErrorFilter filter = {});

// The whole stream. Does no I/O here: `build` is called on the first
// `next()` and its request is sent then; the function (and what it holds)
// is released as soon as the request is built.
std::unique_ptr<EventStream> request_events(base::HttpClient http,
                                            std::function<base::HttpRequest()> build,
                                            std::stop_token stop,
                                            std::unique_ptr<PayloadDecoder> decoder,
                                            ErrorFilter filter = {});

}  // namespace tessaron::ai
