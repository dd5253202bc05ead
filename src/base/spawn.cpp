#include "base/spawn.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/background_threads.h"
#include "base/bounded_call.h"
#include "base/descriptor_budget.h"
#include "base/null_streams.h"
#include "base/poll_thread.h"
#include "base/stuck_steps.h"
#include "base/text.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern char** environ;

namespace tessaron::base {

namespace {

using SteadyClock = std::chrono::steady_clock;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The child's side of a start runs in this process's memory until its exec
// (it is made sharing it), beside this process's other threads: it makes
// only system calls, through syscall(2), so that no sanitizer's wrapper and
// no library lock is entered there, and nothing of it is instrumented.
#define TESSARON_CHILD_SIDE __attribute__((no_sanitize_address, no_sanitize_thread, noinline))

// What a child gets before its program starts.
struct ChildSetup {
  int stdin_fd = -1;  // dup2'd to 0, 1 and 2 where set
  int stdout_fd = -1;
  int stderr_fd = -1;
  int passed_fd = -1;  // dup2'd to kPassedDescriptor where set
  int cwd_fd = -1;     // else cwd, where not empty
  const char* cwd = nullptr;
  bool new_process_group = false;
  // The limit on descriptors the program gets, where it differs from ours.
  const struct rlimit* limit = nullptr;
  // Where the errno of the step that failed (its exec, or one before it)
  // goes: a word of this process's memory for a child that shares it, else
  // a pipe (report_fd, closed by a successful exec: O_CLOEXEC).
  std::atomic<int>* failed = nullptr;
  int report_fd = -1;
  // The files tried in order, the first regular, executable one started:
  // the program's name as given, or each entry of PATH joined with it.
  const char* const* candidates = nullptr;
  bool searched = false;  // `candidates` come from PATH: skip what is no program
};

// A system call of the child's: the result, or -1 with errno set (the
// caller's thread's errno, which nothing else touches meanwhile: the thread
// that made the child waits with every signal blocked).
TESSARON_CHILD_SIDE long child_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

// Closes every descriptor from `first` up, except the (at most two) in
// `keep`.
TESSARON_CHILD_SIDE void close_from(unsigned first, int keep_a, int keep_b) {
  int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
  unsigned from = first;
  for (int k : keep) {
    if (k < 0 || static_cast<unsigned>(k) < from) continue;
    if (static_cast<unsigned>(k) > from &&
        child_call(SYS_close_range, from, static_cast<long>(k) - 1, 0) != 0) {
      for (unsigned fd = from; fd < static_cast<unsigned>(k); ++fd) child_call(SYS_close, fd);
    }
    from = static_cast<unsigned>(k) + 1;
  }
  if (child_call(SYS_close_range, from, static_cast<long>(~0U), 0) != 0) {
    // A kernel older than close_range: every number below the limit.
    struct rlimit now {};
    const rlim_t below =
        child_call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&now)) == 0
            ? now.rlim_cur
            : 1024;
    for (rlim_t fd = from; fd < below; ++fd) child_call(SYS_close, static_cast<long>(fd));
  }
}

// Ends the child after a failed step, its errno told first.
[[noreturn]] TESSARON_CHILD_SIDE void child_failed(const ChildSetup& setup, int error) {
  if (setup.failed != nullptr) {
    setup.failed->store(error, std::memory_order_release);
  } else {
    while (child_call(SYS_write, setup.report_fd, reinterpret_cast<long>(&error), sizeof error) <
               0 &&
           errno == EINTR) {
    }
  }
  for (;;) child_call(SYS_exit, 127);
}

// The kernel's form of a signal's disposition, all zero: SIG_DFL, no flags,
// nothing masked, whatever the order of its fields.
struct KernelDefaultAction {
  unsigned long words[4] = {0, 0, 0, 0};
};
// The size of the kernel's signal set.
constexpr long kKernelSigsetSize = 8;
constexpr int kKernelSignals = 64;

// The child's side of a start, between its making and its exec. Never
// returns: the program runs, or the errno of the step that failed is told
// (ChildSetup::failed or report_fd) and the child exits with 127.
[[noreturn]] TESSARON_CHILD_SIDE void run_child(const ChildSetup& setup, char* const argv[],
                                                char* const envp[], ChildOps& ops) {
  // Every descriptor the child need not hold goes first, before any step
  // that can wait (the folder, the exec, on a mount that never answers):
  // a child stuck there holds nothing of another start's.
  const int from[3] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd};
  for (int to = 0; to < 3; ++to) {
    if (from[to] < 0) continue;
    if (from[to] == to ? child_call(SYS_fcntl, to, F_SETFD, 0) != 0
                       : child_call(SYS_dup3, from[to], to, 0) < 0) {
      child_failed(setup, errno);
    }
  }
  if (setup.passed_fd >= 0 &&
      (setup.passed_fd == kPassedDescriptor
           ? child_call(SYS_fcntl, kPassedDescriptor, F_SETFD, 0) != 0
           : child_call(SYS_dup3, setup.passed_fd, kPassedDescriptor, 0) < 0)) {
    child_failed(setup, errno);
  }
  const unsigned first_closed = setup.passed_fd >= 0 ? kPassedDescriptor + 1 : 3;
  close_from(first_closed, setup.report_fd, setup.cwd_fd);
  const KernelDefaultAction default_action;
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    child_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0,
               kKernelSigsetSize);
  }
  if (setup.new_process_group && child_call(SYS_setpgid, 0, 0) != 0) child_failed(setup, errno);
  if (setup.cwd_fd >= 0
          ? child_call(SYS_fchdir, setup.cwd_fd) != 0
          : setup.cwd != nullptr && child_call(SYS_chdir, reinterpret_cast<long>(setup.cwd)) != 0) {
    child_failed(setup, errno);
  }
  if (setup.cwd_fd >= 0 && static_cast<unsigned>(setup.cwd_fd) >= first_closed &&
      setup.cwd_fd != setup.report_fd) {
    child_call(SYS_close, setup.cwd_fd);
  }
  if (setup.limit != nullptr &&
      child_call(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(setup.limit), 0) != 0) {
    child_failed(setup, errno);
  }
  const std::uint64_t none = 0;
  child_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetSize);
  for (const char* const* candidate = setup.candidates; *candidate != nullptr; ++candidate) {
    if (setup.searched) {
      struct stat st {};
      if (child_call(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(*candidate),
                     reinterpret_cast<long>(&st), 0) != 0 ||
          !S_ISREG(st.st_mode) ||
          child_call(SYS_faccessat, AT_FDCWD, reinterpret_cast<long>(*candidate), X_OK) != 0) {
        continue;
      }
    }
    ops.execve(*candidate, argv, envp);
    child_failed(setup, errno);
  }
  child_failed(setup, ENOENT);
}

