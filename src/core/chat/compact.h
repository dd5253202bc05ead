#pragma once

// "agent.compact": summarise the older part of a stored session and store
// the summary as the session's compaction record; and the summary generator
// that chats and this request hand to the compaction engine.

#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/provider.h"
#include "base/clock.h"
#include "base/protocol.h"
#include "base/result.h"
#include "compaction/compaction_config.h"
#include "core/chat/output.h"
#include "core/chat/store_failure.h"
#include "session/store.h"

namespace tessaron::core::chat {

// Writes summaries with the configured model: per call a new client, one
// request {the model, the prompt as one plain-string user message, system
// "You are a summarization assistant.", max_tokens 4096, no tools}, the
// texts of the reply's text blocks joined with nothing between.
//
// The answer is read as a stream under the request's no-progress time-out
// (ai::resolve_no_progress_timeout_ms): until the first event and for any
// later silence; on expiry the request is stopped and the call fails with
// ai::no_progress_error's text. One attempt. Fails with the provider
// error's display text, or "summarizer returned empty result" for an empty
// text (white space alone is returned). Stateless; calls may overlap.
class ProviderSummaryGenerator final : public compaction::SummaryGenerator {
 public:
  explicit ProviderSummaryGenerator(ai::ProviderConfig settings,
                                    const base::Clock& clock = base::real_clock());

  base::Result<std::string> generate(std::string_view prompt, std::stop_token stop) override;

 private:
  const ai::ProviderConfig settings_;
  const base::Clock& clock_;
};

inline constexpr std::string_view kSummarySystemPrompt = "You are a summarization assistant.";

// The context window of "agent.compact": a non-negative JSON integer's low
// 32 bits, else 128000.
std::uint32_t compact_context_window(const nlohmann::json& params);

// Answers "agent.compact" with exactly one line on `output`: the result
// {"id","result":{"compacted_message_count","recent_message_count",
// "session_id","summary_length"}} or an error line (-2 "missing params",
// "missing params.session_id", a provider-settings text, "session is empty,
// nothing to compact"; -3 "failed to load session: {}", "compaction failed:
// {}" (a blank summary among them: the stored record stays), "failed to
// store the compaction summary: {}"). The stored record's covered count
// never falls below the previous record's; a previous record covering more
// messages than the log holds is passed over (with a warning). The record is
// stored only beside the log the history was loaded from, and only while it
// still holds the summarised messages (SessionStore::save_compaction_bound):
// a session deleted (or replaced by a new one of its id) while the model
// summarised answers "failed to store the compaction summary: Session '{id}'
// was deleted" (or "... is pending deletion"), one whose summarised messages
// were edited or deleted meanwhile "failed to store the compaction summary:
// Session '{id}' changed while it was summarised"; neither gets a record. Not cancellable. Blocks
// the calling thread. Returns not_stored when the record was not stored.
// `answering` is called right before the line is queued.
AgentOutcome handle_compact(const base::Request& request, const OutputSender& output,
                            const session::StoreServices& services,
                            const base::Clock& clock = base::real_clock(),
                            const BeforeAnswer& answering = {});

}  // namespace tessaron::core::chat
