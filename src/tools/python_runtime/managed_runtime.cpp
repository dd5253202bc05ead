/*
 * Finds or makes the isolated Python environment of a host directory and hands out its execution
 * context or shell variables. Environments come from a background prewarm, tracked per host by
 * generation, or from resolve_through_cache, which builds on demand and caches per host and mode.
 * execution_context asks the prewarm first and then the cache; shell_environment looks at both but
 * makes nothing. Both routes call ensure_host under a per-host slot, so two builds do not run in
 * one directory at once. Mutexes guard the bookkeeping and are not held during a build.
 */
#include "tools/python_runtime/managed_runtime.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>

#include "base/home.h"
#include "base/remove_tree.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/path_checks.h"
#include "tools/python_runtime/uv_runner.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {
namespace {

namespace fs = std::filesystem;
using process::DetectedRuntimes;
using process::RuntimeInfo;
using Status = PythonRuntimePrewarmStatus;

// Stays at the maximum instead of wrapping to 0, so generation numbers do not go backwards.
std::uint64_t saturating_next(std::uint64_t generation) {
  return generation == std::numeric_limits<std::uint64_t>::max() ? generation : generation + 1;
}

// The outcome a prewarm left for generation `g`: its completed result, else
// the last result when that is g's, else the current one once finished
// (not when a later generation has begun: that one counts as preparing).
std::optional<PrepareOutcome> prewarm_outcome(const PythonRuntimePrewarmState& state,
                                              std::uint64_t g) {
  // A waiter for generation 3 may wake after 4 has begun; it still finds 3's result here, if 3
  // completed. The checks below serve when the map no longer holds it.
  if (auto it = state.completed_results.find(g); it != state.completed_results.end()) {
    return it->second;
  }
  if (state.last_completed_generation == g && state.last_result) return state.last_result;
  if (state.generation == g &&
      (state.status == Status::kReady || state.status == Status::kFailed) && state.result) {
    return state.result;
  }
  return std::nullopt;
}

// True when removing `dir` could take a home directory with it.
bool holds_home_directory(const fs::path& dir) {
  const base::PathKey key(dir);
  for (const auto& home : {base::home_directory_from_env(), base::home_directory()}) {
    if (home && base::PathKey(canonical_or_same(*home)).is_within(key)) return true;
  }
  return false;
}

// Holds a host's preparation slot until it goes.
class HostSlot {
 public:
  HostSlot() = default;
  // Takes over a slot that the caller has already marked busy under the mutex; nothing is locked
  // or set here. The three pointers lead into a HostLock, so the shared pointer to that must be
  // declared before the HostSlot and outlive it.
  HostSlot(std::mutex* mutex, std::condition_variable_any* changed, bool* busy)
      : mutex_(mutex), changed_(changed), busy_(busy) {}
  // The source loses its mutex pointer, which its destructor checks, so the busy flag is cleared
  // once and not while the new holder still works.
  HostSlot(HostSlot&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)),
        changed_(other.changed_),
        busy_(other.busy_) {}
  HostSlot& operator=(HostSlot&&) = delete;
  ~HostSlot() {
    if (!mutex_) return;
    {
      // The destructor locks the mutex itself, so the holder must have released it before; with
      // std::mutex a second lock by the same thread is undefined. The notification comes after
      // this block so that woken waiters do not run straight into the held lock.
      std::lock_guard lock(*mutex_);
      *busy_ = false;
    }
    changed_->notify_all();
  }

 private:
  std::mutex* mutex_ = nullptr;
  std::condition_variable_any* changed_ = nullptr;
  bool* busy_ = nullptr;
};

}  // namespace

ManagedPythonRuntime::ManagedPythonRuntime(ManagedRuntimeOptions options)
    : options_(std::move(options)) {}

// The preparation threads are joined first: `preparations_` is the last
// member.
ManagedPythonRuntime::~ManagedPythonRuntime() = default;

// The object is owned by a shared pointer because confined() calls shared_from_this. That pointer
// is itself on the heap and is not deleted, so the count does not reach zero at exit.
std::shared_ptr<ManagedPythonRuntime> ManagedPythonRuntime::process_wide() {
  // Never destroyed: the process may end while a preparation still runs.
  static auto* const instance =
      new std::shared_ptr<ManagedPythonRuntime>(std::make_shared<ManagedPythonRuntime>());
  return *instance;
}

