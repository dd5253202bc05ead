#pragma once

// Crash-safe deletion of sessions, driven by the tombstone files of
// session/tombstone.h. An intent is written as a "pending" tombstone before
// anything is removed; advancing it then removes, per session in order:
//   primary phase:   the record log, then the compaction file;
//   secondary phase: the meta file, the image directory (only a real
//                    directory, below a safe images root), and (when the
//                    intent asks) the scratch directory (reached from "/"
//                    along the stored root without following any link).
// Each step is written to the tombstone before the next starts, so any later
// advance resumes where a crash stopped. A failed phase is retried after 5 s,
// then after 10 s; the third failure over both phases leaves
// "cleanup_failed" until a new intent names one of its sessions. A "purged"
// tombstone's file is removed by the first advance 60 s after `purged_at`.
//
// One advance of a tombstone id runs at a time in the process (a
// process-wide claim set); processes sharing a root are not coordinated, the
// atomic writes and idempotent removals keep overlaps harmless. Removals
// never follow symbolic links: a link is removed itself, also inside trees.
//
// Each session's files are removed through the store's one door
// (session/session_files.h), holding that session's log locks as every
// writer does, one session at a time: a writer that checked before the
// intent was written has landed (and its write goes with the files), one
// that checks after it is refused. A lock held elsewhere past kLogLockWait
// fails the phase like any removal ("Session '{id}' is locked by another
// process"), to be retried. A stop (the process's end) cuts that wait short:
// the phase is then neither done nor failed, its tombstone is left as it
// was, and the next pass takes it up. A lock that is free is taken whether
// or not a stop came, so a stopped advance still does what needs no wait.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/result.h"
#include "session/store.h"
#include "session/tombstone.h"

namespace tessaron::session {

// What deletion uses of the outside world. The pointers must outlive every
// controller and every processor started (the process's services do).
struct DeletionServices {
  const base::Clock* clock = &base::real_clock();
  const base::Sleeper* sleeper = &base::real_sleeper();
  base::FileOps* file_ops = &base::posix_file_ops();
  // Runs one processor task, which outlives the request that recorded its
  // intent; the task returns soon after its token is asked to stop (having
  // finished the advance it is in, and always its first, but for a wait for
  // a lock held elsewhere, which the stop cuts short: a one-shot command
  // that waits for its processors has carried its deletion as far as it
  // can go now without waiting, and ends without waiting for a peer). The default runs it on
  // base::BackgroundThreads::process_wide(), which the process's end stops; the process's services
  // run processors where its exit waits for them.
  std::function<void(std::function<void(std::stop_token)>)> spawn;
  // The cloud profile: a scratch directory is removed only when the
  // tombstone's scratch root lies at or below base::default_scratch_root() (links
  // resolved), checked at each removal, whoever recorded the tombstone.
  bool confine_scratch_to_default_root = false;
  // Test hook: called once a session's files are held for removal, before
  // they are removed (see DoorHook).
  DoorHook on_held;
};

// What one advance of a tombstone did.
enum class AdvanceKind {
  kBusy,       // another advance of this id runs; nothing was read
  kCompleted,  // reached "purged" now, or its file went after the grace period
  kNotFound,   // no tombstone file for the id
  kRetryAt,    // not before `retry_at` (ms since the epoch)
  kNoAction,   // "cleanup_failed", or "purged" within its grace period
  kHeldUp,     // a session's lock was held elsewhere (and not waited for,
               // or past the wait, or the stop came while waiting): the
               // tombstone is as it was, no failure counted, no retry time
               // set; a later advance goes on once the lock is free
};

// How an advance meets a session's lock held elsewhere (by another process,
// or by a writer of this one). Either way a lock still held is no failure
// of the deletion (kHeldUp).
enum class HeldLock {
  kPass,  // tried once, never waited for: the passes that listings, loads,
          // refusal checks and a store's opening run, which answer a
          // request or run beside one
  kWait,  // waited for until kLogLockWait has passed or the stop comes: a
          // deletion's own processor
};

struct AdvanceOutcome {
  AdvanceKind kind = AdvanceKind::kNoAction;
  std::uint64_t retry_at = 0;

  bool operator==(const AdvanceOutcome&) const = default;
};

// A claim on one tombstone id in the process-wide set of ids being advanced.
class ProcessingGuard {
 public:
  // The claim, or nullopt when the id is claimed already.
  static std::optional<ProcessingGuard> acquire(const std::string& id);
  ProcessingGuard(ProcessingGuard&& other) noexcept : id_(std::move(other.id_)) {
    other.id_.reset();
  }
  ProcessingGuard& operator=(ProcessingGuard&&) = delete;
  ~ProcessingGuard();

