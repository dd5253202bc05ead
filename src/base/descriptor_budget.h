#pragma once

// How many descriptors a step may hold at once. A step that keeps a
// descriptor per folder or per file (a rollback's groups and held folders,
// a walk that holds each level) sizes what it holds from the descriptors
// free in this process when it starts, never from a fixed number or from
// the limit alone: a user's shell may give 1,024 descriptors or fewer, and
// the process holds some already (its log, locks, held folders, another
// request's pipes).
//
// The process may raise its own soft limit to the hard one at start
// (raise_descriptor_limit); the children it starts get back the limit it
// was started with (limit_for_children), as many runtimes do, since some
// programs cannot use descriptors numbered past 1,023 (select).

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/unique_fd.h"
#include "base/wait_bounds.h"

namespace tessaron::base {

// The descriptors this process may still open now: its soft limit
// (RLIMIT_NOFILE) less the descriptors open. Those are counted in the
// kernel's own table of them (open_descriptor_count, path_resolution.h);
// where that is not to be had (no /proc, or not the kernel's), each number
// below the limit is asked (poll, which answers POLLNVAL for a closed one,
// and for an O_PATH one, which fcntl then tells apart), at most
// kNumbersAsked of them: above that every number is taken as open,
// so the answer is never more than is free. 0 where nothing is free or the
// count cannot be made. Thread-safe; another thread may open or close
// descriptors meanwhile, which is why a holder takes only a share of it
// (descriptors_to_hold).
std::size_t free_descriptors();

// How many numbers free_descriptors asks at most where the table cannot be
// listed.
inline constexpr std::size_t kNumbersAsked = 65536;

// How many holds a DescriptorBudget counts at least between two measures
// of its room.
inline constexpr std::size_t kHoldsBetweenMeasures = 32;

// How many descriptors one step may hold at once: half of those free now
// (free_descriptors), the rest left for the descriptors the step opens for
// a moment and for the process's other requests. At least 1: a step that
// holds one at a time still does its work, or fails with the system's
// reason where no descriptor is free at all.
std::size_t descriptors_to_hold();

// Raises the soft limit on descriptors to the hard one, once, first thing
// in main, and keeps the limit found for the children (limit_for_children).
// Nothing where the soft limit is already the hard one, or where it cannot
// be raised. Not thread-safe: before any other thread starts.
void raise_descriptor_limit();

// The limit on descriptors this process was started with, where
// raise_descriptor_limit changed it: a child gets it back before its
// program starts. Nullopt where the limit was not changed. Thread-safe.
std::optional<struct rlimit> limit_for_children();

class DescriptorBudget;

// A descriptor held through a DescriptorBudget, counted against it until it
// is closed. Only the budget makes one, so a step that keeps descriptors
// for long cannot keep one the budget does not count. Move-only; invalid
// once moved from or closed.
class HeldDescriptor {
 public:
  HeldDescriptor() = default;
  HeldDescriptor(HeldDescriptor&& other) noexcept
      : fd_(std::move(other.fd_)), budget_(std::exchange(other.budget_, nullptr)) {}
  HeldDescriptor& operator=(HeldDescriptor&& other) noexcept;
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;
  ~HeldDescriptor() { reset(); }

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Closes it, and gives its place in the budget back.
  void reset();

 private:
  friend class DescriptorBudget;
  HeldDescriptor(UniqueFd fd, DescriptorBudget* budget) : fd_(std::move(fd)), budget_(budget) {}

  UniqueFd fd_;
  DescriptorBudget* budget_ = nullptr;
};

// The one count of the descriptors this process keeps for long: every
// folder and file a rollback holds (its batches, the folders of each undone
// turn's copies, the folders it makes again, each level of its walks), and
// what every other rollback running in the process holds, are held through
// the process's budget (process()). Its room is half of what is free or
// already held through it, so the descriptors opened for a moment and the
// process's other requests keep the other half. The room is measured
// (the kernel's table of descriptors listed) first, when the limit
// changed, and after a count of holds fixed at each measure (a quarter of
// the descriptors it counted, at least kHoldsBetweenMeasures), never per
// call: a measure costs one look at each open descriptor, so each hold
// pays a bounded share of it however many are held or let go. A call
// that failed for want of a descriptor (short_of_descriptors) sets the
// room below what is held at once. A holder that finds the budget over
// its room lets go of descriptors of its own (and reaches them again by
// name when it needs them: held_folders.h), down to the few it cannot work
// without: a hold is never refused, so a step holding one at a time still
// does its work. Thread-safe.
class DescriptorBudget {
 public:
  // The process's budget.
  static DescriptorBudget& process();

