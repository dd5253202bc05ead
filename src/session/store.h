#pragma once

// The session store: per session a record log "<stem>.jsonl", a compaction
// file "<stem>.compaction.json" and the host's meta file "<stem>.meta.json"
// under the sessions root, with an image store beside it. A store is a cheap
// value opened per request; all state lives on disk and in the process-wide
// cache (session/cache.h).
//
// Every writer of a session's files (an append, a chat's turns, edit,
// delete, truncation, backfill, a fork's read of its source and its new
// log, a compaction summary's save, the deletion's removals, the legacy
// migration's copies) reaches them through the one door of
// session/session_files.h, which holds both of that log's locks
// (session/log_lock.h): its in-process lock, then the lock on the log file
// itself, which keeps writers of other processes apart; and only then
// checks that no deletion intent names the session. A deletion removes the
// log under the same locks: a write lands before it (and goes with it) or
// is refused; no writer makes a deleted session's log again. An append never lands in a file that a
// rewrite is replacing, an edit's read and rewrite are not interleaved with appends, and a
// compaction record is checked against the log and saved with no rewrite of any process between the
// two. Having both locks, a writer checks that the file it locked is still the one at the log's
// path (device and inode): another process may have replaced it by a rewrite or removed it
// meanwhile. A replaced log is followed when the new file is a rewrite of it (its first readable
// record has the same id), and otherwise the write fails with SessionError::deleted; nothing is
// ever written into a file no longer at the path. Whole-file writes (rewrite, compaction) are
// atomic. An append lands whole or not at all: its lines go to the end of the log, on a fresh line
// even after a torn last line, and a write that fails or is cancelled part way cuts the log back to
// the length it had. Nothing is flushed to disk, so a crash can still cut the last line short:
// readers pass over a line that does not read, or holds no record of the stored shape
// (read_log_line; with a warning naming the log and the line), and every other record loads. Every
// reader (load, edit, delete, fork, backfill, the listing's count, prompt recall) reads lines so,
// so an index names one message everywhere; a rewrite keeps the lines passed over where they stood.
//
// Locks, in the order they are taken (a lock is never waited for while one
// later in the list is held):
//   1. the in-process lock of one log (LogLock). No operation holds two:
//      fork lets its source's locks go before it writes the new log, and
//      a deletion holds its sessions one at a time.
//   2. the file lock (flock) of that log, taken on the descriptor the
//      holder of 1 opened (or, for a log being made, on the file before it
//      appears at the path), never on two descriptors of one log at once;
//      or, while the session has no log, the lock of its lock file
//      (session/session_files.h), which a holder that makes the log holds
//      while it makes it.
//   3. leaf locks, held only for a few steps that wait on nothing: the
//      lock table's, the bindings' (LogBinding; a rewrite hands its new
//      file to them under 1), the cache's (GlobalStoreCache), a listing
//      cell's (never during its scan), the deletion's claim set (a claim
//      is never waited for: a deletion holds one while it waits for 1).
// The check of the deletion intents that a holder of 1 and 2 makes reads
// them and advances none (DeletionSeam::check_held): advancing one waits
// for the locks of its sessions. A listing and every read take only leaf
// locks. A writer waits for 1 and 2 looking at its stop token between
// polls, and then fails with SessionError::locked (or, stopped, with an
// error the caller discards). All the waits of one store share
// kLogLockWait (10 s, LockBudget): a store is opened per request, so a
// request waits that long at most however many of its steps wait (a chat
// binding its log, then storing its prompt). So no request waits on
// another session's locks, nor for ever on its own.
//
// Operations that take a std::stop_token stop at their next step boundary
// (between file operations, between the megabytes of an append, and in
// their waits for the locks) once it is requested, failing with an error
// the caller discards; only an append is rolled back.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/message.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/result.h"
#include "session/errors.h"
#include "session/image_store.h"
#include "session/log_binding.h"
#include "session/log_lock.h"
#include "session/message_fingerprint.h"
#include "session/record.h"
#include "session/session_files.h"
#include "session/tombstone.h"
#include "session/types.h"