// The first source that is set wins: the option's own function, then the cache, then a direct
// detection. The option's function receives the directory alone, so `needed`, `probes` and `used`
// have no effect with it.
DetectedRuntimes ManagedPythonRuntime::detect_runtimes(
    const std::optional<fs::path>& bin_dir, std::span<const process::RuntimeEntry> needed,
    process::ProbeWait* probes, std::span<const process::RuntimeEntry> used) {
  if (options_.detect) return options_.detect(bin_dir);
  if (options_.runtimes_cache != nullptr)
    return options_.runtimes_cache->get(bin_dir, needed, probes, used);
  return DetectedRuntimes::detect(bin_dir, needed, probes, used);
}

std::optional<fs::path> ManagedPythonRuntime::bin_dir() const {
  if (options_.bin_dir) return options_.bin_dir();
  // The running executable does not move: read its directory once.
  std::call_once(own_bin_dir_once_, [this] { own_bin_dir_ = process::infer_bin_dir(); });
  return own_bin_dir_;
}

fs::path ManagedPythonRuntime::scratch_root() const {
  return options_.scratch_root ? options_.scratch_root() : base::default_scratch_root();
}

// The confined resolver: the same runtime, each call checked against the
// roots it may write in.
class ManagedPythonRuntime::Confined final : public process::PythonContextResolver {
 public:
  // Shares ownership, so the runtime lives as long as a confined resolver is in use. The calls
  // below differ from the runtime's own in passing true for `confine`.
  explicit Confined(std::shared_ptr<ManagedPythonRuntime> runtime) : runtime_(std::move(runtime)) {}

  base::Result<process::EnvPairs, std::string> resolve_shell_environment_with_runtime_cwd(
      const std::string& cwd, const std::optional<std::string>& workspace,
      const std::optional<std::string>& runtime_cwd, std::stop_token,
      process::ProbeWait* probes) override {
    return runtime_->shell_environment(cwd, workspace, runtime_cwd, true, probes);
  }

  base::Result<ResolvedPythonExecutionContext, std::string>
  resolve_python_execution_context_with_runtime_cwd(const std::string& cwd,
                                                    const std::optional<std::string>& workspace,
                                                    const std::optional<std::string>& runtime_cwd,
                                                    PythonRuntimeMode mode, std::stop_token stop,
                                                    const SessionStanding* session,
                                                    process::ProbeWait* probes) override {
    return runtime_->execution_context(cwd, workspace, runtime_cwd, mode, std::move(stop), true,
                                       session, probes);
  }

 private:
  std::shared_ptr<ManagedPythonRuntime> runtime_;
};

// shared_from_this needs an object already owned by a shared pointer; on any other it throws
// std::bad_weak_ptr.
std::shared_ptr<process::PythonContextResolver> ManagedPythonRuntime::confined() {
  return std::make_shared<Confined>(shared_from_this());
}

// The workspace, or `cwd` without one, is tried before the scratch root. A host equal to the
// workspace is accepted, but one equal to the scratch root is not: it must lie below, since the
// root is common to the directories in it. No root means that the callers refuse isolation for
// this host.
std::optional<fs::path> ManagedPythonRuntime::confinement_root(
    const RuntimeHostDir& host, const std::string& cwd,
    const std::optional<std::string>& workspace) const {
  const base::PathKey key(host.path);
  const fs::path own = canonical_or_same(fs::absolute(workspace ? *workspace : cwd));
  if (key.is_within(base::PathKey(own))) return own;
  const fs::path scratch = canonical_or_same(scratch_root());
  if (key.is_within(base::PathKey(scratch)) && key != base::PathKey(scratch)) return scratch;
  return std::nullopt;
}

// Both callers hold the host's slot at this point, and a new caller must do the same, because the
// call shapes the directory on disk. The scratch claim is tried only for hosts flagged as session
// scratch; where it fails, the last but two argument asks for the greater care.
base::Result<process::PythonExecutionContext, std::string> ManagedPythonRuntime::ensure_host(
    const RuntimeHostDir& host, const RuntimeInfo& python, const DetectedRuntimes& runtimes,
    const std::optional<fs::path>& bin_dir, bool workspace_bound,
    const std::optional<fs::path>& confine_root, const base::ChildWait& uv_bounds,
    const SessionStanding* session) {
  // A directory found only by its parent's name is the runtime's to shape
  // when it made it (or took it over empty); any other is a user's folder
  // and gets the care a workspace gets.
  const bool own_scratch = host.session_scratch && claim_session_scratch(host.path, scratch_root());
  return ensure_python_environment(host.path, python, runtimes, bin_dir, workspace_bound, uv_bounds,
                                   !own_scratch, confine_root, session);
}

