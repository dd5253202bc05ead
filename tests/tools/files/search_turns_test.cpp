#include "tools/files/search_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace tessaron::tools::files {
namespace files_search_turns_test {

// A search starts where none runs, or where what is free leaves
// kDescriptorsPerSearch for it and for each one running; otherwise it
// has no turn now (a deadline already reached, or its cancel, ends its
// wait at once), and has one once a search ends.
TEST(SearchTurns, AStartNeedsRoomForItAndForEachSearchRunning) {
  const base::Clock& clock = base::real_clock();
  const auto now = [&clock] { return clock.now(); };
  struct Row {
    const char* name;
    std::size_t free;
    std::size_t admitted_at_once;  // of three arriving together
  };
  const Row rows[] = {
      {"none free: only the first", 0, 1},
      {"room for one more than the first", 2 * kDescriptorsPerSearch, 2},
      {"room for all three", 3 * kDescriptorsPerSearch, 3},
      {"one short of a third", 3 * kDescriptorsPerSearch - 1, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SearchTurns turns([&row] { return row.free; });
    std::optional<SearchTurns::Turn> held[3];
    std::size_t admitted = 0;
    for (auto& turn : held) {
      turn = turns.enter(clock, now(), {});
      if (turn) ++admitted;
    }
    EXPECT_EQ(admitted, row.admitted_at_once);
    if (admitted == 3) continue;
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_FALSE(turns.enter(clock, base::kNoDeadline, cancelled.get_token()));
    // One ends: the turn it gives back is had at once.
    held[0].reset();
    EXPECT_TRUE(turns.enter(clock, now(), {}));
  }
}

// A search waiting for its turn is woken when one ends, and takes it.
TEST(SearchTurns, AWaitingSearchTakesTheTurnOneGivesBack) {
  SearchTurns turns([] { return std::size_t{0}; });
  std::optional<SearchTurns::Turn> first = turns.enter(base::real_clock(), base::kNoDeadline, {});
  ASSERT_TRUE(first);
  std::atomic<bool> had = false;
  std::jthread waiting(
      [&] { had = turns.enter(base::real_clock(), base::kNoDeadline, {}).has_value(); });
  first.reset();
  waiting.join();
  EXPECT_TRUE(had);
}

// A turn given back before it goes (its search answered while its thread
// is still held) is free for the next search at once, and given back once
// however many calls follow, its end included.
TEST(SearchTurns, ATurnGivenBackEarlyIsFreeOnceAndOnlyOnce) {
  SearchTurns turns([] { return std::size_t{0}; });
  std::optional<SearchTurns::Turn> stuck = turns.enter(base::real_clock(), base::kNoDeadline, {});
  ASSERT_TRUE(stuck);
  std::jthread answering([&stuck] { stuck->give_back(); });
  answering.join();
  std::optional<SearchTurns::Turn> next = turns.enter(base::real_clock(), {}, {});
  ASSERT_TRUE(next);
  stuck->give_back();
  stuck.reset();
  // The next one still holds its turn: a third waits (none free).
  EXPECT_FALSE(turns.enter(base::real_clock(), {}, {}));
}

}  // namespace files_search_turns_test
}  // namespace tessaron::tools::files
