/*
 * Prepares the on-disk Python environment of one owner and links its commands to a shared shim.
 * materialize_python_runtime_owner checks the contract first, creates the directories, then takes
 * the in-process slot and the file lock, in that order, before it reads the stored manifest. That
 * text and the interpreter's presence decide whether uv runs. The install walks a list of index
 * attempts until one succeeds, and the manifest and links follow once the uv steps are done.
 * Failures travel up as error text, and the slot and the lock are released when their holders go
 * out of scope.
 */
#include "tools/python_runtime/owner_materialize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/file_lock.h"
#include "base/json_write.h"
#include "base/path_key.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tools/python_runtime/base_runtimes.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/json_state.h"
#include "tools/python_runtime/tool_dirs.h"
#include "tools/python_runtime/uv_runner.h"
#include "tools/python_runtime/write_if_changed.h"

namespace tessaron::tools::python_runtime {
namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

base::Result<void, std::string> create_dirs(const std::filesystem::path& dir,
                                            std::string_view what) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return base::Err("failed to create owner " + std::string(what) + " " + path_text(dir) + ": " +
                     ec.message());
  }
  return {};
}

// The in-process half of "one materialisation per owner": a slot per
// runtime id, kept for the life of the process, waited for within the
// call's bounds (another call may hold it for as long as its uv runs).
struct OwnerSlot {
  std::mutex mutex;
  std::condition_variable_any changed;
  // Ownership is this flag, not the mutex: the mutex is held only for moments, so a waiter can
  // give up at its deadline while the owner is still running uv.
  bool busy = false;
};

std::shared_ptr<OwnerSlot> owner_slot(const std::string& id) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<OwnerSlot>> table;
  // Guards the lookup only. The lock is gone before anyone waits on a slot, so a long preparation
  // of one id does not hold up another id.
  std::lock_guard lock(table_mutex);
  auto& entry = table[id];
  if (!entry) entry = std::make_shared<OwnerSlot>();
  return entry;
}

// Holds an owner's slot until it goes.
class HeldOwnerSlot {
 public:
  explicit HeldOwnerSlot(std::shared_ptr<OwnerSlot> slot) : slot_(std::move(slot)) {}
  // A copy would clear busy a second time, possibly while a later call already holds the slot.
  HeldOwnerSlot(const HeldOwnerSlot&) = delete;
  HeldOwnerSlot& operator=(const HeldOwnerSlot&) = delete;
  ~HeldOwnerSlot() {
    {
      // busy is cleared under the mutex so that a waiter cannot test it, find it true and then
      // miss the notification.
      std::lock_guard lock(slot_->mutex);
      slot_->busy = false;
    }
    // Every waiter wakes and tests busy again; the first to get the mutex sets it, and the others
    // go back to waiting.
    slot_->changed.notify_all();
  }

 private:
  std::shared_ptr<OwnerSlot> slot_;
};

base::Result<std::unique_ptr<HeldOwnerSlot>, std::string> take_owner_slot(
    const std::string& id, const base::WaitBounds& bounds) {
  auto slot = owner_slot(id);
  std::unique_lock lock(slot->mutex);
  // False means the wait ended with the slot still busy. The stop state then tells a cancel from a
  // passed deadline and picks the opening words of the error.
  if (!base::real_clock().wait_until(slot->changed, lock, bounds.deadline(), bounds.stop(),
                                     [&] { return !slot->busy; })) {
    return base::Err(
        std::string(bounds.stop().stop_requested() ? kOwnerWaitCancelled : kOwnerWaitTimedOut) +
        " another preparation of the Python runtime " + id);
  }
  // Set under the same lock that saw it false, so two callers cannot both take the slot.
  slot->busy = true;
  lock.unlock();
  return std::make_unique<HeldOwnerSlot>(std::move(slot));
}

