#pragma once

// The road of a run's events to the output channel. The agent loop calls
// the callback, which never waits: the run's end reason goes into a slot
// and every other event onto an unbounded channel. One thread of the
// forwarder turns the queued events into event lines and sends them in
// channel order, so the run never waits on serialising or writing.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/event_sink.h"
#include "core/chat/output.h"
#include "session/types.h"

namespace tessaron::core::chat {

class EventForwarder {
 public:
  // Starts the forwarding thread; lines carry `id` (null when absent).
  EventForwarder(std::optional<std::string> id, OutputSender output);
  // Finishes (see finish()).
  ~EventForwarder();
  EventForwarder(const EventForwarder&) = delete;
  EventForwarder& operator=(const EventForwarder&) = delete;

  // The run's callback: an AgentEnd fills the end-reason slot and is not
  // forwarded; any other event is queued. After finish() events are
  // dropped. Safe from any thread; never blocks beyond a short lock.
  agent::EventCallback callback() const;

  // Closes the event channel and waits until every queued event has been
  // sent as a line. Idempotent.
  void finish();

  // The reason of the last AgentEnd the callback received, if any.
  std::optional<session::AgentEndReason> end_reason() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace tessaron::core::chat
