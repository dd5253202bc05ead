#pragma once

// The folders of turns a rollback has undone. Removing 20,000 saved copies
// one by one would keep the host waiting for work nothing depends on, so a
// rollback only renames each undone turn's folder aside, inside the session
// directory, in one atomic step: from then on it is no turn (it no longer
// holds "turn-<id>/manifest.json"), and a kill at any moment loses nothing
// that is still recorded. The folders set aside are removed on a thread of
// the process's set of background threads (base/background_threads.h),
// which this object stops and waits for when it goes or starts the next
// removal, and which the process's end asks to stop; a thread whose task
// has returned lets itself go, so none is left finished and unjoined when
// a process ends by _exit (a server's, or a test's forked child). What a
// stop leaves behind goes with the next removal of the session (a later
// rollback, or the clean-up of idle sessions). Where no thread can be made
// (a container at its limit on processes), the removal runs on the
// caller's thread instead, before it returns: the rollback that set the
// folders aside has done its work all the same, and answers so.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::tools::backup {

// The prefix of a folder set aside: "undone-<random UUID>".
inline constexpr std::string_view kUndonePrefix = "undone-";

// Removes the entry `name` of the directory open at `dir_fd` (which may be
// an O_PATH descriptor) with everything below it, never following a link,
// until `stop` is requested, through the budget's walk (base/remove_tree.h:
// any depth at any limit on descriptors). True when it is gone (or was not there);
// false when a step failed or it stopped first.
bool remove_tree_until_stopped(int dir_fd, const std::string& name, std::stop_token stop);

// Removes every "undone-" folder of the session directory open at
// `session_fd`, until `stop` is requested. Best effort: what cannot be
// removed stays for the next time.
void remove_undone_turns(int session_fd, std::stop_token stop);

// Starts `task` on a thread of its own: true; false where none may start
// any more (the process is ending); throws std::system_error where no
// thread can be made. BackgroundThreads::start's contract: the seam a test
// uses to refuse the thread.
using ThreadStart = std::function<bool(std::function<void(std::stop_token)>)>;

// Not thread-safe: the rollbacks of one session exclude one another.
class UndoneTurns {
 public:
  // `session_fd` is the session directory held open (O_PATH is enough); it
  // must outlive this object. Renames go through `ops` (renameat).
  UndoneTurns(int session_fd, base::FileOps& ops);
  UndoneTurns(const UndoneTurns&) = delete;
  UndoneTurns& operator=(const UndoneTurns&) = delete;
  // Stops the removal in progress and waits for it.
  ~UndoneTurns() { end_removal(); }

  // Renames the folder `turn_dir_name` ("turn-<id>") of the session
  // directory to a fresh "undone-" name beside it. Nothing there is
  // success. Fails with the errno value of the rename.
  base::Result<void, int> set_aside(const std::string& turn_dir_name);

  // A new, empty "undone-" folder of the session directory (0700), open,
  // for what a rollback drops but need not free before it answers: the
  // files it removes from its moved-aside folder, renamed there (unlinking
  // a file costs as much as writing a small one). Fails with the errno
  // value.
  base::Result<base::UniqueFd, int> make_folder();

  // Starts removing every folder set aside (earlier leftovers too) on a
  // background thread, after stopping and waiting for a removal still
  // running. Where no thread can be made, removes them here before it
  // returns; where none may start (the process is ending), leaves them
  // for the next removal. Never throws.
  void remove_in_background() noexcept;

  // Replaces how the removal's thread is started (a test refuses it).
  void set_thread_start(ThreadStart start) { start_ = std::move(start); }

  // Waits for the removal in progress to end.
  void wait();

 private:
  // One removal: its stop, and when it has ended.
  struct Removal {
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable ended;
    bool done = false;  // under mu
    void finish();
    void wait();
  };
  // Stops the removal in progress, if any, and waits for it.
  void end_removal();

  int session_fd_;
  base::FileOps& ops_;
  ThreadStart start_;  // empty: the process's set of background threads
  std::shared_ptr<Removal> removal_;
};

}  // namespace tessaron::tools::backup