// The cross-process half: an advisory lock held until the descriptor
// closes, waited for within the call's bounds (another process may hold it
// for as long as it likes): base/file_lock.h, tried again every
// kOwnerLockPoll.
base::Result<base::UniqueFd, std::string> lock_owner_root(const std::filesystem::path& root,
                                                          const base::WaitBounds& bounds) {
  // The lock file lies inside the owner's root, so that directory must exist before this is
  // called.
  const auto path = root / ".materialize.lock";
  // O_CLOEXEC closes the descriptor in programs this process starts, so a uv child cannot carry it
  // on. O_NOFOLLOW makes the open fail if the lock name is itself a symbolic link.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Err("failed to lock " + path_text(path) + ": " + errno_text(errno));
  auto locked =
      base::lock_file(fd.get(), base::FileLockMode::kExclusive, bounds, base::posix_file_ops(),
                      {base::real_clock(), base::real_sleeper(), kOwnerLockPoll});
  // The returned descriptor is the lock: the caller has to keep it for as long as it touches the
  // owner's files.
  if (locked) return fd;
  switch (locked.error().end) {
    case base::FileLockEnd::kRefused:
      break;
    case base::FileLockEnd::kTimedOut:
      return base::Err(std::string(kOwnerWaitTimedOut) + " the lock " + path_text(path) +
                       " another process holds");
    case base::FileLockEnd::kCancelled:
      return base::Err(std::string(kOwnerWaitCancelled) + " the lock " + path_text(path) +
                       " another process holds");
  }
  return base::Err("failed to lock " + path_text(path) + ": " + locked.error().message());
}

// The bounds of one uv run: the call's, and never past kUvRunLimit.
base::ChildWait uv_run_bounds(const base::WaitBounds& bounds) {
  // The cap counts from this call, so each uv run gets a fresh one, while the caller's deadline
  // stays fixed across all runs. The earlier of the two wins.
  const base::WaitBounds capped = base::WaitBounds::within(kUvRunLimit, bounds.stop());
  return base::ChildWait(std::min(bounds.deadline(), capped.deadline()), bounds.stop());
}

// One run of the install. With both fields empty uv is given no index from here and the result is
// not recorded.
struct InstallAttempt {
  std::optional<std::string> source_id;
  std::optional<std::string> index_url;  // set as UV_DEFAULT_INDEX
};

std::vector<InstallAttempt> install_attempts(
    const std::optional<process::PythonPackageCommandPolicy>& policy) {
  // The list is never empty: without a policy it holds one plain attempt. With a selected index
  // and two fallback candidates it holds three, the selected one first and the candidates in
  // policy order.
  if (!policy) return {InstallAttempt{}};
  std::vector<InstallAttempt> attempts;
  if (policy->selected_index_url) {
    attempts.push_back({policy->selected_source_id, policy->selected_index_url});
  } else {
    attempts.push_back({});
  }
  for (const auto& candidate : policy->fallback_candidates) {
    attempts.push_back({candidate.id, candidate.index_url});
  }
  return attempts;
}

base::Result<void, std::string> install_requirements(const PythonScriptRuntimeEnvironment& env,
                                                     const std::string& uv,
                                                     const std::filesystem::path& interpreter,
                                                     const std::vector<std::string>& requirements,
                                                     const std::filesystem::path& uv_cache,
                                                     const base::WaitBounds& bounds,
                                                     const OwnerMaterializeOptions& options) {
  // The arguments are the same for every attempt; only the environment variable naming the index
  // changes.
  std::vector<std::string> args = {"pip", "install", "--python", path_text(interpreter)};
  args.insert(args.end(), requirements.begin(), requirements.end());
  const std::string base_dir = path_text(env.root);
  // Whatever path the uv program has, this is an install command.
  // The indexes' health probes (each within its own limit) end at the
  // call's cancel too.
  auto policy = resolve_python_package_policy(options.index, base_dir, std::nullopt,
                                              process::PythonPackageCommandKind::kInstall,
                                              /*concurrent_probes=*/false, bounds.stop());
  // Stands until the first run replaces it, which happens because install_attempts gives at least
  // one attempt.
  base::Result<void, UvRunFailure> outcome = base::Err(UvRunFailure{"no installation attempt", {}});
  // Drops the detail kept for classifying a failure and leaves the caller only its text.
  auto answer = [&]() -> base::Result<void, std::string> {
    if (outcome) return {};
    return base::Err(outcome.error().text);
  };
  for (const InstallAttempt& attempt : install_attempts(policy)) {
    std::vector<std::pair<std::string, std::string>> extra_env;
    if (attempt.index_url) extra_env.emplace_back("UV_DEFAULT_INDEX", *attempt.index_url);
    outcome = run_uv_command(uv, args, env.root, uv_cache, uv_run_bounds(bounds), extra_env);
    // Cut by the call's bounds: no further attempt, and nothing recorded
    // against an index that was not given its chance.
    if (!outcome &&
        (bounds.stop().stop_requested() || base::real_clock().now() >= bounds.deadline())) {
      return answer();
    }
    // Judged by what the run said, never by the paths on its command line.
    if (attempt.source_id && attempt.index_url) {
      // Both successes and failures are recorded, with a failure kind only for the latter. An
      // attempt without a source id or URL has nothing to record against.
      record_python_package_command_result(
          options.index, base_dir, std::nullopt, process::PythonPackageCommandKind::kInstall,
          *attempt.source_id, *attempt.index_url, outcome.ok(),
          outcome ? std::nullopt : classify_uv_failure(outcome.error().detail));
    }
    if (outcome) return {};
  }
  // Reached when every attempt failed; the text is that of the last one, and earlier failures are
  // not joined to it.
  return answer();
}

}  // namespace