std::shared_ptr<ManagedPythonRuntime::PrewarmEntry> ManagedPythonRuntime::prewarm_entry(
    const fs::path& host, bool create) {
  const base::PathKey key(host);
  {
    std::shared_lock lock(prewarm_mutex_);
    if (auto it = prewarm_.find(key); it != prewarm_.end()) return it->second;
  }
  if (!create) return nullptr;
  // Another thread may have added the entry between the two locks, so the slot is looked up again
  // and filled only when empty. The table's lock protects the map alone; an entry's state has its
  // own mutex, and the shared pointer keeps the entry usable after the table is unlocked.
  std::unique_lock lock(prewarm_mutex_);
  auto& slot = prewarm_[key];
  if (!slot) slot = std::make_shared<PrewarmEntry>();
  return slot;
}

std::shared_ptr<ManagedPythonRuntime::HostLock> ManagedPythonRuntime::host_lock(
    const fs::path& host) {
  std::lock_guard lock(host_locks_mutex_);
  // The path is resolved first, so two spellings of one directory share a lock. Callers mark
  // `busy` rather than keep the mutex for the whole build, which lets others wait on the condition
  // variable and give up at a stop or time-out.
  auto& slot = host_locks_[base::PathKey(canonical_or_same(host))];
  if (!slot) slot = std::make_shared<HostLock>();
  return slot;
}

// --- The prewarm -----------------------------------------------------------

void ManagedPythonRuntime::end_preparations() { preparations_.close(); }

base::Result<PythonRuntimePrewarmSnapshot, std::string>
ManagedPythonRuntime::start_python_runtime_prewarm_with_runtime_cwd(
    const std::string& cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd, std::optional<PythonRuntimeScope> scope) {
  auto host = resolve_runtime_host_dir(cwd, workspace, runtime_cwd,
                                       default_python_runtime_scope(scope, workspace));
  if (!host) return base::Err(std::string(kNoIsolatedEnvironment));
  const auto bin = bin_dir();
  const DetectedRuntimes runtimes = detect_runtimes(bin, process::kPythonNeeds);
  auto base_python = base_python_runtime(runtimes);
  if (!base_python) return base::Err(std::move(base_python).error());
  const RuntimeInfo* python = *base_python;

  auto entry = prewarm_entry(host->path, true);
  std::uint64_t generation = 0;
  {
    // Looking at the state and claiming it happen under one lock, so of two simultaneous starts
    // one launches the work and the other gets its snapshot. A finished result that still fits the
    // host and the Python version is returned as it is. An abandoned entry gets a new generation
    // even if its old thread still runs; run_prewarm notices the mismatch.
    std::lock_guard lock(entry->mutex);
    auto& state = entry->state;
    if (state.status == Status::kPreparing) return prewarm_snapshot(host->path, state);
    if (state.result && *state.result &&
        prewarmed_context_is_valid(**state.result, host->path, python->version)) {
      return prewarm_snapshot(host->path, state);
    }
    state.generation = saturating_next(state.generation);
    state.status = Status::kPreparing;
    state.has_workspace_binding = workspace.has_value();
    state.result.reset();
    generation = state.generation;
  }

  std::optional<std::string> not_started;
  try {
    // The job receives copies because this call returns before it ends, and it shares `entry` so
    // that the state stays alive. `this` is a plain pointer, which holds because the destructor
    // joins the preparation threads before the other members go.
    if (!preparations_.start([this, host = *host, generation, given = workspace.has_value(), bin,
                              runtimes, python = *python, entry](std::stop_token stop) {
          run_prewarm(host, generation, given, bin, runtimes, python, entry, std::move(stop));
        })) {
      not_started = std::string(kPreparationsEnded);
    }
  } catch (const std::system_error& e) {
    not_started = "failed to start the preparation thread: " + std::string(e.what());
  }
  if (not_started) {
    // Without this the entry would stay in kPreparing and its waiters would have no one to wake
    // them. The generation is compared because the lock was free meanwhile: after an abandon or a
    // newer start the state is no longer this call's to change.
    std::lock_guard lock(entry->mutex);
    auto& state = entry->state;
    if (state.generation == generation) {
      PrepareOutcome failed = base::Err(std::move(*not_started));
      state.status = Status::kFailed;
      state.result = failed;
      state.completed_results.insert_or_assign(generation, failed);
      state.last_completed_generation = generation;
      state.last_result = failed;
      prune_prewarm_completed_results(state);
    }
    entry->changed.notify_all();
  }

  // Locked afresh, since the thread may have finished by now: the snapshot can already show ready
  // or failed instead of preparing.
  std::lock_guard lock(entry->mutex);
  return prewarm_snapshot(host->path, entry->state);
}

