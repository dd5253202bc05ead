#pragma once

// Child processes: the one way this runtime starts a program, and the one
// way it waits on one.
//
//   auto child = base::Child::spawn({.program = "sh", .args = {"-c", "echo hi"}}, bounds);
//   base::ChildPump pump(*child, stop);
//   for (auto ev = pump.next(deadline); ev.kind != PumpEvent::Kind::kDone; ...)
//
// Every wait on a child is bounded by construction: Child::wait and
// run_and_collect take a ChildWait (a deadline and a stop token, neither
// with a default), ChildPump takes the stop token and each next() its
// deadline, and Child::end (the kill-and-reap of a time-out, a cancel or a
// failure) waits at most a small fixed grace after the kill. There is no
// wait without a bound: a child the kernel cannot end (stuck on a mount
// that never answers) is handed to the process-wide reaper after the
// grace, and its record says so (Child::Ended::left, still_unreaped), so
// that its caller still answers at its limit plus that grace.
//
// A child starts with every signal at its default disposition and an empty
// signal mask (whatever this process ignores or blocks), with only the
// descriptors 0-2 open, optionally in a process group of its own (group id =
// its process id). Its exit is learned through a pidfd without reaping it, so
// a signal sent to its group can never reach a recycled id; it is reaped once,
// by `wait()`, by `end()`, by `detach()`'s reaper, by the destructor, which
// ends it (and its group) as `end()` does, or by the stop of its child table
// (base/child_table.h), which ends every child not yet reaped.
//
// Every text the spawn hands to the system (program, arguments, working
// directory, environment names and values) must be free of NUL bytes: the
// system would see only what comes before one, so such options are refused
// before anything is looked up or started.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounded_call.h"
#include "base/child_table.h"
#include "base/clock.h"
#include "base/null_streams.h"
#include "base/os_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

// The system calls through which a child gets its streams and is fed,
// watched and reaped, as one seam: tests derive from it and make any one
// call fail. Every member behaves like the POSIX call of the same name (-1
// and errno on failure); the defaults make that call (`write` through
// write_without_sigpipe, so a child that closed its input gives EPIPE, never
// a signal). Its `open` (of the null device, for the "null" modes) and
// `pipe2` (every pipe of a spawn, the null device's stand-ins included) are
// NullStreamOps' (base/null_streams.h). Implementations must be
// thread-safe.
class ChildOps : public NullStreamOps {
 public:
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual int poll(pollfd* fds, nfds_t count, int timeout_ms);
  virtual int waitid(idtype_t type, id_t id, siginfo_t* info, int options);
  virtual pid_t waitpid(pid_t pid, int* status, int options);
  // A signal to a child (`pid`) or to its group (`-pid`), as kill(2).
  virtual int kill(pid_t pid, int sig);
  // The child's exec of its program, as execve(2). Called in the child,
  // between its making and its program, where it may share this process's
  // memory and the errno of the thread that started it: only system calls
  // (a test's may block here as an exec on a mount that never answers does),
  // and while it holds the child, only calls that do not fail.
  virtual int execve(const char* path, char* const argv[], char* const envp[]);
};

// The plain POSIX calls. Stateless and thread-safe.
ChildOps& posix_child_ops();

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
  // pidfd, made with it: where none is free no child is made). Refused a
  // process slot (EAGAIN), it tries again for up to a second within its
  // bounds. A start that has not exec'd by the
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
  // Readable once the child has exited; -1 once it is reaped or detached.
  int pidfd() const { return live_ ? live_->pidfd.get() : -1; }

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

