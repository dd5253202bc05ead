/*
 * Carries one request from its building to its last event. On the first next(), RequestEvents
 * sends the request and checks the status and headers; it then either returns one error or hands
 * the pull, decoder and filter to a BodyEvents, which answers from there on. BodyEvents pulls a
 * payload, lets the decoder fill ready_ and returns those events one at a time before pulling
 * again. An error is filtered by whichever of the two objects made it, so the filter sees it once.
 */
#include "ai/sse_request_stream.h"

#include <memory>
#include <optional>
#include <utility>

namespace tessaron::ai {
namespace {

LlmError aborted() { return LlmError::stream_error(std::string(base::kRequestAborted)); }

class BodyEvents final : public EventStream {
 public:
  BodyEvents(SseChunkPull pull, std::stop_token stop, std::unique_ptr<PayloadDecoder> decoder,
             ErrorFilter filter)
      : payloads_(payloads_from_events(SseEventSource(std::move(pull)))),
        stop_(std::move(stop)),
        decoder_(std::move(decoder)),
        filter_(std::move(filter)) {}

  std::optional<StreamEvent> next() override {
    // Loops because a payload may decode to no events, in which case the next one is pulled within
    // the same call.
    while (true) {
      if (taken_ < ready_.size()) return filtered(std::move(ready_[taken_++]));
      ready_.clear();
      taken_ = 0;
      if (ended_) return std::nullopt;
      // The event source returns events it has already framed without looking at the token, so
      // cancellation is checked here before each payload. Events already decoded into ready_ are
      // still returned first.
      if (stop_.stop_requested()) return end_with(Error{aborted()});
      auto payload = payloads_.next_view(stop_);
      if (!payload) return end_with(Error{LlmError::stream_error(std::move(payload).error())});
      if (*payload == nullptr) {
        // Null stands for both the end of the body and "[DONE]". finish() is called only for a
        // message that has begun, and once at most, because end_with sets ended_.
        if (!decoder_->began()) {
          return end_with(
              Error{LlmError::stream_error(unbegun_stream_message(decoder_->beginning()))});
        }
        return end_with(Done{decoder_->finish()});
      }
      // Borrowed from the event source until the next next_view, which is long enough to quote its
      // data in the parse error below.
      const SsePayload& p = **payload;
      if (auto decoded = decoder_->decode(p, ready_); !decoded) {
        // Nothing of a refused payload is yielded.
        ready_.clear();
        PayloadRefusal refusal = std::move(decoded).error();
        if (refusal.ends_stream) {
          return end_with(Error{LlmError::stream_error(std::move(refusal.message))});
        }
        // ended_ stays false, so the following call goes on with the next payload.
        return filtered(Error{LlmError::parse_error(payload_parse_failure(refusal.message, p))});
      }
    }
  }

 private:
  StreamEvent filtered(StreamEvent event) {
    if (filter_) {
      if (auto* error = std::get_if<Error>(&event)) filter_(error->error);
    }
    return event;
  }

  StreamEvent end_with(StreamEvent last) {
    ended_ = true;
    return filtered(std::move(last));
  }

  SsePayloadStream payloads_;
  std::stop_token stop_;
  std::unique_ptr<PayloadDecoder> decoder_;
  ErrorFilter filter_;
  std::vector<StreamEvent> ready_;  // events of the last payload not yet returned
  std::size_t taken_ = 0;
  bool ended_ = false;
};

class RequestEvents final : public EventStream {
 public:
  RequestEvents(base::HttpClient http, std::function<base::HttpRequest()> build,
                std::stop_token stop, std::unique_ptr<PayloadDecoder> decoder, ErrorFilter filter)
      : http_(std::move(http)),
        build_(std::move(build)),
        stop_(std::move(stop)),
        decoder_(std::move(decoder)),
        filter_(std::move(filter)) {}

  std::optional<StreamEvent> next() override {
    if (body_) return body_->next();
    if (started_) return std::nullopt;
    // Set before start() runs, so the request is not built a second time even if start() leaves by
    // an exception.
    started_ = true;
    std::optional<StreamEvent> first = start();
    // Once body_ exists, its first event has already been filtered there and filter_ has been
    // moved away.
    if (!body_ && first) {
      if (auto* error = std::get_if<Error>(&*first); error && filter_) filter_(error->error);
    }
    return first;
  }

