#include "core/session_standing.h"

#include <system_error>
#include <utility>

#include "base/path_key.h"
#include "base/physical_path.h"
#include "session/deletion.h"

namespace tessaron::core {

namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

base::Result<void, std::string> run(const std::function<int()>& make) {
  if (const int failed = make(); failed != 0) return base::Err(system_text(failed));
  return {};
}

}  // namespace

StoreSessionStanding::StoreSessionStanding(session::SessionStore store, std::string session_id,
                                           std::shared_ptr<const session::LogBinding> binding,
                                           const fs::path& default_scratch_root)
    : store_(std::move(store)),
      session_id_(std::move(session_id)),
      binding_(std::move(binding)),
      default_root_(default_scratch_root) {}

std::optional<fs::path> StoreSessionStanding::scratch_folder_of(const fs::path& folder) const {
  // Resolved on the first folder a call makes: a run that makes none costs
  // nothing here.
  std::call_once(resolved_, [this] {
    const std::string name = session::sanitize_scratch_session_id(session_id_);
    // An id of dots names no folder of its own below a root.
    if (name.empty() || name == "." || name == "..") return;
    auto physical = base::resolve_physical(default_root_.native());
    default_folder_ = fs::path(physical ? *physical : default_root_.native()) / name;
  });
  const base::PathKey key(folder);
  if (!default_folder_.empty() && key.is_within(base::PathKey(default_folder_))) {
    return default_folder_;
  }
  // Recorded roots are stored as they resolved (absolute, links followed),
  // and the folder is where the walk resolved it: compared as they are.
  // Intents that cannot be read say nothing of where the session's folders
  // lie: the folder is then judged as one of them (and the judgement, which
  // reads them too, fails with their error).
  auto recorded = store_.deleted_scratch_folders(session_id_);
  if (!recorded) return folder;
  for (const fs::path& scratch : *recorded) {
    if (key.is_within(base::PathKey(scratch))) return scratch;
  }
  return std::nullopt;
}

base::Result<void, std::string> StoreSessionStanding::make_folder(
    const fs::path& folder, const std::function<int()>& make) const {
  const std::optional<fs::path> scratch = scratch_folder_of(folder);
  if (!scratch) return run(make);
  int made = 0;
  base::Result<void, session::SessionError> acted =
      binding_ ? store_.act_while_standing(session_id_, *binding_, [&] { made = make(); })
               : store_.ensure_session_not_deleted(session_id_);
  if (acted && !binding_) made = make();
  if (!acted) {
    const session::SessionError& error = acted.error();
    if (error.kind == session::SessionErrorKind::kDeleted ||
        error.kind == session::SessionErrorKind::kPendingDeletion) {
      return base::Err("the scratch folder " + scratch->string() +
                       " is gone: its session was deleted");
    }
    return base::Err(error.text());
  }
  if (made != 0) return base::Err(system_text(made));
  return {};
}

}  // namespace tessaron::core