namespace tessaron::session {

// What the store asks of session deletion, for one sessions root.
class DeletionSeam {
 public:
  virtual ~DeletionSeam() = default;
  // The ids named by the root's deletion intents, whatever their state;
  // fails when the intents cannot be read.
  virtual base::Result<std::set<std::string>, SessionError> hidden_session_ids() = 0;
  // Fails with SessionError::pending_deletion(id) when an intent names an
  // id of the same stored form (file_stem) as `session_id`, or with the
  // error of reading the intents.
  virtual base::Result<void, SessionError> ensure_session_not_deleted(
      const std::string& session_id) = 0;
  // ensure_session_not_deleted for a writer holding the session's locks
  // (session/session_files.h): it must not wait for any log's lock, so it
  // reads the intents and advances none. The default calls
  // ensure_session_not_deleted.
  virtual base::Result<void, SessionError> check_held(const std::string& session_id);
  // The pass over the root's tombstones that opening a store starts; it
  // ends early, between two tombstones, once `stop` is asked.
  virtual void reconcile_all(std::stop_token stop) = 0;
  // Records a delete intent (see SessionDeleteController::commit_intent).
  // The default, for seams without deletion, fails.
  virtual base::Result<SessionDeleteStatus, SessionError> delete_intent(
      const SessionDeleteIntentInput& input);
  // The statuses of the root's intents, newest first (see
  // SessionDeleteController::list_states). The default fails.
  virtual base::Result<std::vector<SessionDeleteStatus>, SessionError> list_delete_states(
      const std::optional<std::vector<std::string>>& filter);
  // The scratch folders that the root's deletion intents naming an id of
  // the same stored form as `session_id` remove, or removed: the intent's
  // scratch root joined with the scratch form of the id it names, for each
  // intent told to abandon scratch, whatever its state. Reads the intents
  // and advances none. Fails when they cannot be read. The default, for
  // seams without deletion, knows none.
  virtual base::Result<std::vector<std::filesystem::path>, SessionError> deleted_scratch_folders(
      const std::string& session_id);
};

// What session deletion asks of the process's permission policy.
class SessionPolicy {
 public:
  virtual ~SessionPolicy() = default;
  // Forgets every grant of the session and turns its auto-approve off.
  // Never fails; thread-safe.
  virtual void clear_session_state(const std::string& session_id) = 0;
};

// A log's messages as a chat's history loads them (SessionStore::load), each
// with the fingerprint of its line.
struct LoadedHistory {
  std::vector<ai::Message> messages;
  std::vector<MessageFingerprint> fingerprints;
};

// Makes the deletion seam of a store from its two roots.
using DeletionFactory = std::function<std::shared_ptr<DeletionSeam>(
    const std::filesystem::path& sessions_root, const std::filesystem::path& images_root)>;

// Runs background work of the runtime (the deletion pass of a newly opened
// store); the task must not be run inline by the caller's thread. The task
// returns soon after its token is asked to stop; an executor may ask that
// (a process about to end), and may then run no more tasks.
class BackgroundExecutor {
 public:
  virtual ~BackgroundExecutor() = default;
  virtual void run(std::function<void(std::stop_token)> task) = 0;
};

// The services every store is opened with. The pointers must outlive every
// store and every operation still running (the process's services do).
struct StoreServices {
  // Required: no store opens without a deletion seam.
  DeletionFactory deletion;
  // When set, opening a store starts the deletion pass on it; without one
  // no pass starts.
  BackgroundExecutor* executor = nullptr;
  const base::Clock* clock = &base::real_clock();
  // Waits between looks at a log's lock held elsewhere.
  const base::Sleeper* sleeper = &base::real_sleeper();
  base::FileOps* file_ops = &base::posix_file_ops();
  // See ImageStoreOptions::allow_plain_paths.
  bool allow_plain_image_paths = true;
  // The security context's policy, told to forget deleted sessions; absent
  // when the request runs without one (one-shot commands).
  SessionPolicy* policy = nullptr;
  // Test hook: called at the start of every directory scan for a listing.
  std::function<void(const std::filesystem::path& root)> on_scan;
  // Test hook: called by every writer once it holds its session and has
  // checked it, before it acts (see DoorHook).
  DoorHook on_held;
};

class SessionStore {
 public:
  // Opens a store over `sessions_root` (default "<home>/.tessaron/sessions")
  // and `images_root` (see ImageStore::open); starts the deletion pass when
  // the services have an executor. Never fails; touches no file.
  // `services.deletion` must be set.
  static SessionStore open(const std::optional<std::filesystem::path>& sessions_root,
                           const std::optional<std::filesystem::path>& images_root,
                           const StoreServices& services);

