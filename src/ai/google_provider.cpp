/*
 * Joins the Gemini request builder and chunk decoder to the shared event-stream functions.
 * GoogleProvider::stream hands request_events a request builder, a fresh GeminiDecoder and an
 * error filter, while google_body_events wires the same decoder and filter to chunks that are
 * already being pulled. Each stream gets its own decoder, so blocks and call numbers start afresh
 * with it.
 */
#include "ai/google_provider.h"

#include <string>
#include <utility>
#include <vector>

#include "ai/google_request.h"
#include "ai/google_stream.h"
#include "ai/sse_request_stream.h"
#include "base/json_write.h"

namespace tessaron::ai {
namespace {

class GeminiDecoder final : public PayloadDecoder {
 public:
  base::Result<void, PayloadRefusal> decode(const SsePayload& payload,
                                            std::vector<StreamEvent>& out) override {
    auto chunk = decode_gemini_chunk(payload.data);
    if (!chunk) return base::Err(PayloadRefusal{std::move(chunk).error()});
    // Checked before process_chunk, which drops an oversized chunk without reporting it. The extra
    // true sets this refusal apart from the parse failure above, after which the stream goes on.
    if (auto bounded = state_.within_bounds(*chunk); !bounded) {
      return base::Err(PayloadRefusal{std::move(bounded).error(), true});
    }
    // Must come before the move below. A chunk with only usage data does not count as a beginning.
    if (chunk->candidates && !chunk->candidates->empty()) began_ = true;
    state_.process_chunk(std::move(*chunk), out);
    return {};
  }

  AssistantMessage finish() override { return std::move(state_).into_message(); }
  bool began() const override { return began_; }
  std::string_view beginning() const override { return "candidate"; }

 private:
  GeminiStreamState state_;
  bool began_ = false;
};

// The closure owns its copy of the key, so the filter can outlive the provider.
ErrorFilter key_redaction(std::string api_key) {
  return [api_key = std::move(api_key)](LlmError& error) {
    error.message = redact_api_key(error.message, api_key);
  };
}

}  // namespace

GoogleProvider::GoogleProvider(ProviderConfig config) : config_(std::move(config)) {
  // Neither is ever sent by this client.
  config_.extra_headers.reset();
  config_.model.clear();
}

std::unique_ptr<EventStream> GoogleProvider::stream(StreamOptions options) const {
  // Taken before options is moved into the lambda. Without a token, the default one never signals
  // a stop.
  const std::stop_token stop = options.cancel_token.value_or(std::stop_token());
  auto build = [config = config_, options = std::move(options)]() {
    base::HttpRequest request;
    request.url = gemini_url(config, options.model);
    request.headers = {{"content-type", "application/json"}};
    request.body = base::dump_lossy(build_gemini_request_body(options));
    return request;
  };
  return request_events(http_, std::move(build), stop, std::make_unique<GeminiDecoder>(),
                        key_redaction(config_.api_key));
}

std::unique_ptr<EventStream> google_body_events(SseChunkPull pull, std::stop_token stop,
                                                std::string api_key) {
  return payload_decoding_events(std::move(pull), std::move(stop),
                                 std::make_unique<GeminiDecoder>(),
                                 key_redaction(std::move(api_key)));
}

}  // namespace tessaron::ai