void ManagedPythonRuntime::run_prewarm(RuntimeHostDir host, std::uint64_t generation,
                                       bool workspace_given, std::optional<fs::path> bin_dir,
                                       DetectedRuntimes runtimes, RuntimeInfo python,
                                       std::shared_ptr<PrewarmEntry> entry, std::stop_token stop) {
  // The build runs before any lock on the entry is taken, so snapshots, waiters and an abandon are
  // not held up by it.
  PrepareOutcome outcome =
      prepare_managed_python_context(host, workspace_given, bin_dir, runtimes, python,
                                     PythonRuntimeMode::kForcedManaged, {}, stop);
  Status superseded_by = Status::kIdle;
  bool current = false;
  {
    std::lock_guard lock(entry->mutex);
    auto& state = entry->state;
    // Only the generation that is still current may publish. If generation 1 was abandoned during
    // the build, the state stands at 2 and the outcome of 1 is dropped. `superseded_by` then tells
    // an abandon, after which the scratch directory may go, from a newer start, which still wants
    // it.
    current = state.generation == generation;
    if (current) {
      state.status = outcome ? Status::kReady : Status::kFailed;
      state.result = outcome;
      state.completed_results.insert_or_assign(generation, outcome);
      state.last_completed_generation = generation;
      state.last_result = std::move(outcome);
      prune_prewarm_completed_results(state);
    } else {
      superseded_by = state.status;
    }
    entry->changed.notify_all();
  }
  if (current || superseded_by != Status::kAbandoned || !host.session_scratch) return;
  if (holds_home_directory(host.path)) return;

  // The scratch directory goes only while nothing prepares it again: under
  // the host's slot, and only when it is still abandoned.
  auto slot = host_lock(host.path);
  {
    std::unique_lock lock(slot->mutex);
    // At the stop the removal is left to a later abandon.
    if (!slot->changed.wait(lock, stop, [&] { return !slot->busy; })) return;
    slot->busy = true;
  }
  // Keeps the slot through the removal. A build that begins after the check below has to wait for
  // the slot, so it does not fill a directory that is being deleted.
  HostSlot held(&slot->mutex, &slot->changed, &slot->busy);
  {
    std::lock_guard lock(entry->mutex);
    if (entry->state.status != Status::kAbandoned) return;
  }
  // Judged now, at the removal: only a directory the runtime can show to be
  // its own goes.
  if (!is_runtime_session_scratch(host.path, scratch_root())) return;
  (void)base::remove_tree(host.path);
}

PrepareOutcome ManagedPythonRuntime::prepare_managed_python_context(
    const RuntimeHostDir& host, bool reuse, const std::optional<fs::path>& bin_dir,
    const DetectedRuntimes& runtimes, const RuntimeInfo& python, PythonRuntimeMode mode,
    std::optional<std::string_view> reason, std::stop_token stop) {
  const fs::path venv = host.path / ".venv";
  const fs::path interpreter = python_path_in_venv(venv);
  ResolvedPythonExecutionContext resolved;
  // An interpreter already present in the workspace's .venv is used as found, without the slot and
  // without ensure_host. `reuse` alone is not enough: when the interpreter is missing, the
  // environment is built like any other.
  if (reuse && path_exists(interpreter)) {
    resolved.context.python_executable = path_text(interpreter);
    resolved.context.env = managed_python_environment(host.path, venv, bin_dir, true);
    resolved.context.venv_dir = venv;
    resolved.context.workspace_bound = true;
  } else {
    auto slot = host_lock(host.path);
    {
      std::unique_lock lock(slot->mutex);
      // The wait gives false only when the stop arrives while the slot is still busy; a free slot
      // is taken even if a stop has been requested.
      if (!slot->changed.wait(lock, stop, [&] { return !slot->busy; })) {
        return base::Err(std::string(kCommandCancelled));
      }
      slot->busy = true;
    }
    HostSlot held(&slot->mutex, &slot->changed, &slot->busy);
    // The preparation's own limit and stop bound its uv runs.
    auto context = ensure_host(host, python, runtimes, bin_dir, reuse, std::nullopt,
                               base::ChildWait::within(kUvRunLimit, stop));
    if (!context) return base::Err(std::move(context).error());
    resolved.context = std::move(*context);
  }
  // The mode's own text goes before the caller's reason, and the fixed text is used when neither
  // exists.
  if (auto text = reason_text(mode)) {
    resolved.reason = std::string(*text);
  } else {
    resolved.reason = std::string(reason.value_or("auto-no-workspace-binding"));
  }
  resolved.venvless_ok = false;
  return resolved;
}

void ManagedPythonRuntime::abandon_python_runtime_prewarm_with_runtime_cwd(
    const std::string& cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd, std::optional<PythonRuntimeScope> scope) {
  auto host = resolve_runtime_host_dir(cwd, workspace, runtime_cwd,
                                       default_python_runtime_scope(scope, workspace));
  if (!host) return;
  auto entry = prewarm_entry(host->path, true);
  std::lock_guard lock(entry->mutex);
  // Raising the generation makes a running preparation drop its outcome; the thread itself is not
  // stopped here. Calls waiting in execution_context wake up, find no outcome for the generation
  // they waited on and go on to the cache.
  entry->state.generation = saturating_next(entry->state.generation);
  entry->state.status = Status::kAbandoned;
  entry->state.result.reset();
  entry->changed.notify_all();
}

