#pragma once

// Which node, bun, Python and uv executables exist: the system's (found on
// PATH) and the application's own (beside the running executable). Each is
// started with a version option and its answer read; the first detection in
// a process runs the seven probes on seven threads at once, and each answer
// is kept, as it comes, for the life of the process. A probe has a time
// limit (a wrapper that hangs must not hold every run up) which holds
// whatever the probe does, even where the kernel cannot end it; one that
// outlives it leaves its entry absent and says so, since the executable may
// well be there on a machine too busy to answer in time: it is asked again
// when a later step needs it, unless a probe of it that the kernel could
// not end still lives (asked again, it would only leave another behind).
// What a probe's output is read for is read as it comes, line by line,
// and at most a small part of it is kept. A tool call waits for each entry at most once
// (ProbeWait), within its own time-out and cancellation; an entry it could
// not wait for is not known, never taken for an absent one.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/spawn.h"
#include "base/wait_bounds.h"
#include "tools/process/env_pairs.h"

namespace tessaron::tools::process {

class ProbeWait;
class RuntimesCache;

// One detected executable.
struct RuntimeInfo {
  // What to start: the bare name for the system's uv, bun and node; the
  // canonical interpreter path for the system's Python; the full path for
  // the application's own executables.
  std::string path;
  std::string version;
  bool app_local = false;
  bool operator==(const RuntimeInfo&) const = default;
};

// A probe still running at its limit, killed there.
struct UnansweredProbe {
  std::string program;  // what was started
  std::chrono::milliseconds limit{};
  bool operator==(const UnansweredProbe&) const = default;

  // "<program> did not answer within 10 s" (a limit that is not whole
  // seconds with its decimals: "0.3 s").
  std::string message() const;
};

// Probes killed at their limit that the kernel could not end yet (stuck on
// a mount that never answers), watched without being owned: while one
// lives, asking its entry again would only leave one more behind.
struct UnendedProbes {
  std::vector<std::weak_ptr<base::LiveChild>> records{};

  // Whether any of them is still not reaped (base::still_unreaped).
  bool any_lives() const;
  // Which processes they are is no part of an answer: equal whatever they
  // hold.
  bool operator==(const UnendedProbes&) const { return true; }
};

// What looking for one executable gave: the executable, or nothing; and
// when nothing because a probe did not answer in time, that probe.
struct RuntimeProbe {
  std::optional<RuntimeInfo> found{};
  std::optional<UnansweredProbe> unanswered{};
  // Ended by the stop of its round (ProbeOptions::stop) before it
  // answered: nothing is known.
  bool stopped = false;
  // With `unanswered`: its processes that could not be ended.
  UnendedProbes unended{};
  bool operator==(const RuntimeProbe&) const = default;
};

// The entries of DetectedRuntimes.
enum class RuntimeEntry { kNode, kBun, kPython, kUv, kOwnBun, kOwnPython, kOwnUv };

// Every entry, in the order their probes' threads start.
inline const std::vector<RuntimeEntry> kAllRuntimeEntries = {
    RuntimeEntry::kOwnBun, RuntimeEntry::kOwnPython, RuntimeEntry::kOwnUv, RuntimeEntry::kNode,
    RuntimeEntry::kBun,    RuntimeEntry::kPython,    RuntimeEntry::kUv};

// What a step that makes or uses a managed Python environment cannot do
// without: a base Python and uv, the application's own or the system's.
inline constexpr RuntimeEntry kPythonNeeds[] = {RuntimeEntry::kOwnPython, RuntimeEntry::kPython,
                                                RuntimeEntry::kOwnUv, RuntimeEntry::kUv};
// What the making of a managed Python environment runs.
inline constexpr RuntimeEntry kUvEntries[] = {RuntimeEntry::kOwnUv, RuntimeEntry::kUv};
// What the move of node, npm and pnpm to bun cannot do without.
inline constexpr RuntimeEntry kBunNeeds[] = {RuntimeEntry::kOwnBun, RuntimeEntry::kBun};
// The base Python, which the shell's environment uses when it is known.
inline constexpr RuntimeEntry kBasePythonEntries[] = {RuntimeEntry::kOwnPython,
                                                      RuntimeEntry::kPython};

struct DetectedRuntimes {
  std::optional<RuntimeInfo> node{};
  std::optional<RuntimeInfo> bun{};
  std::optional<RuntimeInfo> python{};
  std::optional<RuntimeInfo> uv{};
  std::optional<RuntimeInfo> own_bun{};
  std::optional<RuntimeInfo> own_python{};
  std::optional<RuntimeInfo> own_uv{};
  // The absent entries whose probe did not answer within its limit; an
  // absent entry not named here was not found (or answered unusably).
  std::map<RuntimeEntry, UnansweredProbe> unanswered{};
  // The entries not known yet either way: a probe of theirs still runs
  // (the caller stopped waiting for it: its own time-out or cancellation),
  // or none has answered since the process began. A step that needs one of
  // them must not take it for absent.
  std::set<RuntimeEntry> asking{};
  bool operator==(const DetectedRuntimes&) const = default;

