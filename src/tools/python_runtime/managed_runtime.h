#pragma once

// The managed Python runtime of this process: the background preparation
// of each runtime host directory (the prewarm table), the context cache of
// the process pipeline's Python runs, and one preparation at a time per
// host directory.
//
// Lock order: a table's lock (the prewarm table, the cache map, the host
// locks map), then one entry; an entry's mutex is never held while a map
// lock is taken. No lock is held while uv runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/background_threads.h"
#include "base/path_key.h"
#include "base/result.h"
#include "tools/process/python_context.h"
#include "tools/process/runtime_detect.h"
#include "tools/python_runtime/base_runtimes.h"
#include "tools/python_runtime/host_dir.h"
#include "tools/python_runtime/prewarm_state.h"

namespace tessaron::tools::python_runtime {

// The error texts of this runtime.
inline constexpr std::string_view kNoIsolatedEnvironment =
    "unable to resolve an isolated Python environment; execution was blocked to avoid falling "
    "back to a system Python";
inline constexpr std::string_view kNotReady =
    "python environment is not ready; wait for prewarm to finish before executing Python";
inline constexpr std::string_view kPreparing =
    "python environment is preparing; wait until it reaches ready before executing Python";
inline constexpr std::string_view kOutsideControlledVenv =
    "resolved Python interpreter is outside the controlled venv; execution was blocked to avoid "
    "using a system Python";
inline constexpr std::string_view kCommandCancelled = "Command cancelled";
// A call's time-out came while another call still prepared the Python
// environment it needs.
inline constexpr std::string_view kEnvironmentBusy =
    "another call is still preparing this folder's Python environment";
inline constexpr std::string_view kPreparationsEnded =
    "the runtime is stopping: no preparation starts any more";

struct ManagedRuntimeOptions {
  // The detected runtimes for a bin directory; empty: the process-wide
  // detection (DetectedRuntimes::detect).
  std::function<process::DetectedRuntimes(const std::optional<std::filesystem::path>&)> detect{};
  // Without `detect`: the cache asked (within each call's wait for the
  // probes); none: the process-wide one. Must outlive the runtime.
  process::RuntimesCache* runtimes_cache = nullptr;
  // The directory of the running executable (B), put on managed PATHs;
  // empty function: infer_bin_dir().
  std::function<std::optional<std::filesystem::path>()> bin_dir{};
  // The runtime's own scratch root (is_runtime_session_scratch); empty
  // function: base::default_scratch_root().
  std::function<std::filesystem::path()> scratch_root{};
};

class ManagedPythonRuntime final : public process::PythonContextResolver,
                                   public std::enable_shared_from_this<ManagedPythonRuntime> {
 public:
  explicit ManagedPythonRuntime(ManagedRuntimeOptions options = {});
  // Joins every preparation thread still running (they are never
  // interrupted).
  ~ManagedPythonRuntime() override;
  ManagedPythonRuntime(const ManagedPythonRuntime&) = delete;
  ManagedPythonRuntime& operator=(const ManagedPythonRuntime&) = delete;

  // The process's runtime: real detection, created on first use and never
  // destroyed (a running preparation never holds up the process's exit).
  static std::shared_ptr<ManagedPythonRuntime> process_wide();

  // --- The prewarm. Scope: default_python_runtime_scope. ---

  // Starts the preparation of the resolved host directory on a thread of
  // its own and returns the snapshot right after: a new generation
  // ("preparing"), or the unchanged snapshot while one is preparing or the
  // ready context is still valid. Errors: kNoIsolatedEnvironment,
  // base_python_runtime's (kNoBasePython, or a probe that did not answer). Blocking (detection,
  // file checks), never for uv.
  base::Result<PythonRuntimePrewarmSnapshot, std::string>
  start_python_runtime_prewarm_with_runtime_cwd(const std::string& cwd,
                                                const std::optional<std::string>& workspace,
                                                const std::optional<std::string>& runtime_cwd,
                                                std::optional<PythonRuntimeScope> scope);

  // Gives the preparation up: a new generation, status "abandoned", the
  // outcome cleared, waiters woken. A running preparation finishes and its
  // outcome is discarded; a session scratch host that is the runtime's own
  // (is_runtime_session_scratch, checked again then) is then removed with
  // base::remove_tree. Nothing else is ever removed: not a workspace, not a
  // directory treated as one, not a directory that holds the home
  // directory. Nothing happens without a host directory.
  void abandon_python_runtime_prewarm_with_runtime_cwd(
      const std::string& cwd, const std::optional<std::string>& workspace,
      const std::optional<std::string>& runtime_cwd, std::optional<PythonRuntimeScope> scope);

  // For the process's stop, once its child processes are ended: asks every
  // preparation to stop (one waiting for its host directory gives up, and
  // an abandoned one leaves its scratch directory), waits until each has
  // returned (a uv run ends with its child) and joins its thread. A start
  // from then on fails its generation with kPreparationsEnded. Thread-safe;
  // a later call finds nothing to wait for.
  void end_preparations();

  // The current snapshot; absent without a host directory or an entry.
  // Never creates an entry.
  std::optional<PythonRuntimePrewarmSnapshot> get_python_runtime_prewarm_snapshot_with_runtime_cwd(
      const std::string& cwd, const std::optional<std::string>& workspace,
      const std::optional<std::string>& runtime_cwd, std::optional<PythonRuntimeScope> scope) const;

  // The snapshot when the run's host directory (no scope) is ready, else
  // kNoIsolatedEnvironment, kNotReady, kPreparing or the failure text.
  // Never waits.
  base::Result<PythonRuntimePrewarmSnapshot, std::string> require_python_runtime_ready(
      const std::string& cwd, const std::optional<std::string>& workspace,
      const std::optional<std::string>& runtime_cwd) const;

  // A copy of the prewarm state of `host` (its canonical path), absent
  // without an entry. For diagnostics and tests.
  std::optional<PythonRuntimePrewarmState> prewarm_state(const std::filesystem::path& host) const;

  // --- The process pipeline's contexts (PythonContextResolver). ---

  // Never prepares: a valid prewarmed or cached context's pairs, else the
  // pairs of the host's intact venv (managed_venv_dir), else PATH only.
  // Without a host the pairs are PATH only, whatever the probes say; with
  // one they depend on the base Python, which is needed: one that did not
  // answer before is asked again (RuntimesCache::get) within the call's
  // bounds. Never fails: while it is not known, the plain pairs, and the
  // call's answer notes why (kShellPythonAsking, or kShellPythonUnanswered
  // with the probe's message, given to `probes`).
  base::Result<process::EnvPairs, std::string> resolve_shell_environment_with_runtime_cwd(
      const std::string& cwd, const std::optional<std::string>& workspace,
      const std::optional<std::string>& runtime_cwd, std::stop_token stop,
      process::ProbeWait* probes = nullptr) override;

  // The prewarm's outcome (waiting while it prepares), else the cached
  // context of (host, mode), built once by one caller while the others
  // wait. Every context passes validate_controlled_python_context. The
  // waits end with kCommandCancelled when `stop` fires, and with
  // kEnvironmentBusy at the deadline of `probes` (marked cut).
  base::Result<ResolvedPythonExecutionContext, std::string>
  resolve_python_execution_context_with_runtime_cwd(const std::string& cwd,
                                                    const std::optional<std::string>& workspace,
                                                    const std::optional<std::string>& runtime_cwd,
                                                    PythonRuntimeMode mode, std::stop_token stop,
                                                    const SessionStanding* session = nullptr,
                                                    process::ProbeWait* probes = nullptr) override;

  // A resolver over this runtime for callers that may write only inside
  // each call's workspace (its `workspace`, else its `cwd`) and the
  // runtime's scratch root, as the cloud profile requires: a run whose
  // runtime host directory lies anywhere else gets kNoIsolatedEnvironment
  // and its shell environment is that of a run without one; a preparation
  // looks for the git exclude file no higher than that root. Shares this
  // runtime's state (prewarm table, cache); keeps it alive.
  std::shared_ptr<process::PythonContextResolver> confined();

  // The preparation a prewarm thread runs: the workspace's own interpreter
  // when `reuse` and `H/.venv/bin/python` exists, else
  // ensure_python_environment (one at a time per host; a session scratch
  // host is claimed first, claim_session_scratch, and is treated like a
  // workspace when that fails); reason by mode.
  PrepareOutcome prepare_managed_python_context(
      const RuntimeHostDir& host, bool reuse, const std::optional<std::filesystem::path>& bin_dir,
      const process::DetectedRuntimes& runtimes, const process::RuntimeInfo& python,
      PythonRuntimeMode mode, std::optional<std::string_view> reason, std::stop_token stop = {});

 private:
  struct PrewarmEntry {
    std::mutex mutex;
    std::condition_variable_any changed;
    PythonRuntimePrewarmState state;
  };
  struct CacheEntry {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<CachedPythonContext> cached;
    bool in_flight = false;
  };
  struct HostLock {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool busy = false;
  };

  class Confined;

  // Where a confined call may write: the root that holds `host` among the
  // call's workspace (else cwd) and the scratch root; none when neither.
  std::optional<std::filesystem::path> confinement_root(
      const RuntimeHostDir& host, const std::string& cwd,
      const std::optional<std::string>& workspace) const;
  base::Result<process::EnvPairs, std::string> shell_environment(
      const std::string& cwd, const std::optional<std::string>& workspace,
      const std::optional<std::string>& runtime_cwd, bool confine, process::ProbeWait* probes);
  base::Result<ResolvedPythonExecutionContext, std::string> execution_context(
      const std::string& cwd, const std::optional<std::string>& workspace,
      const std::optional<std::string>& runtime_cwd, PythonRuntimeMode mode, std::stop_token stop,
      bool confine, const SessionStanding* session, process::ProbeWait* probes);
  // ensure_python_environment for `host`, its session scratch claimed first.
  base::Result<process::PythonExecutionContext, std::string> ensure_host(
      const RuntimeHostDir& host, const process::RuntimeInfo& python,
      const process::DetectedRuntimes& runtimes,
      const std::optional<std::filesystem::path>& bin_dir, bool workspace_bound,
      const std::optional<std::filesystem::path>& confine_root, const base::ChildWait& uv_bounds,
      const SessionStanding* session = nullptr);
  std::filesystem::path scratch_root() const;
  // The one way a call waits for what another call, or a preparation,
  // holds (the prewarm of its host, the cache entry another call builds,
  // the host's preparation slot): on `changed` (with `lock` held) until
  // `ready`, within the call's time-out and cancel (`probes`, marked cut
  // when they come first); without `probes`, within `stop` alone. False
  // when the wait ended first (stop.stop_requested() tells a cancel).
  static bool wait_for_other_call(std::condition_variable_any& changed,
                                  std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                                  process::ProbeWait* probes, const std::function<bool()>& ready);
  // The detection (options_.detect, else the process-wide one) for a step
  // that cannot do without `needed` and uses `used` when known, within the
  // call's `probes` wait (RuntimesCache::get).
  process::DetectedRuntimes detect_runtimes(const std::optional<std::filesystem::path>& bin_dir,
                                            std::span<const process::RuntimeEntry> needed,
                                            process::ProbeWait* probes = nullptr,
                                            std::span<const process::RuntimeEntry> used = {});
  std::optional<std::filesystem::path> bin_dir() const;
  std::shared_ptr<PrewarmEntry> prewarm_entry(const std::filesystem::path& host, bool create);
  std::shared_ptr<HostLock> host_lock(const std::filesystem::path& host);
  void run_prewarm(RuntimeHostDir host, std::uint64_t generation, bool workspace_given,
                   std::optional<std::filesystem::path> bin_dir, process::DetectedRuntimes runtimes,
                   process::RuntimeInfo python, std::shared_ptr<PrewarmEntry> entry,
                   std::stop_token stop);
  base::Result<ResolvedPythonExecutionContext, std::string> resolve_through_cache(
      const RuntimeHostDir& host, const std::optional<std::string>& workspace,
      PythonRuntimeMode mode, std::optional<std::string_view> signal,
      const std::optional<std::filesystem::path>& bin_dir, const process::RuntimeInfo& python,
      const std::optional<std::filesystem::path>& confine_root, std::stop_token stop,
      const SessionStanding* session, process::ProbeWait* probes);

  ManagedRuntimeOptions options_;
  mutable std::once_flag own_bin_dir_once_;
  mutable std::optional<std::filesystem::path> own_bin_dir_;

  mutable std::shared_mutex prewarm_mutex_;
  std::map<base::PathKey, std::shared_ptr<PrewarmEntry>> prewarm_;

  std::shared_mutex cache_mutex_;
  std::map<std::pair<base::PathKey, PythonRuntimeMode>, std::shared_ptr<CacheEntry>> cache_;

  std::mutex host_locks_mutex_;
  std::map<base::PathKey, std::shared_ptr<HostLock>> host_locks_;

  // Last: the preparations use every member above, so they are joined
  // before any of those goes.
  base::BackgroundThreads preparations_;
};

// The context when its venv is H/.venv (or the runtime's own venv beside
// it, `H/.tessaron/python-runtime/.venv`, managed_venv_dir) and its
// interpreter is that venv's bin/python, each side made canonical (unchanged when that fails); else
// kOutsideControlledVenv (without a venv), or that text, ": " and the
// interpreter path.
base::Result<ResolvedPythonExecutionContext, std::string> validate_controlled_python_context(
    const std::filesystem::path& host, ResolvedPythonExecutionContext resolved);

}  // namespace tessaron::tools::python_runtime