// Forks a child that makes `setup`'s steps and starts its program, where
// it cannot be made sharing this process's memory; the pid, or the errno
// of the fork. Every signal is blocked on this thread meanwhile, so that
// no handler of this process runs in the child before it has set them all
// back to their defaults.
Result<pid_t, int> fork_child(const ChildSetup& setup, char* const argv[], char* const envp[],
                              ChildOps& ops) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t started = ::fork();
  if (started == 0) run_child(setup, argv, envp, ops);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (started < 0) return Err(error);
  return started;
}

struct WakeOnStop {
  int fd;
  void operator()() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

// The bounds of a start. A stop that had fired before the start began is
// seen kCancelledStartGrace later: an ordinary exec reports long before.
// Fixed once for the whole start.
struct StartBounds {
  explicit StartBounds(const WaitBounds& given)
      : cancelled_before(given.stop().stop_requested()),
        given_deadline(given.deadline()),
        bounds(cancelled_before ? WaitBounds(std::min(given.deadline(),
                                                      SteadyClock::now() + kCancelledStartGrace),
                                             std::stop_token{})
                                : given) {}

  // What the end of the bounds is: ETIMEDOUT, or ECANCELED at the stop (or
  // at the grace of a stop that came before).
  int cut() const {
    if (bounds.stop().stop_requested()) return ECANCELED;
    return cancelled_before && bounds.deadline() < given_deadline ? ECANCELED : ETIMEDOUT;
  }

  bool ended() const {
    return bounds.stop().stop_requested() || SteadyClock::now() >= bounds.deadline();
  }

  bool cancelled_before;
  SteadyTime given_deadline;
  WaitBounds bounds;
};

// Waits within `start` for the errno a forked child writes on `report_fd`
// before it exits: 0 once its program runs (the pipe closed by the exec),
// the errno of the step that failed, EIO for a report cut short, ETIMEDOUT
// or ECANCELED at the bounds (`StartBounds::cut`), or the errno of the
// wait.
int wait_for_exec(int report_fd, const StartBounds& start) {
  const WaitBounds& bounds = start.bounds;
  UniqueFd wake;
  std::optional<std::stop_callback<WakeOnStop>> on_stop;
  if (bounds.stop().stop_possible()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.valid()) on_stop.emplace(bounds.stop(), WakeOnStop{wake.get()});
  }
  for (;;) {
    pollfd fds[2] = {{report_fd, POLLIN, 0}, {wake.valid() ? wake.get() : -1, POLLIN, 0}};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(bounds.deadline() - SteadyClock::now())
            .count();
    int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
    // Without a wake descriptor the stop is looked at every 50 ms.
    if (bounds.stop().stop_possible() && !wake.valid()) timeout_ms = std::min(timeout_ms, 50);
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return errno;
    if (ready > 0 && fds[0].revents != 0) {
      int reported = 0;
      ssize_t n;
      while ((n = ::read(report_fd, &reported, sizeof reported)) < 0 && errno == EINTR) {
      }
      if (n == 0) return 0;
      if (n < 0) return errno;
      return n == sizeof reported && reported > 0 ? reported : EIO;
    }
    if (start.ended()) return start.cut();
  }
}

// The stack a child that shares this process's memory runs on until its
// exec: mapped for it, below it a page that faults, and never reused while
// the child may still be on it.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 128 * 1024;

  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ == nullptr) return;
#if defined(__SANITIZE_ADDRESS__)
    // What the child's frames marked must not be found by whatever is
    // mapped here next.
    __asan_unpoison_memory_region(base_, kSize);
#endif
    ::munmap(base_, kSize);
  }

  // Maps it: false where the address space has no room left (the caller
  // then forks instead).
  bool make() {
    void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return false;
    base_ = mapped;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) ::mprotect(base_, static_cast<std::size_t>(page), PROT_NONE);
    return true;
  }

  void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_ = nullptr;
};

// The word a child that shares this process's memory is made with
// (CLONE_CHILD_CLEARTID): the kernel writes kLeft and wakes its waiters
// once the child no longer shares it (its exec, or its end). kStopAsked is
// the start's stop, written by its callback to wake the wait.
constexpr int kInMemory = 1;
constexpr int kStopAsked = 2;
constexpr int kLeft = 0;

// What a child reads until its exec, and the word it leaves. Its caller may
// leave at its bounds while the child is still before its exec; the child
// then keeps all of this (its record holds it) until it is reaped.
struct ChildStart {
  std::vector<std::string> words;  // the program's name, then its arguments
  std::vector<std::string> env;
  std::vector<std::string> candidates;
  std::string cwd;
  std::optional<struct rlimit> limit;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> tried;
  ChildSetup setup;
  ChildOps* ops = nullptr;
  ChildStack stack;
  std::atomic<int> in_memory{kInMemory};
  std::atomic<int> failed{0};
  // The child's ends, closed once it has its own copies.
  UniqueFd report_write;
  UniqueFd stdin_read;
  UniqueFd stdout_write;
  UniqueFd stderr_write;
  UniqueFd passed_copy;

