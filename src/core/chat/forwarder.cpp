/*
 * Queues a run's events from the callback and writes them as JSON lines on a separate thread,
 * while the end reason bypasses the queue into a slot under a mutex. Callback and thread each hold
 * the shared state, so a callback kept beyond the forwarder still points at live memory. Closing
 * the channel is what lets the thread's loop end.
 */
#include "core/chat/forwarder.h"

#include <mutex>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "core/chat/events.h"

namespace tessaron::core::chat {

struct EventForwarder::Shared {
  base::Channel<agent::AgentEvent> events;
  mutable std::mutex mu;
  std::optional<session::AgentEndReason> end_reason;
};

EventForwarder::EventForwarder(std::optional<std::string> id, OutputSender output)
    : shared_(std::make_shared<Shared>()) {
  // The thread holds the shared state itself, so the channel outlives every
  // receive even if the forwarder object is moved from or torn down early.
  thread_ = std::jthread([shared = shared_, id = std::move(id), output = std::move(output)] {
    while (std::optional<agent::AgentEvent> event = shared->events.receive()) {
      send_json_line(output, serialize_event(id, *event));
    }
  });
}

EventForwarder::~EventForwarder() { finish(); }

agent::EventCallback EventForwarder::callback() const {
  return [shared = shared_](agent::AgentEvent event) {
    if (const auto* end = std::get_if<agent::AgentEvent::AgentEnd>(&event.value)) {
      std::lock_guard guard(shared->mu);
      shared->end_reason = end->reason;
      return;
    }
    shared->events.send(std::move(event));
  };
}

void EventForwarder::finish() {
  shared_->events.close();
  // A second call, such as the destructor's after an explicit finish(), finds the thread already
  // joined and skips this.
  if (thread_.joinable()) thread_.join();
}

std::optional<session::AgentEndReason> EventForwarder::end_reason() const {
  std::lock_guard guard(shared_->mu);
  return shared_->end_reason;
}

}  // namespace tessaron::core::chat
