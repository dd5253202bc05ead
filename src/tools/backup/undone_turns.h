#pragma once

// The folders of turns a rollback has undone. Removing 20,000 saved copies
// one by one would keep the host waiting for work nothing depends on, so a
// rollback only renames each undone turn's folder aside, inside the session
// directory, in one atomic step: from then on it is no turn (it no longer
// holds "turn-<id>/manifest.json"), and a kill at any moment loses nothing
// that is still recorded. The folders set aside are removed on a thread
// this object owns; what a stop leaves behind goes with the next removal of
// the session (a later rollback, or the clean-up of idle sessions).

#include <stop_token>
#include <string>
#include <thread>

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

// Not thread-safe: the rollbacks of one session exclude one another.
class UndoneTurns {
 public:
  // `session_fd` is the session directory held open (O_PATH is enough); it
  // must outlive this object. Renames go through `ops` (renameat).
  UndoneTurns(int session_fd, base::FileOps& ops);
  UndoneTurns(const UndoneTurns&) = delete;
  UndoneTurns& operator=(const UndoneTurns&) = delete;
  // Stops the removal in progress and joins it.
  ~UndoneTurns() = default;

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

  // Starts removing every folder set aside (earlier leftovers too) on the
  // owned thread, after stopping and joining a removal still running.
  void remove_in_background();

  // Waits for the removal in progress to end.
  void wait();

 private:
  int session_fd_;
  base::FileOps& ops_;
  std::jthread remover_;
};

}  // namespace tessaron::tools::backup
