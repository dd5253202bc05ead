#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child.h"
#include "base/descriptor_budget.h"
#include "base/exit_wait.h"
#include "base/find_executable.h"
#include "base/null_streams.h"
#include "base/report_pipe.h"
#include "base/start_bounds.h"
#include "base/start_forms.h"
#include "base/stuck_steps.h"
#include "base/text.h"

extern char** environ;

namespace tessaron::base {

namespace {

// Whether any text the spawn would hand to the system holds a NUL byte.
bool holds_nul(const SpawnOptions& options) {
  if (contains_nul(options.program) || contains_nul(options.cwd)) return true;
  for (const auto& arg : options.args) {
    if (contains_nul(arg)) return true;
  }
  for (const auto& [name, value] : options.env) {
    if (contains_nul(name) || contains_nul(value)) return true;
  }
  return false;
}

// The runtime's environment with `pairs` applied in order.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : pairs) {
    const std::string prefix = name + "=";
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (it != entries.end()) {
      *it = prefix + value;
    } else {
      entries.push_back(prefix + value);
    }
  }
  return entries;
}

std::optional<std::string> env_value(const std::vector<std::string>& entries,
                                     std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The program's words, its environment, the files its name stands for and
// what else the child reads until its exec, into `s`.
void prepare_words(const SpawnOptions& options, ChildStart& s) {
  s.env = child_environment(options.env);
  // The program's name is looked up on PATH by the child itself, before
  // its exec: a PATH entry on a mount that never answers holds the child,
  // which this start waits for within its bounds, never this thread.
  s.setup.searched = options.program.find('/') == std::string::npos;
  s.candidates =
      s.setup.searched
          ? path_candidates(options.program, env_value(s.env, "PATH").value_or("/bin:/usr/bin"),
                            options.cwd)
          : std::vector<std::string>{options.program};
  s.words.push_back(options.program);
  s.words.insert(s.words.end(), options.args.begin(), options.args.end());
  for (auto& word : s.words) s.argv.push_back(word.data());
  s.argv.push_back(nullptr);
  for (auto& entry : s.env) s.envp.push_back(entry.data());
  s.envp.push_back(nullptr);
  for (const auto& candidate : s.candidates) s.tried.push_back(candidate.c_str());
  s.tried.push_back(nullptr);
  s.cwd = options.cwd;
  // A program started with fewer descriptors than this process raised its
  // own limit to gets that limit back (descriptor_budget.h).
  s.limit = limit_for_children();
  ChildSetup& setup = s.setup;
  setup.cwd_fd = options.cwd_fd;
  setup.cwd = options.cwd_fd < 0 && !s.cwd.empty() ? s.cwd.c_str() : nullptr;
  setup.new_process_group = options.new_process_group;
  setup.limit = s.limit ? &*s.limit : nullptr;
  setup.candidates = s.tried.data();
  s.ops = options.ops != nullptr ? options.ops : &posix_child_ops();
}

Result<void, SpawnError> make_pipe(ChildOps& ops, UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (ops.pipe2(fds, O_CLOEXEC) != 0) return Err(SpawnError{errno});
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

// What the child gets as 1 or 2, when not inherited: a pipe's end, or the
// null device (or its stand-in).
Result<void, SpawnError> make_output(ChildOps& ops, OutputMode mode, UniqueFd& parent_end,
                                     UniqueFd& child_end) {
  if (mode == OutputMode::kPipe) return make_pipe(ops, parent_end, child_end);
  if (mode == OutputMode::kNull) {
    auto null = null_output(ops);
    if (!null) return Err(std::move(null).error());
    child_end = std::move(*null);
  }
  return {};
}

// The child's streams: its ends into `s` (and its setup), this side's into
// `child`'s pipes.
Result<void, SpawnError> open_streams(const SpawnOptions& options, ChildStart& s, Child& child) {
  ChildOps& ops = *s.ops;
  if (options.stdin_mode == StdinMode::kPipe) {
    if (auto made = make_pipe(ops, s.stdin_read, child.stdin_pipe()); !made) {
      return Err(made.error());
    }
  } else if (options.stdin_mode == StdinMode::kNull) {
    auto null = null_input(ops);
    if (!null) return Err(std::move(null).error());
    s.stdin_read = std::move(*null);
  }
  // A descriptor handed on is dup2'd after the standard three: one of
  // those numbers is copied above them first, so that their dup2 cannot
  // replace it.
  const int stdin_given = options.stdin_mode == StdinMode::kDescriptor ? options.stdin_fd : -1;
  if (options.stdin_mode == StdinMode::kDescriptor && stdin_given < 0) {
    return Err(SpawnError{EBADF});
  }
  int passed = options.passed_fd;
  if (passed >= 0 && passed < 3) {
    s.passed_copy.reset(::fcntl(passed, F_DUPFD_CLOEXEC, 3));
    if (!s.passed_copy.valid()) return Err(SpawnError{errno});
    passed = s.passed_copy.get();
  }
  if (auto made = make_output(ops, options.stdout_mode, child.stdout_pipe(), s.stdout_write);
      !made) {
    return Err(made.error());
  }
  if (auto made = make_output(ops, options.stderr_mode, child.stderr_pipe(), s.stderr_write);
      !made) {
    return Err(made.error());
  }
  s.setup.stdin_fd = stdin_given >= 0 ? stdin_given : s.stdin_read.get();
  s.setup.passed_fd = passed;
  s.setup.stdout_fd = s.stdout_write.get();
  s.setup.stderr_fd = s.stderr_write.get();
  return {};
}

// Every signal blocked on this thread from before the child is made until
// it has left this process's memory: the child starts with them blocked (no
// handler of ours runs in it before it has set them all back to their
// defaults), and no handler runs here while it may share this thread's
// errno.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t before_;
};

// The form a start takes (start_forms.h). The child is made sharing this
// process's memory, on a stack of its own (no copy of the page tables, no
// thread): this thread goes on at once and waits for the child's exec
// within the start's bounds, on the word the kernel clears at it. Its
// descriptor to watch its end comes with it (CLONE_PIDFD; a kernel before
// 5.2 or a filter gives none: watch_for). Where it cannot be made so (a
// clone refused as not this kernel's or by a filter, no address space left
// for its stack, a thread sanitizer that must see every process, valgrind)
// it is forked, and reports through a pipe.
class StartForm {
 public:
  // The form `s` can take: 0, or the errno of the report pipe a forked
  // start could not open.
  int choose(ChildStart& s) {
    shared_ = start_can_share_memory() && s.stack.make();
    if (!shared_) return open_report_pipe(s, report_read_);
    s.setup.failed = &s.failed;
    return 0;
  }

  // One making of the child of `s`. A clone refused as not this kernel's or
  // by a filter (EINVAL, ENOSYS, EPERM) turns the start to the forked form:
  // kTryAgain, or the errno of its report pipe.
  MadeChild make(ChildStart& s) {
    if (!shared_) return fork_watched(s);
    MadeChild made = clone_in_memory(s);
    if (made.pid >= 0 || (made.error != EINVAL && made.error != ENOSYS && made.error != EPERM)) {
      return made;
    }
    shared_ = false;
    s.setup.failed = nullptr;
    const int error = open_report_pipe(s, report_read_);
    return MadeChild{-1, -1, error != 0 ? error : kTryAgain};
  }

  // Waits within `start` for the child's exec: 0, or the errno of the step
  // that failed, or the bounds' (StartBounds::cut).
  int wait_for_program(ChildStart& s, const StartBounds& start) {
    if (!shared_) return wait_for_exec(report_read_.get(), start);
    const int left = wait_to_leave(s, start);
    return left != 0 ? left : s.failed.load(std::memory_order_acquire);
  }

  // Whether a child not at its exec may still run in this memory.
  bool shared() const { return shared_; }

  static constexpr int kTryAgain = -1;

 private:
  static MadeChild fork_watched(ChildStart& s) {
    auto forked = fork_child(s.setup, s.argv.data(), s.envp.data(), *s.ops);
    if (!forked) return MadeChild{-1, -1, forked.error()};
    return MadeChild{*forked, -1, 0};
  }

  bool shared_ = false;
  UniqueFd report_read_;
};

// How the end of the child `made` is watched: the descriptor that came with
// it, else one asked for (pidfd_open), else its id (ExitWatch) where the
// kernel gives none (before 5.3: ENOSYS; a filter: EPERM, ENOSYS; any
// other refusal alike). A descriptor refused for want of room (EMFILE,
// ENFILE, ENOMEM) is `short_of`: the start then fails with it, as one
// whose CLONE_PIDFD found no room makes no child.
ExitWatch watch_for(const MadeChild& made, ChildOps& ops, int& short_of) {
  if (made.pidfd >= 0) return ExitWatch::by_descriptor(made.pid, UniqueFd(made.pidfd));
  const int pidfd = ops.pidfd_open(made.pid);
  if (pidfd >= 0) return ExitWatch::by_descriptor(made.pid, UniqueFd(pidfd));
  const int error = errno;
  if (error == EMFILE || error == ENFILE || error == ENOMEM) short_of = error;
  return ExitWatch::by_id(made.pid);
}

// A child made and entered in its table; `short_of` as watch_for's.
struct Entered {
  std::shared_ptr<LiveChild> live;
  int short_of = 0;
};

// The child made by `form` and entered in `table`. Refused a process slot
// (EAGAIN: the limit on processes, a pids group's), it is tried again once
// a child of this process is reaped and gives its slot back, while that
// comes within the start's bounds and kBusyRetry; where no child of this
// process runs, none will give one back, and the refusal is answered at
// once. The table's admission is held only across the making, which waits
// for no file: the child is in the table before anything of its start can
// hang, and the table's stop never waits for a start.
Result<Entered, SpawnError> make_entered(const SpawnOptions& options, ChildStart& s,
                                         StartForm& form, const StartBounds& start) {
  ChildTable& table = options.children != nullptr ? *options.children : process_children();
  const SteadyTime give_up = std::chrono::steady_clock::now() + kBusyRetry;
  for (;;) {
    MadeChild made;
    // Taken before the making: a child reaped while it is refused counts.
    const std::uint64_t gone_before = table.gone_so_far();
    {
      const std::optional<ChildTable::Admission> admission = table.admit();
      if (!admission) return Err(SpawnError{ECANCELED});
      made = form.make(s);
      if (made.pid > 0) {
        Entered entered;
        entered.live = std::make_shared<LiveChild>(
            made.pid, options.new_process_group, watch_for(made, *s.ops, entered.short_of), table);
        table.enter(entered.live, *admission);
        return entered;
      }
    }
    if (made.error == StartForm::kTryAgain) continue;
    if (made.error == EAGAIN &&
        table.wait_for_one_gone(gone_before, std::min(give_up, start.bounds.deadline()),
                                start.bounds.stop()) &&
        !start.ended()) {
      continue;
    }
    return Err(SpawnError{made.error});
  }
}

}  // namespace