  // The probe of `entry` that did not answer in time; null when it did, or
  // when the entry is present.
  const UnansweredProbe* unanswered_probe(RuntimeEntry entry) const;

  // The member that holds `which`.
  std::optional<RuntimeInfo>& entry(RuntimeEntry which);

  // The process-wide detection (RuntimesCache::get): the first call runs
  // the probes with its `bin_dir` (callers pass infer_bin_dir()) and the
  // limit probe_limit_from_environment() gives. What answered is kept for
  // the life of the process; a probe that did not answer is asked again by
  // a later step that needs its entry. `wait`: the tool call's (none: a
  // caller outside a call, which waits for at most one limit). Blocking
  // within those bounds.
  static DetectedRuntimes detect(const std::optional<std::filesystem::path>& bin_dir,
                                 std::span<const RuntimeEntry> needed = {},
                                 ProbeWait* wait = nullptr,
                                 std::span<const RuntimeEntry> used = {});
  // The cache behind detect(): created on first use, never destroyed.
  static RuntimesCache& process_cache();
  // At the stop of the process: ends the process cache's probes and waits
  // for its rounds (RuntimesCache::close) at most kRoundsEndWait, letting go
  // of one stuck in the kernel; nothing when it was never made.
  static void end_rounds();
};

// How long the stop waits for the runtime probes' rounds once their probes
// are ended (DetectedRuntimes::end_rounds).
inline constexpr std::chrono::seconds kRoundsEndWait{2};

// The directory holding the running executable (/proc/self/exe's parent),
// or none when it cannot be determined.
std::optional<std::filesystem::path> infer_bin_dir();

// The version piece of a version answer: split at white space, strip
// leading and trailing "(", ")", "," and ";" from each piece, the first
// non-empty piece that begins with "v" or an ASCII digit and contains a
// "." ("uv 0.5.1 (a1b2 2024-11-08)" -> "0.5.1", "v20.11.0" -> "v20.11.0").
std::optional<std::string> parse_version_text(std::string_view text);

inline constexpr std::chrono::milliseconds kDefaultProbeLimit{10000};

// The variable that sets the probes' limit in seconds (a decimal number
// above 0), for machines too busy to answer in kDefaultProbeLimit.
inline constexpr std::string_view kProbeLimitVariable = "TESSARON_RUNTIME_PROBE_TIMEOUT";

// The limit `value` (the variable's text, or none when unset) asks for;
// kDefaultProbeLimit for none, and for a text that is not such a number.
std::chrono::milliseconds probe_limit_from(const char* value);
// The same for this process's environment.
std::chrono::milliseconds probe_limit_from_environment();

struct ProbeOptions {
  // Pairs over the runtime's environment for every probe (tests set PATH).
  EnvPairs env{};
  // A probe still running after this long is killed: its entry is absent
  // and named as unanswered.
  std::chrono::milliseconds timeout{kDefaultProbeLimit};
  // How the probes are started, watched and reaped; must outlive the
  // detector.
  base::ChildOps* ops = &base::posix_child_ops();
  // Where the probes are entered while they run; its stop ends each, and
  // its whole group. Must outlive the detector.
  base::ChildTable* children = &base::process_children();
  // Ends every probe, and its group, at once: the probe answers nothing
  // (RuntimeProbe::stopped).
  std::stop_token stop{};
};

// How long a probe killed at its limit or its stop is waited for; one the
// kernel cannot end yet (stuck on a mount that never answers) is left to
// the reaper after this, so that its round still ends at its limit.
inline constexpr std::chrono::milliseconds kProbeEndGrace{100};

// Uncached detection. Thread-safe (const).
class RuntimeDetector {
 public:
  explicit RuntimeDetector(ProbeOptions options = {}) : options_(std::move(options)) {}

