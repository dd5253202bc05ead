#include "core/session_standing.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "base/path_key.h"
#include "base/path_resolution.h"
#include "session/deletion.h"
#include "session/run_mark.h"

namespace tessaron::core {

namespace fs = std::filesystem;

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

base::Result<void, std::string> run(const std::function<int()>& make) {
  if (const int failed = make(); failed != 0) return base::Err(system_text(failed));
  return {};
}

bool says_deleted(const session::SessionError& error) {
  return error.kind == session::SessionErrorKind::kDeleted ||
         error.kind == session::SessionErrorKind::kPendingDeletion;
}

std::string gone_text(const fs::path& scratch) {
  return "the scratch folder " + scratch.string() + " is gone: its session was deleted";
}

}  // namespace

StoreSessionStanding::StoreSessionStanding(session::SessionStore store, std::string session_id,
                                           std::shared_ptr<const session::LogBinding> binding,
                                           const fs::path& default_scratch_root,
                                           std::optional<session::SessionError> run_failure)
    : store_(std::move(store)),
      session_id_(std::move(session_id)),
      scratch_name_(session::sanitize_scratch_session_id(session_id_)),
      binding_(std::move(binding)),
      run_failure_(std::move(run_failure)),
      default_root_(default_scratch_root) {}

const fs::path& StoreSessionStanding::default_folder() const {
  // Resolved on the first folder judged: a run that judges none costs
  // nothing here.
  std::call_once(resolved_, [this] {
    // An id of dots names no folder of its own below a root.
    if (scratch_name_.empty() || scratch_name_ == "." || scratch_name_ == "..") return;
    auto physical = base::resolve_physical(default_root_.native());
    default_folder_ = fs::path(physical ? *physical : default_root_.native()) / scratch_name_;
  });
  return default_folder_;
}

base::Result<std::vector<fs::path>, std::string> StoreSessionStanding::deleted_folders() const {
  std::vector<fs::path> folders;
  if (binding_ && binding_->run_mark() != nullptr) {
    if (auto marked = binding_->run_mark()->deletions()) folders = std::move(*marked);
  }
  // Recorded roots are stored as they resolved (absolute, links followed),
  // and folders are judged where the walk resolved them: compared as they
  // are.
  auto recorded = store_.deleted_scratch_folders(session_id_);
  if (!recorded) return base::Err(recorded.error().text());
  folders.insert(folders.end(), recorded->begin(), recorded->end());
  return folders;
}

std::optional<StoreSessionStanding::Refusal> StoreSessionStanding::judge(
    const fs::path& scratch, const std::function<void()>& act) const {
  if (binding_ && !binding_->bound() && binding_->run_mark() == nullptr && run_failure_) {
    return Refusal{"the scratch folder " + scratch.string() +
                       " is not made: this run has no record of its own: " + run_failure_->text(),
                   false};
  }
  base::Result<void, session::SessionError> acted =
      binding_ ? store_.act_while_standing(session_id_, *binding_, act)
               : store_.ensure_session_not_deleted(session_id_);
  if (!acted) {
    const session::SessionError& error = acted.error();
    if (says_deleted(error)) return Refusal{gone_text(scratch), true};
    return Refusal{error.text(), false};
  }
  if (!binding_) act();
  return std::nullopt;
}

base::Result<void, std::string> StoreSessionStanding::make_folder(
    const fs::path& folder, const std::function<int()>& make) const {
  // Only a folder named as one of the session's scratch folders can be
  // one: every other folder is made at once, reading nothing.
  const std::string name = folder.filename().native();
  std::optional<std::vector<fs::path>> marked;
  if (binding_ && binding_->run_mark() != nullptr) marked = binding_->run_mark()->deletions();
  bool named = !scratch_name_.empty() && name == scratch_name_;
  for (const fs::path& other : marked.value_or(std::vector<fs::path>{})) {
    named = named || other.filename().native() == name;
  }
  if (!named) return run(make);
  const base::PathKey key(folder);
  std::optional<fs::path> scratch;
  if (!default_folder().empty() && key == base::PathKey(default_folder())) {
    scratch = default_folder();
  } else if (auto folders = deleted_folders(); !folders) {
    // Intents that cannot be read say nothing of where the session's
    // folders lie: the folder is judged as one of them, and the judgement,
    // which reads them too, fails with their error.
    scratch = folder;
  } else {
    for (const fs::path& deleted : *folders) {
      if (key == base::PathKey(deleted)) scratch = deleted;
    }
  }
  if (!scratch) return run(make);
  int made = 0;
  if (auto refused = judge(*scratch, [&] { made = make(); })) {
    return base::Err(std::move(refused->text));
  }
  if (made != 0) return base::Err(system_text(made));
  return {};
}

base::Result<void, std::string> StoreSessionStanding::may_make(const fs::path& folder) const {
  const base::PathKey key(folder);
  std::optional<fs::path> scratch;
  if (!default_folder().empty() && key.is_within(base::PathKey(default_folder()))) {
    scratch = default_folder();
  } else {
    auto folders = deleted_folders();
    if (!folders) return base::Err(std::move(folders).error());
    for (const fs::path& deleted : *folders) {
      if (key.is_within(base::PathKey(deleted))) scratch = deleted;
    }
  }
  if (!scratch) return {};
  std::optional<Refusal> refused = judge(*scratch, [] {});
  if (!refused) return {};
  // A scratch folder that still stands is written as any folder: only one
  // that is gone would be made again (by the outside step, by its path).
  struct stat st {};
  if (refused->deleted && ::lstat(scratch->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::Err(std::move(refused->text));
}

}  // namespace tessaron::core