 private:
  explicit ProcessingGuard(std::string id) : id_(std::move(id)) {}
  std::optional<std::string> id_;
};

// min(5000 * 2^(n-1), 60000) ms; n below 1 counts as 1.
std::uint64_t next_retry_delay_ms(std::uint32_t failures);

// Every character but an ASCII letter, digit, "_" or "." becomes "-".
std::string sanitize_scratch_session_id(std::string_view session_id);

// Removes the file (or symbolic link) at `path`; nothing there is success.
base::Result<void, DeleteError> remove_file_if_exists(const std::filesystem::path& path,
                                                      base::FileOps& ops);
// Removes the directory at `path` with everything in it; links inside are
// removed, never followed; a link or file at `path` itself is removed as
// such; nothing there is success.
base::Result<void, DeleteError> remove_dir_if_exists(const std::filesystem::path& path,
                                                     base::FileOps& ops);

class SessionDeleteController {
 public:
  SessionDeleteController(std::filesystem::path sessions_root, std::filesystem::path images_root,
                          DeletionServices services);

  std::filesystem::path tombstones_dir() const;
  std::filesystem::path tombstone_path(std::string_view tombstone_id) const;
  std::filesystem::path session_file_path(std::string_view session_id) const;
  std::filesystem::path compaction_path(std::string_view session_id) const;
  std::filesystem::path meta_path(std::string_view session_id) const;
  std::filesystem::path image_dir_path(std::string_view session_id) const;

  // Records an intent: the first tombstone (directory order) naming any of
  // the normalised ids answers it unchanged ("cleanup_failed" ones are
  // revived first); otherwise a new "pending" tombstone is written. Starts a
  // processor for the tombstone and returns its status as written.
  // Tombstones past their grace period count as gone. The scratch_root is
  // stored absolute and canonical (base::resolve_physical, a relative one
  // against the process's directory); one that cannot be resolved (a link
  // loop) is refused ("unusable scratch_root"), and with abandon_scratch so
  // is a root that is_unsafe_removal_root refuses ("unsafe scratch_root").
  //
  // The secondary phase removes a scratch directory only through its stored
  // root, reached from "/" one component at a time without following a
  // link (base/beneath.h): a root that is not absolute, or whose path has
  // come to hold a link or ".." since it was checked, fails the phase
  // ("IO error: scratch root ..."), as does one outside the default scratch root
  // when the services confine scratch to it; a root that does not exist holds nothing to
  // remove. Unsafe roots are left alone, as for images.
  base::Result<SessionDeleteStatus, DeleteError> commit_intent(
      const SessionDeleteIntentInput& input) const;
  // After a reconcile pass: the statuses of the tombstones within their
  // grace period, those naming an id of `filter` (normalised) when given,
  // newest request first (ties in directory order).
  base::Result<std::vector<SessionDeleteStatus>, DeleteError> list_states(
      const std::optional<std::vector<std::string>>& filter) const;
  // Advances every tombstone once, in directory order, never waiting for a
  // session's lock held elsewhere (HeldLock::kPass: that deletion stays as
  // it is, for a later pass); a tombstone that fails to advance is warned
  // about and passed (one deletion's failing step never stops the others,
  // nor the listing or loading that runs the pass); `stop`, asked before
  // the next tombstone, ends the pass (each advance runs whole, so it
  // leaves no tombstone between two steps). The pass first removes the
  // temporaries of tombstone writes that a killed process left (those older
  // than kTombstoneGraceMs). Fails only when the tombstones cannot be read.
  base::Result<void, DeleteError> reconcile_all(std::stop_token stop = {}) const;
  // The same; when no tombstone changed (every advance found nothing to do,
  // or there were none), `settled` receives the tombstones read.
  base::Result<void, DeleteError> reconcile_all(
      std::stop_token stop, std::optional<std::vector<SessionDeleteTombstone>>* settled) const;
  // One advance of `id` through as many phases as it can go now; a
  // session's lock held elsewhere is met as `held` says (kHeldUp when it
  // stays held). `stop` ends a wait for such a lock, nothing else: what
  // needs no wait is done all the same.
  base::Result<AdvanceOutcome, DeleteError> advance_tombstone_by_id(const std::string& id,
                                                                    HeldLock held,
                                                                    std::stop_token stop) const;
  // Advances `id` on a processor task (HeldLock::kWait), sleeping out retry
  // times, until an outcome other than kRetryAt or an error (dropped), or
  // until the task's stop, which also cuts short a wait of its advance for
  // a lock held elsewhere. Returns at once.
  void start_processing(const std::string& id) const;