  // The seven probes on seven threads (own bun, own Python, own uv, node,
  // bun, Python, uv), all joined; a probe that throws or whose thread cannot
  // start gives an absent entry. Unanswered probes are named by entry.
  DetectedRuntimes detect_all(const std::optional<std::filesystem::path>& bin_dir) const;
  // The same for `entries` only (in kAllRuntimeEntries' order, whatever
  // theirs); the other entries are absent and not named.
  DetectedRuntimes detect_entries(const std::optional<std::filesystem::path>& bin_dir,
                                  const std::vector<RuntimeEntry>& entries) const;
  // The probes of `entries`, each on a thread of its own (the caller's
  // thread runs one), each answer handed to `answer` as it comes, from the
  // thread that got it; returns once every probe has returned, within the
  // limit (and kProbeEndGrace) whatever the probes' children do. `stop`
  // ends them all: a probe it ended is not answered. `answer` must be
  // thread-safe.
  void ask_entries(const std::optional<std::filesystem::path>& bin_dir,
                   const std::vector<RuntimeEntry>& entries, std::stop_token stop,
                   const std::function<void(RuntimeEntry, RuntimeProbe)>& answer) const;

  // Runs `program args` (stdin empty) in a process group of its own and
  // reads the version piece of its trimmed stdout, else of its trimmed
  // stderr. Its output is read to its end (a wrapper that starts the real
  // program in the background and exits is read until that program has
  // answered), or until it holds a whole line with a version piece, and
  // then its group is ended. Nothing found when it cannot start, exits
  // unsuccessfully or has no version piece; named unanswered when its
  // answer has not come whole at the limit (the whole group is then
  // killed, and a process the kernel cannot end yet is left to the
  // reaper). `path` is the program text, `app_local` false. The stop of the
  // process (base::ChildTable::end_all) ends the group too.
  RuntimeProbe probe(const std::string& program, const std::vector<std::string>& args) const;

  RuntimeProbe detect_node() const;  // "node --version"
  RuntimeProbe detect_uv() const;    // "uv --version"
  // "bun --version"; a version without a leading "v" gets one.
  RuntimeProbe detect_bun() const;
  // python3, then python: a JSON line {executable, version} (the last such
  // line of stdout), a version beginning with "3.", a canonical executable
  // that exists and is not a Windows execution alias. `path` is the
  // canonical path. Both candidates share one limit: python is started when
  // python3 is passed over, or is still running a tenth of the limit after
  // its start, and the first accepted in that order wins. When none is
  // accepted, the first candidate that did not answer in time is named.
  RuntimeProbe detect_python() const;
  // dir/uv and dir/bun when they exist; app_local. Bun gets the "v" rule.
  RuntimeProbe detect_own_uv(const std::filesystem::path& dir) const;
  RuntimeProbe detect_own_bun(const std::filesystem::path& dir) const;
  // Beside dir's parent: runtime/python/bin/python3, then .../bin/python,
  // the first that exists and answers "--version", under one limit as for
  // detect_python; app_local.
  RuntimeProbe detect_own_python(const std::filesystem::path& dir) const;

 private:
  // probe() with what is left of the limit.
  RuntimeProbe probe_within(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) const;
  // What one candidate of a name gave: found, passed over (nothing), or
  // not answered in time.
  using Candidate = std::function<RuntimeProbe(std::chrono::milliseconds limit)>;
  // The first candidate in order that finds its executable, the candidates
  // sharing one limit (see detect_python).
  RuntimeProbe first_of(const std::vector<Candidate>& candidates) const;