 private:
  // Gives the stream's first event. On an error body_ stays null, so the next call to next() finds
  // started_ set and ends the stream.
  std::optional<StreamEvent> start() {
    base::HttpRequest request = build_();
    build_ = nullptr;  // the history is not needed any more
    base::HttpStream response = http_.stream(std::move(request));

    if (auto head = response.wait_head(stop_); !head) {
      // Cancellation becomes a StreamError here, not a RequestFailed, the same error as when it
      // comes later during the body.
      if (head.error().aborted()) return Error{aborted()};
      return Error{LlmError::request_failed(std::move(head).error().message)};
    }
    const int status = response.status();
    if (status < 200 || status > 299) return Error{map_http_error(std::move(response), stop_)};
    // Asked before the type check, so an answer that declares no body is reported as such whatever
    // its Content-Type says.
    if (declares_no_body(status, response.headers())) return Error{no_body(status)};
    const auto type = response.headers().first("content-type");
    if (!is_event_stream_type(type)) return Error{not_an_event_stream(std::move(response), stop_)};

    SseChunkPull pull;
    if (type) {
      pull = sse_pull_from_http(std::move(response));
    } else {
      // Nothing says this is a stream: an answer whose body is empty held
      // no message, and asking again would bring the same answer.
      auto first = response.next_chunk(stop_);
      if (!first) {
        if (first.error().aborted()) return Error{aborted()};
        return Error{LlmError::stream_error(std::move(first).error().message)};
      }
      if (!*first) return Error{no_body(status)};
      pull = pull_after(std::string(**first), std::move(response));
    }
    body_ =
        payload_decoding_events(std::move(pull), stop_, std::move(decoder_), std::move(filter_));
    return body_->next();
  }

  // The body's pull with `first`, already read, handed out before the rest.
  static SseChunkPull pull_after(std::string first, base::HttpStream response) {
    struct State {
      std::string first;
      bool given = false;
      SseChunkPull rest;
    };
    // Held on the heap because the first view points into state->first: moving or copying the
    // function must not move those bytes.
    auto state = std::make_shared<State>(State{std::move(first), false, {}});
    state->rest = sse_pull_from_http(std::move(response));
    return [state](std::stop_token stop) -> base::Result<std::optional<std::string_view>> {
      if (!state->given) {
        state->given = true;
        return std::optional<std::string_view>(state->first);
      }
      // The second pull ends the life of the first view, so the chunk's memory can be released
      // here instead of being held for the whole stream.
      std::string().swap(state->first);
      return state->rest(std::move(stop));
    };
  }

  base::HttpClient http_;
  std::function<base::HttpRequest()> build_;
  std::stop_token stop_;
  std::unique_ptr<PayloadDecoder> decoder_;
  ErrorFilter filter_;
  bool started_ = false;
  std::unique_ptr<EventStream> body_;
};

}  // namespace

// The data is quoted whole, however long. An empty id leaves two blanks, as in "event: message id:
// raw: {".
std::string payload_parse_failure(std::string_view message, const SsePayload& payload) {
  std::string text = "Failed to parse SSE payload: ";
  text.append(message);
  text.append(" \u2014 event: ");
  text.append(payload.event);
  text.append(" id: ");
  text.append(payload.id);
  text.append(" raw: ");
  text.append(payload.data);
  return text;
}

// The text carries no "HTTP <status>" piece, so the retry rules judge it by its phrases.
std::string unbegun_stream_message(std::string_view beginning) {
  std::string text = "the stream ended before the message began (no ";
  text.append(beginning);
  text.append("): unexpected eof");
  return text;
}

std::unique_ptr<EventStream> payload_decoding_events(SseChunkPull pull, std::stop_token stop,
                                                     std::unique_ptr<PayloadDecoder> decoder,
                                                     ErrorFilter filter) {
  return std::make_unique<BodyEvents>(std::move(pull), std::move(stop), std::move(decoder),
                                      std::move(filter));
}

std::unique_ptr<EventStream> request_events(base::HttpClient http,
                                            std::function<base::HttpRequest()> build,
                                            std::stop_token stop,
                                            std::unique_ptr<PayloadDecoder> decoder,
                                            ErrorFilter filter) {
  return std::make_unique<RequestEvents>(std::move(http), std::move(build), std::move(stop),
                                         std::move(decoder), std::move(filter));
}

}  // namespace tessaron::ai