  const std::filesystem::path& root() const { return root_; }
  const ImageStore& images() const { return images_; }
  const std::shared_ptr<DeletionSeam>& deletion() const { return deletion_; }
  const StoreServices& services() const { return services_; }

  std::filesystem::path file_path(std::string_view session_id) const;
  std::filesystem::path compaction_path(std::string_view session_id) const;
  std::filesystem::path meta_path(std::string_view session_id) const;

  // Appends one record (a new id, now_iso, the stored message) and returns
  // its id.
  base::Result<std::string, SessionError> append(const std::string& session_id,
                                                 const ai::Message& message,
                                                 std::stop_token stop = {}) const;
  // Appends one record per message in one write; returns the ids in order.
  // An empty list leaves an empty log. The messages are read where they are
  // (a span of the caller's history needs no copy), and each becomes its
  // stored value and then its line in the appended text, one message at a
  // time: a long message costs the append about twice its size.
  base::Result<std::vector<std::string>, SessionError> append_all(
      const std::string& session_id, std::span<const ai::Message> messages,
      std::stop_token stop = {}) const;
  base::Result<std::vector<std::string>, SessionError> append_all(
      const std::string& session_id, std::initializer_list<ai::Message> messages,
      std::stop_token stop = {}) const {
    return append_all(session_id, std::span(messages.begin(), messages.size()), stop);
  }
  // The session's log as it is now, for a writer whose later writes must
  // go to it alone (see LogBinding); a binding without a log when there is
  // none yet. Taken under both locks of the log, as every writer holds
  // them (waited for as an append does, ended by `stop`, then
  // SessionError::locked), so no rewrite of this process slips between the
  // log's opening and the binding's following rewrites, and no append of
  // another process is half written in the history read; the binding
  // keeps neither lock. With `history`, the messages of the very file
  // bound are read into it as load() gives them (a pending deletion fails
  // as load does; no log gives none). Fails when the log is there but
  // cannot be opened or read.
  base::Result<LogBinding, SessionError> bind_log(const std::string& session_id,
                                                  std::stop_token stop = {},
                                                  LoadedHistory* history = nullptr) const;
  // append_all to the bound log only. A binding without a log creates the
  // log (and the root) and binds to it. Otherwise a log missing at the path,
  // or one that is not the bound log (which follows the rewrites that keep
  // the session: edit, delete, backfill) nor a rewrite of it by another
  // process, fails with
  // SessionError::deleted and nothing is written: a writer that knew the
  // session (a running chat) cannot bring a deleted one back, nor write into
  // a new session that took its id, however long after the deletion. With
  // `fingerprints`, the fingerprint of each line written is appended to it
  // once the append succeeded.
  base::Result<std::vector<std::string>, SessionError> append_all_bound(
      const std::string& session_id, LogBinding& binding, std::span<const ai::Message> messages,
      std::stop_token stop = {}, std::vector<MessageFingerprint>* fingerprints = nullptr) const;
  base::Result<std::vector<std::string>, SessionError> append_all_bound(
      const std::string& session_id, LogBinding& binding,
      std::initializer_list<ai::Message> messages, std::stop_token stop = {}) const {
    return append_all_bound(session_id, binding, std::span(messages.begin(), messages.size()),
                            stop);
  }