base::Result<void, std::string> write_owner_shim_executable(const std::filesystem::path& link,
                                                            const std::filesystem::path& shim) {
  std::error_code ec;
  std::filesystem::create_directories(link.parent_path(), ec);
  if (ec) return base::Err("failed to create parent dir: " + ec.message());
  // symlink_status looks at the link itself, so a link whose target is gone is still recognised as
  // one.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) {
    auto target = std::filesystem::read_symlink(link, ec);
    if (!ec && base::PathKey(target) == base::PathKey(shim)) return {};
  }
  // A link that could not be read is treated like one with the wrong target and replaced, so its
  // error must not leak into the steps below.
  ec.clear();
  // Asking about the link's own status also finds a dangling link. A plain exists(link) would deny
  // it, and create_symlink would then fail because the name is taken.
  if (std::filesystem::exists(std::filesystem::symlink_status(link, ec))) {
    // remove answers false without an error when the name has vanished in the meantime, which is
    // fine here. A directory that is not empty does give an error and is left in place.
    if (!std::filesystem::remove(link, ec) && ec) {
      return base::Err("failed to remove existing shim " + path_text(link) + ": " + ec.message());
    }
  }
  std::filesystem::create_symlink(shim, link, ec);
  if (ec) {
    return base::Err("failed to symlink Python shim " + path_text(shim) + " to " + path_text(link) +
                     ": " + ec.message());
  }
  return {};
}

base::Result<void, std::string> set_owner_shim_executable_permissions(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Err("failed to stat " + path_text(path) + ": " + errno_text(errno));
  }
  // chmod follows links, so going on would change the mode of the shared shim. Entries made by
  // write_owner_shim_executable end here.
  if (S_ISLNK(st.st_mode)) return {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Err("failed to stat " + path_text(path) + ": " + errno_text(errno));
  }
  if (::chmod(path.c_str(), 0755) != 0) {
    return base::Err("failed to chmod " + path_text(path) + ": " + errno_text(errno));
  }
  return {};
}

