#pragma once

// Taking entries out of the workspace without losing content: what the
// undone turns created, and whatever stands in the way of a file put back.
// Each entry is taken out of the way first (MovedAsideFolder), then what
// was taken is judged and kept aside, or removed where the store holds its
// bytes.
//
// Between judging an entry and taking it from its name, the name can
// change hands. Every place that takes an entry out by name after judging
// it takes only what it judged, and never a folder for anything else:
//   - TakeOut::entry (what the undone turns created, what stands in the way
//     of a file put back, each entry of a folder taken file by file) and
//     TakeOut::take_at_name (a version taken out before a file is put at
//     its name, replace_file and fill_at_name): the entry is held open as
//     it is judged (judge_entry) and what was taken is compared with it;
//     anything else goes straight back, and the name is judged again;
//   - TakeOut::entry's folder, once emptied, is removed only where its name
//     still leads to the folder judged, and only while empty;
//   - replace_file's exchange: the version is linked first (the link holds
//     it) and what the exchange took out is compared with it; anything else
//     trades places back, and the name is judged again;
//   - a file the rollback made, taken back (made_at_name.h, remove_made,
//     killed_rollback.h), and a recorded temporary swept (restore_batches):
//     checked by what the rollback recorded of it after the take;
//   - and in each of them MovedAsideFolder::hold never takes a folder.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/judged_entry.h"
#include "tools/backup/moved_aside.h"
#include "tools/backup/own_folders.h"
#include "tools/backup/rollback_plan.h"
#include "tools/backup/rollback_workspace.h"

namespace tessaron::tools::backup {

// The copies the turns that stay hold, by the path they were saved from
// (below the session directory): a file whose bytes equal one of them may
// go, since nothing is lost.
using HeldCopies = std::unordered_map<std::string, std::vector<std::string>>;

// The runtime's own files are never the workspace's to undo: logs that
// `target` was passed over.
void passed_over(const std::filesystem::path& target);

// Takes files out of the workspace without losing content (MovedAsideFolder):
// each entry is taken out of the way first, then what was taken is judged:
// a regular file is moved aside into the session unless it is empty or its
// bytes equal a copy the store holds for its path; a symbolic link is
// moved aside as the link; a FIFO, a socket or a device is removed, never
// opened; a folder goes file by file, keeping its shape, and then goes
// itself. What is moved aside is named in `moved_aside`, what is removed in
// `removed`.
// Not thread-safe: one per rollback; everything given to it must outlive it.
class TakeOut {
 public:
  TakeOut(WorkspaceAccess& workspace, MovedAsideFolder& aside, const HeldCopies& held,
          const RollbackHook& hook, RestoreResult& result)
      : workspace_(workspace), aside_(aside), held_(held), hook_(hook), result_(result) {}

  // Whether an entry judged (its metadata, links not followed) is to be
  // taken; empty: anything is.
  using Wanted = std::function<bool(const struct stat&)>;

  // Takes out the entry `name` of the directory open at `dir`, at
  // `relative` below the workspace, where `wanted` says so of what stands
  // there when it is judged (held open, judge_entry), as what was judged:
  // where the name changed hands before the take, what was taken goes
  // straight back and the name is judged again, a few times; then the
  // rollback stops ("<path> changed while it was being taken out of the
  // way"). Nothing at the name, or nothing wanted: nothing is done.
  base::Result<void, BackupError> entry(int dir, const std::string& name,
                                        const std::string& relative, const Wanted& wanted = {});

  // The copies a file at `shown` may be shown equal to, and so removed:
  // those the turns that stay hold for its path, and `also` (the copy put
  // back over it), where given.
  std::vector<std::string> copies(const std::filesystem::path& shown,
                                  const std::string* also) const;

  // The seam: the entry at `shown` is judged and about to be taken.
  void judged(const std::filesystem::path& shown) const {
    if (hook_) hook_(RollbackStep::kJudged, shown);
  }

  // Lists what became of an entry taken out from `shown`.
  void note(const std::filesystem::path& shown, const Settled& settled);
  void note(const std::filesystem::path& shown, Settled&& settled);
  // Lists what became of the version a file put back at `target` from the
  // copy `put_back` (below the session directory) replaced: as note()
  // does, but one that held exactly the bytes put back (a file an earlier
  // try of the rollback put back, or the user's own) is not listed as
  // removed: nothing of it went, and `target` stands restored, listed so.
  void note_replaced_version(const std::filesystem::path& target, Settled settled,
                             const std::string& put_back);

  MovedAsideFolder& aside() { return aside_; }
  WorkspaceAccess& workspace() { return workspace_; }
  const RollbackHook& hook() const { return hook_; }

  // Notes the file `id` as the one put back at `target` (held by the
  // caller, as the plan holds it, for as long as this object).
  void note_put_back(const FileId& id, const std::filesystem::path& target) {
    put_back_.insert_or_assign(id, &target);
  }
  // The file `st`, taken out to put `target` back, is one this rollback put
  // back at another name: where a file system folds letter case, two
  // recorded names are one file. The later put-back then replaced the
  // earlier one's file (kept aside), and the answer says so.
  void note_replaced(const struct stat& st, const std::filesystem::path& target);
  // Takes the entry `name` of `dir` (at `target`, `relative` below the
  // workspace) out of the way of a file put back, by a rename: judged
  // first (held open) and, where `note`, its identity checked against the
  // files put back (note_replaced). None when nothing is at the name any
  // more, or something else than what was judged (a folder, another
  // entry, which stays or goes straight back): the caller judges the name
  // again. `found`, where given, receives what the name was judged to be
  // when anything stood there (and stays empty when nothing did), so that
  // the caller need not look at the name first.
  base::Result<std::optional<HeldEntry>, BackupError> take_at_name(
      int dir, const std::string& name, const std::string& relative, const std::string& shown,
      const std::filesystem::path& target, bool note, std::optional<struct stat>* found = nullptr);

  // Whether `st` is a file this rollback put back: a name that leads to it
  // (another spelling of its name, where the file system folds case) is
  // never taken out as a created file.
  bool was_put_back(const struct stat& st) const { return put_back_.contains(file_id(st)); }

 private:
  // The folder `judged`, at `name` of `parent`: everything in it first,
  // then the folder, now empty, where its name still leads to it.
  base::Result<void, BackupError> folder(const JudgedEntry& judged, int parent,
                                         const std::string& name, const std::string& relative);

  WorkspaceAccess& workspace_;
  MovedAsideFolder& aside_;
  const HeldCopies& held_;
  const RollbackHook& hook_;
  RestoreResult& result_;
  // What each file put back was put at.
  std::map<FileId, const std::filesystem::path*> put_back_;
};

// Undoes the creation of one file: whatever stands at its path now is
// taken out (TakeOut), unless it, or a folder on the way, is gone.
base::Result<void, BackupError> take_out_created(const Planned& planned, WorkspaceAccess& workspace,
                                                 TakeOut& take_out);

// What stands in the way of a file to put back, found before anything
// changes: a folder where the file goes, or something other than a folder
// (a file, a link, a FIFO) where a folder on its way must be.
struct Obstacle {
  std::string relative;  // below the workspace
  bool folder = false;   // a folder where a file goes
};

// Takes out what the plan found in the way, as far as it still is: a
// folder where a file goes, or anything but a folder on the way to one.
base::Result<void, BackupError> clear_the_way(const std::map<std::string, Obstacle>& obstacles,
                                              WorkspaceAccess& workspace, TakeOut& take_out);

}  // namespace tessaron::tools::backup