  DescriptorBudget() = default;
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // Counts `fd` (valid) as held until the HeldDescriptor goes.
  HeldDescriptor hold(UniqueFd fd);

  // True while more is held than the room (measured again first where it
  // is due): a holder lets go of one of its own. One getrlimit call, and
  // now and then a measure (above).
  bool over();

  // How many descriptors may be held through it in all (measured again
  // first where it is due).
  std::size_t room();

  // What one holder of many (a step within a RoomOnThisThread: a
  // rollback, a begin-turn's look at what one left) may hold: the room
  // shared by those running now, at least 1. A holder of many parts (a
  // batch's folders, the files it made waiting for their bits) sizes its
  // parts by it, never by a measure of its own: steps that start together
  // would each find the same descriptors free.
  std::size_t share();

  // How many holders of many are running (RoomOnThisThread, outermost).
  std::size_t sharers() const;

  // A call failed for want of a descriptor (EMFILE, ENFILE): the room is
  // no more than one fewer than is held now, until it is measured again.
  void short_of_descriptors();

  // How many descriptors are held through it now.
  std::size_t held() const;

  // Forgets what the budget learnt of its room (a measure, a shortage met):
  // the room is measured again at the next look. Called where a step that
  // holds many begins (a rollback) and where one has failed, so that what
  // one try learnt (a limit lowered under it, a room cut at a shortage)
  // never makes the next try smaller or slower than a fresh process's.
  void measure_again();

  // Waits a moment for descriptors to be given back: the `wait`th time (0
  // first) one call found none free and none of its own to let go. A
  // pause of 1 ms doubled each time up to kLongestPause: the other holders
  // let go at their next look (short_of_descriptors set the room below
  // what they hold), and another request's descriptors opened for a
  // moment are closed again.
  void wait_for_room(std::size_t wait);
  // The same pause cut short at `within`'s deadline or stop: false where
  // `within` had ended by its end (the caller then fails with the
  // system's reason).
  bool wait_for_room(std::size_t wait, const WaitBounds& within);

  // Test seam: what wait_for_room does instead of its pause (the test
  // gives descriptors back there, at the moment it chooses). Empty: the
  // pause.
  void set_wait_for_room(std::function<void(std::size_t)> wait);

 private:
  friend class HeldDescriptor;
  friend class RoomOnThisThread;
  void give_back();
  // A holder of many starts or ends (RoomOnThisThread, outermost).
  void join();
  void leave();
  // Measures the room again; mu_ held.
  void measure();
  // Whether the room is to be measured again: never measured, the count
  // of holds since reached, or the limit changed since; mu_ held.
  bool stale() const;

  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::size_t room_ = 0;
  std::size_t sharers_ = 0;  // holders of many running
  bool measured_ = false;
  std::size_t holds_until_measure_ = 0;    // holds left before the next measure
  rlim_t measured_limit_ = 0;              // the soft limit then
  std::function<void(std::size_t)> wait_;  // set_wait_for_room's; mu_ held to read it
};

// The tries of one call that needs a descriptor for a moment (a listing, a
// manifest read, a file opened to copy or to write): where it fails for
// want of one (EMFILE, ENFILE) it is tried again within the budget before
// it fails. Each try first makes room: the budget's room is set below what
// is held (short_of_descriptors), so every holder of the process lets go of
// one of its own at its next look; then the caller's `let_go` (where given)
// lets go of one of its own at once, and the call is tried again; where it
// had none left, the call waits for room (DescriptorBudget::wait_for_room),
// at most kWaitsForRoom times (some 2.5 s in all), and fails with the
// system's reason after that. Any other failure is not tried again.
// A call that has bounds of its own (a time-out, a cancel: a start of a
// program, a tool's step) gives them: it waits for room until they end,
// not kWaitsForRoom times (kWaitsForRoom where they have no deadline),
// and fails with the system's reason, which names what it lacked, at their
// end.
//   base::RoomToOpen room;
//   int fd;
//   while ((fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC)) < 0 && room.again(errno)) {}
class RoomToOpen {
 public:
  explicit RoomToOpen(DescriptorBudget& budget = DescriptorBudget::process()) : budget_(budget) {}
  explicit RoomToOpen(WaitBounds within, DescriptorBudget& budget = DescriptorBudget::process())
      : budget_(budget), within_(std::move(within)) {}

  // After the call failed with `error` (an errno value): true where it is
  // to be tried again, room made. `let_go` lets go of one descriptor of the
  // caller's own and says whether it had one.
  bool again(int error, const std::function<bool()>& let_go = nullptr);

