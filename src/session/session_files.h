#pragma once

// The one door to a session's files. The names of a session's files (its
// record log, compaction summary, meta file, image folder and lock file,
// and the temporaries its writers make) are made here and nowhere else,
// each fitting its folder (an id for which one would not is refused
// whole, check_names_fit), and every operation that creates,
// writes, rewrites, renames, truncates or removes one of them (the store's
// writers, the deletion's phases (the session's scratch folder included),
// the legacy migration's copies) acts on them only through a HeldSession
// this door gave (the tools that write below a scratch folder never make
// it again: tools/util/scratch_folders.h), which is taken in the store's lock order
// (session/store.h):
//   1. the log's in-process lock (LogLock), then
//   2. a lock across processes (flock) that holds the session whether or
//      not its log exists:
//        - while the log exists, the lock of a descriptor of the log at its
//          path (what every writer of an existing session takes, so the
//          plain path costs no more than the log it writes);
//        - while it does not, the lock of the session's lock file
//          ("<sessions root>/.session-locks/<stem>.lock"), taken and then
//          judged again: a log found there meanwhile is held by its own
//          lock instead.
//      The log is made, and removed, only by a holder of the lock file
//      (a deletion also holds the log's lock then), so no two holders of
//      one session hold different locks at once: whoever holds the lock
//      file and finds no log knows that no other process can make the log,
//      nor write or remove any of the session's files, until it lets go.
//      A log this door makes is locked before it appears at the path (made
//      under a temporary name and linked, or renamed without replacing
//      anything; where the file system offers neither, created at the path
//      exclusively and locked at once), never put over anything; once it
//      stands, the lock file is removed (a holder that waited for the lock
//      file finds it gone and goes on to the log's lock), and so it is when
//      any hold by it ends: no lock file stays once its holder lets go (a
//      killed holder's stays until the next holder of the session lets go).
//      A lock file is taken only when it is the one at its name once
//      locked. The lock folder is reached without following a link, and
//      every lock file is made, judged and removed relative to it, never
//      through a link.
//   3. only then, the checks of what may have changed during the waits: the
//      file locked is still the one at the path (another process's rewrite
//      is followed when it keeps the first record's id; a deletion is
//      followed to whatever it leaves), and, for every holder but the
//      deletion itself, that no deletion intent names the session.
// A deletion removes the log under the same locks, so a writer's act lands
// before the removal (and is removed with it) or is refused after it; a
// writer never makes a deleted session's log again.
//
// On a folder that folds letter case, "Abc.jsonl" and "abc.jsonl" are one
// file: the door takes a file at a session's name as that session's only
// when the folder's entry is spelled exactly so (entry_spelled_as), and
// serves no other id from it. Which folders fold is learnt once per folder
// and process, so the plain path costs nothing for it.
//
// Every lock taken here is tried again when a signal interrupts it.
//
// Readers take no lock; they read the names SessionFiles gives for reading.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "session/errors.h"
#include "session/log_lock.h"