std::optional<PythonRuntimePrewarmSnapshot>
ManagedPythonRuntime::get_python_runtime_prewarm_snapshot_with_runtime_cwd(
    const std::string& cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd, std::optional<PythonRuntimeScope> scope) const {
  auto host = resolve_runtime_host_dir(cwd, workspace, runtime_cwd,
                                       default_python_runtime_scope(scope, workspace));
  if (!host) return std::nullopt;
  // The table lock comes first and the entry's mutex second. The other methods here keep to that
  // order or hold one of them at a time; taking them the other way round could deadlock. A plain
  // find is used so that asking creates no entry.
  std::shared_lock table(prewarm_mutex_);
  auto it = prewarm_.find(base::PathKey(host->path));
  if (it == prewarm_.end()) return std::nullopt;
  std::lock_guard lock(it->second->mutex);
  return prewarm_snapshot(host->path, it->second->state);
}

base::Result<PythonRuntimePrewarmSnapshot, std::string>
ManagedPythonRuntime::require_python_runtime_ready(
    const std::string& cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd) const {
  auto host = resolve_runtime_host_dir(cwd, workspace, runtime_cwd, std::nullopt);
  if (!host) return base::Err(std::string(kNoIsolatedEnvironment));
  std::shared_lock table(prewarm_mutex_);
  auto it = prewarm_.find(base::PathKey(host->path));
  if (it == prewarm_.end()) return base::Err(std::string(kNotReady));
  std::lock_guard lock(it->second->mutex);
  const auto& state = it->second->state;
  // Answers from the present state without waiting for a running preparation. A failed one returns
  // the text of its own error, while an idle or abandoned one looks the same to the caller as a
  // host that was never prepared.
  switch (state.status) {
    case Status::kPreparing:
      return base::Err(std::string(kPreparing));
    case Status::kReady:
      return prewarm_snapshot(host->path, state);
    case Status::kFailed:
      if (state.result && !*state.result) return base::Err(state.result->error());
      return base::Err(std::string(kNotReady));
    case Status::kIdle:
    case Status::kAbandoned:
      break;
  }
  return base::Err(std::string(kNotReady));
}

std::optional<PythonRuntimePrewarmState> ManagedPythonRuntime::prewarm_state(
    const fs::path& host) const {
  std::shared_lock table(prewarm_mutex_);
  auto it = prewarm_.find(base::PathKey(host));
  if (it == prewarm_.end()) return std::nullopt;
  std::lock_guard lock(it->second->mutex);
  // A copy made under the lock, so the caller can read it while the prewarm goes on.
  return it->second->state;
}

// --- Context resolution ----------------------------------------------------

bool ManagedPythonRuntime::wait_for_other_call(std::condition_variable_any& changed,
                                               std::unique_lock<std::mutex>& lock,
                                               const std::stop_token& stop,
                                               process::ProbeWait* probes,
                                               const std::function<bool()>& ready) {
  // A caller outside a tool call (no wait of its own) is bounded by its
  // cancel alone, in plain sight.
  std::optional<process::ProbeWait> own;
  // emplace returns a reference into `own`, which lives until the wait is over. A wait given by
  // the caller brings its own bounds, so `stop` counts only for the one built here.
  if (probes == nullptr) probes = &own.emplace(base::real_clock(), base::kNoDeadline, stop);
  return probes->wait_within(changed, lock, ready);
}

base::Result<ResolvedPythonExecutionContext, std::string>
ManagedPythonRuntime::resolve_python_execution_context_with_runtime_cwd(
    const std::string& cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd, PythonRuntimeMode mode, std::stop_token stop,
    const SessionStanding* session, process::ProbeWait* probes) {
  return execution_context(cwd, workspace, runtime_cwd, mode, std::move(stop), false, session,
                           probes);
}

