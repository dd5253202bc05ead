#pragma once

// Which node, bun, Python and uv executables exist: the system's (found on
// PATH) and the application's own (beside the running executable). Each is
// started with a version option and its answer read; the first detection in
// a process runs the seven probes on seven threads at once, and what they
// answered is kept for the life of the process. A probe has a time limit (a
// wrapper that hangs must not hold every run up); one that outlives it
// leaves its entry absent and says so, since the executable may well be
// there on a machine too busy to answer in time: it is asked again when a
// later step needs it. A tool call waits for the probes at most once
// (ProbeWait), within its own time-out and cancellation.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/background_threads.h"
#include "base/clock.h"
#include "base/spawn.h"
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

// What looking for one executable gave: the executable, or nothing; and
// when nothing because a probe did not answer in time, that probe.
struct RuntimeProbe {
  std::optional<RuntimeInfo> found{};
  std::optional<UnansweredProbe> unanswered{};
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
// What the move of node, npm and pnpm to bun cannot do without.
inline constexpr RuntimeEntry kBunNeeds[] = {RuntimeEntry::kOwnBun, RuntimeEntry::kBun};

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
  // The absent entries whose probe was still running when the caller
  // stopped waiting for it (its own time-out or cancellation): not known
  // yet either way.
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
  // caller outside a call, which waits for at most one round). Blocking
  // within those bounds.
  static DetectedRuntimes detect(const std::optional<std::filesystem::path>& bin_dir,
                                 std::span<const RuntimeEntry> needed = {},
                                 ProbeWait* wait = nullptr);
  // The cache behind detect(): created on first use, never destroyed.
  static RuntimesCache& process_cache();
};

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
};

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

  // Runs `program args` (stdin empty) in a process group of its own and
  // reads the version piece of its trimmed stdout, else of its trimmed
  // stderr. Nothing found when it cannot start, exits unsuccessfully, times
  // out (the whole group is then killed, and the probe named unanswered)
  // or has no version piece. `path` is the program text, `app_local`
  // false. The stop of the process (base::ChildTable::end_all) ends the
  // group too.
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
// Python steps), the call waits at most once, and never past `deadline` on
// `clock` (the call's time-out) or `stop` (its cancellation). Shared by the
// steps of one call; thread-safe.
class ProbeWait {
 public:
  ProbeWait(const base::Clock& clock, base::SteadyTime deadline, std::stop_token stop = {})
      : clock_(clock), deadline_(deadline), stop_(std::move(stop)) {}
  ProbeWait(const ProbeWait&) = delete;
  ProbeWait& operator=(const ProbeWait&) = delete;

  // How the call's one wait was cut short: Cancelled or TimedOut when its
  // stop or deadline came before the round it waited for ended; none when
  // it has not waited or the round ended first.
  std::optional<base::WaitStatus> cut() const;

 private:
  friend class RuntimesCache;
  const base::Clock& clock_;
  const base::SteadyTime deadline_;
  const std::stop_token stop_;
  mutable std::mutex mu_;
  bool spent_ = false;                     // under mu_
  std::optional<base::WaitStatus> cut_{};  // under mu_
};

// The runtimes as far as they are known. The first `get` starts a round of
// every probe with its `bin_dir` (which every later round uses too). An
// entry whose probe answered, found or not, is kept for the life of the
// cache; one whose probe did not answer in time is asked again when a
// later `get` needs it (`needed`) and no round runs: one round at a time,
// all such entries together, so a wrapper that hangs holds at most one
// round of probes at a time and is asked at most once per limit. Rounds
// run on threads of the cache's own, so that a caller can stop waiting
// while its round goes on.
//
// A `get` waits only while the first round runs, or while a round asks for
// an entry it needs; and only when its ProbeWait has not waited yet, until
// the round ends, the wait's deadline or its stop. Otherwise it takes what
// is known at once: an entry still being asked is absent and listed in
// `asking`. Thread-safe.
class RuntimesCache {
 public:
  // How a round asks: the probes of the entries given, in the folder the
  // first `get` gave (RuntimeDetector::detect_entries by default; tests
  // change the detector from round to round).
  using Ask = std::function<DetectedRuntimes(const std::optional<std::filesystem::path>& bin_dir,
                                             const std::vector<RuntimeEntry>& entries)>;

  explicit RuntimesCache(RuntimeDetector detector = RuntimeDetector{});
  explicit RuntimesCache(Ask ask) : ask_(std::move(ask)) {}
  // Waits for the round still running (the stop of the process ends its
  // probes).
  ~RuntimesCache() = default;

  // `wait` null: the caller waits, without bounds, for at most one round.
  DetectedRuntimes get(const std::optional<std::filesystem::path>& bin_dir,
                       std::span<const RuntimeEntry> needed = {}, ProbeWait* wait = nullptr);

  // Rounds started so far.
  std::uint64_t rounds_started() const;

 private:
  // Runs one round of `entries` and takes in its answers.
  void run_round(std::vector<RuntimeEntry> entries);
  // What is known, with the entries being asked listed. Requires mu_.
  DetectedRuntimes known_locked() const;

  const Ask ask_;
  mutable std::mutex mu_;
  std::condition_variable_any settled_;
  // All below under `mu_`.
  bool probing_ = false;
  std::uint64_t started_ = 0;  // rounds started
  std::uint64_t ended_ = 0;    // rounds ended
  std::optional<std::filesystem::path> bin_dir_{};
  std::vector<RuntimeEntry> to_ask_ = kAllRuntimeEntries;
  std::vector<RuntimeEntry> in_round_{};
  DetectedRuntimes value_{};
  // Last: joined before the state above goes.
  base::BackgroundThreads rounds_;
};

}  // namespace tessaron::tools::process