  // The log's records in file order, every line that does not read passed
  // over (see stored_records_from_text) with a warning.
  base::Result<std::vector<StoredSessionRecord>, SessionError> load_stored_records(
      const std::string& session_id) const;
  // The records with referenced images re-attached and messages decoded.
  // An image whose file cannot be read becomes the text block
  // "[image no longer available]" (unavailable_image_block; a warning the
  // first time the process meets its reference). The readers take a line
  // as a message only when it decodes either way (read_log_line), so every
  // line they accept loads as one message, whichever image files are there:
  // an index names the same message here as in the listing's count, edit,
  // delete and fork.
  base::Result<std::vector<SessionRecord>, SessionError> load_ui_records(
      const std::string& session_id) const;
  base::Result<std::vector<ai::Message>, SessionError> load(const std::string& session_id) const;

  // True when something is at the log's path and no deletion intent names
  // the session (a failing check counts as pending).
  bool exists(const std::string& session_id) const;

  // Replaces the whole log by `records` atomically, under both locks of
  // the log (a missing log is made locked first, and removed again when the
  // rewrite fails); a session a deletion intent names once they are held
  // fails with pending_deletion. Drops the cache. The records may be another
  // conversation's (a fork's), so bindings of the log replaced do not
  // follow.
  base::Result<void, SessionError> rewrite(const std::string& session_id,
                                           const std::vector<StoredSessionRecord>& records,
                                           std::stop_token stop = {}) const;

  // Replaces the record at `index` by `message` (keeping its id, even a
  // blank one, before ids are filled) and drops every later record; lines
  // passed over stay, byte for byte (rewrite_locked). A
  // compaction summary that covers the record at `index` (or cannot be
  // read) is removed first: it holds text that is no longer there.
  base::Result<void, SessionError> edit_message(const std::string& session_id, std::uint64_t index,
                                                const ai::Message& message,
                                                std::stop_token stop = {}) const;
  // Drops the record at `index` and every later one, and the compaction
  // summary as edit_message does.
  base::Result<void, SessionError> delete_message(const std::string& session_id,
                                                  std::uint64_t index,
                                                  std::stop_token stop = {}) const;

  // Writes the first `from_index` records of `source_id` (ids filled) as the
  // whole log of `new_id`. Every image they name by a reference of the image
  // store is given to conversation `new_id` (ImageStore::adopt) and named
  // there, so that deleting the source leaves the fork whole; a failure
  // removes the files and the folders it made (a folder someone else has
  // put something in since stays). The compaction and meta files are not
  // copied.
  base::Result<void, SessionError> fork(const std::string& source_id, const std::string& new_id,
                                        std::uint64_t from_index) const;

  // Gives the session's records without an id one; rewrites the log (lines
  // passed over kept) when any was given. Returns how many.
  base::Result<std::uint64_t, SessionError> backfill_record_ids(const std::string& session_id,
                                                                std::stop_token stop = {}) const;

  // None when the file is missing or its summary is blank; an empty file
  // fails to read.
  base::Result<std::optional<CompactionData>, SessionError> load_compaction(
      const std::string& session_id) const;
  // Writes {summary, count, now_iso()} atomically through the door
  // (session/session_files.h: the log's locks, or its lock file when there
  // is no log), once held checking the deletion intents, so a summary
  // never outlives its session; a lock the system refuses refuses the
  // save. Does not drop the cache.
  base::Result<void, SessionError> save_compaction(const std::string& session_id,
                                                   const CompactionData& data,
                                                   std::stop_token stop = {}) const;
  // save_compaction beside the bound log only, and only over the messages
  // the summary was made from as they are now. Under both locks of the log
  // (so ordered with edits, deletes and truncation of any process): a log
  // that is not the bound one fails with SessionError::deleted; a summary
  // whose covered count exceeds the log's messages, or whose covered
  // messages (as load gives them) do not have, in order, the fingerprints
  // in `covered` (from bind_log's history and append_all_bound), is not
  // saved: one warning, and false. True when saved. A deletion removes the
  // log and the summary under the same locks, so a summary never outlives
  // its session, nor the text it summarises.
  base::Result<bool, SessionError> save_compaction_bound(
      const std::string& session_id, const LogBinding& binding, const CompactionData& data,
      std::span<const MessageFingerprint> covered, std::stop_token stop = {}) const;

