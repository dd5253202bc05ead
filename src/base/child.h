#pragma once

// A child process and its owner: how it is started (SpawnOptions,
// Child::spawn), watched, waited for, signalled and ended. The whole
// contract of the spawner is at the top of base/spawn.h.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/child_ops.h"
#include "base/child_table.h"
#include "base/exit_watch.h"
#include "base/os_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

// kNull: the child reads at its end, or what it writes is dropped:
// /dev/null, or where that cannot be opened, a stand-in that behaves alike
// (base/null_streams.h). kDescriptor: the child reads SpawnOptions::stdin_fd.
enum class StdinMode { kNull, kPipe, kInherit, kDescriptor };
enum class OutputMode { kPipe, kNull, kInherit };

// The number a descriptor handed on in SpawnOptions::passed_fd has in the
// child.
inline constexpr int kPassedDescriptor = 3;

struct SpawnOptions {
  // Without a "/", looked up on the child's final PATH (ours with `env`
  // applied); with one, used as given (relative to `cwd`).
  std::string program{};
  std::vector<std::string> args{};  // argv[1...]; argv[0] is `program`
  std::string cwd{};                // empty: the runtime's own
  // A descriptor of the folder the child starts in (O_PATH is enough),
  // taken instead of `cwd` when not -1: a folder held open is entered
  // however long its path is. Borrowed: it must stay open until spawn
  // returns. A relative `program` is still looked up against `cwd`.
  int cwd_fd = -1;
  // Applied over the runtime's environment in order; a later pair replaces
  // an earlier one of the same name.
  std::vector<std::pair<std::string, std::string>> env{};
  bool new_process_group = false;
  StdinMode stdin_mode = StdinMode::kNull;
  // What the child reads as its standard input under StdinMode::kDescriptor
  // (a file held open, say, handed on instead of its name). Borrowed: it
  // must stay open until spawn returns.
  int stdin_fd = -1;
  // A descriptor the child gets as kPassedDescriptor, when not -1: every
  // other descriptor above its standard three is closed. Borrowed, as
  // `stdin_fd`.
  int passed_fd = -1;
  OutputMode stdout_mode = OutputMode::kPipe;
  OutputMode stderr_mode = OutputMode::kPipe;
  // How the child is watched and reaped once started; must outlive it.
  ChildOps* ops = &posix_child_ops();
  // Where the child is entered until it is reaped; must outlive it. Once the
  // table is closed (ChildTable::end_all) nothing starts: ECANCELED.
  ChildTable* children = &process_children();
  // Where a start that failed (its bounds came first) leaves its child to
  // the reaper — the kill not landing within the grace, as a child stuck on
  // a mount that never answers — that child's record is put here, when not
  // null, to learn when it is gone (still_unreaped). Left empty otherwise.
  std::weak_ptr<LiveChild>* left_at_failed_start = nullptr;
};

// An operating-system error of the spawner: why a spawn, a read of a
// child's output or a wait for it failed.
using SpawnError = OsError;

// The bounds of a wait on a child: a deadline and the caller's cancel,
// neither with a default (base/wait_bounds.h).
using ChildWait = WaitBounds;

// How long a child killed by Child::end (or its destructor) is waited for
// after the kill. One that has not exited by then cannot be ended by the
// kernel yet (stuck on a mount that never answers) and is left to the
// reaper: its caller answers at once rather than with it.
inline constexpr std::chrono::milliseconds kChildEndGrace{250};
// How long a start whose stop had already fired when it began still waits
// for its exec (Child::spawn).
inline constexpr std::chrono::seconds kCancelledStartGrace{2};

// The platform's raw wait status.
struct ExitStatus {
  int raw = 0;

  bool success() const { return raw == 0; }
  // The exit code when the child exited; none when a signal ended it.
  std::optional<int> code() const;
  // The signal that ended the child, if one did.
  std::optional<int> signal() const;
};

class Child {
 public:
  // Starts the program and waits, within `start`, until it runs: the
  // child is made sharing this process's memory (no thread, no copy of the
  // page tables; forked where that cannot be), makes its steps (its folder,
  // its streams, the PATH search of a bare name) and execs, and this side
  // learns that it did, or the errno of the step that failed. A start costs
  // one process and, besides the child's streams, one descriptor (its
  // pidfd, made with it: where none is free no child is made; where the
  // kernel gives none, its end is watched by its id). Refused a
  // process slot (EAGAIN), it tries again each time a child of its table
  // is reaped (a slot given back), for up to a second within its bounds;
  // at once where none of its table's children runs. A start that has not
  // exec'd by the
  // deadline (a program, a folder or a PATH entry on a mount that never
  // answers) fails with ETIMEDOUT, one whose stop fires with ECANCELED (a
  // stop that had fired before the start began cuts it only after
  // kCancelledStartGrace, so that an ordinary program still starts and its
  // caller's loop is the one that answers the cancel): the child is then ended as Child::end ends
  // it (killed with its group, reaped within the grace or left to the reaper), so the caller
  // answers at its limit plus that grace. The child table's admission is held only across the
  // making of the child, never across what can hang. Options holding a NUL byte, or no program,
  // fail with EINVAL before anything is started; a name found nowhere on PATH with ENOENT; a closed
  // child table with ECANCELED; a "null" stream for which neither /dev/null nor a stand-in can be
  // had fails with an error that names /dev/null and both reasons. Never throws.
  static Result<Child, SpawnError> spawn(const SpawnOptions& options, const WaitBounds& start);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // An unreaped child is ended as end() ends it: killed (its group too,
  // when it has one), reaped within the grace, else left to the reaper.
  ~Child();

