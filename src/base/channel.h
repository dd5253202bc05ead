#pragma once

// An unbounded, closable, multi-producer multi-consumer queue for handing
// values between threads, with senders that can be counted and revoked.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/futex.h"

namespace tessaron::base {

// The outcome of Channel::receive_until.
template <class T>
struct ChannelReceive {
  // Ready with a value; Closed when the channel is closed and drained;
  // Cancelled or TimedOut otherwise.
  WaitStatus status;
  std::optional<T> value;  // set exactly when status is Ready
};

// Values come out in the order they were sent. Sending never blocks. After
// close(), sends are refused but receivers still get every value sent
// before; once those are drained, receives return "closed".
//
// Senders. Besides sending through the channel itself, a producer can hold a
// Sender (made by sender()). Live senders are counted: when the last one is
// destroyed or revoked, no sender remains and the channel closes itself, so
// a blocked receiver wakes, drains what is queued and then sees "closed"
// (sender_count() is then 0). Code that sends while senders come and go
// holds a Sender of its own for as long as it wants the channel open.
// Revoking a sender (from any thread, also through a Revoker) drops its
// later sends; what it queued before stays queued.
//
// All members are safe to call from any thread. A waiting receive that
// finds a value returns it even if its stop token was stopped meanwhile.
// Not copyable or movable: share it (for example through a shared_ptr).
// Destroying the channel closes it and frees what is queued; senders that
// outlive it are refused.
template <class T>
class Channel {
  struct State;
  struct Group;

 public:
  class Revoker;

  // A handle for sending. Copies share one revocation: revoking any copy
  // revokes them all. Each live copy that is not revoked counts as one
  // sender. A default-constructed Sender belongs to no channel and refuses
  // every send. Copying and destroying are thread-safe; one Sender object is
  // used by one thread at a time, like any value.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_), group_(other.group_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        Sender copy(other);
        *this = std::move(copy);
      }
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
        group_ = std::move(other.group_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // Appends `value` and wakes one receiver. Returns false, dropping the
    // value, when this sender is revoked or empty, or the channel is closed.
    bool send(T value) const {
      if (!state_) return false;
      return Channel::push(*state_, std::move(value), &group_->revoked);
    }

    // Revokes this sender and every copy of it: they stop counting and their
    // later sends are refused. Idempotent.
    void revoke() const {
      if (state_) Channel::revoke_group(*state_, *group_);
    }

    // True once this sender (or a copy of it) was revoked, or when empty.
    bool revoked() const {
      if (!state_) return true;
      std::lock_guard guard(state_->mu);
      return group_->revoked;
    }

    // A handle that can revoke this sender and its copies without counting
    // as a sender itself.
    Revoker revoker() const { return Revoker(state_, group_); }

   private:
    friend class Channel;
    Sender(std::shared_ptr<State> state, std::shared_ptr<Group> group)
        : state_(std::move(state)), group_(std::move(group)) {
      attach();
    }

    void attach() {
      if (!state_) return;
      std::lock_guard guard(state_->mu);
      ++group_->handles;
      if (!group_->revoked) ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard guard(state_->mu);
        --group_->handles;
        if (!group_->revoked) last = Channel::drop_sender_locked(*state_, 1);
      }
      if (last) Channel::wake_all(*state_);
      state_.reset();
      group_.reset();
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<Group> group_;
  };

  // Revokes one sender (and its copies) from elsewhere, for example when
  // the work that holds it is aborted. Holds neither the channel nor the
  // sender alive; revoking after both are gone does nothing.
  class Revoker {
   public:
    Revoker() = default;
    // Same as Sender::revoke() on the sender this came from.
    void revoke() const {
      std::shared_ptr<State> state = state_.lock();
      std::shared_ptr<Group> group = group_.lock();
      if (state && group) Channel::revoke_group(*state, *group);
    }

   private:
    friend class Channel;
    friend class Sender;
    Revoker(const std::shared_ptr<State>& state, const std::shared_ptr<Group>& group)
        : state_(state), group_(group) {}

    std::weak_ptr<State> state_;
    std::weak_ptr<Group> group_;
  };

