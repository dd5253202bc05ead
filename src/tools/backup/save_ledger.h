#pragma once

// The in-memory book of one checkpoint session: per turn, the paths whose
// earlier state the turn has recorded, the records in progress, and the
// copies in the turn's staging directory that live snapshots rely on.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

using PathKeySet = std::unordered_set<PathKey, PathKeyHash>;

// Thread-safe. All state sits behind one mutex that is held only for short
// in-memory sections, never across file work and never while another lock
// of the session is taken.
//
// Per path of a turn the book keeps a busy mark and a count of holders:
//   - busy: someone is recording the path, copying it into the staging
//     directory, or removing its copy. Whoever wants the path waits until
//     the mark is gone. A thread holds at most one busy mark while it waits
//     for another, except claim_all, which takes its marks in key order, so
//     the waits cannot form a cycle.
//   - holders: live snapshots whose copy of the path sits in the staging
//     directory. While there are holders the copy is neither re-made nor
//     removed, so overlapping snapshots of a turn share the copy of the
//     earliest state.
// A copy is removable only when the path is not saved, has no holders and
// is not busy.
class SaveLedger {
 public:
  SaveLedger() = default;
  SaveLedger(const SaveLedger&) = delete;
  SaveLedger& operator=(const SaveLedger&) = delete;

  // --- Saved paths -------------------------------------------------------

  // True when `turn` has recorded the earlier state of `key`.
  bool is_saved(const std::string& turn, const PathKey& key) const;
  // The saved paths of `turn` (a copy; empty when it has none).
  PathKeySet saved_paths(const std::string& turn) const;
  // Forgets the saved paths of `turn` (its records were undone).
  void forget_turn(const std::string& turn);

  // --- Claims: recording a path ------------------------------------------

  // An exclusive claim on recording one or more paths of a turn. Releasing
  // it without mark_saved() lets the next caller try again. Move-only.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();

    // Per claimed key (in the order given to claim/claim_all): the turn had
    // already recorded it when the claim was taken; such keys carry no mark.
    bool already_saved(std::size_t i = 0) const { return already_saved_[i]; }
    // Per claimed key: a live snapshot holds a copy of its earlier state in
    // the staging directory, made before this claim was taken.
    bool copy_held(std::size_t i = 0) const { return copy_held_[i]; }
    const std::vector<PathKey>& keys() const { return keys_; }

    // Marks every claimed key that was not already saved as saved, and
    // releases the claim.
    void mark_saved();

   private:
    friend class SaveLedger;
    void release(bool saved);

    SaveLedger* ledger_ = nullptr;
    std::string turn_;
    std::vector<PathKey> keys_;
    std::vector<bool> already_saved_;
    std::vector<bool> copy_held_;
  };

  // Claims `key` in `turn`, waiting while another thread has it busy.
  Claim claim(const std::string& turn, const PathKey& key);
  // Claims several keys (duplicates are dropped, the order of first
  // appearance is kept), taking the marks in key order.
  Claim claim_all(const std::string& turn, const std::vector<PathKey>& keys);

  // --- Staging: copies made by snapshots ---------------------------------

  enum class StageDecision {
    kAlreadySaved,  // the turn holds the path's earlier state; copy nothing
    kShareCopy,     // another live snapshot's copy stays; now held by one more
    kMakeCopy,      // make the copy, then call end_copy
  };
  // Decides what a snapshot does with `key`, waiting while it is busy.
  // kShareCopy adds a holder; kMakeCopy marks the key busy with one holder.
  StageDecision begin_stage(const std::string& turn, const PathKey& key);
  // Ends a kMakeCopy: clears the mark; a failed copy drops the holder.
  void end_copy(const std::string& turn, const PathKey& key, bool copied);
  // Drops one hold on each key.
  void release_holds(const std::string& turn, const std::vector<PathKey>& keys);
  // Drops one hold on each key and returns those whose copies nobody needs
  // any more, marked busy; remove their copies, then call end_removal.
  std::vector<PathKey> release_holds_and_take_unneeded(const std::string& turn,
                                                       const std::vector<PathKey>& keys);
  // Clears the marks set by release_holds_and_take_unneeded.
  void end_removal(const std::string& turn, const std::vector<PathKey>& keys);

 private:
  struct PathState {
    int holders = 0;
    bool busy = false;
  };
  struct TurnBook {
    PathKeySet saved;
    std::unordered_map<PathKey, PathState, PathKeyHash> paths;
  };

  void wait_until_free(std::unique_lock<std::mutex>& lock, TurnBook& book, const PathKey& key);
  static void erase_if_idle(TurnBook& book, const PathKey& key);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, TurnBook> turns_;
};

}  // namespace tessaron::tools::backup