base::Result<ResolvedPythonExecutionContext, std::string> ManagedPythonRuntime::execution_context(
    const std::string& cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd, PythonRuntimeMode mode, std::stop_token stop,
    bool confine, const SessionStanding* session, process::ProbeWait* probes) {
  const auto bin = bin_dir();
  // The base Python first; uv only once an environment is to be made
  // (resolve_through_cache), so that a step that ends before never waits
  // for uv.
  const DetectedRuntimes runtimes = detect_runtimes(bin, process::kBasePythonEntries, probes);
  // Judged before the mode and the host, so a missing base Python is the error reported even where
  // isolation would be refused anyway.
  auto base_python = base_python_runtime(runtimes);
  if (!base_python) return base::Err(std::move(base_python).error());
  const RuntimeInfo* python = *base_python;
  auto host = resolve_runtime_host_dir(cwd, workspace, runtime_cwd, std::nullopt);
  std::optional<std::string_view> signal;
  if (workspace) signal = auto_managed_signal_reason(*workspace);
  if (mode == PythonRuntimeMode::kForcedDirect || !host) {
    return base::Err(std::string(kNoIsolatedEnvironment));
  }
  // Checked before the prewarm and the cache are consulted, so a confined call cannot receive a
  // ready environment that lies outside its roots.
  std::optional<fs::path> confine_root;
  if (confine) {
    confine_root = confinement_root(*host, cwd, workspace);
    if (!confine_root) return base::Err(std::string(kNoIsolatedEnvironment));
  }

  // The prewarm route: wait while the current generation prepares.
  if (auto entry = prewarm_entry(host->path, false)) {
    std::optional<PrepareOutcome> outcome;
    {
      std::unique_lock lock(entry->mutex);
      // The wait is tied to the generation seen now. If 4 is abandoned and 5 starts before this
      // thread wakes, the status reads preparing again, but the changed number still ends the
      // wait.
      const std::uint64_t g = entry->state.generation;
      // Waited for within this call's own time-out and cancel.
      const bool settled = wait_for_other_call(entry->changed, lock, stop, probes, [&] {
        return entry->state.status != Status::kPreparing || entry->state.generation != g;
      });
      if (!settled) {
        return base::Err(std::string(stop.stop_requested() ? kCommandCancelled : kEnvironmentBusy));
      }
      outcome = prewarm_outcome(entry->state, g);
    }
    if (outcome) {
      // A failed prewarm is final for this call: its error is returned and no build is tried. A
      // successful one that no longer fits, for instance after the Python version changed, falls
      // through to the cache. `outcome` is a copy, so moving from it leaves the shared state
      // intact.
      if (!*outcome) return base::Err(outcome->error());
      if (prewarmed_context_is_valid(**outcome, host->path, python->version)) {
        return validate_controlled_python_context(host->path, std::move(**outcome));
      }
    }
  }
  return resolve_through_cache(*host, workspace, mode, signal, bin, *python, confine_root,
                               std::move(stop), session, probes);
}

