#pragma once

// Clean-up of idle checkpoint sessions: a session directory in which
// nothing has changed for more than seven days is removed, and then every
// workspace directory left empty.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/result.h"
#include "tools/backup/backup_error.h"

namespace tessaron::tools::backup {

// Sessions idle for strictly longer than this are removed: seven days.
inline constexpr std::chrono::seconds kSessionMaxAge{604800};
// Time between two clean-up passes: twelve hours.
inline constexpr std::chrono::seconds kGcPeriod{43200};

// The newest modification time of anything below `dir` (links not
// followed, `dir` itself not counted), or nullopt when `dir` cannot be
// listed or nothing below it gives a time. Unreadable entries are passed
// over. Does not recurse on the call stack.
std::optional<base::SystemTime> newest_mtime_in_dir(const std::filesystem::path& dir);

// One pass over the per-user "checkpoints" directory: each session
// directory whose newest time (newest_mtime_in_dir; a session with none
// counts as brand new) lies strictly more than `max_age` before
// clock.system_now() is removed with everything in it ("GC: removed old
// session", field path; a failure is logged as "GC: failed to remove old
// session: " + text and skipped), then each workspace directory left
// without entries is removed. Sessions with times in the future stay;
// plain files are left alone. Returns the number of removed sessions: 0
// without a home directory or a "checkpoints" directory. A "checkpoints"
// that is a symbolic link is never followed: the pass fails with kOther
// "unsafe checkpoint directory <path>: it is a symbolic link". Fails with the
// error of listing "checkpoints" or of reading an entry of a listing; the
// sessions removed until then stay removed.
//
// A session judged old is renamed first, in one step, to a hidden name in
// its workspace folder (".gc-old-<uuid>"), and then removed whole through
// the budget's walk (base/remove_tree.h: any depth at any limit on
// descriptors): a removal that fails half way leaves it under that name,
// still judged old (never made to look new by what was removed), and the
// next pass finishes it whatever its times. Removals go through `ops`.
base::Result<std::size_t, BackupError> gc_old_sessions(std::chrono::seconds max_age,
                                                       const base::Clock& clock,
                                                       base::FileOps& ops = base::posix_file_ops());

struct GcLoopOptions {
  const base::Clock* clock = &base::real_clock();
  const base::Sleeper* sleeper = &base::real_sleeper();
  std::chrono::seconds period = kGcPeriod;
  std::chrono::seconds max_age = kSessionMaxAge;
};

// The clean-up loop, on the calling thread, until `stop` is requested: a
// pass at once, then passes at fixed steps of `period` from the start.
// Ticks that fell due during a pass (or while the process was suspended)
// run at once, one after another; passes never overlap. Each pass logs
// "backup GC: starting scan" (debug), then "backup GC: nothing to clean"
// (debug), "backup GC: removed <n> old session(s)" (info) or "backup GC:
// scan failed: <text>" (warn). An error never ends the loop.
void run_gc_loop(const GcLoopOptions& options, std::stop_token stop);

// Starts run_gc_loop on a thread of its own and returns at once. The
// returned thread runs for as long as the caller keeps it; destroying it
// stops the loop (a pass in progress finishes first) and joins.
std::jthread spawn_gc_task(GcLoopOptions options = {});

}  // namespace tessaron::tools::backup