// One thing that happened to a running child.
struct PumpEvent {
  enum class Kind {
    kStdout,    // `data` holds bytes read from standard output
    kStderr,    // `data` holds bytes read from standard error
    kExited,    // the child exited (reported once; not reaped)
    kStopped,   // the stop token fired (reported on every call from then on)
    kDeadline,  // the deadline passed
    kDone,      // exit reported and both pipes at end of file: nothing more
    // A read of standard output or standard error failed (`error`): that
    // pipe is closed and the pump goes on with the rest (reported once).
    kStdoutFailed,
    kStderrFailed,
    // Waiting failed (`error`): poll() itself, or the exit check (the child
    // is then given up). Reported on every call from then on.
    kWaitFailed,
  };
  Kind kind = Kind::kDone;
  std::string data;
  OsError error{};  // the failed kinds' error
};

// Waits on a child's pipes, its exit, a stop token and a deadline, from one
// thread. Feeds `stdin_data` to the child's stdin pipe as it becomes
// writable, then closes it (a child that stops reading gets the rest
// dropped). The exit is reported as soon as it is seen, possibly before
// output still waiting in the pipes (read on until kDone for that). Reads,
// poll(), the writes to stdin and the exit check go through the child's
// ChildOps; only EINTR and
// EAGAIN are retried, every other failure is an event of its own. Not
// thread-safe; the child must outlive the pump.
class ChildPump {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ChildPump(Child& child, std::stop_token stop, std::string stdin_data = {},
            std::size_t read_size = 64 * 1024);
  ~ChildPump();
  ChildPump(const ChildPump&) = delete;
  ChildPump& operator=(const ChildPump&) = delete;

  // The next event; blocks until there is one or `deadline` passes (on the
  // steady clock; kNoDeadline only for a caller whose own limit never
  // expires). The deadline is looked at on every call, before anything is
  // read: a child (or a descendant left holding its pipes) that writes
  // without end cannot keep it from being reported.
  PumpEvent next(TimePoint deadline);

  bool exited() const { return exit_reported_; }
  bool output_open() const { return stdout_open_ || stderr_open_; }
  // The errno of the write to stdin that failed (EPIPE: the child closed its
  // end before taking everything), 0 while none has. Data still unwritten
  // when the pump is done gets one last write, so it is reported too.
  int stdin_error() const { return stdin_error_; }

 private:
  struct StopWake {
    int fd;
    void operator()() const noexcept;
  };

  // Writes what the child's stdin can take now; closes it when all is
  // written or the write failed.
  void write_stdin(UniqueFd& in);
  // One read from pipe `slot` (0 stdout, 1 stderr): its bytes, or nothing
  // (nothing there yet, or the pipe ended and is closed).
  std::optional<PumpEvent> read_pipe(int slot, std::string& buffer);

  Child& child_;
  std::stop_token stop_;
  std::string stdin_data_;
  std::size_t stdin_offset_ = 0;
  std::size_t read_size_;
  bool stdout_open_;
  bool stderr_open_;
  bool exit_reported_ = false;
  bool prefer_stderr_ = false;
  int hot_slot_ = -1;  // the pipe whose last read filled the buffer
  int hot_streak_ = 0;
  int stdin_error_ = 0;
  UniqueFd wake_;  // eventfd written when the stop token fires
  std::optional<std::stop_callback<StopWake>> on_stop_;
  std::optional<PumpEvent> wait_failure_;
};

// One write(2) to a pipe whose reader may be gone, without this process
// receiving SIGPIPE: the signal is blocked on this thread for the write and
// a pending one it raised is consumed. Returns what write(2) returns (errno
// EPIPE when the reader is gone).
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

// How much of each of a child's outputs run_and_collect keeps unless told
// otherwise: the rest is read and dropped, so that a child that writes
// without end costs no more memory than this.
inline constexpr std::size_t kCollectKeep = 1024 * 1024;

// What `run_and_collect` gathered.
struct Collected {
  ExitStatus status;
  // The first `keep_at_most` bytes of each output.
  std::string out;
  std::string err;
  // Bytes read past `keep_at_most` and dropped, both outputs together.
  std::size_t dropped = 0;
  // The time-out came first: before the child exited, or (end_group_at_exit)
  // before its output was whole.
  bool timed_out = false;
  bool cancelled = false;
  // Killed at its time-out or cancellation, the child had not exited within
  // `end_grace`: it was handed to the reaper, and `status` is not its own
  // (the kill signal it was sent). `left` is its record, to learn whether
  // it still lives (still_unreaped).
  bool unreaped = false;
  std::weak_ptr<LiveChild> left{};
};

