#pragma once

// The tools' question "does my session still stand" (tools/session_standing.h)
// answered from the session store, for the calls of one run.
//
// The run acts for one session, bound when it began: the chat's log
// binding (session::LogBinding), which follows the rewrites that keep the
// session and never a log deleted and made again, or, for a run that holds
// no log, the run's record (session::RunMark, kept with the binding), into
// which the deletion writes. The session's scratch folder is the folder
// named by the scratch form of its id (sanitize_scratch_session_id) in the
// default scratch root (base::default_scratch_root), or a folder that a
// deletion of the session removes (written into the run's record, or read
// from the tombstones on disk: SessionStore::deleted_scratch_folders).
//
// The rule: a run of a deleted session never makes its scratch folder
// again. Inside a scratch folder that still stands (a deletion without
// abandon_scratch keeps it; one with it removes it later, with whatever is
// in it), its writes are made as any writer's. So only a folder named as a
// scratch folder is ever judged (every other folder is made at once,
// reading nothing), and it is made only while the session stands, judged
// under the session's locks as every writer judges
// (SessionStore::act_while_standing): no deletion intent names it, and its
// log is still the bound one, or its record holds no deletion. A deletion
// made by any process sharing the store, once recorded, keeps the run from
// making the folder again, also once its tombstone is gone; a deletion's
// removal, which holds the same locks, comes wholly before the judgement
// or wholly after the folder is made (and removes it).
//
// Nothing else is refused: another session's folder, a folder of a new
// session that took the id (its run has a binding of its own), a user's
// folder at the same place (written by a run of another session, or by
// none), a folder that reused an inode number: nothing here is known by a
// number or by a place alone.
//
// Once a deletion's tombstone is gone, a run that bound a log knows that
// its session is gone, but no longer a scratch root the deletion was given
// (its record holds it only for a run that began without a log): it is
// then refused its folder in the default scratch root only.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "session/errors.h"
#include "session/log_binding.h"
#include "session/store.h"
#include "tools/session_standing.h"

namespace tessaron::core {

class StoreSessionStanding final : public tools::SessionStanding {
 public:
  // `binding`: the run's binding (for a run that stores nothing, one that
  // never binds and holds only the run's record). `run_failure`: why the
  // run, holding no log, has no record: its scratch folder is then not
  // made, with that reason. `default_scratch_root` is resolved (links
  // followed) once, when the first folder is to be judged.
  StoreSessionStanding(session::SessionStore store, std::string session_id,
                       std::shared_ptr<const session::LogBinding> binding,
                       const std::filesystem::path& default_scratch_root,
                       std::optional<session::SessionError> run_failure = std::nullopt);

  base::Result<void, std::string> make_folder(const std::filesystem::path& folder,
                                              const std::function<int()>& make) const override;
  // Refused only when `folder` is or lies in the session's scratch folder,
  // the session no longer stands and that scratch folder is gone.
  base::Result<void, std::string> may_make(const std::filesystem::path& folder) const override;

 private:
  // The session's scratch folders other than the default one: those its
  // record names, then those the tombstones name. Fails with the error of
  // reading the tombstones.
  base::Result<std::vector<std::filesystem::path>, std::string> deleted_folders() const;
  // Why the scratch folder `scratch` may not be made: its text, and
  // whether the session no longer stands (rather than that it could not be
  // judged).
  struct Refusal {
    std::string text;
    bool deleted = false;
  };
  // Calls `act` while the session stands (see the top); the refusal
  // otherwise, `act` not called.
  std::optional<Refusal> judge(const std::filesystem::path& scratch,
                               const std::function<void()>& act) const;
  // The default scratch folder, resolved once; empty for an id of dots.
  const std::filesystem::path& default_folder() const;

  session::SessionStore store_;
  std::string session_id_;
  std::string scratch_name_;
  std::shared_ptr<const session::LogBinding> binding_;
  std::optional<session::SessionError> run_failure_;
  std::filesystem::path default_root_;
  mutable std::once_flag resolved_;
  mutable std::filesystem::path default_folder_;
};

}  // namespace tessaron::core