  void close_child_ends() {
    report_write.reset();
    stdin_read.reset();
    stdout_write.reset();
    stderr_write.reset();
    passed_copy.reset();
  }
};
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

int* futex_word(std::atomic<int>& word) { return reinterpret_cast<int*>(&word); }

// The start's stop: wakes the wait for the child to leave.
struct WakeOnLeave {
  std::atomic<int>* word;
  void operator()() const noexcept {
    int expected = kInMemory;
    word->compare_exchange_strong(expected, kStopAsked);
    ::syscall(SYS_futex, futex_word(*word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
};

// Waits within `start` until the child no longer shares this process's
// memory (its exec, or its end): 0, or ETIMEDOUT or ECANCELED at the bounds
// (`StartBounds::cut`). No descriptor: the kernel's word and a futex.
int wait_to_leave(ChildStart& state, const StartBounds& start) {
  const WaitBounds& bounds = start.bounds;
  std::optional<std::stop_callback<WakeOnLeave>> on_stop;
  if (bounds.stop().stop_possible()) on_stop.emplace(bounds.stop(), WakeOnLeave{&state.in_memory});
  for (;;) {
    const int seen = state.in_memory.load(std::memory_order_acquire);
    if (seen == kLeft) return 0;
    if (start.ended()) return start.cut();
    // An absolute time on CLOCK_MONOTONIC, the steady clock's; a day at
    // most per wait, so that no far deadline overflows it.
    const auto until = std::min(bounds.deadline(), SteadyClock::now() + std::chrono::hours(24));
    const auto since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(since / 1'000'000'000),
                      static_cast<long>(since % 1'000'000'000)};
    ::syscall(SYS_futex, futex_word(state.in_memory), FUTEX_WAIT_BITSET, seen, &at, nullptr,
              FUTEX_BITSET_MATCH_ANY);
  }
}

// The child's entry when it is made sharing this process's memory.
TESSARON_CHILD_SIDE int child_entry(void* arg) {
  const ChildStart& start = *static_cast<const ChildStart*>(arg);
  run_child(start.setup, const_cast<char* const*>(start.argv.data()),
            const_cast<char* const*>(start.envp.data()), *start.ops);
}

// How long a start refused for want of a free process slot (EAGAIN: the
// limit on processes, a pids group's) tries again, within its own bounds:
// a slot freed meanwhile (a run ending) lets it start.
constexpr std::chrono::milliseconds kBusyRetry{1000};
constexpr std::chrono::milliseconds kBusyFirstWait{1};
constexpr std::chrono::milliseconds kBusyLongestWait{64};

// Waits before the next try of a refused start: false once the tries are
// over or the start's bounds came first.
bool wait_before_retry(const StartBounds& start, SteadyTime give_up,
                       std::chrono::milliseconds& wait) {
  const SteadyTime until = std::min({SteadyClock::now() + wait, give_up, start.bounds.deadline()});
  if (SteadyClock::now() >= give_up || start.ended()) return false;
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any woken;
  woken.wait_until(lock, start.bounds.stop(), until, [] { return false; });
  wait = std::min(wait * 2, kBusyLongestWait);
  return !start.ended();
}

// Reaps a child that was killed, within `grace`: where no descriptor could
// be had to watch it. False when it has not ended by then (it stays a
// zombie once it does: it holds nothing of this process's).
bool reap_within(ChildOps& ops, pid_t pid, std::chrono::milliseconds grace) {
  const SteadyTime until = SteadyClock::now() + grace;
  for (auto pause = std::chrono::microseconds(200);;) {
    int raw = 0;
    const pid_t reaped = ops.waitpid(pid, &raw, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) return true;
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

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

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Converts a waitid report into the raw status waitpid would give.
ExitStatus status_from(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus{(info.si_status & 0xff) << 8};
    case CLD_DUMPED:
      return ExitStatus{(info.si_status & 0x7f) | 0x80};
    default:
      return ExitStatus{info.si_status & 0x7f};
  }
}

// Reaps detached children whenever they exit. Process-wide by nature: a
// child handed over may outlive every object of the code that started it.
class Reaper {
 public:
  void add(std::shared_ptr<LiveChild> child) {
    // Where no thread can be had, the child stays unreaped (a zombie until
    // this process ends) rather than the caller failing.
    (void)thread_.change([&] { children_.push_back(std::move(child)); });
  }

 private:
  void collect(std::vector<pollfd>& fds) const {
    for (const auto& child : children_) fds.push_back({child->pidfd.get(), POLLIN, 0});
  }

  void ready(const std::vector<pollfd>& fds) {
    std::lock_guard lock(thread_.mutex());
    for (const pollfd& fd : fds) {
      if (fd.revents == 0) continue;
      auto it = std::find_if(children_.begin(), children_.end(),
                             [&](const auto& c) { return c->pidfd.get() == fd.fd; });
      if (it == children_.end()) continue;
      {
        LiveChild& child = **it;
        std::lock_guard child_lock(child.mu);
        if (!child.gone) {
          int status = 0;
          while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
          }
          child.retire();
        }
      }
      children_.erase(it);
    }
  }

  std::vector<std::shared_ptr<LiveChild>> children_;
  // Last: it stops, and its thread ends, before the children go.
  PollThread thread_{[this](std::vector<pollfd>& fds) { collect(fds); },
                     [this](const std::vector<pollfd>& fds) { ready(fds); }};
};

Reaper& reaper() {
  static Reaper instance;
  // Background work hands its children to the reaper: the process's end
  // stops that work before the reaper goes.
  static const bool ended_before = (BackgroundThreads::end_process_before_this_point(), true);
  (void)ended_before;
  return instance;
}

}  // namespace

ssize_t ChildOps::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
int ChildOps::poll(pollfd* fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}
int ChildOps::waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  return ::waitid(type, id, info, options);
}
pid_t ChildOps::waitpid(pid_t pid, int* status, int options) {
  return ::waitpid(pid, status, options);
}
int ChildOps::kill(pid_t pid, int sig) { return ::kill(pid, sig); }
int ChildOps::execve(const char* path, char* const argv[], char* const envp[]) {
  return ::execve(path, argv, envp);
}

ssize_t ChildOps::write(int fd, const void* data, std::size_t size) {
  return write_without_sigpipe(fd, static_cast<const char*>(data), size);
}

ChildOps& posix_child_ops() {
  // Never destroyed: threads let go at the process's end may still use it.
  static auto* const ops = new ChildOps;
  return *ops;
}

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

namespace {

// The files a program's name stands for, in the order tried: each entry of
// `path_list` (an empty one is the current folder; a relative one is taken
// in `cwd` where given) joined with the name.
std::vector<std::string> path_candidates(const std::string& name, const std::string& path_list,
                                         const std::string& cwd) {
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path_list.find(':', start);
    std::string dir =
        path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    if (dir.front() != '/' && !cwd.empty()) dir = cwd + "/" + dir;
    candidates.push_back(dir + "/" + name);
    if (end == std::string::npos) return candidates;
    start = end + 1;
  }
}

}  // namespace

Result<std::optional<std::string>, StepEnd> find_executable(const std::string& name,
                                                            const std::string& path_list,
                                                            const WaitBounds& bounds,
                                                            const std::string& cwd,
                                                            ProgramCheck is_program) {
  if (name.empty()) return std::optional<std::string>{};
  if (!is_program) is_program = &is_executable_file;
  std::function<std::optional<std::string>(std::stop_token)> search;
  if (name.find('/') != std::string::npos) {
    const std::string full = (name.front() == '/' || cwd.empty()) ? name : cwd + "/" + name;
    search = [name, full, is_program](std::stop_token) -> std::optional<std::string> {
      if (is_program(full)) return name;
      return std::nullopt;
    };
  } else {
    search = [candidates = path_candidates(name, path_list, cwd),
              is_program](std::stop_token stop) -> std::optional<std::string> {
      for (const std::string& candidate : candidates) {
        if (stop.stop_requested()) return std::nullopt;  // nobody waits for the answer
        if (is_program(candidate)) return candidate;
      }
      return std::nullopt;
    };
  }
  auto found = call_bounded<std::optional<std::string>>(bounds, search);
  // No thread to be had (a process at its limit on processes): the search
  // runs here, as a start that needs no thread of its own does, rather than
  // failing a program that could start.
  if (!found && found.error() == StepEnd::NotStarted && !bounds.stop().stop_requested()) {
    return search(bounds.stop());
  }
  return found;
}

Result<Child, SpawnError> Child::spawn(const SpawnOptions& options, const WaitBounds& bounds) {
  if (holds_nul(options)) return Err(SpawnError{EINVAL});
  if (options.program.empty()) return Err(SpawnError{EINVAL});
  const StartBounds start(bounds);
  auto state = std::make_shared<ChildStart>();
  ChildStart& s = *state;
  s.env = child_environment(options.env);
  // The program's name is looked up on PATH by the child itself, before
  // its exec: a PATH entry on a mount that never answers holds the child,
  // which this start waits for within its bounds, never this thread.
  const bool searched = options.program.find('/') == std::string::npos;
  s.candidates =
      searched ? path_candidates(options.program,
                                 env_value(s.env, "PATH").value_or("/bin:/usr/bin"), options.cwd)
               : std::vector<std::string>{options.program};

  ChildTable& table = options.children != nullptr ? *options.children : process_children();
  ChildOps& ops = options.ops != nullptr ? *options.ops : posix_child_ops();
  s.ops = &ops;
  Child child;
  // What the child gets as 0, 1 and 2, when not inherited: a pipe's end,
  // or the null device (or its stand-in).
  auto make_pipe = [&ops](UniqueFd& read_end, UniqueFd& write_end) -> Result<void, SpawnError> {
    int fds[2];
    if (ops.pipe2(fds, O_CLOEXEC) != 0) return Err(SpawnError{errno});
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return {};
  };
  auto make_output = [&](OutputMode mode, UniqueFd& parent_end,
                         UniqueFd& child_end) -> Result<void, SpawnError> {
    if (mode == OutputMode::kPipe) return make_pipe(parent_end, child_end);
    if (mode == OutputMode::kNull) {
      auto null = null_output(ops);
      if (!null) return Err(std::move(null).error());
      child_end = std::move(*null);
    }
    return {};
  };
  if (options.stdin_mode == StdinMode::kPipe) {
    if (auto made = make_pipe(s.stdin_read, child.stdin_); !made) return Err(made.error());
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
  if (auto made = make_output(options.stdout_mode, child.stdout_, s.stdout_write); !made) {
    return Err(made.error());
  }
  if (auto made = make_output(options.stderr_mode, child.stderr_, s.stderr_write); !made) {
    return Err(made.error());
  }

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
  setup.stdin_fd = stdin_given >= 0 ? stdin_given : s.stdin_read.get();
  setup.passed_fd = passed;
  setup.stdout_fd = s.stdout_write.get();
  setup.stderr_fd = s.stderr_write.get();
  setup.cwd_fd = options.cwd_fd;
  setup.cwd = options.cwd_fd < 0 && !s.cwd.empty() ? s.cwd.c_str() : nullptr;
  setup.new_process_group = options.new_process_group;
  setup.limit = s.limit ? &*s.limit : nullptr;
  setup.candidates = s.tried.data();
  setup.searched = searched;

  // The child is made sharing this process's memory, on a stack of its own
  // (no copy of the page tables, no thread): this thread goes on at once
  // and waits for the child's exec within the start's bounds, on the word
  // the kernel clears at it. Its descriptor to watch its end comes with it
  // (CLONE_PIDFD): a start that cannot have one makes no child. Where it
  // cannot be made so (a kernel without CLONE_PIDFD, no address space left
  // for its stack, a thread sanitizer that must see every process) it is
  // forked, and reports through a pipe.
#if defined(__SANITIZE_THREAD__)
  bool shared = false;
#else
  bool shared = s.stack.make();
#endif
  UniqueFd report_read;
  // The pipe a forked child reports through; the errno of the step that
  // failed, or 0.
  const auto open_report = [&]() -> int {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    report_read.reset(fds[0]);
    // Above every number the child's own steps give out (0-2, and
    // kPassedDescriptor), so that none of them replaces it.
    s.report_write.reset(::fcntl(fds[1], F_DUPFD_CLOEXEC, kPassedDescriptor + 1));
    const int error = errno;
    ::close(fds[1]);
    if (!s.report_write.valid()) return error;
    setup.report_fd = s.report_write.get();
    return 0;
  };
  if (!shared) {
    if (const int error = open_report(); error != 0) return Err(SpawnError{error});
  } else {
    setup.failed = &s.failed;
  }

  // Every signal blocked on this thread from before the child is made
  // until it has left this process's memory: the child starts with them
  // blocked (no handler of ours runs in it before it has set them all back
  // to their defaults), and no handler runs here while it may share this
  // thread's errno.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  struct RestoreMask {
    const sigset_t& mask;
    ~RestoreMask() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};

  const SteadyTime give_up = SteadyClock::now() + kBusyRetry;
  auto wait = kBusyFirstWait;
  // A forked child no descriptor could be had to watch (none free).
  pid_t unwatched = -1;
  int unwatched_error = 0;
  for (;;) {
    // Held only across the making of the child, which waits for no file:
    // the child is in the table before anything of its start can hang,
    // and the table's stop never waits for a start.
    const std::optional<ChildTable::Admission> admission = table.admit();
    if (!admission) return Err(SpawnError{ECANCELED});
    pid_t pid = -1;
    int pidfd = -1;
    int error = 0;
    if (shared) {
      constexpr int kFlags = CLONE_VM | CLONE_PIDFD | CLONE_CHILD_CLEARTID | SIGCHLD;
      pid = ::clone(&child_entry, s.stack.top(), kFlags, state.get(), &pidfd, nullptr,
                    futex_word(s.in_memory));
      error = pid < 0 ? errno : 0;
      if (pid < 0 && (error == EINVAL || error == ENOSYS || error == EPERM)) {
        // Not this kernel's, or a filter's refusal: forked instead.
        shared = false;
        setup.failed = nullptr;
        if (const int report_error = open_report(); report_error != 0) {
          return Err(SpawnError{report_error});
        }
        continue;
      }
    } else {
      auto forked = fork_child(setup, s.argv.data(), s.envp.data(), ops);
      if (forked) {
        pid = *forked;
        pidfd = pidfd_open(pid);
        if (pidfd < 0) {
          unwatched = pid;
          error = errno;
          pid = -1;
        }
      } else {
        error = forked.error();
      }
    }
    if (unwatched > 0) {
      unwatched_error = error;
      break;
    }
    if (pid < 0) {
      // No free process slot: tried again while one may be freed, within
      // the start's bounds.
      if (error == EAGAIN && wait_before_retry(start, give_up, wait)) continue;
      return Err(SpawnError{error});
    }
    child.pid_ = pid;
    child.group_ = options.new_process_group;
    child.ops_ = &ops;
    child.live_ =
        std::make_shared<LiveChild>(pid, options.new_process_group, UniqueFd(pidfd), table);
    table.enter(child.live_, *admission);
    break;
  }
  // The child has its own copies of its ends now; the report pipe (when
  // forked) closes at its exec.
  s.close_child_ends();
  if (unwatched > 0) {
    // Ended, and waited for only within the grace a kill is given, the
    // table's admission let go: one stuck in its exec holds nothing that
    // another start or the stop waits for.
    ::kill(unwatched, SIGKILL);
    static_cast<void>(reap_within(ops, unwatched, kChildEndGrace));
    return Err(SpawnError{unwatched_error});
  }
  const int failed = shared ? wait_to_leave(s, start) : wait_for_exec(report_read.get(), start);
  if (failed != 0 || (shared && s.failed.load(std::memory_order_acquire) != 0)) {
    // A step of its start failed (the child has exited), or its start took
    // longer than the caller waits (stuck on a mount that never answers):
    // ended with its group, reaped within the grace or left to the reaper.
    // One that may still run in this memory keeps all it reads until it is
    // reaped.
    if (failed == ETIMEDOUT || failed == ECANCELED) {
      // Cut while not yet at its exec: stuck in the ledger until reaped.
      std::lock_guard lock(child.live_->mu);
      child.live_->shared_memory = StuckSteps::process_wide().start_left_running(
          shared ? std::shared_ptr<void>(state) : nullptr, options.program);
    } else if (shared && failed != 0) {
      std::lock_guard lock(child.live_->mu);
      child.live_->shared_memory = state;
    }
    Child::Ended ended = child.end();
    if (options.left_at_failed_start != nullptr) *options.left_at_failed_start = ended.left;
    return Err(SpawnError{failed != 0 ? failed : s.failed.load(std::memory_order_acquire)});
  }
  if (child.stdin_.valid()) set_nonblocking(child.stdin_.get());
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      ops_(other.ops_),
      wait_error_(other.wait_error_),
      live_(std::move(other.live_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_),
      reaped_(other.reaped_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    ops_ = other.ops_;
    wait_error_ = other.wait_error_;
    live_ = std::move(other.live_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = other.status_;
    reaped_ = other.reaped_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !reaped_) static_cast<void>(end());
  pid_ = -1;
  live_.reset();
}

void Child::adopt_ending() {
  const std::optional<int> raw = live_ ? live_->reaped_status : std::nullopt;
  reaped_ = true;
  live_.reset();
  // The stop reaped it and kept the status; without one, the id was lost to
  // a wait elsewhere.
  if (raw) {
    status_ = ExitStatus{*raw};
  } else if (!status_) {
    wait_error_ = OsError{ECHILD};
  }
}

void Child::give_up(int error) {
  wait_error_ = OsError{error};
  reaped_ = true;
  if (live_) live_->retire();
  live_.reset();
}

void Child::settle_failed_wait(int error) {
  const std::shared_ptr<LiveChild> live = live_;
  std::lock_guard lock(live->mu);
  if (live->gone) {
    adopt_ending();
  } else {
    give_up(error);
  }
}

Result<ExitStatus, OsError> Child::outcome() const {
  if (wait_error_) return Err(*wait_error_);
  return status_.value_or(ExitStatus{});
}

template <class Send>
bool Child::while_live(Send send) {
  if (pid_ <= 0 || reaped_ || !live_) return false;
  const std::shared_ptr<LiveChild> live = live_;
  std::lock_guard lock(live->mu);
  if (live->gone) {
    adopt_ending();
    return false;
  }
  return send();
}

Result<std::optional<ExitStatus>, OsError> Child::peek_exit() {
  if (wait_error_) return Err(*wait_error_);
  if (status_) return status_;
  if (pid_ <= 0 || !live_) return std::optional<ExitStatus>{};
  siginfo_t info{};
  const int flags = WEXITED | WNOHANG | WNOWAIT;
  int rc;
  while ((rc = ops_->waitid(P_PID, static_cast<id_t>(pid_), &info, flags)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    settle_failed_wait(errno);
    auto ended = outcome();
    if (!ended) return Err(ended.error());
    return std::optional<ExitStatus>(*ended);
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = status_from(info);
  return status_;
}

namespace {

// What a bounded wait for a child's exit came to.
enum class ExitWait { kExited, kDeadline, kStopped, kFailed };

// Waits until `pidfd` is readable (the child exited), `stop` fires or
// `deadline` passes, through `ops`. An exit already there wins over a
// stop or a deadline already passed. kFailed leaves errno set.
ExitWait wait_for_exit(ChildOps& ops, int pidfd, SteadyTime deadline, const std::stop_token& stop) {
  UniqueFd wake;
  std::optional<std::stop_callback<WakeOnStop>> on_stop;
  if (stop.stop_possible()) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.valid()) on_stop.emplace(stop, WakeOnStop{wake.get()});
  }
  for (;;) {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake.valid() ? wake.get() : -1, POLLIN, 0}};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
    // Without a wake descriptor the stop is looked at every 50 ms.
    const int ready = ops.poll(
        fds, 2, stop.stop_possible() && !wake.valid() ? std::min(timeout_ms, 50) : timeout_ms);
    if (ready < 0 && errno != EINTR && errno != EAGAIN) return ExitWait::kFailed;
    if (ready > 0 && fds[0].revents != 0) return ExitWait::kExited;
    if (stop.stop_requested()) return ExitWait::kStopped;
    if (SteadyClock::now() >= deadline) return ExitWait::kDeadline;
  }
}

}  // namespace

Result<ExitStatus, OsError> Child::wait(const ChildWait& bounds) {
  if (wait_error_) return Err(*wait_error_);
  if (reaped_ || pid_ <= 0 || !live_) return status_.value_or(ExitStatus{});
  if (!status_) {
    switch (wait_for_exit(*ops_, live_->pidfd.get(), bounds.deadline(), bounds.stop())) {
      case ExitWait::kExited:
        break;
      case ExitWait::kDeadline:
        return Err(OsError{ETIMEDOUT});
      case ExitWait::kStopped:
        return Err(OsError{ECANCELED});
      case ExitWait::kFailed:
        settle_failed_wait(errno);
        return outcome();
    }
  }
  // Exited: the status is read without reaping, outside the record's lock,
  // so that until the reap below the id (and the group) stays ours for a
  // stop to signal. Neither call can block any more.
  siginfo_t info{};
  const int exited = WEXITED | WNOWAIT | WNOHANG;
  int rc;
  while ((rc = ops_->waitid(P_PID, static_cast<id_t>(pid_), &info, exited)) != 0 &&
         errno == EINTR) {
  }
  int exit_error = rc == 0 ? 0 : errno;
  if (rc == 0 && info.si_pid == 0) exit_error = ECHILD;  // readable, yet not exited: not ours
  const std::shared_ptr<LiveChild> live = live_;
  std::lock_guard lock(live->mu);
  if (live->gone) {
    adopt_ending();
    return outcome();
  }
  if (exit_error != 0) {
    give_up(exit_error);
    return outcome();
  }
  int raw = 0;
  pid_t reaped;
  while ((reaped = ops_->waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped != pid_) {
    give_up(reaped < 0 ? errno : ECHILD);
    return outcome();
  }
  status_ = ExitStatus{raw};
  reaped_ = true;
  live->retire();
  live_.reset();
  return *status_;
}

bool Child::signal_group(int sig) {
  if (!group_) return false;
  return while_live([&] { return ops_->kill(-pid_, sig) == 0; });
}

bool Child::signal_child(int sig) {
  return while_live([&] { return ops_->kill(pid_, sig) == 0; });
}

Child::Ended Child::end(std::chrono::milliseconds grace) {
  Ended ended;
  if (pid_ > 0 && !reaped_ && live_) {
    signal_group(SIGTERM);
    signal_child(SIGKILL);
    signal_group(SIGKILL);
  }
  const ChildWait within_grace(SteadyClock::now() + grace, {});
  auto waited = wait(within_grace);
  if (waited) {
    ended.status = *waited;
  } else if (waited.error().code == ETIMEDOUT && !reaped_ && live_) {
    // Not ended by the kill in time: the kernel holds it (a mount that
    // never answers). The reaper takes it whenever it exits.
    ended.left = live_;
    detach();
  } else {
    ended.error = waited.error();
  }
  return ended;
}

void Child::detach() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_ && live_) reaper().add(std::move(live_));
  live_.reset();
  pid_ = -1;
}

void ChildPump::StopWake::operator()() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

ChildPump::ChildPump(Child& child, std::stop_token stop, std::string stdin_data,
                     std::size_t read_size)
    : child_(child),
      stop_(std::move(stop)),
      stdin_data_(std::move(stdin_data)),
      read_size_(std::max<std::size_t>(read_size, 1)),
      stdout_open_(child.stdout_pipe().valid()),
      stderr_open_(child.stderr_pipe().valid()) {
  if (stdin_data_.empty()) child_.stdin_pipe().reset();
  // Non-blocking reads let next() read on from a pipe that just filled a
  // whole buffer without a poll() per read.
  if (stdout_open_) set_nonblocking(child_.stdout_pipe().get());
  if (stderr_open_) set_nonblocking(child_.stderr_pipe().get());
  if (stop_.stop_possible()) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.valid()) on_stop_.emplace(stop_, StopWake{wake_.get()});
  }
}

