/*
 * Condenses the older messages of a stored session into a summary written by a model, and saves it
 * beside the session's log. handle_compact checks the parameters, binds the log and loads its
 * history in one step, hands the history and any usable earlier summary to compaction::compact,
 * and saves the outcome against the same binding. The model is reached through
 * ProviderSummaryGenerator, which the engine gets as its summary_generator. Binding has to come
 * before the slow model call, since the save checks the log against what was loaded then.
 */
#include "core/chat/compact.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ai/retry.h"
#include "base/cancel.h"
#include "base/deadline.h"
#include "compaction/compact.h"
#include "core/chat/provider_settings.h"
#include "core/chat/store_failure.h"
#include "session/session_handler.h"

namespace tessaron::core::chat {

namespace {

// Blocks that are not text are skipped: "ab", a non-text block, "c" gives "abc".
std::string joined_text(const ai::AssistantMessage& message) {
  std::string out;
  for (const ai::ContentBlock& block : message.content) {
    if (const auto* text = std::get_if<ai::ContentBlock::Text>(&block.value)) out += text->text;
  }
  return out;
}

}  // namespace

ProviderSummaryGenerator::ProviderSummaryGenerator(ai::ProviderConfig settings,
                                                   const base::Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {}

base::Result<std::string> ProviderSummaryGenerator::generate(std::string_view prompt,
                                                             std::stop_token stop) {
  // Copied per call because the settings are moved into create_provider, while settings_ must
  // serve later calls. The model name is read before that move.
  ai::ProviderConfig settings = settings_;
  ai::StreamOptions options;
  options.model = settings.model;
  options.messages.push_back(ai::Message::User{ai::UserContent(std::string(prompt))});
  options.system_prompt = std::string(kSummarySystemPrompt);
  options.max_tokens = 4096;
  // Worked out here because it reads the system prompt and messages, which are moved into the
  // stream below.
  const std::uint64_t timeout_ms =
      ai::resolve_no_progress_timeout_ms(options.system_prompt, options.messages, {});

  // Gives this request a stop source of its own, derived from the caller's token, so the deadline
  // can stop the request without needing the caller's source.
  base::ChildStopSource request_stop(std::move(stop));
  options.cancel_token = request_stop.get_token();
  std::unique_ptr<ai::Provider> client = ai::create_provider(std::move(settings));
  std::unique_ptr<ai::EventStream> stream = client->stream(std::move(options));

  std::optional<ai::AssistantMessage> reply;
  {
    base::DeadlineWatch watch(clock_, std::chrono::milliseconds(timeout_ms), request_stop.source());
    for (;;) {
      std::optional<ai::StreamEvent> event = stream->next();
      // Tested before the event itself: a stream cut off by the deadline may just end or report an
      // error, and the caller should get the time-out text instead.
      if (watch.expired()) return base::Err(ai::no_progress_error(timeout_ms).display());
      if (!event) break;
      watch.note_progress();
      if (auto* done = std::get_if<ai::Done>(&*event)) {
        // Does not leave the loop: the stream is read to its end, so an Error after Done still
        // fails the call.
        reply = std::move(done->message);
      } else if (auto* error = std::get_if<ai::Error>(&*event)) {
        return base::Err(error->error.display());
      }
    }
    watch.disarm();
  }
  if (!reply) return base::Err(ai::LlmError::stream_error("No message received").display());
  std::string text = joined_text(*reply);
  if (text.empty()) return base::Err(std::string("summarizer returned empty result"));
  return text;
}

std::uint32_t compact_context_window(const nlohmann::json& params) {
  constexpr std::uint32_t kDefault = 128000;
  if (!params.is_object()) return kDefault;
  auto it = params.find("context_window");
  // is_number_integer covers signed and unsigned values but not floats, so 200000.0 gives 128000.
  if (it == params.end() || !it->is_number_integer()) return kDefault;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return kDefault;
  // Wraps rather than clamps: 200000 stays 200000, while 4294967297 (2^32 + 1) becomes 1 and 2^32
  // becomes 0.
  return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
}

AgentOutcome handle_compact(const base::Request& request, const OutputSender& output,
                            const session::StoreServices& services, const base::Clock& clock,
                            const BeforeAnswer& answering) {
  const std::optional<std::string>& id = request.id;
  // Every line this request sends is its answer.
  const auto answer_error = [&](std::int32_t code, std::string_view message) {
    before_answer(answering);
    send_error_response(output, id, code, message);
  };
  if (!request.params || request.params->is_null()) {
    answer_error(base::kErrorInvalidRequest, "missing params");
    return {};
  }
  const nlohmann::json& params = *request.params;
  std::optional<std::string> session_id = base::string_param(request, "session_id");
  if (!session_id) {
    answer_error(base::kErrorInvalidRequest, "missing params.session_id");
    return {};
  }
  base::Result<ResolvedProvider, std::string> provider = resolve_provider_config(params);
  if (!provider) {
    answer_error(base::kErrorInvalidRequest, provider.error());
    return {};
  }
  session::SessionStore store = session::resolve_store(request, services);
  // The summary is stored beside the log it was made of, or nowhere: the
  // history is read from the very file bound.
  session::LoadedHistory loaded;
  base::Result<session::LogBinding, session::SessionError> binding =
      store.bind_log(*session_id, {}, &loaded);
  if (!binding) {
    answer_error(base::kErrorFailed, "failed to load session: " + binding.error().text());
    return {};
  }
  const std::vector<ai::Message>* history = &loaded.messages;
  if (history->empty()) {
    answer_error(base::kErrorInvalidRequest, "session is empty, nothing to compact");
    return {};
  }

  compaction::CompactionConfig config;
  config.summary_generator =
      std::make_shared<ProviderSummaryGenerator>(std::move(provider->config), clock);
  config.context_window = compact_context_window(params);
  config.reserve_tokens = 16384;
  config.keep_recent_tokens = 20000;
  config.enabled = true;

  std::optional<compaction::PreviousSummary> previous;
  // Neither a failed load nor an unusable record ends the request; previous then stays empty and
  // the history is summarised without it.
  if (auto stored = store.load_compaction(*session_id); stored) {
    if (auto usable =
            session::compaction_within_log(std::move(*stored), history->size(), *session_id)) {
      previous = compaction::PreviousSummary{
          usable->summary, static_cast<std::size_t>(usable->covered_message_count)};
    }
  }
  const std::string system_prompt = resolve_system_prompt(params);

  base::Result<compaction::CompactionResult> result = compaction::compact(
      *history, system_prompt, previous, config, compaction::CompactionReason::kThreshold);
  if (!result) {
    answer_error(base::kErrorFailed, "compaction failed: " + result.error());
    return {};
  }

  session::CompactionData record;
  record.summary = result->summary;
  // With 40 messages covered before and 30 now, 40 is stored. The explicit type lets counts of
  // different integer types be compared.
  record.covered_message_count = std::max<std::uint64_t>(
      result->compacted_message_count, previous ? previous->covered_message_count : 0);
  // Only beside the log it summarises, and only while that log still holds
  // what was summarised: a session deleted, or edited, meanwhile gets no
  // record.
  auto saved = store.save_compaction_bound(*session_id, *binding, record, loaded.fingerprints);
  // Failure has two levels: the outer result reports a store error, the inner value is false when
  // the log no longer matches. Both return not_stored, which the earlier refusals leave at its
  // default.
  if (!saved) {
    answer_error(base::kErrorFailed, std::string(kSummaryNotStored) + saved.error().text());
    return {.not_stored = true};
  }
  if (!*saved) {
    answer_error(base::kErrorFailed, std::string(kSummaryNotStored) + "Session '" + *session_id +
                                         "' changed while it was summarised");
    return {.not_stored = true};
  }

  // Reached only once the record is stored. The count reported is this run's own, so it can be
  // lower than the covered count just saved; summary_length is the string's size() in bytes, not
  // characters.
  before_answer(answering);
  send_json_line(output,
                 nlohmann::json{{"id", id_json(id)},
                                {"result",
                                 {{"compacted_message_count", result->compacted_message_count},
                                  {"recent_message_count", result->recent_messages.size()},
                                  {"session_id", *session_id},
                                  {"summary_length", result->summary.size()}}}});
  return {};
}

}  // namespace tessaron::core::chat