base::Result<ResolvedPythonExecutionContext, std::string>
ManagedPythonRuntime::resolve_through_cache(
    const RuntimeHostDir& host, const std::optional<std::string>& workspace, PythonRuntimeMode mode,
    std::optional<std::string_view> signal, const std::optional<fs::path>& bin_dir,
    const RuntimeInfo& python, const std::optional<fs::path>& confine_root, std::stop_token stop,
    const SessionStanding* session, process::ProbeWait* probes) {
  const std::string version = normalized_python_version(python.version);
  // The mode belongs to the key because the cached context carries a reason text that depends on
  // it. shell_environment looks under kAuto alone.
  std::pair<base::PathKey, PythonRuntimeMode> key{base::PathKey(host.path), mode};
  std::shared_ptr<CacheEntry> entry;
  {
    std::shared_lock lock(cache_mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) entry = it->second;
  }
  if (!entry) {
    std::unique_lock lock(cache_mutex_);
    auto& slot = cache_[std::move(key)];
    if (!slot) slot = std::make_shared<CacheEntry>();
    entry = slot;
  }

  {
    std::unique_lock lock(entry->mutex);
    // One call at a time builds for a key. A waiter that wakes goes round again: after a success
    // it finds the cached context, after a failure it finds none and becomes the next builder,
    // unless another waiter was quicker and `in_flight` is set once more. A cached context that no
    // longer fits is dropped before that decision.
    for (;;) {
      if (entry->cached) {
        if (cached_context_is_valid(*entry->cached, version, host.path)) {
          return entry->cached->resolved;
        }
        entry->cached.reset();
      }
      if (!entry->in_flight) break;
      // Another call builds it: waited for within this call's own bounds.
      if (!wait_for_other_call(entry->changed, lock, stop, probes,
                               [&] { return !entry->in_flight; })) {
        return base::Err(std::string(stop.stop_requested() ? kCommandCancelled : kEnvironmentBusy));
      }
    }
    // From here on the function must reach the place below where the flag is cleared. A return
    // added in between would leave later calls for this key waiting until their own bounds end.
    entry->in_flight = true;
  }

  // Build without any lock.
  base::Result<process::PythonExecutionContext, std::string> built =
      base::Err(std::string(kNoIsolatedEnvironment));
  const auto own_venv = workspace_existing_venv(workspace);
  if (own_venv && base::PathKey(*own_venv) == base::PathKey(host.path)) {
    const fs::path venv = host.path / ".venv";
    const fs::path interpreter = python_path_in_venv(venv);
    if (path_exists(interpreter)) {
      process::PythonExecutionContext context;
      context.python_executable = path_text(interpreter);
      context.env = build_environment(venv, bin_dir, std::nullopt);
      context.venv_dir = venv;
      context.workspace_bound = true;
      built = std::move(context);
    }
  } else {
    // Making the environment runs uv: its answer is waited for now, and
    // where the wait ended before it nothing is made.
    const DetectedRuntimes with_uv = detect_runtimes(bin_dir, process::kUvEntries, probes);
    auto uv = uv_runtime(with_uv);
    // Gives up only while an answer about uv is still outstanding. When uv was looked for and not
    // found, the code goes on, and ensure_host decides what can be done without it.
    if (!uv && (with_uv.asking.contains(process::RuntimeEntry::kOwnUv) ||
                with_uv.asking.contains(process::RuntimeEntry::kUv))) {
      built = base::Err(std::move(uv).error());
    } else {
      auto slot = host_lock(host.path);
      std::unique_lock slot_lock(slot->mutex);
      if (wait_for_other_call(slot->changed, slot_lock, stop, probes,
                              [&] { return !slot->busy; })) {
        slot->busy = true;
        // The mutex must be free before HostSlot exists, because that locks it again at its end.
        // Being free also lets other calls reach their timed wait during the build instead of
        // blocking on the lock.
        slot_lock.unlock();
        HostSlot held(&slot->mutex, &slot->changed, &slot->busy);
        // uv runs within the call's own time-out and cancel; one cut short
        // answers as the call's wait for the probes would.
        const base::ChildWait uv_bounds =
            probes != nullptr ? probes->child_wait() : base::ChildWait::within(kUvRunLimit, stop);
        built =
            ensure_host(host, python, with_uv, bin_dir, false, confine_root, uv_bounds, session);
        // Only a failed build counts as cut short; one that succeeds just past the deadline is
        // kept and returned normally.
        if (!built && probes != nullptr &&
            (uv_bounds.stop().stop_requested() ||
             std::chrono::steady_clock::now() >= uv_bounds.deadline())) {
          probes->mark_cut();
        }
      } else {
        built =
            base::Err(std::string(stop.stop_requested() ? kCommandCancelled : kEnvironmentBusy));
      }
    }
  }

  std::lock_guard lock(entry->mutex);
  // Cleared and announced on failure as well. The lock is kept to the end of the function, so a
  // woken waiter sees the entry only after the cached context has been stored or the error
  // returned.
  entry->in_flight = false;
  entry->changed.notify_all();
  if (!built) return base::Err(std::move(built).error());
  ResolvedPythonExecutionContext resolved;
  resolved.context = std::move(*built);
  if (auto text = reason_text(mode)) {
    resolved.reason = std::string(*text);
  } else {
    resolved.reason = std::string(signal.value_or("auto-no-workspace-binding"));
  }
  resolved.venvless_ok = false;
  // Checked before it is stored, so a refused context does not enter the cache and the next call
  // builds again. The version and host saved with it are what later lookups compare against.
  auto accepted = validate_controlled_python_context(host.path, std::move(resolved));
  if (!accepted) return accepted;
  entry->cached = CachedPythonContext{*accepted, version, host.path};
  return accepted;
}

base::Result<process::EnvPairs, std::string>
ManagedPythonRuntime::resolve_shell_environment_with_runtime_cwd(
    const std::string& cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd, std::stop_token, process::ProbeWait* probes) {
  return shell_environment(cwd, workspace, runtime_cwd, false, probes);
}