ChildPump::~ChildPump() { on_stop_.reset(); }

void ChildPump::write_stdin(UniqueFd& in) {
  const ssize_t n = child_.ops().write(in.get(), stdin_data_.data() + stdin_offset_,
                                       stdin_data_.size() - stdin_offset_);
  if (n > 0) stdin_offset_ += static_cast<std::size_t>(n);
  if (n < 0 && errno != EAGAIN && errno != EINTR) {
    stdin_error_ = errno;
    in.reset();
  } else if (stdin_offset_ >= stdin_data_.size()) {
    in.reset();
  }
}

std::optional<PumpEvent> ChildPump::read_pipe(int slot, std::string& buffer) {
  UniqueFd& pipe = slot == 0 ? child_.stdout_pipe() : child_.stderr_pipe();
  bool& open = slot == 0 ? stdout_open_ : stderr_open_;
  buffer.resize(read_size_);
  const ssize_t n = child_.ops().read(pipe.get(), buffer.data(), buffer.size());
  if (n > 0) {
    buffer.resize(static_cast<std::size_t>(n));
    prefer_stderr_ = slot == 0;
    // A full buffer suggests more is waiting: read on before polling again.
    if (static_cast<std::size_t>(n) == read_size_) {
      if (hot_slot_ != slot) hot_streak_ = 0;
      hot_slot_ = slot;
    } else {
      hot_slot_ = -1;
    }
    return PumpEvent{slot == 0 ? PumpEvent::Kind::kStdout : PumpEvent::Kind::kStderr,
                     std::move(buffer)};
  }
  hot_slot_ = -1;
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::nullopt;
  const int error = n < 0 ? errno : 0;
  open = false;
  pipe.reset();
  if (error == 0) return std::nullopt;
  return PumpEvent{slot == 0 ? PumpEvent::Kind::kStdoutFailed : PumpEvent::Kind::kStderrFailed,
                   {},
                   OsError{error}};
}

