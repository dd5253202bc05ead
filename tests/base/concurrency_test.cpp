/*
 * Exercises the blocking primitives of the base library across real threads: linked stop sources,
 * the channel and its senders, watched and one-shot values, first-event waits, clocks and
 * sleepers. A typical test starts a wait through run_async, holds until
 * FakeClock::await_blocked_waits reports it blocked, and then triggers the one event under test.
 * The outcome comes back through a future, which is checked with finishes() before get() and then
 * compared with the expected WaitStatus or value. Fake time moves only when a test advances it, so
 * deadlines are exact; a few tests use real time or an unclocked receive and accept either order
 * of threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/oneshot.h"
#include "base/waiter.h"
#include "base/watched.h"

namespace tessaron::base {
namespace concurrency_test {

using namespace std::chrono_literals;

// Liveness guard only: a correct wake-up takes microseconds; a missing one
// would otherwise hang the test until CTest's time-out.
constexpr auto kHang = 10s;

// The explicit launch policy matters: a deferred task would not run before get(), so no wait would
// ever block and finishes() would see a deferred state. The returned future's destructor waits for
// the task, so whatever f captures by reference has to be declared before the future.
template <class F>
auto run_async(F f) {
  return std::async(std::launch::async, std::move(f));
}

// Only observes the future; the result stays inside, so the caller can still take it with get(),
// once.
template <class T>
bool finishes(std::future<T>& f) {
  return f.wait_for(kHang) == std::future_status::ready;
}

TEST(CancelTest, ChildFollowsParentButStopsAlone) {
  {
    std::stop_source parent;
    ChildStopSource child(parent.get_token());
    EXPECT_FALSE(child.stop_requested());
    EXPECT_TRUE(child.request_stop());
    EXPECT_TRUE(child.get_token().stop_requested());
    // Stops travel downwards only: stopping the child must leave the parent running.
    EXPECT_FALSE(parent.stop_requested());
  }
  {
    std::stop_source parent;
    ChildStopSource child(parent.get_token());
    // Linked to child before child is moved from, so the parent's stop has to pass through the
    // moved link to reach it.
    ChildStopSource grandchild(child.get_token());
    ChildStopSource moved = std::move(child);  // the link survives a move
    parent.request_stop();
    EXPECT_TRUE(moved.stop_requested());
    EXPECT_TRUE(grandchild.stop_requested());
  }
  {
    std::stop_source parent;
    parent.request_stop();
    // The parent was stopped before the link was made, so there is no later event to pass on; the
    // child has to start out stopped.
    ChildStopSource child(parent.get_token());
    EXPECT_TRUE(child.stop_requested());
  }
  {
    // The extra parentheses keep this from being parsed as a function declaration. A default token
    // has no stop state, so this child can be stopped only by itself.
    ChildStopSource orphan((std::stop_token()));
    EXPECT_FALSE(orphan.stop_requested());
    EXPECT_TRUE(orphan.request_stop());
  }
}

TEST(CancelTest, ParentStopOnAnotherThreadWakesChildWait) {
  std::stop_source parent;
  ChildStopSource child(parent.get_token());
  Channel<int> channel;
  FakeClock clock;
  auto received = run_async(
      [&] { return channel.receive_until(clock, kNoDeadline, child.get_token()).status; });
  // Stopping the parent before the receiver blocks would test only the check on entry, not the
  // wake-up.
  ASSERT_TRUE(clock.await_blocked_waits(1));
  std::jthread canceller([&] { parent.request_stop(); });
  ASSERT_TRUE(finishes(received));
  EXPECT_EQ(received.get(), WaitStatus::Cancelled);
}

TEST(ChannelTest, ManyProducersManyConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  constexpr int kConsumers = 3;
  Channel<std::pair<int, int>> channel;  // (producer, sequence number)

  // Each consumer appends only to its own inner vector, and the outer one is sized here and never
  // grows, so no lock is needed. The vectors are read only after the consumers are joined at the
  // end of the scope below.
  std::vector<std::vector<std::pair<int, int>>> got(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      // c is captured by value because the loop changes it while earlier threads still run.
      consumers.emplace_back([&, c] {
        while (auto v = channel.receive()) got[c].push_back(*v);
      });
    }
    {
      // The inner scope joins the producers at its closing brace, so close() comes after the last
      // send; closing earlier would make a send fail its assertion.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(channel.send({p, i}));
        });
      }
    }
    // Ends the consumers: receive() keeps handing out what is queued and returns an empty optional
    // once nothing is left. Without it their joins would never return.
    channel.close();
  }

  std::vector<std::vector<bool>> seen(kProducers, std::vector<bool>(kPerProducer, false));
  std::size_t total = 0;
  for (const auto& values : got) {
    // Order is checked per consumer and per producer, so this starts afresh for each consumer; -1
    // lets sequence number 0 pass. Gaps are fine: a consumer may see 5 and then 9 of one producer
    // when others took 6 to 8.
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : values) {
      EXPECT_GT(i, last[p]) << "a consumer saw producer " << p << " out of order";
      last[p] = i;
      EXPECT_FALSE(seen[p][i]) << "duplicate " << p << "/" << i;
      seen[p][i] = true;
      ++total;
    }
  }
  // 4 * 20000 = 80000 values; with duplicates ruled out above, this total means that none was
  // lost.
  EXPECT_EQ(total, std::size_t{kProducers} * kPerProducer);
  EXPECT_TRUE(channel.drained());
}

TEST(ChannelTest, CloseRefusesSendsButDrainsQueuedValues) {
  Channel<std::unique_ptr<int>> channel;
  EXPECT_EQ(channel.try_receive(), std::nullopt);
  ASSERT_TRUE(channel.send(std::make_unique<int>(1)));
  ASSERT_TRUE(channel.send(std::make_unique<int>(2)));
  channel.close();
  // Closing twice is allowed and changes nothing.
  channel.close();
  EXPECT_FALSE(channel.send(std::make_unique<int>(3)));
  EXPECT_TRUE(channel.closed());
  EXPECT_FALSE(channel.drained());
  // The refused third value is not queued; the two accepted before close() are.
  EXPECT_EQ(channel.size(), 2u);

  auto first = channel.receive();
  // Two checks: that a value came at all, and that the pointer in it survived the trip.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  FakeClock clock;
  auto second = channel.receive_until(clock, kNoDeadline);
  EXPECT_EQ(second.status, WaitStatus::Ready);
  ASSERT_TRUE(second.value && *second.value);
  EXPECT_EQ(**second.value, 2);

  EXPECT_TRUE(channel.drained());
  EXPECT_EQ(channel.receive(), std::nullopt);
  EXPECT_EQ(channel.receive_until(clock, kNoDeadline).status, WaitStatus::Closed);
}

TEST(ChannelTest, CloseWakesEveryBlockedReceiver) {
  Channel<int> channel;
  FakeClock clock;
  std::vector<std::future<WaitStatus>> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(
        run_async([&] { return channel.receive_until(clock, kNoDeadline).status; }));
  }
  // All three must be blocked before the close, else a close that wakes just one receiver could
  // still pass.
  ASSERT_TRUE(clock.await_blocked_waits(3));
  channel.close();
  for (auto& r : receivers) {
    ASSERT_TRUE(finishes(r));
    EXPECT_EQ(r.get(), WaitStatus::Closed);
  }
}

TEST(ChannelTest, StopWakesABlockedReceive) {
  Channel<int> channel;
  std::stop_source stop;
  // A plain receive takes no clock, so the fake clock cannot report it as blocked. This shows only
  // that the thread has started; the stop may land just before or during the wait, and both must
  // give an empty result.
  OneShot<bool> started;
  auto received = run_async([&] {
    started.set(true);
    return channel.receive(stop.get_token());
  });
  ASSERT_TRUE(started.wait());
  stop.request_stop();
  ASSERT_TRUE(finishes(received));
  EXPECT_EQ(received.get(), std::nullopt);

  // A value that is already there is still handed out after a stop.
  ASSERT_TRUE(channel.send(7));
  EXPECT_EQ(channel.receive(stop.get_token()), 7);
}

TEST(ChannelTest, BlockedReceiversOfBothKindsEachGetAValue) {
  // A receive without a stop token waits apart from one with a token (or a
  // deadline); a send must wake one of each, else a value waits unseen.
  for (int round = 0; round < 50; ++round) {
    Channel<int> channel;
    std::stop_source stop;
    auto plain = run_async([&] { return channel.receive(); });
    auto stoppable = run_async([&] { return channel.receive(stop.get_token()); });
    FakeClock clock;
    auto timed = run_async([&] { return channel.receive_until(clock, kNoDeadline).value; });
    // Counts the timed receive only; the other two use no clock, hence the short real sleep that
    // follows.
    ASSERT_TRUE(clock.await_blocked_waits(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the others block too
    ASSERT_TRUE(channel.send(1));
    ASSERT_TRUE(channel.send(2));
    ASSERT_TRUE(channel.send(3));
    std::vector<int> got;
    // All three futures carry std::optional<int>, which is what lets their addresses share one
    // list.
    for (auto* f : {&plain, &stoppable, &timed}) {
      ASSERT_TRUE(finishes(*f));
      const std::optional<int> value = f->get();
      ASSERT_TRUE(value.has_value());
      got.push_back(*value);
    }
    // Which receiver gets which value is not fixed, so only the set of values is compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  }
}

TEST(ChannelTest, ReceiveUntilTimesOutOnTheInjectedClock) {
  Channel<int> channel;
  FakeClock clock;
  const SteadyTime start = clock.now();
  auto received = run_async([&] { return channel.receive_until(clock, start + 5s).status; });
  ASSERT_TRUE(clock.await_blocked_waits(1));
  clock.advance(4s);
  // A poll without waiting: one second of fake time is still missing, so the receive must not have
  // ended.
  EXPECT_EQ(received.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_TRUE(finishes(received));
  EXPECT_EQ(received.get(), WaitStatus::TimedOut);
  // The count has to be back at zero, or the next await_blocked_waits(1) could be met by the old
  // wait instead of the new one.
  EXPECT_EQ(clock.blocked_waits(), 0u);

  // A value before the deadline wins.
  auto value = run_async([&] { return channel.receive_until(clock, clock.now() + 5s); });
  ASSERT_TRUE(clock.await_blocked_waits(1));
  ASSERT_TRUE(channel.send(3));
  ASSERT_TRUE(finishes(value));
  auto r = value.get();
  EXPECT_EQ(r.status, WaitStatus::Ready);
  EXPECT_EQ(r.value, 3);
}

TEST(ChannelSenderTest, RevokedSenderIsDroppedButWhatItQueuedIsRead) {
  Channel<int> channel;
  Channel<int>::Sender keep = channel.sender();
  Channel<int>::Sender task = channel.sender();
  Channel<int>::Sender helper = task;  // a copy shares the revocation
  const Channel<int>::Revoker revoker = task.revoker();
  // keep, task and helper: each copy counts as a sender.
  EXPECT_EQ(channel.sender_count(), 3u);

  ASSERT_TRUE(task.send(1));
  ASSERT_TRUE(helper.send(2));
  ASSERT_TRUE(keep.send(3));
  revoker.revoke();
  revoker.revoke();
  EXPECT_TRUE(task.revoked());
  EXPECT_TRUE(helper.revoked());
  EXPECT_FALSE(task.send(4));
  EXPECT_FALSE(helper.send(5));
  // One revocation takes task and its copy helper out of the count, 3 to 1, and the repeated call
  // takes out nothing more. keep was made separately and still holds the channel open.
  EXPECT_EQ(channel.sender_count(), 1u);
  EXPECT_FALSE(channel.closed());
  ASSERT_TRUE(keep.send(6));
  Channel<int>::Sender late = helper;  // a copy of a revoked sender is revoked too
  EXPECT_FALSE(late.send(7));
  EXPECT_EQ(channel.sender_count(), 1u);

  std::vector<int> got;
  while (auto v = channel.try_receive()) got.push_back(*v);
  // 4, 5 and 7 were refused; 1 and 2 were accepted before the revocation and stay queued.
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 6}));
}

TEST(ChannelSenderTest, BlockedReaderSeesThatNoSenderRemains) {
  // The ways in which the last sender can go away; the reader must see the same end in each.
  enum class End { kDestroyed, kRevoked, kRevokedFromElsewhere };
  for (End end : {End::kDestroyed, End::kRevoked, End::kRevokedFromElsewhere}) {
    SCOPED_TRACE(static_cast<int>(end));
    Channel<std::string> channel;
    FakeClock clock;
    auto first = std::make_optional(channel.sender());
    Channel<std::string>::Sender second = *first;
    auto moved = std::move(second);  // a move does not add a sender
    EXPECT_EQ(channel.sender_count(), 2u);
    ASSERT_TRUE(moved.send("queued"));

    auto reader = run_async([&] {
      std::vector<std::string> lines;
      while (true) {
        auto r = channel.receive_until(clock, kNoDeadline);
        if (r.status != WaitStatus::Ready) return std::make_pair(lines, r.status);
        lines.push_back(*r.value);
      }
    });
    first.reset();  // one sender left: the reader keeps waiting
    // The queued string is received without blocking, so a blocked wait means the reader has come
    // round for its second receive.
    ASSERT_TRUE(clock.await_blocked_waits(1));
    EXPECT_FALSE(channel.closed());
    EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);

    // Taken before the thread starts, because one of the cases moves the sender away.
    const Channel<std::string>::Revoker revoker = moved.revoker();
    std::jthread ender([&] {
      switch (end) {
        // The braces give gone a scope of its own: it takes over the last sender and releases it
        // on leaving the case.
        case End::kDestroyed: {
          auto gone = std::move(moved);
          break;
        }
        case End::kRevoked:
          moved.revoke();
          break;
        case End::kRevokedFromElsewhere:
          revoker.revoke();
          break;
      }
    });
    ASSERT_TRUE(finishes(reader));
    auto [lines, status] = reader.get();
    EXPECT_EQ(lines, std::vector<std::string>{"queued"});
    EXPECT_EQ(status, WaitStatus::Closed);
    EXPECT_EQ(channel.sender_count(), 0u);
    EXPECT_TRUE(channel.drained());
    // Losing the last sender closes the channel itself, so a direct send is refused as well.
    EXPECT_FALSE(channel.send("after"));
  }
}

TEST(ChannelSenderTest, EdgesOfCountingAndRevoking) {
  // Without any sender made, the channel stays open until close().
  Channel<int> plain;
  EXPECT_EQ(plain.sender_count(), 0u);
  EXPECT_FALSE(plain.closed());

  // An empty sender refuses; a revoker outliving its sender and channel
  // does nothing.
  Channel<int>::Sender empty;
  EXPECT_FALSE(empty.send(1));
  EXPECT_TRUE(empty.revoked());
  Channel<int>::Revoker orphan;
  {
    auto channel = std::make_unique<Channel<int>>();
    auto sender = channel->sender();
    orphan = sender.revoker();
    Channel<int>::Sender outliving = sender;
    // sender and outliving are both still alive here, so they are also destroyed after their
    // channel.
    channel.reset();  // a sender that outlives its channel is refused
    EXPECT_FALSE(outliving.send(2));
  }
  orphan.revoke();

  // Senders made or copied after close() count but cannot send.
  Channel<int> closed;
  closed.close();
  auto late = closed.sender();
  EXPECT_EQ(closed.sender_count(), 1u);
  EXPECT_FALSE(late.send(3));

  // Assigning over a sender releases the one it held.
  Channel<int> a, b;
  auto sa = a.sender();
  auto sb = b.sender();
  // sa was the only sender of a, so overwriting it closes a; b now counts both sa and sb.
  sa = sb;
  EXPECT_EQ(a.sender_count(), 0u);
  EXPECT_TRUE(a.closed());
  EXPECT_EQ(b.sender_count(), 2u);
  // sa gives up its own share of b and takes over the one sb held, so the count goes from 2 to 1.
  sa = std::move(sb);
  EXPECT_EQ(b.sender_count(), 1u);
  EXPECT_TRUE(sa.send(4));
  EXPECT_EQ(b.try_receive(), 4);
}

TEST(ChannelSenderTest, RevocationRacingSendsLosesNoAcceptedValue) {
  constexpr int kThreads = 4;
  Channel<int> channel;
  // Keeps the channel open once the workers are revoked, so that the reader can drain everything
  // accepted.
  Channel<int>::Sender keep = channel.sender();
  Channel<int>::Sender workers = channel.sender();
  std::atomic<int> accepted{0};
  std::vector<int> got;
  std::jthread reader([&] {
    while (auto v = channel.receive()) got.push_back(*v);
  });
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread holds its own copy of workers, and all copies share one revocation; the
      // original stays outside as the handle to revoke them.
      senders.emplace_back([&, sender = workers] {
        for (int i = 0;; ++i) {
          if (!sender.send(i)) return;  // revoked: every later send is refused too
          ++accepted;
        }
      });
    }
    while (accepted.load() < 1000) std::this_thread::yield();
    // Comes after 1000 accepted sends, while the threads are still sending, so it truly races with
    // them. The closing brace then joins them, which makes accepted final.
    workers.revoke();
  }
  // The last sender going away ends the reader without close().
  { auto gone = std::move(keep); }
  // The reader fills got without a lock, so it has to be joined before got is read.
  reader.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(accepted.load()));
}

TEST(WatchedTest, WaitEndsOnChangeDeadlineOrStop) {
  FakeClock clock;
  Watched<int> value(0);
  std::stop_source stop;
  auto at_least_3 = [](int v) { return v >= 3; };

  auto changed =
      run_async([&] { return value.wait_until(clock, kNoDeadline, stop.get_token(), at_least_3); });
  auto timed = run_async(
      [&] { return value.wait_until(clock, clock.now() + 5s, std::stop_token(), at_least_3); });
  // Both waits must be in place before the clock moves: timed computes its deadline from
  // clock.now() on its own thread.
  ASSERT_TRUE(clock.await_blocked_waits(2));
  value.set(1);  // wakes both, neither predicate holds
  value.update([](int& v) { v += 1; });
  EXPECT_EQ(value.get(), 2);
  clock.advance(4s);
  EXPECT_EQ(timed.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_TRUE(finishes(timed));
  const WatchedWait<int> t = timed.get();
  EXPECT_EQ(t.status, WaitStatus::TimedOut);
  // A wait that times out still reports the value as it then was: 1 from set(), plus 1 from
  // update().
  EXPECT_EQ(t.value, 2);

  std::jthread setter([&] { value.set(3); });
  ASSERT_TRUE(finishes(changed));
  const WatchedWait<int> c = changed.get();
  EXPECT_EQ(c.status, WaitStatus::Ready);
  EXPECT_EQ(c.value, 3);

  auto cancelled = run_async([&] {
    // The value is 3 and nobody sets 9, so only the stop can end this wait.
    return value.wait_until(clock, kNoDeadline, stop.get_token(), [](int v) { return v == 9; });
  });
  ASSERT_TRUE(clock.await_blocked_waits(1));
  std::jthread canceller([&] { stop.request_stop(); });
  ASSERT_TRUE(finishes(cancelled));
  EXPECT_EQ(cancelled.get().status, WaitStatus::Cancelled);

  // A predicate that already holds wins over a stop and a past deadline.
  EXPECT_EQ(value.wait_until(clock, clock.now() - 1s, stop.get_token(), at_least_3).status,
            WaitStatus::Ready);
}

TEST(WatchedTest, UpdatesFromManyThreadsAreNotLost) {
  struct Entry {
    int changes = 0;
    bool dropped = false;
  };
  Watched<Entry> entry;
  FakeClock clock;
  // Need not be blocked before the writers start: the wait also ends if the predicate already
  // holds on entry. Only the last of the 8 * 1000 increments makes the count 8000, so a single
  // lost update would leave it waiting.
  auto waiter = run_async([&] {
    return entry.wait_until(clock, kNoDeadline, std::stop_token(),
                            [](const Entry& e) { return e.changes == 8000 || e.dropped; });
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) entry.update([](Entry& e) { ++e.changes; });
      });
    }
  }
  ASSERT_TRUE(finishes(waiter));
  const WatchedWait<Entry> w = waiter.get();
  EXPECT_EQ(w.status, WaitStatus::Ready);
  EXPECT_EQ(w.value.changes, 8000);
  EXPECT_FALSE(w.value.dropped);
}

TEST(FakeClockTest, AutoAdvanceJumpsToTheDeadline) {
  FakeClock clock;
  // The receive below runs on the test's own thread, so nobody else could advance the clock for
  // it.
  clock.set_auto_advance(true);
  const SteadyTime start = clock.now();
  const SystemTime wall = clock.system_now();
  Channel<int> channel;
  EXPECT_EQ(channel.receive_until(clock, start + 30s).status, WaitStatus::TimedOut);
  EXPECT_EQ(clock.now() - start, 30s);
  // The steady and the system time move together.
  EXPECT_EQ(clock.system_now() - wall, 30s);
  // A deadline in the past times out without moving the clock.
  EXPECT_EQ(channel.receive_until(clock, start).status, WaitStatus::TimedOut);
  EXPECT_EQ(clock.now() - start, 30s);
}

TEST(FakeClockTest, DeadlineAfterSaturates) {
  FakeClock clock;
  EXPECT_EQ(deadline_after(clock, Duration::max()), kNoDeadline);
  EXPECT_EQ(deadline_after(clock, 2s), clock.now() + 2s);
  // A negative duration gives a deadline of now, not one in the past.
  EXPECT_EQ(deadline_after(clock, -2s), clock.now());
  // Advancing saturates too: adding the largest duration to the current time stops at kNoDeadline
  // instead of overflowing.
  clock.advance(Duration::max());
  EXPECT_EQ(clock.now(), kNoDeadline);
}

TEST(OneShotTest, FirstSetWinsAndWakesEveryWaiter) {
  OneShot<std::string> shot;
  std::vector<std::future<std::string>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(run_async([&] {
      EXPECT_TRUE(shot.wait());
      return shot.value();
    }));
  }
  std::jthread setter([&] { EXPECT_TRUE(shot.set("first")); });
  // Joined here so that the set below is certain to be the second one.
  setter.join();
  EXPECT_FALSE(shot.set("second"));
  for (auto& w : waiters) {
    ASSERT_TRUE(finishes(w));
    EXPECT_EQ(w.get(), "first");
  }
  EXPECT_TRUE(shot.is_set());
}

TEST(OneShotTest, WaitEndsOnStopOrDeadline) {
  OneShot<int> shot;
  FakeClock clock;
  std::stop_source stop;
  auto cancelled = run_async([&] { return shot.wait_until(clock, kNoDeadline, stop.get_token()); });
  auto timed = run_async([&] { return shot.wait_until(clock, clock.now() + 1s); });
  ASSERT_TRUE(clock.await_blocked_waits(2));
  stop.request_stop();
  ASSERT_TRUE(finishes(cancelled));
  EXPECT_EQ(cancelled.get(), WaitStatus::Cancelled);
  // The stop ends only the wait that was given its token.
  EXPECT_EQ(timed.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_TRUE(finishes(timed));
  EXPECT_EQ(timed.get(), WaitStatus::TimedOut);
  // The stop was already requested and nothing is set, so this returns at once with false.
  EXPECT_FALSE(shot.wait(stop.get_token()));

  OneShot<std::unique_ptr<int>> owned;
  ASSERT_TRUE(owned.set(std::make_unique<int>(5)));
  // The deadline has been reached and the stop requested, yet a value already set still counts as
  // Ready.
  EXPECT_EQ(owned.wait_until(clock, clock.now(), stop.get_token()), WaitStatus::Ready);
  // take() moves the value out, which a move-only type needs.
  EXPECT_EQ(*owned.take(), 5);
}

TEST(WaiterTest, ReportsTheFirstEvent) {
  FakeClock clock;
  std::stop_source a, b, c;

  // Already signalled on entry: the lowest index wins, even over a stop.
  b.request_stop();
  c.request_stop();
  std::stop_source stopped;
  stopped.request_stop();
  // a is silent while b and c are both stopped, so the answer is b's index, 1, not c's.
  FirstEvent e = wait_for_first({a.get_token(), b.get_token(), c.get_token()}, stopped.get_token());
  EXPECT_EQ(e.status, WaitStatus::Ready);
  EXPECT_EQ(e.index, 1u);

  // Signalled while waiting.
  std::stop_source x, y;
  // The empty token can never signal; it must neither end the wait nor disturb the indexes of the
  // others.
  std::vector<std::stop_token> events = {x.get_token(), y.get_token(), std::stop_token()};
  auto waited = run_async([&] { return wait_for_first(events, clock, kNoDeadline); });
  ASSERT_TRUE(clock.await_blocked_waits(1));
  std::jthread signaller([&] { y.request_stop(); });
  ASSERT_TRUE(finishes(waited));
  e = waited.get();
  EXPECT_EQ(e.status, WaitStatus::Ready);
  EXPECT_EQ(e.index, 1u);
}

TEST(WaiterTest, EndsOnStopOrDeadline) {
  FakeClock clock;
  std::stop_source event, stop;
  auto cancelled = run_async(
      [&] { return wait_for_first({event.get_token()}, clock, kNoDeadline, stop.get_token()); });
  ASSERT_TRUE(clock.await_blocked_waits(1));
  stop.request_stop();
  ASSERT_TRUE(finishes(cancelled));
  EXPECT_EQ(cancelled.get().status, WaitStatus::Cancelled);

  // Fixed before the thread starts, so advancing by 250 ms reaches it exactly.
  const SteadyTime deadline = clock.now() + 250ms;
  auto timed = run_async([&] { return wait_for_first({event.get_token()}, clock, deadline); });
  ASSERT_TRUE(clock.await_blocked_waits(1));
  clock.advance(250ms);
  ASSERT_TRUE(finishes(timed));
  EXPECT_EQ(timed.get().status, WaitStatus::TimedOut);
  EXPECT_FALSE(event.stop_requested());
}

TEST(SleeperTest, FakeRecordsSleepsAndAdvancesTheClock) {
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  const SteadyTime start = clock.now();
  std::stop_source stop;
  // false means that the sleep ran its full length, true that a stop cut it short.
  EXPECT_FALSE(sleeper.sleep_for(1s, stop.get_token()));
  EXPECT_FALSE(sleeper.sleep_for(2s, stop.get_token()));
  EXPECT_EQ(clock.now() - start, 3s);

  // Cancelled during the third sleep: the time does not pass.
  sleeper.set_on_sleep([&](Duration d) {
    // Runs within sleep_for, before the clock is moved, so the stop arrives during the 4 s sleep.
    if (d == 4s) stop.request_stop();
  });
  EXPECT_TRUE(sleeper.sleep_for(4s, stop.get_token()));
  EXPECT_TRUE(sleeper.sleep_for(8s, stop.get_token()));
  EXPECT_EQ(clock.now() - start, 3s);
  // Sleeps that were cut short are recorded too, even the 8 s one that began after the stop.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<Duration>{1s, 2s, 4s, 8s}));
}

TEST(SleeperTest, RealSleepIsCutShortByStop) {
  std::stop_source stop;
  EXPECT_FALSE(real_sleeper().sleep_for(0s, stop.get_token()));
  EXPECT_FALSE(real_sleeper().sleep_for(1ms, stop.get_token()));
  // 24 hours is far beyond kHang, so finishing in time proves that the stop ended the sleep,
  // whether it came before or after the sleep began.
  auto slept = run_async([&] { return real_sleeper().sleep_for(24h, stop.get_token()); });
  std::jthread canceller([&] { stop.request_stop(); });
  ASSERT_TRUE(finishes(slept));
  EXPECT_TRUE(slept.get());
  EXPECT_TRUE(real_sleeper().sleep_for(24h, stop.get_token()));
}

TEST(RealClockTest, WaitsWithADeadline) {
  const Clock& clock = real_clock();
  const SteadyTime first = clock.now();
  EXPECT_LE(first, clock.now());
  OneShot<int> shot;
  const SteadyTime before = clock.now();
  EXPECT_EQ(shot.wait_until(clock, before + 1ms), WaitStatus::TimedOut);
  // Only a lower bound holds on the real clock; the scheduler may wake the thread any time later.
  EXPECT_GE(clock.now() - before, 1ms);
  ASSERT_TRUE(shot.set(1));
  // This deadline has already passed, but the value is set, and that is what the wait reports.
  EXPECT_EQ(shot.wait_until(clock, before), WaitStatus::Ready);
}

}  // namespace concurrency_test
}  // namespace tessaron::base