  ProbeOptions options_;
};

// One tool call's leave to wait for the runtimes' probes. However many of
// the call's steps ask (the command's rewrite, the shell's environment, the
// Python steps), the call waits for each entry at most once, and never past
// `deadline` on `clock` (the call's time-out) or `stop` (its
// cancellation). Shared by the steps of one call; thread-safe.
class ProbeWait {
 public:
  ProbeWait(const base::Clock& clock, base::SteadyTime deadline, std::stop_token stop = {})
      : clock_(clock), deadline_(deadline), stop_(std::move(stop)) {}
  ProbeWait(const ProbeWait&) = delete;
  ProbeWait& operator=(const ProbeWait&) = delete;

  // How the call's wait was cut short: Cancelled or TimedOut when its stop
  // or deadline came before the answers it waited for (Cancelled too when
  // the cache closed before they came); none otherwise.
  std::optional<base::WaitStatus> cut() const;

  // The call's bounds for a child it runs on the way (uv making its
  // environment): its deadline moved onto the steady clock (for the real
  // clock: the same time) and its stop.
  base::ChildWait child_wait() const;
  // Records that a step of the call was cut short by its bounds (a child
  // run within child_wait()), as a wait for the probes would be: Cancelled
  // when its stop fired, else TimedOut. The first cut stays.
  void mark_cut();
  // Waits on `cv` (with `lock` held, as Clock::wait_until) until `ready`,
  // within the call's deadline (on its clock) and its stop; when they come
  // first, marks the call cut (mark_cut) and answers false.
  bool wait_within(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   const std::function<bool()>& ready);

  // What a step of the call did instead of what it would have done, for
  // the call's answer (the shell's environment without the venv, while the
  // base Python is not known). The first stays.
  void note(std::string text);
  std::optional<std::string> noted() const;

 private:
  friend class RuntimesCache;
  const base::Clock& clock_;
  const base::SteadyTime deadline_;
  const std::stop_token stop_;
  mutable std::mutex mu_;
  std::set<RuntimeEntry> waited_{};        // under mu_: asked for, or waited for, once
  std::optional<base::WaitStatus> cut_{};  // under mu_
  std::optional<std::string> note_{};      // under mu_
};

// How many times its answer limit a probe of the process cache is given in
// the background (RuntimesCache::answer_within) before it is ended: a
// Python that answers in 12 s is learned, by one probe that every call
// shares.
inline constexpr int kProbeBackgroundFactor = 6;

// The runtimes as far as they are known. The first `get` starts a round of
// every probe with its `bin_dir` (which every later round uses too). Each
// probe's answer counts as it comes: found, absent, or "did not answer
// within its limit". An entry that answered found or absent is kept for the
// life of the cache; one whose probe did not answer in time (or whose ask
// was stopped) is asked again when a later `get` needs it, no probe of it
// runs and none of its last ask's probes that could not be ended lives
// (until then its answer stays "did not answer"): a round asks only what its caller needs and is
// not known, and each entry is asked by one round at a time, so a wrapper that hangs holds at most
// one probe at a time and is asked at most once per limit, and a round for one entry never waits
// behind another's. Rounds run on threads of the cache's own, so that a caller can stop waiting
// while its round goes on; a round ends at its limit, whatever its probes' children do.
//
// A `get` waits for the entries it `needed` and for those it `used` while
// an ask of them runs (a `used` entry is never asked again by it), each
// only once per ProbeWait, until each has
// answered, the wait's deadline or its stop; then it takes what is known:
// an entry not known (still asked, or never answered) is absent and listed
// in `asking`. Thread-safe.
class RuntimesCache {
 public:
  // Takes one probe's answer (from any thread).
  using Answer = std::function<void(RuntimeEntry, RuntimeProbe)>;
  // How a round asks: the probes of `entries`, in the folder the first
  // `get` gave, each answer handed to `answer` as it comes, at most once
  // per entry; an entry left without an answer (`stop` came first) is not
  // known. Returns once every probe has returned.
  // RuntimeDetector::ask_entries by default.
  using Ask = std::function<void(const std::optional<std::filesystem::path>& bin_dir,
                                 const std::vector<RuntimeEntry>& entries, std::stop_token stop,
                                 const Answer& answer)>;
  // A round whose answers all come at its end (tests change the detector
  // from round to round).
  using AskAll = std::function<DetectedRuntimes(const std::optional<std::filesystem::path>& bin_dir,
                                                const std::vector<RuntimeEntry>& entries)>;

