#pragma once

// A run's own record that its session was deleted, for the runs that hold
// no log of the session (a chat that stores nothing, or one whose session
// has no log yet): what such a run must honour after the deletion's
// tombstone is gone lives here, on disk where every process sees it, for
// as long as the run lives. A run that bound a log holds that log instead
// (session/log_binding.h): its removal is the deletion's proof.
//
// A run makes its record as it begins, in the sessions root's run folder
// ("<sessions root>/.session-runs", reached without following a link):
// "<digest>.<random>.run", where <digest> is base::name_digest of the
// session's stored form (file_stem) and the first line holds that stored
// form, the proof of whose record it is. The run holds it open and locked
// (shared) for its life and removes it when it ends. Once made and locked,
// the run reads the deletion intents once: an intent already recorded is
// written into the record by the run itself.
//
// The deletion's first phase (session/deletion.h), holding the session as
// every writer does and before it removes anything, appends one line to
// every live record of the session ("{}" or {"scratch_folder": <the
// scratch folder the deletion removes>}) and removes the records whose
// run is gone (their lock free: a killed run's). So a run begun before the
// deletion is told by the deletion, and one begun after it by the intent
// it reads: either its record is listed by the deletion, or the intent
// was written before its reading. Every line past the first is a
// deletion, whether or not it reads (a torn one still says so).
//
// Rests on: an exclusive create (O_EXCL) for the record's name, appends
// that land whole (O_APPEND of a short line), and flock for telling a live
// run from a killed one. Where flock is refused, records are marked all
// the same and none is removed as a killed run's (each run still removes
// its own).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/wait_bounds.h"
#include "session/errors.h"

namespace tessaron::session {

// The run folder's name under a sessions root.
inline constexpr std::string_view kSessionRunsDir = ".session-runs";

class RunMark {
 public:
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
  // Removes the record, when its name still names it.
  ~RunMark();

  // Makes the record of a run of `session_id` under `sessions_root` (the
  // root and the run folder are made when missing), locked: the lock is
  // waited for within `bounds` (a deletion looking at the record holds it
  // for a moment). Fails with SessionError::io naming the folder or the
  // record and the reason. Thread-safe.
  static base::Result<std::unique_ptr<RunMark>, SessionError> make(
      const std::filesystem::path& sessions_root, std::string_view session_id,
      const base::WaitBounds& bounds, base::FileOps& ops = base::posix_file_ops());

  // Writes a deletion into the record, as the deletion would: by the run
  // that found an intent already recorded as it began. `scratch_folders`:
  // the folders that intent removes.
  base::Result<void, SessionError> note_deleted(
      const std::vector<std::filesystem::path>& scratch_folders) const;

  // What the deletions wrote into the record: none while no deletion did;
  // else the scratch folders they remove (those whose lines read).
  // Reads the record (the run's own descriptor) each time; an unreadable
  // record counts as deleted. Thread-safe.
  std::optional<std::vector<std::filesystem::path>> deletions() const;

 private:
  RunMark(base::UniqueFd dir, base::UniqueFd fd, std::string name, base::FileOps& ops)
      : dir_(std::move(dir)), fd_(std::move(fd)), name_(std::move(name)), ops_(&ops) {}

  base::UniqueFd dir_;
  base::UniqueFd fd_;
  std::string name_;
  base::FileOps* ops_;
};

// Tells every live run of `session_id` under `sessions_root` that the
// session is deleted, `scratch_folder` (when given) the scratch folder the
// deletion removes, and removes the records of runs that are gone. For the
// deletion, holding the session. No run folder: nothing to do. Fails with
// the errno value of a step that failed (a record it could not mark).
base::Result<void, int> mark_runs_deleted(
    const std::filesystem::path& sessions_root, std::string_view session_id,
    const std::optional<std::filesystem::path>& scratch_folder, base::FileOps& ops);

}  // namespace tessaron::session