base::Result<process::EnvPairs, std::string> ManagedPythonRuntime::shell_environment(
    const std::string& cwd, const std::optional<std::string>& workspace,
    const std::optional<std::string>& runtime_cwd, bool confine, process::ProbeWait* probes) {
  const auto bin = bin_dir();
  // Without a host the pairs are the plain ones whatever the base Python
  // is: nothing is waited for (the process's first round of probes is
  // started all the same, for the steps to come).
  auto host = resolve_runtime_host_dir(cwd, workspace, runtime_cwd, std::nullopt);
  if (!host || (confine && !confinement_root(*host, cwd, workspace))) {
    static_cast<void>(detect_runtimes(bin, {}, probes));
    return build_environment(std::nullopt, bin, std::nullopt);
  }
  // With one they depend on it, so it is needed: one that did not answer
  // before is asked again (while no ask of it runs), and waited for within
  // the call's bounds and the probe's answer limit. A base Python not known
  // then never fails the command: it runs with the plain pairs, as without
  // a venv, and its answer says so (ProbeWait::note); the probe goes on in
  // the background, and a later command gets the venv.
  const DetectedRuntimes runtimes = detect_runtimes(bin, process::kBasePythonEntries, probes);
  auto base_python = base_python_runtime(runtimes);
  if (!base_python) {
    std::optional<std::string> note;
    // A probe still running gives one note, one that ended without an answer gives another with
    // the message of the first such probe. If neither applies there is nothing to explain, and the
    // plain pairs are returned without a note.
    if (runtimes.asking.contains(process::RuntimeEntry::kOwnPython) ||
        runtimes.asking.contains(process::RuntimeEntry::kPython)) {
      note = std::string(kShellPythonAsking);
    } else {
      for (const process::RuntimeEntry entry : process::kBasePythonEntries) {
        if (const auto* probe = runtimes.unanswered_probe(entry)) {
          note = std::string(kShellPythonUnanswered) + ": " + probe->message();
          break;
        }
      }
    }
    if (note && probes != nullptr) probes->note(std::move(*note));
    return build_environment(std::nullopt, bin, std::nullopt);
  }
  const RuntimeInfo* python = *base_python;
  const std::string version = normalized_python_version(python->version);

  std::optional<ResolvedPythonExecutionContext> prewarmed;
  {
    std::shared_lock table(prewarm_mutex_);
    if (auto it = prewarm_.find(base::PathKey(host->path)); it != prewarm_.end()) {
      std::lock_guard lock(it->second->mutex);
      const auto& state = it->second->state;
      // Only a finished prewarm is used; one still preparing is passed over rather than waited
      // for. The context is copied out so that both locks are released before its validity is
      // checked.
      if (state.status == Status::kReady && state.result && *state.result) {
        prewarmed = **state.result;
      }
    }
  }
  // The wrapper carries the very version and host it is checked against, so those two match by
  // construction and the check's remaining conditions decide.
  if (prewarmed && cached_context_is_valid(CachedPythonContext{*prewarmed, version, host->path},
                                           version, host->path)) {
    return prewarmed->context.env;
  }

  {
    std::shared_lock table(cache_mutex_);
    if (auto it = cache_.find({base::PathKey(host->path), PythonRuntimeMode::kAuto});
        it != cache_.end()) {
      std::lock_guard lock(it->second->mutex);
      const auto& entry = *it->second;
      // An entry that is being built is skipped too. Its mutex is not held during the build, so
      // this look does not wait for one.
      if (!entry.in_flight && entry.cached &&
          cached_context_is_valid(*entry.cached, version, host->path)) {
        return entry.cached->resolved.context.env;
      }
    }
  }

  const auto own_venv = workspace_existing_venv(workspace);
  const bool bound = own_venv && base::PathKey(*own_venv) == base::PathKey(host->path);
  const fs::path venv = managed_venv_dir(host->path, version);
  if (path_exists(python_path_in_venv(venv)) && path_exists(venv / "pyvenv.cfg")) {
    // The last resort is an environment already on disk, for example from an earlier process. It
    // must have its interpreter and its pyvenv.cfg, and an error from needs_recreate counts like a
    // yes: in doubt the command gets the plain pairs.
    if (auto recreate = needs_recreate(venv, version); recreate && !*recreate) {
      return managed_python_environment(host->path, venv, bin, bound);
    }
  }
  return build_environment(std::nullopt, bin, std::nullopt);
}

// Both routes of execution_context end here before a context is returned. Two places are allowed,
// the host's own .venv and the one in its runtime folder, and the executable must be that
// environment's interpreter. Both sides of each comparison are resolved, so an interpreter that is
// a link to the base Python still matches itself.
base::Result<ResolvedPythonExecutionContext, std::string> validate_controlled_python_context(
    const fs::path& host, ResolvedPythonExecutionContext resolved) {
  const auto& venv = resolved.context.venv_dir;
  if (!venv) return base::Err(std::string(kOutsideControlledVenv));
  const base::PathKey venv_key(canonical_or_same(*venv));
  const bool venv_ok = venv_key == base::PathKey(canonical_or_same(host / ".venv")) ||
                       venv_key == base::PathKey(canonical_or_same(runtime_folder(host) / ".venv"));
  const bool python_ok = base::PathKey(canonical_or_same(resolved.context.python_executable)) ==
                         base::PathKey(canonical_or_same(python_path_in_venv(*venv)));
  if (venv_ok && python_ok) return resolved;
  return base::Err(std::string(kOutsideControlledVenv) + ": " + resolved.context.python_executable);
}

}  // namespace tessaron::tools::python_runtime