  Channel() : state_(std::make_shared<State>()) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    std::deque<T> left;
    {
      std::lock_guard guard(state_->mu);
      state_->closed = true;
      left.swap(state_->queue);
    }
    wake_all(*state_);
  }

  // A new sender with a revocation of its own. It counts from now on; on a
  // closed channel its sends are refused.
  Sender sender() { return Sender(state_, std::make_shared<Group>()); }

  // Number of live senders that are not revoked.
  std::size_t sender_count() const {
    std::lock_guard guard(state_->mu);
    return state_->senders;
  }

  // Appends `value` and wakes one receiver. Returns false, dropping the
  // value, when the channel is closed.
  bool send(T value) { return push(*state_, std::move(value), nullptr); }

  // Blocks until a value is there and returns it. Returns nullopt when the
  // channel is closed (or no sender remains) and drained, or when `stop` is
  // requested first.
  std::optional<T> receive(std::stop_token stop = {}) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    const auto ready = [&s] { return !s.queue.empty() || s.closed; };
    if (stop.stop_possible()) {
      ++s.any_waiters;
      s.cv.wait(lock, std::move(stop), ready);
      --s.any_waiters;
    } else {
      // Without a stop token a futex word does: a send to a waiting
      // receiver then costs one wake and one wait, nothing more.
      while (!ready()) {
        ++s.plain_waiters;
        const std::uint32_t seen = s.plain_word.load(std::memory_order_relaxed);
        lock.unlock();
        futex_wait(s.plain_word, seen);
        lock.lock();
        --s.plain_waiters;
      }
    }
    return pop_locked();
  }

  // Like receive(), but also gives up when `clock` reaches `deadline`, and
  // reports why it returned without a value.
  ChannelReceive<T> receive_until(const Clock& clock, SteadyTime deadline,
                                  std::stop_token stop = {}) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    ++s.any_waiters;
    clock.wait_until(s.cv, lock, deadline, stop, [&s] { return !s.queue.empty() || s.closed; });
    --s.any_waiters;
    if (auto value = pop_locked()) return {WaitStatus::Ready, std::move(value)};
    if (s.closed) return {WaitStatus::Closed, std::nullopt};
    return {stop.stop_requested() ? WaitStatus::Cancelled : WaitStatus::TimedOut, std::nullopt};
  }

  // The next value if one is there, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard guard(state_->mu);
    return pop_locked();
  }

  // Refuses further sends (also through senders) and wakes every receiver.
  // Idempotent.
  void close() {
    {
      std::lock_guard guard(state_->mu);
      state_->closed = true;
    }
    wake_all(*state_);
  }

  // True once close() was called or no sender remains (values may still be
  // queued).
  bool closed() const {
    std::lock_guard guard(state_->mu);
    return state_->closed;
  }

  // True when closed and no value is left: every receive returns nothing.
  bool drained() const {
    std::lock_guard guard(state_->mu);
    return state_->closed && state_->queue.empty();
  }

  // True when the channel is open, holds no value and a receiver without a
  // stop token waits in receive(): every value sent so far has been taken,
  // and a receiver that is done with each value before it receives again is
  // done with all of them.
  bool awaited_and_empty() const {
    std::lock_guard guard(state_->mu);
    return !state_->closed && state_->queue.empty() && state_->plain_waiters != 0;
  }

  // Number of values waiting.
  std::size_t size() const {
    std::lock_guard guard(state_->mu);
    return state_->queue.size();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable_any cv;  // receivers with a stop token or a deadline
    // Receivers without either wait on this word; each wake changes it
    // (under `mu`).
    std::atomic<std::uint32_t> plain_word{0};
    std::size_t plain_waiters = 0;  // receivers waiting on plain_word
    std::size_t any_waiters = 0;    // receivers in a wait on cv
    std::deque<T> queue;
    bool closed = false;
    std::size_t senders = 0;  // live handles of groups not revoked
  };
  // One sender and its copies. Guarded by the channel's mutex.
  struct Group {
    bool revoked = false;
    std::size_t handles = 0;
  };

  // Takes `count` senders off the count; closes the channel when that was
  // the last. Returns true when receivers must be woken. Requires s.mu.
  static bool drop_sender_locked(State& s, std::size_t count) {
    s.senders -= count;
    if (s.senders != 0 || count == 0) return false;
    s.closed = true;
    return true;
  }

  static void revoke_group(State& s, Group& g) {
    bool last = false;
    {
      std::lock_guard guard(s.mu);
      if (g.revoked) return;
      g.revoked = true;
      last = drop_sender_locked(s, g.handles);
    }
    if (last) wake_all(s);
  }

  // Appends `value` unless the channel is closed or `*revoked` is set, then
  // wakes one receiver of each kind that waits (the one that does not get
  // the value waits again).
  static bool push(State& s, T&& value, const bool* revoked) {
    bool plain = false;
    bool any = false;
    {
      std::lock_guard guard(s.mu);
      if ((revoked != nullptr && *revoked) || s.closed) return false;
      s.queue.push_back(std::move(value));
      plain = s.plain_waiters != 0;
      any = s.any_waiters != 0;
      if (plain) s.plain_word.fetch_add(1, std::memory_order_relaxed);
    }
    if (plain) futex_wake(s.plain_word, 1);
    if (any) s.cv.notify_one();
    return true;
  }

  // Call without holding s.mu.
  static void wake_all(State& s) {
    {
      std::lock_guard guard(s.mu);
      s.plain_word.fetch_add(1, std::memory_order_relaxed);
    }
    futex_wake(s.plain_word, std::numeric_limits<int>::max());
    s.cv.notify_all();
  }

  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessaron::base