  pid_t pid() const { return pid_; }
  bool has_process_group() const { return group_; }

  // The pipes of the modes that asked for one; invalid otherwise. Take them
  // to read or close them yourself (ChildPump uses them in place).
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }
  // One poll(2) of `fds` (`count` of them) through ops(), with the child's
  // end in `fds[exit_slot]`, filled here: its revents is POLLIN once the
  // child has exited. Where the kernel gave no descriptor for the child's
  // end, the poll waits at most `looks`' pause and the kernel is asked by
  // the child's id after it (ExitWatch). Once the child is
  // reaped, given up or detached, the slot is left empty (-1). What poll(2)
  // answers.
  int poll_with_exit(pollfd* fds, nfds_t count, nfds_t exit_slot, int timeout_ms,
                     ExitWatch::Looks& looks);

  // The status once the child has exited, without reaping it; none while it
  // runs. Never blocks. Fails when the system cannot tell (ECHILD: the child
  // is no longer ours to wait for); the child is then given up (below).
  Result<std::optional<ExitStatus>, OsError> peek_exit();
  // Waits, within `bounds`, for the exit and reaps the child (once; later
  // calls return the same status). Interrupted waits are retried. The
  // deadline passing first fails with ETIMEDOUT, the stop token with
  // ECANCELED: the child is then still running and still owned (end() it,
  // or let the destructor). Any other failure gives the child up and is
  // returned by this and every later call.
  // A child given up is never signalled, waited for or killed again here:
  // its id may already belong to another process. A child that its table's
  // stop reaped meanwhile gives the status the stop took.
  Result<ExitStatus, OsError> wait(const ChildWait& bounds);
  bool reaped() const { return status_.has_value() && reaped_; }
  ChildOps& ops() const { return *ops_; }
  // The child's record while it is started and not yet reaped, given up or
  // detached (then empty): watched, not owned (still_unreaped).
  std::weak_ptr<LiveChild> record() const { return live_; }

  // Sends `sig` to the child's group (nothing when it has none) or to the
  // child. Both do nothing once the child is reaped. True when sent.
  bool signal_group(int sig);
  bool signal_child(int sig);

  // What end() did.
  struct Ended {
    // The child's own status when it was reaped; none when it was left to
    // the reaper, or given up (then `error`).
    std::optional<ExitStatus> status{};
    // Not exited within the grace: handed to the reaper, which reaps it
    // whenever it exits. Its record, to learn whether it still lives
    // (still_unreaped); empty otherwise.
    std::weak_ptr<LiveChild> left{};
    std::optional<OsError> error{};

    bool unreaped() const { return !status && !error; }
  };

  // The ending used on time-out, cancellation and failure: SIGTERM to the
  // group, SIGKILL to the child and then to the group, then the exit is
  // waited for at most `grace` (counted from the kill, once) and reaped. A
  // child that has not exited by then is handed to the reaper (detach()).
  // Nothing is sent to a child already reaped or given up. The grace is
  // not cut by a stop token: it is what a stop or a deadline asks for.
  Ended end(std::chrono::milliseconds grace = kChildEndGrace);

  // Hands the child to the process-wide reaper: nobody waits for it here any
  // more, and it is reaped whenever it exits. The pipes are closed. It stays
  // in its child table until then, so a stop still ends it.
  void detach();

 private:
  Child() = default;
  void release();

  // Runs `send` (a kill) under the record's lock unless the child is gone.
  template <class Send>
  bool while_live(Send send);
  // The child is gone: its table's stop reaped it (or it is no longer ours).
  // The caller holds the record's lock.
  void adopt_ending();
  // Marks the child as no longer ours after a failed wait. The caller holds
  // the record's lock.
  void give_up(int error);
  // A wait for the child failed with `error`: the child is taken as reaped
  // where the table's stop got there first, else given up. Takes the
  // record's lock itself.
  void settle_failed_wait(int error);
  Result<ExitStatus, OsError> outcome() const;

  pid_t pid_ = -1;
  bool group_ = false;
  ChildOps* ops_ = &posix_child_ops();
  std::optional<OsError> wait_error_;
  // Set while the child is started and not yet reaped, given up or detached.
  std::shared_ptr<LiveChild> live_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
  bool reaped_ = false;
};

}  // namespace tessaron::base