  // Every tombstone of the directory in directory order; regular files
  // (links not followed) named "<stem>.json" only. One bad file fails all.
  // `temporaries`, when given, receives the names of the write
  // temporaries met (is_durable_temporary_name).
  base::Result<std::vector<SessionDeleteTombstone>, DeleteError> read_tombstones(
      std::vector<std::string>* temporaries = nullptr) const;
  base::Result<void, DeleteError> write_tombstone(const SessionDeleteTombstone& tombstone) const;
  // None when there is no file (or the id cannot name one).
  base::Result<std::optional<SessionDeleteTombstone>, DeleteError> load_tombstone(
      const std::string& id) const;
  // Records a failure; "cleanup_failed" at the third. Writes the tombstone.
  base::Result<AdvanceOutcome, DeleteError> schedule_retry(SessionDeleteTombstone& tombstone,
                                                           const std::string& failure,
                                                           SessionDeleteState resume) const;
  bool is_gc_expired(const SessionDeleteTombstone& tombstone) const;
  // Fails with SessionError::pending_deletion(session_id) when a tombstone
  // within its grace period names an id of the same stored form, or with
  // the error of reading the tombstones. Reads them only: no tombstone is
  // advanced, so a writer holding a log's locks may call it.
  base::Result<void, SessionError> check_not_deleted(const std::string& session_id) const;

 private:
  // How a phase ended before its end: a failure, to be recorded, or (none)
  // a session's lock held elsewhere (not waited for, waited for in vain, or
  // the wait cut short by the stop), which leaves nothing to record.
  struct PhaseEnd {
    PhaseEnd(DeleteError error) : failure(std::move(error)) {}  // NOLINT: a failure converts
    PhaseEnd() = default;
    std::optional<DeleteError> failure;
  };
  base::Result<void, PhaseEnd> cleanup_primary(const SessionDeleteTombstone& tombstone,
                                               HeldLock held, std::stop_token stop) const;
  base::Result<void, PhaseEnd> cleanup_secondary(const SessionDeleteTombstone& tombstone,
                                                 HeldLock held, std::stop_token stop) const;
  // The images root whose folders the tombstone's deletion removes: the one
  // it recorded, else this controller's.
  std::filesystem::path images_root_of(const SessionDeleteTombstone& tombstone) const;
  // This controller's images root as a new tombstone records it.
  std::string recorded_images_root() const;
  // The session's files held for removal (SessionFiles::hold, kRemove),
  // its image folder named below `images_root`: taken at once when free,
  // else (HeldLock::kWait only) waited for until kLogLockWait has passed or
  // `stop` comes. Still held elsewhere: PhaseEnd without a failure.
  base::Result<HeldSession, PhaseEnd> hold_for_removal(const std::string& session_id,
                                                       const std::filesystem::path& images_root,
                                                       HeldLock held, std::stop_token stop) const;
  // Removes the held session's image directory when it is a real directory
  // (not a link, not a file) spelled as asked; nothing there is success.
  base::Result<void, DeleteError> remove_image_dir(const HeldSession& held,
                                                   const std::filesystem::path& images_root) const;
  // Removes the tombstone write temporaries `names` that have stood past
  // the grace period.
  void remove_stale_temporaries(const std::vector<std::string>& names) const;
  // Removes the scratch directory `name` below the stored `root` (see
  // commit_intent).
  base::Result<void, DeleteError> remove_scratch_dir(const std::string& root,
                                                     const std::string& name) const;
  base::Result<std::optional<SessionDeleteTombstone>, DeleteError> find_existing_tombstone(
      const std::vector<std::string>& ids) const;
  base::Result<bool, DeleteError> path_exists(const std::filesystem::path& path) const;

  std::filesystem::path sessions_root_;
  std::filesystem::path images_root_;
  DeletionServices services_;
};

// The store's deletion seam over a controller.
class StoreDeletion final : public DeletionSeam {
 public:
  explicit StoreDeletion(SessionDeleteController controller) : controller_(std::move(controller)) {}

  base::Result<std::set<std::string>, SessionError> hidden_session_ids() override;
  base::Result<void, SessionError> ensure_session_not_deleted(
      const std::string& session_id) override;
  base::Result<void, SessionError> check_held(const std::string& session_id) override;
  void reconcile_all(std::stop_token stop) override;
  base::Result<SessionDeleteStatus, SessionError> delete_intent(
      const SessionDeleteIntentInput& input) override;
  base::Result<std::vector<SessionDeleteStatus>, SessionError> list_delete_states(
      const std::optional<std::vector<std::string>>& filter) override;
  base::Result<std::vector<std::filesystem::path>, SessionError> deleted_scratch_folders(
      const std::string& session_id) override;

  const SessionDeleteController& controller() const { return controller_; }

 private:
  SessionDeleteController controller_;
};

// The deletion factory of StoreServices over `services`.
DeletionFactory deletion_factory(DeletionServices services = {});

}  // namespace tessaron::session
