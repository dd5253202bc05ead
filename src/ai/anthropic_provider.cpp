/*
 * Turns the server-sent payloads of a reply into StreamEvents and starts the HTTP request that
 * yields them. Each payload is decoded, held against two checks of one StreamState and only then
 * applied to it, so a refused payload adds no events. The final message comes from that same
 * state, so a decoder serves a single stream.
 */
#include "ai/anthropic_provider.h"

#include <utility>
#include <variant>
#include <vector>

#include "ai/anthropic_events.h"
#include "ai/anthropic_request.h"
#include "ai/anthropic_stream_state.h"
#include "base/json_write.h"

namespace tessaron::ai {
namespace {

class AnthropicDecoder final : public PayloadDecoder {
 public:
  base::Result<void, PayloadRefusal> decode(const SsePayload& payload,
                                            std::vector<StreamEvent>& out) override {
    auto event = decode_anthropic_event(payload.data);
    if (!event) return base::Err(PayloadRefusal{std::move(event).error()});
    if (auto bounded = state_.within_bounds(*event); !bounded) {
      // The true marks the refusal that ends the stream, a block index past the reply's limit; the
      // other two refusals let it go on.
      return base::Err(PayloadRefusal{std::move(bounded).error(), true});
    }
    if (auto admitted = state_.check(*event); !admitted) {
      return base::Err(PayloadRefusal{std::move(admitted).error()});
    }
    // Must be read before the event is moved away below.
    if (std::holds_alternative<AnthropicEvent::MessageStart>(event->value)) began_ = true;
    state_.process_event(std::move(*event), out);
    return {};
  }

  AssistantMessage finish() override { return state_.finish(); }
  bool began() const override { return began_; }
  std::string_view beginning() const override { return "message_start"; }

 private:
  StreamState state_;
  bool began_ = false;
};

}  // namespace

AnthropicProvider::AnthropicProvider(ProviderConfig config) : config_(std::move(config)) {}

std::unique_ptr<EventStream> AnthropicProvider::stream(StreamOptions options) const {
  // Taken out first, because options is moved into the request factory below. The factory moves
  // its endpoint and headers out in turn, so it can build one request only.
  std::stop_token stop = options.cancel_token.value_or(std::stop_token());
  return request_events(
      http_,
      [endpoint = anthropic_endpoint(config_), headers = build_headers(config_),
       options = std::move(options)]() mutable {
        return base::HttpRequest{std::move(endpoint), std::move(headers),
                                 base::dump_lossy(build_request_body(options))};
      },
      std::move(stop), anthropic_payload_decoder());
}

std::unique_ptr<PayloadDecoder> anthropic_payload_decoder() {
  return std::make_unique<AnthropicDecoder>();
}

}  // namespace tessaron::ai