Result<Child, SpawnError> Child::spawn(const SpawnOptions& options, const WaitBounds& bounds) {
  if (holds_nul(options) || options.program.empty()) return Err(SpawnError{EINVAL});
  const StartBounds start(bounds);
  // Where no descriptor is free for the start's pipes, its null device,
  // its report pipe or the descriptor that watches the child (EMFILE,
  // ENFILE), the start gives back what it opened, waits for room within
  // its own bounds, and tries again; at their end it fails naming what it
  // lacked.
  RoomToOpen room(start.bounds);
  std::shared_ptr<ChildStart> state;
  Child child;
  StartForm form;
  Result<Entered, SpawnError> entered = Err(SpawnError{EMFILE});
  std::optional<AllSignalsBlocked> blocked;
  for (;;) {
    state = std::make_shared<ChildStart>();
    prepare_words(options, *state);
    child = Child{};
    form = StartForm{};
    std::optional<SpawnError> failed;
    if (auto opened = open_streams(options, *state, child); !opened) {
      failed = opened.error();
    } else if (const int error = form.choose(*state); error != 0) {
      failed = SpawnError{error};
    } else {
      blocked.emplace();
      entered = make_entered(options, *state, form, start);
      if (entered) break;
      blocked.reset();
      failed = entered.error();
    }
    if (!room.again(failed->code)) return Err(std::move(*failed));
  }
  ChildStart& s = *state;
  child.pid_ = entered->live->pid;
  child.group_ = options.new_process_group;
  child.ops_ = s.ops;
  child.live_ = std::move(entered->live);
  // The child has its own copies of its ends now; the report pipe (when
  // forked) closes at its exec.
  s.close_child_ends();
  const int failed = entered->short_of != 0 ? entered->short_of : form.wait_for_program(s, start);
  if (failed != 0) {
    // A step of its start failed (the child has exited), its start took
    // longer than the caller waits (stuck on a mount that never answers),
    // or no descriptor was free to watch it: ended with its group, reaped
    // within the grace or left to the reaper. One that may still run in
    // this memory keeps all it reads until it is reaped.
    const bool in_memory = form.shared() && s.in_memory.load(std::memory_order_acquire) != kLeft;
    if (failed == ETIMEDOUT || failed == ECANCELED) {
      // Cut while not yet at its exec: a stuck step in the ledger until it
      // is reaped.
      std::lock_guard lock(child.live_->mu);
      child.live_->shared_memory = StuckSteps::process_wide().start_left_running(
          in_memory ? std::shared_ptr<void>(state) : nullptr, options.program);
    } else if (in_memory) {
      std::lock_guard lock(child.live_->mu);
      child.live_->shared_memory = state;
    }
    Child::Ended ended = child.end();
    if (options.left_at_failed_start != nullptr) *options.left_at_failed_start = ended.left;
    return Err(SpawnError{failed});
  }
  if (child.stdin_.valid()) set_nonblocking(child.stdin_.get());
  return child;
}

}  // namespace tessaron::base
