#pragma once

// What the stdio server and the one-shot commands hand requests to. The
// program binds the real dispatcher and the real agent router
// (core/stdio/runtime.h); tests put recording or scripted handlers in.

#include <functional>
#include <optional>
#include <stop_token>

#include "base/protocol.h"
#include "core/answer_once.h"
#include "core/chat/client_tools.h"
#include "core/chat/output.h"
#include "core/chat/store_failure.h"
#include "core/runtime_profile.h"

namespace tessaron::core::stdio {

// Answers one plain (non-"agent.") request with one Response carrying the
// request's id; `cancel` is set for a cancellable method, and so is
// `answer`, the request's one answer: a handler in a step its cancel cannot
// cut short may answer the cancel through it from the cancelling thread
// (core/answer_once.h), and the Response it returns later is then dropped.
// Called from many request threads at once, and for "ping" and "version"
// on the reading thread, which it must answer at once. Blocks until the
// answer is there.
using PlainHandler =
    std::function<base::Response(base::Request request, RuntimeProfile profile,
                                 std::optional<std::stop_token> cancel, AnswerOnce* answer)>;

// Runs one "agent." request, writing every line it produces to `output`,
// and calls `answering` right before it queues its final answer
// (chat::BeforeAnswer). Returns once the request has sent its last line,
// with whether something it made was not stored (the lines say so too);
// work it started may still hold copies of `output`. Called from many
// request threads at once.
using AgentHandler =
    std::function<chat::AgentOutcome(const base::Request& request, const chat::OutputSender& output,
                                     std::stop_token cancel, const chat::ToolRpcBroker& broker,
                                     RuntimeProfile profile, const chat::BeforeAnswer& answering)>;

}  // namespace tessaron::core::stdio
