#pragma once

// Server-sent events: framing a streamed response body (text/event-stream)
// into events, and the payload layer the model clients read from.
//
//   SseEventSource events([&](std::stop_token t) { return pull_body_chunk(t); });
//   SsePayloadStream payloads = payloads_from_events(std::move(events));
//   while (true) {
//     auto p = payloads.next(stop);   // a payload, the end (nullopt) or an error text
//     ...
//   }
//
// The framing follows the event-stream format of the HTML standard — field
// lines, ":" comments, one blank after the colon removed, several "data"
// lines joined by line feeds, CR, LF and CRLF line ends (also a CR ending one
// chunk with the LF starting the next), a leading byte-order mark removed,
// the last event id kept across events, "retry" taken only when all digits,
// an event dispatched only by a blank line (an unterminated last event is
// dropped) — with one difference: bytes that are not valid UTF-8 are an
// error, not replaced. Lines are decoded whole, so a character split between
// two chunks is fine. The events are the same whatever the chunk boundaries.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/result.h"

namespace tessaron::ai {

// One dispatched server-sent event.
struct SsePayload {
  std::string event;  // the "event" field; "message" when the event had none
  std::string data;   // the "data" lines joined by "\n"
  std::string id;     // the last event id of the stream so far ("" when none)
  // The stream's reconnection time, once a valid "retry" field was seen.
  std::optional<std::chrono::milliseconds> retry;

  friend bool operator==(const SsePayload&, const SsePayload&) = default;
};

// Limit of one line and of one event's data, against a hostile server.
inline constexpr std::size_t kSseMaxBytes = std::size_t{64} << 20;

// Incremental framer: push bytes in, take events out. Not thread-safe.
class SseFramer {
 public:
  explicit SseFramer(std::size_t max_bytes = kSseMaxBytes) : max_bytes_(max_bytes) {}

  // Frames `bytes`, the next piece of the body, and writes every event that
  // a blank line completes to `slots[filled++]` (a slot is appended when all
  // are in use; a reused slot is overwritten whole, its strings keeping their
  // buffers). Fails on bytes that are not UTF-8 and on a line or event longer
  // than the limit; events completed before the fault are still written.
  // After a failure the framer takes nothing more (every later call fails
  // the same way).
  base::Result<void> feed(std::string_view bytes, std::vector<SsePayload>& slots,
                          std::size_t& filled);

 private:
  // Handles one complete line; `owner` is the string that holds `text`, when
  // the framer owns it and may take its buffer.
  base::Result<void> line(std::string_view text, std::string* owner, std::vector<SsePayload>& slots,
                          std::size_t& filled);

  std::size_t max_bytes_;
  std::string partial_;     // bytes of a line not yet ended
  bool after_cr_ = false;   // the last byte seen was CR: a leading LF belongs to it
  bool first_line_ = true;  // a byte-order mark may still start the stream
  std::optional<std::string> failure_;
  std::string event_;
  std::string data_;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

// Pulls one chunk of the body: bytes, nullopt at the end, or an error text.
// The bytes need only stay valid until the next pull.
using SseChunkPull = std::function<base::Result<std::optional<std::string_view>>(std::stop_token)>;

// Pulls the body of `stream` (taken over by the function); an HTTP failure
// becomes its message text ("Request aborted" for cancellation).
SseChunkPull sse_pull_from_http(base::HttpStream stream);

// The events of a body, pulled on demand. Move-only; used by one thread at a
// time.
class SseEventSource {
 public:
  explicit SseEventSource(SseChunkPull pull, std::size_t max_bytes = kSseMaxBytes);
  SseEventSource(SseEventSource&&) noexcept = default;
  SseEventSource& operator=(SseEventSource&&) noexcept = default;
  SseEventSource(const SseEventSource&) = delete;
  SseEventSource& operator=(const SseEventSource&) = delete;

  // The next event, or nullopt at the end of the body, or the error of the
  // pull or of the framing. An error is returned once; after it, and after
  // the end, every call returns nullopt without pulling again.
  base::Result<std::optional<SsePayload>> next(std::stop_token stop);

  // The same without a copy: the event, valid until the next call, or null
  // at the end. The event's buffers serve later events, so a stream of
  // events allocates nothing once they have grown.
  base::Result<const SsePayload*> next_view(std::stop_token stop);

 private:
  base::Result<SsePayload*> advance(std::stop_token stop);

  SseChunkPull pull_;
  SseFramer framer_;
  std::vector<SsePayload> ready_;
  std::size_t filled_ = 0;  // events of `ready_` framed from the last chunk
  std::size_t taken_ = 0;   // of those, already returned
  std::optional<std::string> error_;
  bool ended_ = false;
};

// The payload layer between a body's events and a protocol decoder.
class SsePayloadStream {
 public:
  explicit SsePayloadStream(SseEventSource events) : events_(std::move(events)) {}

  // The next payload. An event whose data, with white space (Unicode) trimmed
  // from both ends, is exactly "[DONE]" ends the stream: nothing is returned
  // for it and nothing after it is read. An error of the event source is
  // returned once and ends the stream. After the end: nullopt.
  base::Result<std::optional<SsePayload>> next(std::stop_token stop);

  // The same without a copy (see SseEventSource::next_view).
  base::Result<const SsePayload*> next_view(std::stop_token stop);

 private:
  SseEventSource events_;
  bool ended_ = false;
};

// Wraps framed events as the payload stream described above.
SsePayloadStream payloads_from_events(SseEventSource events);

// True when `data`, trimmed of Unicode white space at both ends, is "[DONE]".
bool is_done_marker(std::string_view data);

}  // namespace tessaron::ai
