#pragma once

// The one door through which a run's events leave it.

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "agent/events.h"

namespace tessaron::agent {

// Receives every event of a run. It is called synchronously, one event at a
// time (never twice at once, never from inside itself), from the run's thread
// or from the thread of a tool call that reports progress. It must not throw.
using EventCallback = std::function<void(AgentEvent)>;

// Serialises the calls of an event callback. While a ConcurrentEmitters scope
// is open, emit() may be called from any number of threads at once and the
// callback sees one event at a time, in the order the emits took the lock.
// Outside such a scope only the owning thread may emit, and no lock is taken
// (the events of a model call arrive at a high rate).
//
// An empty callback drops every event.
class EventSink {
 public:
  explicit EventSink(EventCallback on_event) : on_event_(std::move(on_event)) {}
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Hands the event made of `form` (one of the forms of AgentEvent, e.g.
  // AgentEvent::TurnStart{1}) to the callback; the event is built right in
  // the callback's argument. Must not be called from inside the callback
  // (that would deadlock).
  template <class Form>
  void emit(Form&& form) const {
    if (!on_event_) return;
    if (concurrent_.load(std::memory_order_relaxed) == 0) {
      on_event_(AgentEvent(std::forward<Form>(form)));
      return;
    }
    std::lock_guard guard(mu_);
    on_event_(AgentEvent(std::forward<Form>(form)));
  }

  // Opened by the owning thread before it starts threads that emit, and
  // closed only after it has joined them all.
  class ConcurrentEmitters {
   public:
    explicit ConcurrentEmitters(const EventSink& sink) : sink_(sink) {
      sink_.concurrent_.fetch_add(1, std::memory_order_relaxed);
    }
    ~ConcurrentEmitters() { sink_.concurrent_.fetch_sub(1, std::memory_order_relaxed); }
    ConcurrentEmitters(const ConcurrentEmitters&) = delete;
    ConcurrentEmitters& operator=(const ConcurrentEmitters&) = delete;

   private:
    const EventSink& sink_;
  };

 private:
  EventCallback on_event_;
  mutable std::mutex mu_;
  mutable std::atomic<int> concurrent_{0};
};

}  // namespace tessaron::agent