PumpEvent ChildPump::next(TimePoint deadline) {
  using Kind = PumpEvent::Kind;
  // Reads taken from a busy pipe in a row before poll() looks at the exit,
  // the other pipe, stdin and the deadline again.
  constexpr int kMaxStreak = 32;
  std::string buffer;
  for (;;) {
    if (wait_failure_) return *wait_failure_;
    if (stop_.stop_requested()) return {Kind::kStopped, {}};
    UniqueFd& in = child_.stdin_pipe();
    if (exit_reported_ && !stdout_open_ && !stderr_open_) {
      if (in.valid() && stdin_offset_ < stdin_data_.size()) write_stdin(in);
      in.reset();
      return {Kind::kDone, {}};
    }
    // On every event, not only when poll() finds nothing: output that never
    // stops must not hide the deadline.
    if (SteadyClock::now() >= deadline) return {Kind::kDeadline, {}};
    if (hot_slot_ >= 0 && hot_streak_ < kMaxStreak) {
      ++hot_streak_;
      if (auto event = read_pipe(hot_slot_, buffer)) return std::move(*event);
      continue;
    }
    hot_slot_ = -1;
    hot_streak_ = 0;

    // Slots: 0 stdout, 1 stderr, 2 stdin, 3 exit, 4 stop.
    pollfd fds[5];
    fds[0] = {stdout_open_ ? child_.stdout_pipe().get() : -1, POLLIN, 0};
    fds[1] = {stderr_open_ ? child_.stderr_pipe().get() : -1, POLLIN, 0};
    fds[2] = {in.valid() ? in.get() : -1, POLLOUT, 0};
    fds[3] = {exit_reported_ ? -1 : child_.pidfd(), POLLIN, 0};
    fds[4] = {wake_.valid() ? wake_.get() : -1, POLLIN, 0};

    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    const int timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    const int ready = child_.ops().poll(fds, 5, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      wait_failure_ = PumpEvent{Kind::kWaitFailed, {}, OsError{errno}};
      return *wait_failure_;
    }

    if (fds[2].revents != 0) write_stdin(in);

    // The exit first: output that never stops (a descendant's) must not
    // hide it, so that callers can bound how long they read on after it.
    if (fds[3].revents != 0) {
      auto exit = child_.peek_exit();
      if (!exit) {
        wait_failure_ = PumpEvent{Kind::kWaitFailed, {}, exit.error()};
        return *wait_failure_;
      }
      if (*exit) {
        exit_reported_ = true;
        return {Kind::kExited, {}};
      }
    }

    // Alternate which pipe goes first so a flood on one never starves the other.
    const int order[2] = {prefer_stderr_ ? 1 : 0, prefer_stderr_ ? 0 : 1};
    for (int slot : order) {
      if (fds[slot].revents == 0) continue;
      if (auto event = read_pipe(slot, buffer)) return std::move(*event);
    }
    if (fds[4].revents != 0) return {Kind::kStopped, {}};
    if (SteadyClock::now() >= deadline) return {Kind::kDeadline, {}};
  }
}

