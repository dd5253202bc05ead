/*
 * Tracks, under one mutex, which paths of each turn are recorded and which are being worked on,
 * and lets threads wait on one condition variable for a busy path. A recorder takes a Claim and
 * ends it with mark_saved() or by dropping it; a snapshot calls begin_stage, then end_copy if told
 * to make the copy, and later gives up its holds. The mutex is free between these calls, so the
 * busy mark alone keeps others off a path meanwhile.
 */
#include "tools/backup/save_ledger.h"

#include <algorithm>
#include <utility>

namespace tessaron::tools::backup {

bool SaveLedger::is_saved(const std::string& turn, const PathKey& key) const {
  std::lock_guard lock(mu_);
  const auto it = turns_.find(turn);
  return it != turns_.end() && it->second.saved.contains(key);
}

PathKeySet SaveLedger::saved_paths(const std::string& turn) const {
  std::lock_guard lock(mu_);
  const auto it = turns_.find(turn);
  return it == turns_.end() ? PathKeySet{} : it->second.saved;
}

void SaveLedger::forget_turn(const std::string& turn) {
  std::lock_guard lock(mu_);
  // The book itself stays: live claims and holds of the turn refer to it.
  if (const auto it = turns_.find(turn); it != turns_.end()) it->second.saved.clear();
}

// Waiting frees mu_, so other threads may add or erase entries of book.paths; the key is therefore
// looked up afresh on each wake-up. The book reference stays valid because entries of turns_ are
// never erased and rehashing does not move them.
void SaveLedger::wait_until_free(std::unique_lock<std::mutex>& lock, TurnBook& book,
                                 const PathKey& key) {
  changed_.wait(lock, [&] {
    const auto it = book.paths.find(key);
    return it == book.paths.end() || !it->second.busy;
  });
}

// An entry without holders or mark means the same as no entry. The caller must hold mu_.
void SaveLedger::erase_if_idle(TurnBook& book, const PathKey& key) {
  const auto it = book.paths.find(key);
  if (it != book.paths.end() && it->second.holders <= 0 && !it->second.busy) {
    book.paths.erase(it);
  }
}

// --- Claims -----------------------------------------------------------------

SaveLedger::Claim::Claim(Claim&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      turn_(std::move(other.turn_)),
      keys_(std::move(other.keys_)),
      already_saved_(std::move(other.already_saved_)),
      copy_held_(std::move(other.copy_held_)) {}

SaveLedger::Claim& SaveLedger::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // A claim still held here is given up unsaved first, or its keys would stay busy and their
    // waiters blocked.
    release(false);
    ledger_ = std::exchange(other.ledger_, nullptr);
    turn_ = std::move(other.turn_);
    keys_ = std::move(other.keys_);
    already_saved_ = std::move(other.already_saved_);
    copy_held_ = std::move(other.copy_held_);
  }
  return *this;
}

SaveLedger::Claim::~Claim() { release(false); }

void SaveLedger::Claim::mark_saved() { release(true); }

void SaveLedger::Claim::release(bool saved) {
  if (ledger_ == nullptr) return;
  // Clearing ledger_ makes the release happen once: after mark_saved() the destructor finds null
  // and returns.
  SaveLedger& ledger = *std::exchange(ledger_, nullptr);
  {
    std::lock_guard lock(ledger.mu_);
    TurnBook& book = ledger.turns_[turn_];
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      // This claim put no mark on such a key; one found now would be another thread's, taken after
      // forget_turn.
      if (already_saved_[i]) continue;
      if (saved) book.saved.insert(keys_[i]);
      if (const auto it = book.paths.find(keys_[i]); it != book.paths.end()) {
        it->second.busy = false;
      }
      erase_if_idle(book, keys_[i]);
    }
  }
  ledger.changed_.notify_all();
}

SaveLedger::Claim SaveLedger::claim(const std::string& turn, const PathKey& key) {
  return claim_all(turn, {key});
}