base::Result<PythonScriptRuntimeEnvironment, std::string> materialize_python_runtime_owner(
    const PythonRuntimeOwnerHint& owner, const base::WaitBounds& bounds,
    const OwnerMaterializeOptions& options) {
  // The contract's check, and the manifest it describes (written at the end).
  auto manifest = owner_manifest_value(owner);
  if (!manifest) return base::Err(manifest.error());
  const std::string manifest_text = base::dump_lossy(*manifest, 2);
  // From here on the sanitized id names the runtime, its directory and its slot; the manifest
  // keeps owner.id as given.
  auto env = python_script_runtime_environment(sanitize_python_owner_id(owner.id));
  if (!env) return base::Err(env.error());
  if (auto made = create_dirs(env->bin, "bin dir"); !made) return base::Err(made.error());
  // The root must exist before lock_owner_root, which creates its lock file there.
  if (auto made = create_dirs(env->root, "root dir"); !made) return base::Err(made.error());
  auto tool_dirs = persistent_python_tool_directories();
  if (!tool_dirs)
    return base::Err(std::string("failed to create owner uv cache dir: no directory"));
  if (auto made = create_dirs(tool_dirs->uv_cache, "uv cache dir"); !made) {
    return base::Err(made.error());
  }

  // Slot first, then file lock: threads of this process wait on the condition variable, and only
  // the slot's holder polls the file. Both stay held until return, so the manifest and the links
  // are written under them too, and they are released in reverse order.
  auto in_process = take_owner_slot(env->id, bounds);
  if (!in_process) return base::Err(std::move(in_process).error());
  auto across_processes = lock_owner_root(env->root, bounds);
  if (!across_processes) return base::Err(across_processes.error());

  const auto interpreter = python_path_in_venv(env->venv);
  const auto requirements = owner_runtime_packages(owner);
  std::error_code ec;
  // Read only after both locks are held, so that a call which waited sees the manifest the
  // previous holder wrote and can take the quick path.
  const auto stored_text = read_state_text(env->manifest);
  auto stored_lists_requirements = [&] {
    if (!stored_text) return false;
    if (*stored_text == manifest_text) return true;  // the common case: nothing changed
    auto stored = base::parse_strict_json_value(*stored_text);
    // Reached when the text differs, for instance by a new label: the same requirements still
    // spare the uv run, and the new text is written further down.
    return stored && manifest_lists_requirements(*stored, requirements);
  };
  // exists follows links, so an interpreter that is a link to a removed base Python counts as
  // missing and the environment is made again.
  const bool quick = std::filesystem::exists(interpreter, ec) &&
                     (requirements.empty() || stored_lists_requirements());
  auto bin_dir = [&] { return options.bin_dir ? options.bin_dir() : process::infer_bin_dir(); };

  if (!quick) {
    // The probes are waited for within the call's bounds too.
    process::ProbeWait probes(base::real_clock(), bounds.deadline(), bounds.stop());
    const auto runtimes = options.detect ? options.detect(bin_dir())
                                         : process::DetectedRuntimes::detect(
                                               bin_dir(), process::kPythonNeeds, &probes);
    auto found_python = base_python_runtime(runtimes);
    if (!found_python) return base::Err(std::move(found_python).error());
    const process::RuntimeInfo* base_python = *found_python;
    auto found_uv = uv_runtime(runtimes);
    if (!found_uv) return base::Err(std::move(found_uv).error());
    const process::RuntimeInfo* uv = *found_uv;
    // An existing interpreter is kept when only the requirements changed; the install then goes
    // into the same environment.
    if (!std::filesystem::exists(interpreter, ec)) {
      // --allow-existing lets uv work in a .venv directory that is there but lacks its
      // interpreter, --seed puts pip into it, and --no-python-downloads keeps uv to the base
      // Python found above.
      auto created = run_uv_process(uv->path,
                                    {"venv", path_text(env->venv), "--python", base_python->path,
                                     "--allow-existing", "--seed", "--no-python-downloads"},
                                    env->root, tool_dirs->uv_cache, uv_run_bounds(bounds));
      if (!created) return base::Err(created.error());
    }
    // A just-created environment holds no packages, whatever an old
    // manifest says: the requirements are installed whenever there are any.
    if (!requirements.empty()) {
      auto installed = install_requirements(*env, uv->path, interpreter, requirements,
                                            tool_dirs->uv_cache, bounds, options);
      if (!installed) return base::Err(installed.error());
    }
    // A successful exit of uv does not prove that the interpreter is at the path the manifest and
    // the callers rely on, so it is checked before the manifest is written.
    if (!std::filesystem::exists(interpreter, ec)) {
      return base::Err("owner Python runtime missing interpreter: " + path_text(interpreter));
    }
  }

  // An absent manifest is an empty optional, which differs from any text and is therefore written.
  // Coming after the install, a changed requirement list reaches the disk only once uv has
  // succeeded.
  if (stored_text != manifest_text) {
    if (auto written = write_if_changed_with_status(env->manifest, manifest_text); !written) {
      return base::Err(written.error());
    }
  }

  std::vector<std::string> entries;
  for (const auto& tool : owner.tools) entries.push_back(tool.executable);
  for (const auto& script : owner.scripts) entries.push_back(script.name);
  // An owner without entries needs no shim, so it succeeds even where the binary directory is
  // unknown.
  if (entries.empty()) return std::move(*env);
  const auto dir = bin_dir();
  if (!dir) return base::Err(std::string("failed to locate Tessaron binary directory"));
  const auto shim = *dir / kPythonShimName;
  if (!std::filesystem::exists(shim, ec)) {
    return base::Err("missing Tessaron Python shim executable: " + path_text(shim));
  }
  for (const auto& name : entries) {
    // owner_manifest_value has already refused names with a slash, "." and "..", so each link
    // lands directly in bin. If a tool and a script share a name, the second pass finds the link
    // already right and leaves it.
    const auto link = env->bin / std::string(base::trim_unicode(name));
    if (auto r = write_owner_shim_executable(link, shim); !r) return base::Err(r.error());
    if (auto r = set_owner_shim_executable_permissions(link); !r) return base::Err(r.error());
  }
  return std::move(*env);
}

}  // namespace tessaron::tools::python_runtime