  // The root's sessions, newest first, without hidden ones (from the cache
  // while fresh).
  base::Result<std::vector<SessionMeta>, SessionError> list() const;
  // Reads every "*.jsonl" under the root (see the listing rules); a
  // session's message_count is the number of records a load gives, and its
  // created_at the first one's ts.
  base::Result<std::vector<SessionMeta>, SessionError> scan_session_metas_from_fs() const;

  base::Result<void, SessionError> ensure_dir() const;
  void invalidate_cache() const;

  // Deletion, through the seam: records an intent (its processor starts
  // before this returns); lists the intents (after a reconcile pass); the
  // ids every intent names, whatever its state; fails with
  // pending_deletion(id) when an intent names an id of the same stored
  // form as `session_id`.
  base::Result<SessionDeleteStatus, SessionError> delete_intent(
      const SessionDeleteIntentInput& input) const;
  base::Result<std::vector<SessionDeleteStatus>, SessionError> list_delete_states(
      const std::optional<std::vector<std::string>>& filter) const;
  base::Result<std::set<std::string>, SessionError> hidden_session_ids() const;
  base::Result<void, SessionError> ensure_session_not_deleted(const std::string& session_id) const;
  // The scratch folders the deletions of `session_id` remove
  // (DeletionSeam::deleted_scratch_folders).
  base::Result<std::vector<std::filesystem::path>, SessionError> deleted_scratch_folders(
      const std::string& session_id) const;

  // Begins a run of `session_id` that holds no log (a chat that stores
  // nothing, or one whose session has no log yet): makes the run's record
  // (session/run_mark.h), then reads the deletion intents once (reading
  // only, none advanced); one naming the session is written into the
  // record with the scratch folders it removes. Fails when the record
  // cannot be made or the intents cannot be read; then the run has no
  // record.
  base::Result<std::shared_ptr<const RunMark>, SessionError> begin_run(
      const std::string& session_id) const;

  // Runs `act` only while the session a writer began with still stands,
  // and holding it as every writer does (session/session_files.h), so that
  // a deletion's removals (its scratch folder's among them) come wholly
  // after `act` or `act` does not run: once both locks of the log are held,
  // no deletion intent may name the session (else pending_deletion) and
  // the log at the path must be the bound one or a rewrite of it (see
  // LogBinding; a log missing or another one: SessionError::deleted). A
  // binding without a log but with its run's record holds the session as
  // a reader (its log's lock, or its lock file where it has none) and
  // checks the intents and the record (one a deletion wrote into:
  // SessionError::deleted); one with neither only checks the intents
  // (ensure_session_not_deleted) before `act`. The waits are a writer's
  // (ended by `stop`, then SessionError::locked). `act` must not take the
  // session's locks itself.
  base::Result<void, SessionError> act_while_standing(const std::string& session_id,
                                                      const LogBinding& binding,
                                                      const std::function<void()>& act,
                                                      std::stop_token stop = {}) const;

  // One step of prompt-history recall (session/prompt_history.h).
  base::Result<std::optional<PromptHistoryEntry>, SessionError> prompt_history_step(
      PromptHistoryDirection direction, const std::optional<PromptHistoryCursor>& cursor,
      const std::optional<std::string>& start_session_id,
      const std::optional<std::string>& stop_session_id,
      const std::optional<std::string>& skip_value) const;
  // The display texts of the session's meta file by record id; empty when
  // the file is missing, unreadable or not of the expected shape.
  PromptHistorySupplements read_prompt_history_meta(const std::string& session_id) const;

 private:
  SessionStore(std::filesystem::path root, ImageStore images,
               std::shared_ptr<DeletionSeam> deletion, StoreServices services)
      : root_(std::move(root)),
        images_(std::move(images)),
        deletion_(std::move(deletion)),
        services_(std::move(services)),
        lock_budget_(std::make_shared<LockBudget>()) {}

  base::Result<void, SessionError> ensure_not_deleted(const std::string& session_id) const;