SaveLedger::Claim SaveLedger::claim_all(const std::string& turn, const std::vector<PathKey>& keys) {
  Claim claim;
  PathKeySet seen;
  for (const PathKey& key : keys) {
    if (seen.insert(key).second) claim.keys_.push_back(key);
  }
  claim.already_saved_.assign(claim.keys_.size(), false);
  claim.copy_held_.assign(claim.keys_.size(), false);
  claim.turn_ = turn;

  std::vector<std::size_t> order(claim.keys_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, not keys, so keys_ keeps the caller's order. Claims on {a, b} and {b, a} both
  // mark a first, so neither holds one key while waiting for the other.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return claim.keys_[a].key_text() < claim.keys_[b].key_text();
  });

  std::unique_lock lock(mu_);
  TurnBook& book = turns_[turn];
  for (std::size_t i : order) {
    const PathKey& key = claim.keys_[i];
    wait_until_free(lock, book, key);
    // Looked up after the wait, as the thread waited for may just have saved the key.
    if (book.saved.contains(key)) {
      claim.already_saved_[i] = true;
      continue;
    }
    PathState& state = book.paths[key];
    state.busy = true;
    claim.copy_held_[i] = state.holders > 0;
  }
  claim.ledger_ = this;
  return claim;
}

// --- Staging ----------------------------------------------------------------

SaveLedger::StageDecision SaveLedger::begin_stage(const std::string& turn, const PathKey& key) {
  std::unique_lock lock(mu_);
  TurnBook& book = turns_[turn];
  wait_until_free(lock, book, key);
  if (book.saved.contains(key)) return StageDecision::kAlreadySaved;
  PathState& state = book.paths[key];
  ++state.holders;
  // The first holder (0 to 1) makes the copy; a second snapshot waits for end_copy, then goes from
  // 1 to 2 and shares. After a failed copy the count is back at 0, so the waiter becomes the
  // maker.
  if (state.holders > 1) return StageDecision::kShareCopy;
  state.busy = true;
  return StageDecision::kMakeCopy;
}

void SaveLedger::end_copy(const std::string& turn, const PathKey& key, bool copied) {
  {
    std::lock_guard lock(mu_);
    TurnBook& book = turns_[turn];
    if (const auto it = book.paths.find(key); it != book.paths.end()) {
      it->second.busy = false;
      if (!copied) --it->second.holders;
    }
    erase_if_idle(book, key);
  }
  changed_.notify_all();
}

void SaveLedger::release_holds(const std::string& turn, const std::vector<PathKey>& keys) {
  std::lock_guard lock(mu_);
  TurnBook& book = turns_[turn];
  for (const PathKey& key : keys) {
    if (const auto it = book.paths.find(key); it != book.paths.end()) --it->second.holders;
    erase_if_idle(book, key);
  }
}

std::vector<PathKey> SaveLedger::release_holds_and_take_unneeded(const std::string& turn,
                                                                 const std::vector<PathKey>& keys) {
  std::vector<PathKey> unneeded;
  std::lock_guard lock(mu_);
  TurnBook& book = turns_[turn];
  for (const PathKey& key : keys) {
    const auto it = book.paths.find(key);
    if (it == book.paths.end()) continue;
    PathState& state = it->second;
    --state.holders;
    if (state.holders <= 0 && !state.busy && !book.saved.contains(key)) {
      // Keeps the entry and makes newcomers wait while the caller removes the copy; otherwise a
      // fresh copy could be made and then deleted.
      state.busy = true;
      unneeded.push_back(key);
    } else {
      erase_if_idle(book, key);
    }
  }
  return unneeded;
}

void SaveLedger::end_removal(const std::string& turn, const std::vector<PathKey>& keys) {
  {
    std::lock_guard lock(mu_);
    TurnBook& book = turns_[turn];
    for (const PathKey& key : keys) {
      if (const auto it = book.paths.find(key); it != book.paths.end()) it->second.busy = false;
      erase_if_idle(book, key);
    }
  }
  changed_.notify_all();
}

}  // namespace tessaron::tools::backup