namespace tessaron::session {

// The files of one session, named by the file-name form of its id
// (file_stem): "<sessions root>/<stem>.jsonl", "<stem>.compaction.json",
// "<stem>.meta.json", the image folder "<images root>/<stem>", and the lock
// file "<sessions root>/.session-locks/<stem>.lock" (see the top).
struct SessionFileNames {
  std::filesystem::path log;
  std::filesystem::path compaction;
  std::filesystem::path meta;
  std::filesystem::path image_dir;
  std::filesystem::path lock;
};

// The folder of the lock files under a sessions root. It is the door's
// own: reached from the sessions root without following a symbolic link,
// and every lock file in it is made, checked and removed relative to it.
inline constexpr std::string_view kSessionLocksDir = ".session-locks";

// Opens `folder`, a folder of the door's own right under a sessions root
// (the lock folder, the run folder of session/run_mark.h), as an O_PATH
// descriptor reached from the root without following a link; a missing
// folder (and a missing root) is made, and `made` then names what this
// call made, the folder last. A link, a file or a folder this process may
// not use there fails with SessionError::io, the text beginning with
// `what` ("the session lock folder") and naming the reason.
base::Result<base::UniqueFd, SessionError> open_door_folder(
    const std::filesystem::path& folder, std::string_view what, base::FileOps& ops,
    std::vector<std::filesystem::path>& made);

// The longest name the door gives a file of a session, past the stem: its
// summary's, "<stem>.compaction.json". Its temporaries always fit where it
// does (session_temporary).
inline constexpr std::size_t kLongestNameBeyondStem = std::string_view(".compaction.json").size();

// Fails, naming the limit, when a name the door makes for `session_id`
// (its log, summary, meta file, lock file, image folder, or a temporary of
// one of them) would be longer than the longest file name the sessions
// root takes (base::file_name_limit, learnt once per root and process):
// such an id is refused whole, before anything is written, by every
// writer. SessionErrorKind::kNameTooLong.
base::Result<void, SessionError> check_names_fit(const std::filesystem::path& sessions_root,
                                                 std::string_view session_id);

// The name of a temporary file the door's writers make to stand, once
// flushed, at `target` (a file of a session), beside it:
// "<target's name>.<pid>.<12 hex>.tmp" (base::temporary_name_for) where
// that fits the folder; where it would not (a long id), the target's name
// in it is cut and followed by "~" and 16 hex digits of a 64-bit digest of
// the whole name, so that the temporary fits and is still known as this
// file's and no other's. Every temporary of a session's file is named here.
std::filesystem::path session_temporary(const std::filesystem::path& target);

// Whether `entry` (a name in the sessions root, as its listing spells it)
// is a temporary session_temporary gave for the log, summary or meta file
// of the session `names` name: what a writer killed before its rename
// leaves. Only the exact form counts (with its digest where the name was
// cut, so no other session's temporary is taken), and only the exact
// spelling.
bool is_session_temporary(std::string_view entry, const SessionFileNames& names);

// The one place the names are composed. Touches no file.
SessionFileNames session_file_names(const std::filesystem::path& sessions_root,
                                    const std::filesystem::path& images_root,
                                    std::string_view session_id);

// What a holder will do with the session's files.
enum class DoorPurpose {
  // Read the log and replace it or a side file whole. No log: held by the
  // session's lock file, with no log descriptor.
  kRead,
  // As kRead, for a holder that acts only on the log (a chat's binding,
  // which writes later through kAppend, and its summary's save): no log is
  // held by the in-process lock alone, and the holder then acts on nothing.
  kBind,
  // As kRead, but a missing log is made first (empty), to be replaced.
  kWrite,
  // Append. A missing log is made (empty), unless one was at the path when
  // the wait began: then the session was deleted while this one waited.
  kAppend,
  // Append to the log there; a missing one is the session deleted.
  kAppendBound,
  // The deletion's own: no intent is checked, and whatever log is at the
  // path once the locks are held is the one held (none: the lock file).
  kRemove,
};

// Fails with SessionError::pending_deletion(id) when a deletion intent
// names the session. Called with the session's locks held, so it must not
// wait for a log's lock (it reads the intents, never advances them).
using DeletionCheck = std::function<base::Result<void, SessionError>()>;

// Test seam: called once a hold is taken and checked, before the holder
// acts (with the locks held), so that a test can stop one writer between
// its check and its act.
using DoorHook = std::function<void(const std::string& session_id, DoorPurpose purpose)>;

// A session held through the door: its locks, its log's descriptor and
// the names of its files. Move-only; the locks go with it.
class HeldSession {
 public:
  HeldSession(HeldSession&&) noexcept = default;
  HeldSession& operator=(HeldSession&&) = delete;
  // Lets the file lock go (closing the log's descriptor) before the
  // in-process lock, so that the next holder of this process finds the
  // file free.
  ~HeldSession() {
    fd.reset();
    release_lock_file();
  }

  // The session's file names, handed out only to a holder.
  const SessionFileNames& names() const { return names_; }

  // The log held (invalid when there is none, see DoorPurpose); what fstat
  // said of it once both locks were held; false when it may only be written
  // to; true when this hold made it (empty).
  base::UniqueFd fd;
  struct stat st {};
  bool readable = true;
  bool created = false;

