#pragma once

// The searches starting in this process, and the turns of those waiting
// for room. A search holds some descriptors from its start (its place) and
// opens more until its program runs (the rule set of its bound, its
// program's streams); where every search starting held some and waited for
// more, none would go on, each holding what the others wait for, until all
// were answered at their limit. So a search starts where none is starting,
// or where the descriptors free now leave kDescriptorsPerSearch for it and
// for each one starting; otherwise it waits, holding nothing of its own,
// for one to have started or for descriptors to be freed, within its own
// bounds. A search gives its turn back once its program runs (what it then
// holds goes at the program's end, which waits for nothing of this
// process's) or once it is answered, though its thread may still be held
// (a search answered at its cancel while stuck in the kernel holds no
// turn). What is free is measured only where
// another search is starting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"

namespace tessaron::tools::files {

// The descriptors one search may hold at once, at most: its place, the
// rule set of its bound and what that opens for a moment, its program's
// streams, report pipe and pidfd, a further run's folder.
inline constexpr std::size_t kDescriptorsPerSearch = 16;
// How long a search waiting for its turn waits before it looks again at
// what is free (descriptors closed by other requests wake no one).
inline constexpr auto kTurnLookAgain = std::chrono::milliseconds(10);

class SearchTurns {
 public:
  // The one the process's searches share.
  static SearchTurns& process();

  // `free`: the descriptors free now (base::free_descriptors; a seam).
  explicit SearchTurns(std::function<std::size_t()> free);
  SearchTurns(const SearchTurns&) = delete;
  SearchTurns& operator=(const SearchTurns&) = delete;

  // A search's turn, given back when it goes, or before by give_back().
  // Move-only.
  class Turn {
   public:
    explicit Turn(SearchTurns* turns) : turns_(turns) {}
    Turn(Turn&& other) noexcept : turns_(other.turns_.exchange(nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        give_back();
        turns_ = other.turns_.exchange(nullptr);
      }
      return *this;
    }
    ~Turn() { give_back(); }

    // Gives the turn back once, whichever call comes first: from any
    // thread (the search's call answered at its cancel while its thread is
    // still held in the kernel), while the turn lives.
    void give_back();

   private:
    std::atomic<SearchTurns*> turns_ = nullptr;
  };

  // Waits for a turn until `deadline` on `clock` or `stop` (a turn free at
  // once is taken whatever those say): none where they came first.
  // Thread-safe.
  std::optional<Turn> enter(const base::Clock& clock, base::SteadyTime deadline,
                            const std::stop_token& stop);

 private:
  void leave();

  std::function<std::size_t()> free_;
  std::mutex mu_;
  std::condition_variable_any ended_cv_;
  std::size_t running_ = 0;
  std::size_t ended_ = 0;  // searches that ended, ever: what a waiter waits to see move
};

}  // namespace tessaron::tools::files
