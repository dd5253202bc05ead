#pragma once

// The record log a writer began with (a chat, a compaction request), so
// that its late writes land in that log or nowhere: a log deleted and made
// again under the same session id is another session.
//
// A binding holds a descriptor of its log, so the log's inode cannot be
// given to another file while the binding lives: the log at the session's
// path is the bound one exactly when its device and inode are the bound
// descriptor's.
//
// A rewrite of the log (an edit, a message deleted, the session truncated
// to nothing, record ids filled in) puts a new file in its place. When this
// process makes it, the rewrite hands the new file to every live binding of
// the file it replaced (follow_rewrite, under the log's in-process lock), so
// a binding follows each rewrite whatever the new file holds, an empty log
// included. Only rewrites that keep the session do so: a log deleted and
// made again is never handed over, whichever way the new one is written.
//
// A rewrite by another process is recognised by its first readable record
// (lines that do not read, which a rewrite keeps where they stood, passed
// over): the new file is still the bound session when that record carries
// the id of the bound log's first readable record (a rewrite keeps the
// leading records and their ids, a new session's first record has a fresh
// one). A log that
// another process emptied, or whose first record lacked an id, is then not
// recognised: its writer is refused as if the session were deleted.
//
// Made by SessionStore::bind_log, used by the store's *_bound operations;
// one writer uses a binding, while rewrites on other threads may move it
// and other threads of the writer's run may ask it (bound(), and
// SessionStore::act_while_standing).
// The bindings' state is guarded by one process-wide leaf lock, never held
// while waiting.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace tessaron::session {

class RunMark;

// A file on disk, as fstat names it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

class LogBinding {
 public:
  // No log yet: the first write binds to the log it creates.
  LogBinding();
  LogBinding(LogBinding&&) noexcept;
  LogBinding& operator=(LogBinding&&) noexcept;
  ~LogBinding();

  bool bound() const;

  // The record of a run that began without a log (session/run_mark.h):
  // until the binding is bound, a write that would create the log is
  // refused once a deletion wrote into it (SessionError::deleted), and the
  // run's other acts ask it (SessionStore::act_while_standing). Kept once
  // bound too, for what the deletions wrote. Set before the binding is
  // shared with other threads.
  void keep_run_mark(std::shared_ptr<const RunMark> mark) { run_mark_ = std::move(mark); }
  const RunMark* run_mark() const { return run_mark_.get(); }

  // What a bound binding is bound to now.
  struct Target {
    FileIdentity file;
    // The id of the log's first record, once it has one.
    std::optional<std::string> first_record_id;
  };

  // Where the binding is, in the process-wide set the rewrites look in.
  struct State;

 private:
  friend class SessionStore;

  std::optional<Target> target() const;
  // Binds to the file open at `fd` (now this binding's), replacing any
  // earlier log.
  void bind(base::UniqueFd fd, Target target);

  std::unique_ptr<State> state_;
  std::shared_ptr<const RunMark> run_mark_;
};

// Moves every live binding of the log `from` to `to`, the file that this
// process's rewrite put in its place (`to_fd` a descriptor of it, which each
// binding duplicates so that `to` keeps its inode while bound; a binding
// that cannot get its copy stays where it was). Call only under the log's
// in-process lock, after the rename, and only for a rewrite that keeps the
// session.
void follow_rewrite(FileIdentity from, int to_fd, const LogBinding::Target& to);

}  // namespace tessaron::session
