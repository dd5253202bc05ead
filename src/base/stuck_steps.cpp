#include "base/stuck_steps.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "base/capped_read.h"
#include "base/never_destroyed.h"
#include "base/unique_fd.h"

namespace tessaron::base {

struct StuckSteps::Ticket {
  std::string path;
  std::size_t bytes = 0;
  // The thread the step runs on (0: not known).
  std::atomic<pid_t> tid{0};
  // Under the ledger's mu_.
  bool left = false;
  bool done = false;
  bool placed = false;
  StuckPlace place;
};

namespace {

// The soft limit of `resource`; none where it is unlimited or unknown.
std::optional<std::size_t> soft_limit(int resource) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// A small file of the kernel's, read whole; nothing where it cannot be.
std::optional<std::string> read_small(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  auto text = read_capped(fd.get(), std::size_t{4} << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A mount point as mountinfo writes it: space, tab, line feed and
// backslash as octal escapes.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '\\' && i + 3 < text.size() &&
                        text.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos;
    if (escape) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The mount `fd` lies on: its mnt_id (/proc/self/fdinfo, which asks no file
// system), then that mount's device and point in the mount table.
StuckPlace place_of_descriptor(int fd) {
  const auto info = read_small("/proc/self/fdinfo/" + std::to_string(fd));
  if (!info) return {};
  const std::size_t at = info->find("mnt_id:");
  if (at == std::string::npos) return {};
  const std::string id = std::to_string(std::strtol(info->c_str() + at + 7, nullptr, 10));
  const auto table = read_small("/proc/self/mountinfo");
  if (!table) return {};
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point ...
    std::istringstream fields(line);
    std::string mount_id, parent, numbers, root, point;
    if (!(fields >> mount_id >> parent >> numbers >> root >> point) || mount_id != id) continue;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2) return {};
    return StuckPlace{makedev(major_number, minor_number), unescape(point)};
  }
  return {};
}

// Where a lookup of `path` from `dirfd` gets from the kernel's caches
// alone: a descriptor of that object, or -1 with errno.
int open_cached(int dirfd, const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
}

// `path` without its last part ("" once none is left).
std::string without_last_part(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path == "." || path.empty() ? std::string() : ".";
  if (slash == 0) return path == "/" ? std::string() : "/";
  path.resize(slash);
  return path;
}

// The system calls a step may wait in, with the argument that names what
// it waits on: a descriptor, a folder and a path, or a path alone.
enum class Names { kDescriptor, kFolderAndPath, kPath };
struct WaitingCall {
  long number;
  Names names;
};
constexpr WaitingCall kWaitingCalls[] = {
    {SYS_read, Names::kDescriptor},
    {SYS_pread64, Names::kDescriptor},
    {SYS_readv, Names::kDescriptor},
    {SYS_write, Names::kDescriptor},
    {SYS_pwrite64, Names::kDescriptor},
    {SYS_getdents64, Names::kDescriptor},
    {SYS_fstat, Names::kDescriptor},
    {SYS_fsync, Names::kDescriptor},
    {SYS_fdatasync, Names::kDescriptor},
    {SYS_ftruncate, Names::kDescriptor},
    {SYS_fallocate, Names::kDescriptor},
    {SYS_fchdir, Names::kDescriptor},
    {SYS_flock, Names::kDescriptor},
    {SYS_fcntl, Names::kDescriptor},
    {SYS_close, Names::kDescriptor},
    {SYS_lseek, Names::kDescriptor},
    {SYS_fgetxattr, Names::kDescriptor},
    {SYS_openat, Names::kFolderAndPath},
    {SYS_openat2, Names::kFolderAndPath},
    {SYS_newfstatat, Names::kFolderAndPath},
    {SYS_statx, Names::kFolderAndPath},
    {SYS_readlinkat, Names::kFolderAndPath},
    {SYS_faccessat, Names::kFolderAndPath},
    {SYS_faccessat2, Names::kFolderAndPath},
    {SYS_mkdirat, Names::kFolderAndPath},
    {SYS_unlinkat, Names::kFolderAndPath},
    {SYS_renameat2, Names::kFolderAndPath},
    {SYS_execveat, Names::kFolderAndPath},
#ifdef SYS_open
    {SYS_open, Names::kPath},
    {SYS_stat, Names::kPath},
    {SYS_lstat, Names::kPath},
    {SYS_access, Names::kPath},
    {SYS_readlink, Names::kPath},
    {SYS_mkdir, Names::kPath},
#endif
    {SYS_execve, Names::kPath},
    {SYS_chdir, Names::kPath},
};

// The text at `address` in this process's memory, up to its NUL: read
// through the kernel, so that memory let go meanwhile gives an error, not a
// fault.
std::optional<std::string> text_at(unsigned long address) {
  std::string text;
  const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  while (text.size() < PATH_MAX) {
    // Up to the end of the page, which may be the last one mapped.
    const std::size_t want = static_cast<std::size_t>(page) - (address % page);
    std::string piece(want, '\0');
    iovec local{piece.data(), want};
    iovec remote{reinterpret_cast<void*>(address), want};
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got <= 0) return std::nullopt;
    piece.resize(static_cast<std::size_t>(got));
    const std::size_t end = piece.find('\0');
    if (end != std::string::npos) return text + piece.substr(0, end);
    text += piece;
    address += static_cast<unsigned long>(got);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> pids_group_room(const std::string& root) {
  const auto groups = read_small("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  // "0::/path" is the unified hierarchy's; "N:pids:/path" a pids
  // controller's of its own.
  std::istringstream lines(*groups);
  std::string line;
  std::optional<std::size_t> least;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::vector<std::string> bases;
    if (controllers.empty()) {
      // The unified hierarchy: at the root, or beside the others' (hybrid).
      bases = {root, root + "/unified"};
    } else if (controllers == "pids" || controllers.starts_with("pids,") ||
               controllers.find(",pids") != std::string::npos) {
      bases = {root + "/pids"};
    } else {
      continue;
    }
    const std::string path = line.substr(second + 1);
    for (const std::string& base : bases) {
      // The group and each parent: the nearest limit that binds.
      for (std::string group = path;;) {
        const std::string folder = group == "/" || group.empty() ? base : base + group;
        if (const auto text = read_small(folder + "/pids.max")) {
          const long long max = std::strtoll(text->c_str(), nullptr, 10);
          const auto current = read_small(folder + "/pids.current");
          const long long used = current ? std::strtoll(current->c_str(), nullptr, 10) : 0;
          if (!text->starts_with("max") && max > 0) {
            const auto room = static_cast<std::size_t>(std::max(0LL, max - used));
            least = std::min(least.value_or(room), room);
          }
        }
        if (group.empty() || group == "/") break;
        const std::size_t slash = group.rfind('/');
        group =
            slash == 0 || slash == std::string::npos ? std::string("/") : group.substr(0, slash);
      }
    }
  }
  return least;
}

StuckLimits::Resources StuckLimits::Resources::here() {
  Resources resources;
  resources.descriptors = soft_limit(RLIMIT_NOFILE).value_or(1024);
  resources.slots = soft_limit(RLIMIT_NPROC);
  resources.pids_room = pids_group_room();
  resources.address_space = soft_limit(RLIMIT_AS);
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) {
    resources.free_memory = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  }
  return resources;
}

StuckLimits StuckLimits::of(const Resources& resources) {
  StuckLimits limits;
  std::size_t steps = resources.descriptors / 8;
  if (resources.slots) steps = std::min(steps, *resources.slots / 4);
  limits.steps = std::clamp<std::size_t>(steps, 16, 1024);
  // A pids group's room is shared with every process in it: a quarter of
  // it, however small.
  if (resources.pids_room) {
    limits.steps = std::min(limits.steps, std::max<std::size_t>(*resources.pids_room / 4, 2));
  }
  limits.per_place = std::min(std::clamp<std::size_t>(resources.descriptors / 128, 2, 64),
                              std::max<std::size_t>(limits.steps / 2, 1));
  std::size_t bytes = std::size_t{256} << 20;
  if (resources.address_space) bytes = std::min(bytes, *resources.address_space / 8);
  if (resources.free_memory) bytes = std::min(bytes, *resources.free_memory / 8);
  limits.bytes = std::max<std::size_t>(bytes, std::size_t{1} << 20);
  return limits;
}

StuckLimits StuckLimits::here() { return of(Resources::here()); }

StuckPlace cached_place(int dirfd, const std::string& path) {
  // From the whole path back to its first part: a part not in the caches
  // (or missing) leaves its folder as the deepest object reached.
  for (std::string part = path.empty() ? std::string(".") : path; !part.empty();
       part = without_last_part(part)) {
    UniqueFd fd(open_cached(dirfd, part));
    if (fd.get() >= 0) return place_of_descriptor(fd.get());
    if (errno == ENOSYS || errno == E2BIG || errno == EINVAL || errno == EPERM) return {};
  }
  if (dirfd != AT_FDCWD && dirfd >= 0) return place_of_descriptor(dirfd);
  return {};
}

std::optional<StuckPlace> place_where_waits(pid_t tid) {
  const auto text = read_small("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!text) return std::nullopt;
  // "number arg1 ... arg6 sp pc", "running", or "-1 sp pc" outside a call.
  std::istringstream fields(*text);
  long number = -1;
  if (!(fields >> number) || number < 0) return std::nullopt;
  unsigned long args[3] = {};
  for (unsigned long& arg : args) {
    std::string word;
    if (!(fields >> word)) return std::nullopt;
    arg = std::strtoul(word.c_str(), nullptr, 16);
  }
  const auto call = std::find_if(std::begin(kWaitingCalls), std::end(kWaitingCalls),
                                 [number](const WaitingCall& c) { return c.number == number; });
  if (call == std::end(kWaitingCalls)) return std::nullopt;
  // The descriptor is the stuck thread's, still open while it waits in the
  // call that names it.
  const int fd = static_cast<int>(static_cast<unsigned int>(args[0]));
  StuckPlace place;
  switch (call->names) {
    case Names::kDescriptor:
      place = place_of_descriptor(fd);
      break;
    case Names::kFolderAndPath: {
      const auto path = text_at(args[1]);
      if (!path) return std::nullopt;
      place = cached_place(fd, *path);
      break;
    }
    case Names::kPath: {
      const auto path = text_at(args[0]);
      if (!path) return std::nullopt;
      place = cached_place(AT_FDCWD, *path);
      break;
    }
  }
  if (!place.known()) return std::nullopt;
  return place;
}

StuckPlaces StuckPlaces::kernels() {
  return {[](const std::string& path) { return cached_place(AT_FDCWD, path); }, place_where_waits};
}

StuckSteps::StuckSteps(StuckLimits limits, StuckPlaces places, const Clock& clock)
    : places_(std::move(places)), clock_(clock), limits_(limits) {}

StuckSteps& StuckSteps::process_wide() {
  static NeverDestroyed<StuckSteps> ledger(StuckLimits::here());
  return *ledger;
}

void StuckSteps::set_limits(StuckLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

StuckLimits StuckSteps::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

bool StuckSteps::answered_lately(const StuckPlace& place) const {
  // The same mount, not only the same number: a mount made meanwhile may
  // be given the number of one gone.
  const auto at = answered_.find(place.device);
  return at != answered_.end() && at->second.mount == place.mount &&
         clock_.now() - at->second.at < kAnsweredLately;
}

Result<std::shared_ptr<StuckSteps::Ticket>, std::string> StuckSteps::enter(const std::string& path,
                                                                           std::size_t bytes) {
  auto ticket = std::make_shared<Ticket>();
  ticket->path = path;
  ticket->bytes = bytes;
  {
    std::lock_guard lock(mu_);
    if (stuck_.empty()) {
      ++running_;
      return ticket;
    }
  }
  // The place is asked of the kernel's caches: without the lock.
  StuckPlace place = places_.of_path(path);
  std::lock_guard lock(mu_);
  std::size_t here = 0;
  for (const auto& step : stuck_) here += place.known() && step->place.device == place.device;
  if (place.known() && here >= limits_.per_place && !answered_lately(place)) {
    return Err(place.mount + " does not answer: " + std::to_string(here) +
               " earlier calls there are still waiting for the system; none is started there "
               "until they end");
  }
  if (stuck_.size() >= limits_.steps || (!stuck_.empty() && stuck_bytes_ + bytes > limits_.bytes)) {
    std::vector<std::string> named;
    for (const auto& step : stuck_) {
      const std::string& mount = step->place.known() ? step->place.mount : step->path;
      if (std::find(named.begin(), named.end(), mount) == named.end()) named.push_back(mount);
    }
    std::string places;
    for (const auto& mount : named) places += (places.empty() ? "" : ", ") + mount;
    return Err("too many calls are still waiting for places that do not answer (" + places +
               "); none is started until they end");
  }
  ticket->place = std::move(place);
  ticket->placed = true;
  ++running_;
  return ticket;
}

namespace {

// The step running on this thread, and its ledger (RunsHere).
struct RunningStep {
  StuckSteps* ledger = nullptr;
  StuckSteps::Ticket* ticket = nullptr;
};
thread_local RunningStep running_step;

}  // namespace

StuckSteps::RunsHere::RunsHere(StuckSteps& ledger, std::shared_ptr<Ticket> ticket)
    : ticket_(std::move(ticket)),
      outer_ledger_(running_step.ledger),
      outer_ticket_(running_step.ticket) {
  running_step = {&ledger, ticket_.get()};
}

StuckSteps::RunsHere::~RunsHere() { running_step = {outer_ledger_, outer_ticket_}; }

StuckSteps::RunsHere StuckSteps::runs_here(const std::shared_ptr<Ticket>& ticket) {
  // Asked of the kernel once per thread: a step costs no system call here.
  thread_local const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  ticket->tid.store(self, std::memory_order_relaxed);
  return RunsHere(*this, ticket);
}

void StuckSteps::holds(Ticket& ticket, std::size_t bytes, bool more) {
  std::lock_guard lock(mu_);
  // A stuck step's bytes are in the sum; an ended one's are not.
  const bool counted = ticket.left && !ticket.done;
  if (more) {
    ticket.bytes += bytes;
    if (counted) stuck_bytes_ += bytes;
  } else {
    ticket.bytes -= bytes;
    if (counted) stuck_bytes_ -= bytes;
  }
}

HeldByStep::HeldByStep(std::size_t bytes)
    : ledger_(running_step.ledger), ticket_(running_step.ticket), bytes_(bytes) {
  if (ledger_ != nullptr) ledger_->holds(*ticket_, bytes_, true);
}

HeldByStep::~HeldByStep() {
  if (ledger_ != nullptr) ledger_->holds(*ticket_, bytes_, false);
}

void StuckSteps::left_running(const std::shared_ptr<Ticket>& ticket) {
  {
    std::lock_guard lock(mu_);
    if (ticket->done || ticket->left) return;
  }
  // Where its thread waits now, asked of the kernel without the lock; else
  // where its path leads.
  std::optional<StuckPlace> place;
  if (const pid_t tid = ticket->tid.load(std::memory_order_relaxed); tid > 0) {
    place = places_.where_waits(tid);
  }
  if (!place) place = places_.of_path(ticket->path);
  std::lock_guard lock(mu_);
  if (ticket->done || ticket->left) return;
  ticket->place = std::move(*place);
  ticket->placed = true;
  ticket->left = true;
  stuck_.push_back(ticket);
  stuck_bytes_ += ticket->bytes;
}

void StuckSteps::ended(const std::shared_ptr<Ticket>& ticket) {
  std::lock_guard lock(mu_);
  if (ticket->done) return;
  ticket->done = true;
  --running_;
  // Its place answered: a step there ended, late or not. What is older
  // than the rule looks at goes.
  if (ticket->placed && ticket->place.known()) {
    const SteadyTime now = clock_.now();
    std::erase_if(answered_,
                  [now](const auto& at) { return now - at.second.at >= kAnsweredLately; });
    answered_[ticket->place.device] = {ticket->place.mount, now};
  }
  if (!ticket->left) return;
  if (const auto at = std::find(stuck_.begin(), stuck_.end(), ticket); at != stuck_.end()) {
    stuck_.erase(at);
    stuck_bytes_ -= ticket->bytes;
  }
}

std::shared_ptr<void> StuckSteps::start_left_running(std::shared_ptr<void> held,
                                                     const std::string& program) {
  auto ticket = std::make_shared<Ticket>();
  ticket->path = program;
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  left_running(ticket);
  struct Start {
    Start(StuckSteps& in, std::shared_ptr<Ticket> entered, std::shared_ptr<void> kept)
        : ledger(in), ticket(std::move(entered)), held(std::move(kept)) {}
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;
    ~Start() { ledger.ended(ticket); }
    StuckSteps& ledger;
    std::shared_ptr<Ticket> ticket;
    std::shared_ptr<void> held;
  };
  return std::make_shared<Start>(*this, std::move(ticket), std::move(held));
}

StuckSteps::Held StuckSteps::held() const {
  std::lock_guard lock(mu_);
  return {stuck_.size(), stuck_bytes_, running_};
}

StuckPlace StuckSteps::filed_under(const std::shared_ptr<Ticket>& ticket) const {
  std::lock_guard lock(mu_);
  return ticket->left && !ticket->done ? ticket->place : StuckPlace{};
}

}  // namespace tessaron::base