  explicit RuntimesCache(RuntimeDetector detector = RuntimeDetector{});
  explicit RuntimesCache(Ask ask) : ask_(std::move(ask)) {}
  explicit RuntimesCache(AskAll ask);
  // close() without a deadline: a round's thread uses the cache to its end.
  ~RuntimesCache();
  RuntimesCache(const RuntimesCache&) = delete;
  RuntimesCache& operator=(const RuntimesCache&) = delete;

  // `wait` null: the caller waits without bounds (each round ends at its
  // limit).
  DetectedRuntimes get(const std::optional<std::filesystem::path>& bin_dir,
                       std::span<const RuntimeEntry> needed = {}, ProbeWait* wait = nullptr,
                       std::span<const RuntimeEntry> used = {});

  // A caller waits for one ask of an entry at most `limit` (on `clock`)
  // from its start: past it the entry is not answered within `limit`, for
  // every caller (DetectedRuntimes::unanswered, named by its first
  // candidate: "python3 did not answer within 10 s"), while its probe goes
  // on to its own limit (the detector's, longer) and its late answer is
  // kept; it is not asked again meanwhile. Without it a caller waits for
  // the ask's end. Call before the first `get`.
  void answer_within(std::chrono::milliseconds limit,
                     const base::Clock& clock = base::real_clock());

  // Stops the rounds' probes, waits within `bounds` for the rounds'
  // threads to end and starts none from then on: a `get` that needs what is
  // not known then finds its wait cut (Cancelled). A round still running
  // when the wait ends (a probe's step stuck in the kernel, on a mount that
  // never answers) is let go: its thread lets itself go when it ends. True
  // when no round is left running. Thread-safe; a later call waits for what
  // is left.
  bool close(const base::WaitBounds& bounds);

  // Rounds started so far.
  std::uint64_t rounds_started() const;
  // The rounds' threads still running. A round's thread lets itself go when
  // its round ends (nobody may be left to join it: its callers may all
  // have stopped waiting), so that an idle cache holds no thread.
  std::size_t rounds_running() const;

 private:
  // One entry's standing.
  struct Slot {
    std::uint64_t asks_begun = 0;
    std::uint64_t asks_ended = 0;
    // Holds an answer: found, absent, or not answered within the limit.
    bool answered = false;
    // The last ask's probes that did not answer and could not be ended:
    // while one lives the entry is not asked again.
    UnendedProbes unended{};
    // When the running ask began, on clock_.
    base::SteadyTime asked_at{};
    bool asking() const { return asks_begun != asks_ended; }
  };
  // Whether the running ask of `s` has passed the answer limit. Requires
  // mu_.
  bool past_answer_limit_locked(const Slot& s) const;
  Slot& slot(RuntimeEntry entry) { return slots_[static_cast<std::size_t>(entry)]; }
  // Found or absent: nothing left to ask. Requires mu_.
  bool settled_locked(RuntimeEntry entry);
  // Starts a round of `entries`. Requires `lock` on mu_ (released while a
  // round that no thread can be had for runs here).
  void start_round(std::unique_lock<std::mutex>& lock, std::vector<RuntimeEntry> entries);
  // Runs one round of `entries`, taking in each answer as it comes.
  void run_round(const std::vector<RuntimeEntry>& entries, std::stop_token stop);
  // What is known, with what is not listed. Requires mu_.
  DetectedRuntimes known_locked();

  const Ask ask_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  // All below under `mu_`.
  bool closed_ = false;
  std::uint64_t started_ = 0;  // rounds started
  std::optional<std::filesystem::path> bin_dir_{};
  std::array<Slot, 7> slots_{};
  std::optional<std::chrono::milliseconds> answer_limit_{};
  const base::Clock* clock_ = &base::real_clock();
  DetectedRuntimes value_{};
  std::stop_source stop_;
  // The rounds' threads not yet let go.
  std::list<std::thread> rounds_;
};

}  // namespace tessaron::tools::process