  // The door to the session's files (session/session_files.h) with this
  // store's deletion check, file operations and hook.
  // `mark`, when given, is checked with the intents: a record a deletion
  // wrote into fails the hold with SessionError::deleted.
  base::Result<HeldSession, SessionError> hold(const std::string& session_id, DoorPurpose purpose,
                                               const LockWait& wait,
                                               const RunMark* mark = nullptr) const;
  // Appends `text` to the session's log. Without a binding the log is
  // created when missing; with one see append_all_bound.
  base::Result<void, SessionError> append_text(const std::string& session_id,
                                               const std::string& text, std::stop_token stop,
                                               LogBinding* binding = nullptr) const;
  base::Result<std::vector<std::string>, SessionError> append_records(
      const std::string& session_id, std::span<const ai::Message> messages, std::stop_token stop,
      LogBinding* binding, std::vector<MessageFingerprint>* fingerprints) const;
  // Whether the log open at `fd` (of which fstat said `st`) is the bound one
  // or a rewrite of it (see LogBinding).
  bool is_bound_log(int fd, const struct stat& st, const LogBinding& binding) const;
  // One step's wait for a log's locks, with the deadline of what the
  // store's budget has left; what the step lasted is taken off the budget
  // when the value goes (at the end of the full expression that made it).
  class StepWait;
  StepWait lock_wait(std::stop_token stop) const;
  // Writes `records` as the whole log, with the lines in `kept` that a
  // reader passed over where they stood (log_text): a rewrite drops nothing
  // a person could still repair. Call with the log `held`. With
  // `keeps_session` (the new log is the same conversation, changed) every
  // live binding of the file replaced moves to the new one
  // (follow_rewrite).
  base::Result<void, SessionError> rewrite_locked(const std::filesystem::path& path,
                                                  const HeldSession& held,
                                                  const std::vector<StoredSessionRecord>& records,
                                                  std::stop_token stop,
                                                  const std::vector<UnreadableLine>& kept,
                                                  bool keeps_session) const;
  // The records of a log's text and the lines passed over, each of those
  // warned about.
  LogRecords log_records(std::string_view text, const std::filesystem::path& path) const;
  // The log's records and the lines passed over, each of those warned
  // about; a missing log holds none.
  base::Result<LogRecords, SessionError> read_log(const std::filesystem::path& path) const;
  // read_log of the held file (none when no log is held).
  base::Result<LogRecords, SessionError> read_held_log(const HeldSession& held,
                                                       const std::filesystem::path& path) const;
  // The records of `log` as load gives them (see load_ui_records), and the
  // fingerprints of their lines when asked.
  base::Result<std::vector<SessionRecord>, SessionError> loaded_records(
      LogRecords log, std::vector<MessageFingerprint>* fingerprints) const;
  base::Result<std::vector<StoredSessionRecord>, SessionError> read_records(
      const std::filesystem::path& path) const;
  // Removes the held session's compaction file unless the summary it holds
  // reads and covers fewer than index + 1 records.
  base::Result<void, SessionError> drop_compaction_from(const HeldSession& held,
                                                        std::uint64_t index) const;
  // The summary at `path` as load_compaction reads it, with no check.
  base::Result<std::optional<CompactionData>, SessionError> read_compaction(
      const std::filesystem::path& path) const;
  // Writes {summary, count, now_iso()} as the held session's summary.
  base::Result<void, SessionError> write_compaction(const HeldSession& held,
                                                    const CompactionData& data,
                                                    std::stop_token stop) const;

  std::filesystem::path root_;
  ImageStore images_;
  std::shared_ptr<DeletionSeam> deletion_;
  StoreServices services_;
  // Shared by the copies of the store, which serve one request.
  std::shared_ptr<LockBudget> lock_budget_;
};

// The metas whose session id does not share its stored form (file_stem)
// with an id in `hidden`, in their order.
std::vector<SessionMeta> filter_hidden_metas(std::vector<SessionMeta> metas,
                                             const std::set<std::string>& hidden);

// `data` when it covers at most `log_messages` messages; otherwise none,
// with a warning naming the session: a summary over more messages than the
// log holds was made of text that is no longer there.
std::optional<CompactionData> compaction_within_log(std::optional<CompactionData> data,
                                                    std::size_t log_messages,
                                                    std::string_view session_id);

// A file modification time as listings write it: RFC 3339 UTC with 0, 3, 6
// or 9 fraction digits (the fewest that are exact) and "+00:00".
std::string listing_time(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace tessaron::session
