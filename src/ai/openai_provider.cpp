/*
 * Runs a chat-completions call as a stream of events: `stream` captures the settings and options
 * in a request builder and hands it, with a fresh decoder, to request_events. The decoder reads
 * each payload into a chunk, checks it against the state's bounds, then applies it, and `finish`
 * moves the assembled message out of that state.
 */
#include "ai/openai_provider.h"

#include <utility>
#include <vector>

#include "ai/openai_request.h"
#include "ai/openai_stream.h"
#include "ai/sse_request_stream.h"
#include "base/json_write.h"

namespace tessaron::ai {
namespace {

class OpenAIDecoder final : public PayloadDecoder {
 public:
  base::Result<void, PayloadRefusal> decode(const SsePayload& payload,
                                            std::vector<StreamEvent>& out) override {
    auto chunk = decode_openai_chunk(payload.data);
    if (!chunk) return base::Err(PayloadRefusal{std::move(chunk).error()});
    // Checked before the chunk is applied, so a refused chunk leaves the state as it was; the
    // `true` marks a refusal that ends the stream.
    if (auto bounded = state_.within_bounds(*chunk); !bounded) {
      return base::Err(PayloadRefusal{std::move(bounded).error(), true});
    }
    state_.process_chunk(std::move(*chunk), out);
    began_ = true;
    return {};
  }

  AssistantMessage finish() override { return std::move(state_).into_message(); }
  bool began() const override { return began_; }
  std::string_view beginning() const override { return "chunk"; }

 private:
  OpenAIStreamState state_;
  bool began_ = false;
};

}  // namespace

OpenAIProvider::OpenAIProvider(ProviderConfig config) : config_(std::move(config)) {}

std::unique_ptr<EventStream> OpenAIProvider::stream(StreamOptions options) const {
  // Taken before the next statement moves `options` into the builder; a default token never
  // requests a stop.
  const std::stop_token stop = options.cancel_token.value_or(std::stop_token());
  auto build = [config = config_, options = std::move(options)]() {
    base::HttpRequest request;
    request.url = openai_endpoint(config);
    request.body = base::dump_lossy(build_openai_request_body(options, config.provider_type));
    request.headers = build_openai_headers(config);
    return request;
  };
  return request_events(http_, std::move(build), stop, std::make_unique<OpenAIDecoder>());
}

std::unique_ptr<EventStream> openai_body_events(SseChunkPull pull, std::stop_token stop) {
  return payload_decoding_events(std::move(pull), std::move(stop),
                                 std::make_unique<OpenAIDecoder>());
}

}  // namespace tessaron::ai