  // Removes the log this hold made, when it is still the one at the path
  // (a holder that had nothing to put in it, or failed to). Nothing for a
  // log this hold did not make. The session stays held (by the lock file
  // taken to make it).
  void unmake_created(base::FileOps& ops);

  // True when the session is held by its lock file (no log was there).
  bool holds_lock_file() const { return session_lock_.valid(); }
  // Removes the lock file while holding it, when it is still the one at
  // its name in the lock folder; a holder waiting for it finds it gone and
  // judges again. Nothing when the hold is the log's. Every hold by the
  // lock file ends so (the destructor), so that no lock file stays once
  // its holder lets go, whatever the holder did or failed to do.
  void remove_lock_file(base::FileOps& ops);

 private:
  friend class SessionFiles;
  HeldSession(LogLock held_lock, const SessionFileNames& names, base::FileOps& ops)
      : lock_(std::move(held_lock)), names_(names), ops_(&ops) {}
  // Removes the lock file (see remove_lock_file) and lets its lock go.
  void release_lock_file();

  LogLock lock_;
  SessionFileNames names_;
  base::FileOps* ops_;
  // The lock folder (an O_PATH descriptor, reached without following a
  // link) and the lock file's descriptor, locked (see the top); invalid
  // when the log holds the session.
  base::UniqueFd lock_dir_;
  base::UniqueFd session_lock_;
};

// One session's names, and the door to them.
class SessionFiles {
 public:
  SessionFiles(const std::filesystem::path& sessions_root, const std::filesystem::path& images_root,
               std::string session_id);

  const std::string& session_id() const { return session_id_; }
  // The names for readers, who take no lock.
  const SessionFileNames& names_to_read() const { return names_; }

  // Takes the session's locks (in the order above; waits as `wait` says,
  // then SessionError::locked, or the error of a cancel, "IO error:
  // cancelled"), makes the log where `purpose` asks, checks that the file
  // locked is the one at the path and, unless `purpose` is kRemove, runs
  // `check`; then calls `hook` and hands out the hold. A log gone or
  // replaced by another session meanwhile is SessionError::deleted; a file
  // lock the system refuses (not "would block") is SessionError::io with
  // its reason; a log this call made is removed again when it fails after
  // making it.
  base::Result<HeldSession, SessionError> hold(DoorPurpose purpose, const LockWait& wait,
                                               const DeletionCheck& check, base::FileOps& ops,
                                               const DoorHook& hook = {}) const;

 private:
  std::string session_id_;
  SessionFileNames names_;
};

// The id of the first record of the log open at `fd` (lines that do not
// read passed over), read from its start only as far as that record; none
// when it has none, or no id, or cannot be read.
std::optional<std::string> first_record_id_of_file(int fd);

// False when the entry at `path` is there under another spelling of its
// name only (a folder that folds letter case holds "Abc.jsonl" where
// "abc.jsonl" was asked for); true otherwise, also when nothing is there.
// Whether a folder folds is learnt from the first entry with a letter met
// in it (two looks), then kept for the process: on a folder that does not,
// the answer costs no system call; on one that does, the folder is read.
bool entry_spelled_as(const std::filesystem::path& path, base::FileOps& ops);

// The same for the entry `name` of the folder open at `dir_fd` (any
// descriptor of it, O_PATH too), asked afresh each time (three looks at
// most, and the folder is read only where it folds): for a removal below
// a root that was given, not one this door keeps.
bool entry_spelled_at(int dir_fd, const std::string& name, base::FileOps& ops);

// Makes `path` hold exactly `contents` only when nothing is there: written
// under a temporary name beside it (permission bits `mode` before the
// umask), flushed to disk and linked (or renamed without replacing
// anything), so an existing file is never replaced; where the file system
// offers neither, created at `path` exclusively and written there (a crash
// may then leave it short, as the configuration store's). False (nothing
// written) when something is at `path`; an errno value when a step fails
// (the temporary file, or the file this call created, is removed).
base::Result<bool, int> publish_new_file(const std::filesystem::path& path,
                                         std::string_view contents, mode_t mode,
                                         base::FileOps& ops);

}  // namespace tessaron::session
