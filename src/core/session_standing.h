#pragma once

// The tools' question "does my session still stand" (tools/session_standing.h)
// answered from the session store, for the calls of one run.
//
// The run acts for one session, bound when it began: the chat's log
// binding (session::LogBinding), which follows the rewrites that keep the
// session and never a log deleted and made again. A folder lies in that
// session's scratch folder when it is, or lies below, the session's folder
// (sanitize_scratch_session_id of its id) in the default scratch root
// (base::default_scratch_root) or in a scratch root that a deletion of the
// session recorded (SessionStore::deleted_scratch_folders, read from the
// tombstones on disk). Such a folder is made only while the session
// stands, judged under the session's locks as every writer judges
// (SessionStore::act_while_standing): no deletion intent names it and its
// log is still the bound one. So a deletion made by any process sharing the
// store, once recorded, keeps the run from making the folder again; a
// deletion's removal, which holds the same locks, comes wholly before the
// judgement or wholly after the folder is made (and removes it).
//
// Nothing else is refused: another session's folder, a folder of a new
// session that took the id (its run has a binding of its own), a user's
// folder at the same place (written by a run of another session, or by
// none), a folder that reused an inode number: nothing here is known by a
// number or by a place alone.
//
// Once a deletion's tombstone is gone (its grace period past) the scratch
// root it recorded is no longer known: the run, whose log is gone, is then
// refused only its folder in the default scratch root.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "session/log_binding.h"
#include "session/store.h"
#include "tools/session_standing.h"

namespace tessaron::core {

class StoreSessionStanding final : public tools::SessionStanding {
 public:
  // `binding`: the run's binding (null for a run that writes no log: then
  // only the deletion intents are asked). `default_scratch_root` is
  // resolved (links followed) once, when the first folder is to be made.
  StoreSessionStanding(session::SessionStore store, std::string session_id,
                       std::shared_ptr<const session::LogBinding> binding,
                       const std::filesystem::path& default_scratch_root);

  base::Result<void, std::string> make_folder(const std::filesystem::path& folder,
                                              const std::function<int()>& make) const override;

 private:
  // The session's scratch folder that `folder` lies in, if any; `folder`
  // itself when the deletion intents cannot be read.
  std::optional<std::filesystem::path> scratch_folder_of(const std::filesystem::path& folder) const;

  session::SessionStore store_;
  std::string session_id_;
  std::shared_ptr<const session::LogBinding> binding_;
  std::filesystem::path default_root_;
  mutable std::once_flag resolved_;
  // The session's folder in the default root as it resolves; empty for an
  // id that names none.
  mutable std::filesystem::path default_folder_;
};

}  // namespace tessaron::core