struct CollectOptions {
  std::string stdin_data{};
  // How long output is still read after the child exited while a descendant
  // keeps the pipes open (not with end_group_at_exit).
  std::chrono::milliseconds drain_after_exit{2000};
  // How much of each output is kept (Collected::out, err); what comes after
  // is read and dropped.
  std::size_t keep_at_most = kCollectKeep;
  // A child that leads a process group of its own and answers through its
  // output (a probe): once it has exited successfully its output is read to
  // its end (both pipes closed), or until `answered` finds it whole, or to
  // the time-out (then `timed_out`: the answer did not come whole in time);
  // a child that exits unsuccessfully is read no further. Then, and before
  // the child is reaped (so that the group's id cannot have been given to
  // another), its group is killed, so that nothing it left running outlives
  // it: a wrapper that runs the real program in the background and exits is
  // read until that program has answered. A descendant that left the group
  // (setsid) is not reached.
  bool end_group_at_exit = false;
  // With end_group_at_exit: told every chunk as it is read, in order (from
  // standard error or not), the bytes past `keep_at_most` too; answers
  // whether what it was told so far is already the whole answer (a
  // descendant left holding the pipes is then not waited for). It must do
  // work bounded by the chunk (and state of its own bounded in size), never
  // go over all that came before.
  std::function<bool(bool from_stderr, std::string_view chunk)> answered{};
  // How long a child killed at its time-out or cancellation is waited for
  // (Child::end). One that has not exited by then (stuck in the kernel, on
  // a mount that never answers: SIGKILL cannot end it yet) is handed to the
  // reaper, which reaps it whenever it exits, and the run answers at once
  // (`unreaped`).
  std::chrono::milliseconds end_grace = kChildEndGrace;
};

// Runs a program to its end and gathers both outputs: for probes and helper
// runs. `bounds` is the run's limit and cancel: at its deadline (then
// `timed_out`), or when its stop token fires (then `cancelled`), the child
// and its group are ended (Child::end: reaped, or after `end_grace` handed
// to the reaper); a start that has not exec'd by then (Child::spawn) counts
// the same. Fails when the spawn fails, or when reading an output or
// waiting for the child fails (the child is then ended). A child that
// leads a process group of its own has that group killed before it is
// reaped, however it ended: nothing it left running outlives the run. Its
// limit holds whatever the child does: hangs, answers, writes without end,
// leaves a child of its own behind holding the pipes, or cannot be ended;
// it returns by the deadline plus `end_grace` at the most.
Result<Collected, SpawnError> run_and_collect(const SpawnOptions& options, const ChildWait& bounds,
                                              const CollectOptions& collect = {});

// Tells whether a path names a program: a regular, executable file.
using ProgramCheck = std::function<bool(const std::string& path)>;

// The program `name` as found on `path_list` (a PATH value): the first
// regular, executable file; none when there is none. A name with a "/" is not
// looked up (returned as is when it exists). The search runs aside
// (base/bounded_call.h), within `bounds`: a PATH entry on a mount that never
// answers ends it at the deadline (StepEnd::TimedOut) or the stop
// (Cancelled), never later. Where no thread can be had for it (a process
// at its limit on processes), it runs on the caller's thread, bounded by
// its stop alone. `is_program` stands in for the check of each file
// (tests); empty: the system's.
Result<std::optional<std::string>, StepEnd> find_executable(const std::string& name,
                                                            const std::string& path_list,
                                                            const WaitBounds& bounds,
                                                            const std::string& cwd = {},
                                                            ProgramCheck is_program = {});

}  // namespace tessaron::base