namespace {

// Ends a child at its time-out or cancellation (Child::end); one that has
// not exited within the grace is left to the reaper and said so.
void end_child(Child& child, const CollectOptions& collect, Collected& result) {
  const Child::Ended ended = child.end(collect.end_grace);
  if (!ended.unreaped()) return;
  result.unreaped = true;
  result.status = ExitStatus{SIGKILL};  // what it was sent; never a success
  result.left = ended.left;
}

}  // namespace

Result<Collected, SpawnError> run_and_collect(const SpawnOptions& options, const ChildWait& bounds,
                                              const CollectOptions& collect) {
  SpawnOptions adjusted = options;
  if (!collect.stdin_data.empty()) adjusted.stdin_mode = StdinMode::kPipe;
  std::weak_ptr<LiveChild> left_at_start;
  adjusted.left_at_failed_start = &left_at_start;
  auto spawned = Child::spawn(adjusted, bounds);
  if (options.left_at_failed_start != nullptr) *options.left_at_failed_start = left_at_start;
  if (!spawned) {
    // A start cut by the run's own bounds (its exec stuck on a mount that
    // never answers) is the run's time-out or cancel, as a hang after it,
    // its child left to the reaper as such a hang's is.
    const int error = spawned.error().code;
    Collected cut;
    cut.status = ExitStatus{SIGKILL};  // what it was sent; never a success
    cut.left = left_at_start;
    cut.unreaped = !left_at_start.expired();
    if (error == ETIMEDOUT && SteadyClock::now() >= bounds.deadline()) {
      cut.timed_out = true;
      return cut;
    }
    if (error == ECANCELED && bounds.stop().stop_requested()) {
      cut.cancelled = true;
      return cut;
    }
    return Err(spawned.error());
  }
  Child child = std::move(*spawned);

  Collected result;
  ChildPump pump(child, bounds.stop(), collect.stdin_data);
  const SteadyTime deadline = bounds.deadline();
  std::optional<SteadyClock::time_point> drain_until;
  // With end_group_at_exit: the child exited successfully and what it
  // wrote is read on to its end.
  bool reading_answer = false;
  // What `answered` said of the last chunk.
  bool whole = false;
  auto keep = [&](std::string& kept, const std::string& chunk) {
    const std::size_t room =
        kept.size() < collect.keep_at_most ? collect.keep_at_most - kept.size() : 0;
    const std::size_t taken = std::min(room, chunk.size());
    kept.append(chunk, 0, taken);
    result.dropped += chunk.size() - taken;
  };
  for (bool running = true; running;) {
    SteadyTime wait_until = deadline;
    if (drain_until && *drain_until < wait_until) wait_until = *drain_until;
    PumpEvent event = pump.next(wait_until);
    switch (event.kind) {
      case PumpEvent::Kind::kStdout:
      case PumpEvent::Kind::kStderr: {
        const bool from_stderr = event.kind == PumpEvent::Kind::kStderr;
        keep(from_stderr ? result.err : result.out, event.data);
        if (collect.answered) whole = collect.answered(from_stderr, event.data);
        if (reading_answer && whole) running = false;
        break;
      }
      case PumpEvent::Kind::kExited:
        if (collect.end_group_at_exit) {
          auto exit = child.peek_exit();
          // Unsuccessful: whatever comes after, it is no answer.
          if (!exit || !*exit || !(*exit)->success() || whole) {
            running = false;
          } else {
            reading_answer = true;
          }
          break;
        }
        drain_until = SteadyClock::now() + collect.drain_after_exit;
        break;
      case PumpEvent::Kind::kStopped:
        result.cancelled = true;
        end_child(child, collect, result);
        running = false;
        break;
      case PumpEvent::Kind::kDeadline:
        if (!pump.exited()) {
          result.timed_out = true;
          end_child(child, collect, result);
        } else if (reading_answer) {
          result.timed_out = true;  // exited, but its answer did not come whole in time
        }
        running = false;
        break;
      case PumpEvent::Kind::kDone:
        running = false;
        break;
      case PumpEvent::Kind::kStdoutFailed:
      case PumpEvent::Kind::kStderrFailed:
      case PumpEvent::Kind::kWaitFailed:
        end_child(child, collect, result);
        return Err(event.error);
    }
  }
  if (result.unreaped) return result;
  // Before the reap, so that the group's id cannot have been given to
  // another: nothing the child left running in its group outlives the run.
  if (child.has_process_group()) static_cast<void>(child.signal_group(SIGKILL));
  // Exited (or ended above): the reap cannot wait any more.
  auto status = child.wait(bounds);
  if (!status) return Err(status.error());
  result.status = *status;
  return result;
}

}  // namespace tessaron::base