 private:
  DescriptorBudget& budget_;
  std::optional<WaitBounds> within_;
  std::size_t waits_ = 0;
};

// How many times one call waits for room at most, and the longest pause.
inline constexpr std::size_t kWaitsForRoom = 32;
inline constexpr std::size_t kLongestPauseMs = 100;

// The one way a step that holds descriptors for long (a rollback) opens
// anything: within a RoomOnThisThread, a call below that fails for want
// of a descriptor (EMFILE, ENFILE) lets go of what the scope's holder
// keeps beyond what it cannot work without, and waits for room, through a
// RoomToOpen, before it fails with the system's reason; outside one, it is
// the plain call, tried once. A call that fails so changed nothing, so
// trying it again is always sound, wherever in a step it stands.
// open_at: openat(2) (AT_FDCWD for a path); dup_descriptor: fcntl(2)
// F_DUPFD_CLOEXEC; open_listing: a folder's listing.
int open_at(int dir_fd, const char* name, int flags, mode_t mode = 0);
int dup_descriptor(int fd);
// opendir(3) through open_at: nullptr and errno where it fails.
DIR* open_listing(const char* path);

// While it lives, the opens of this thread (open_at, dup_descriptor, and
// what is built on them: FileOps' open and openat, HeldFolders) are tried
// again where short of a descriptor, `let_go` first (it lets go of every
// descriptor its holder can reach again later and says whether it had
// any). Scopes nest: the innermost one's `let_go` is asked, then the one
// around it. Within a scope the waits for room are counted for the thread,
// not per call: a step fails after kWaitsForRoom waits in a row (some
// 2.5 s) in which the thread could open nothing, however its calls and the
// tries of its steps nest. The outermost scope is a step that holds many:
// the process's budget measures its room again as it opens and as it
// closes (DescriptorBudget::measure_again), so what one step learnt of the
// room (a limit lowered under it, a room cut at a shortage) never sizes
// the next, whether it finished or failed, and counts it among those that
// share the room while it is open (DescriptorBudget::share). Not to be
// moved to another thread.
// Records `error` (EMFILE, ENFILE; ENOMEM from a step that needs memory of
// the kernel for what it makes) as the shortage of every scope open on this
// thread that has none yet (RoomOnThisThread::shortage): a call in it gave
// up for want of room. open_at records its own. errno is left as it was.
void note_shortage_on_this_thread(int error);

class RoomOnThisThread {
 public:
  explicit RoomOnThisThread(std::function<bool()> let_go = nullptr);
  ~RoomOnThisThread();
  RoomOnThisThread(const RoomOnThisThread&) = delete;
  RoomOnThisThread& operator=(const RoomOnThisThread&) = delete;

  // Whether a scope is open on this thread.
  static bool active();
  // Lets go through the scopes open on this thread, innermost first: true
  // where one of them had something to let go.
  static bool let_go_on_this_thread();

  // The first shortage (EMFILE, ENFILE, or what a step noted:
  // note_shortage_on_this_thread) a call within this scope or one inside
  // it gave up on after its waits; 0 where none did. A step whose
  // every open is needed (a rule set that must name all it allows) fails
  // with it rather than go on as if what could not be opened were absent.
  int shortage() const { return shortage_; }

 private:
  friend void note_shortage_on_this_thread(int error);
  std::function<bool()> let_go_;
  RoomOnThisThread* outer_;
  int shortage_ = 0;
};

// Test seam: while it lives, open_at on this thread asks `answer` before
// each try (the directory, the name): a value other than 0 is the errno
// that try fails with, as if the kernel had answered it; 0 makes the call.
// Scopes nest: the innermost one is asked.
class OpenAnswersOnThisThread {
 public:
  explicit OpenAnswersOnThisThread(std::function<int(int dir_fd, const char* name)> answer);
  ~OpenAnswersOnThisThread();
  OpenAnswersOnThisThread(const OpenAnswersOnThisThread&) = delete;
  OpenAnswersOnThisThread& operator=(const OpenAnswersOnThisThread&) = delete;

 private:
  friend int open_at(int dir_fd, const char* name, int flags, mode_t mode);
  std::function<int(int, const char*)> answer_;
  OpenAnswersOnThisThread* outer_;
};

// A holder's answer to a descriptor a call could not have: true for EMFILE
// and ENFILE, after which the budget holds fewer (short_of_descriptors)
// and the holder lets go of one of its own and tries again.
bool short_of_descriptors(int error);

}  // namespace tessaron::base
