#pragma once

// Where a rollback puts the files it takes out of the workspace or
// replaces: below the checkpoint session directory, never unlinked, so that
// content the checkpoints did not record (a file renamed into a recorded
// name, one a restore made earlier, one in the way of a folder, the user's
// own edit of a file put back) survives the rollback. Nothing tells a file
// the turn made from one it only moved there, so no file with content is
// ever destroyed on that ground: only one shown to hold nothing to keep
// (empty, the bytes of a copy the store holds, a FIFO, socket or device) is
// removed. The folders stay as long as the session (the clean-up of idle
// sessions removes them with it).
//
// A rollback acts on the object it took, never on a name it judged
// earlier: an entry is first taken out of the way (renamed or linked into
// the folder, or, where that is another mount, into a private holding
// folder made beside it), and only what was taken is then judged, compared,
// copied and removed. A save by rename at the name meanwhile stays in the
// workspace.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/descriptor_budget.h"
#include "base/held_folders.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/judged_entry.h"
#include "tools/backup/name_moves.h"
#include "tools/backup/store_copies.h"

namespace tessaron::tools::backup {

// An entry a rollback has taken hold of (MovedAsideFolder::hold) and not yet
// settled: in the moved-aside folder already, or in a private holding
// folder made beside where it was (across mounts).
struct HeldEntry {
  std::shared_ptr<const base::HeldDescriptor> dir;  // the folder that holds it
  std::string name;                                 // its name there
  std::string relative;                             // where it was, below the workspace
  std::string shown;                                // where it was, as answers name it
  bool aside = false;                               // dir is a folder of the moved-aside folder
  int workspace_dir = -1;                           // the workspace folder it was in (not owned)
  std::string original;                             // its name there
  bool name_is_its_own = false;                     // it may go back there (not a temporary's name)
  std::optional<struct stat> known;  // its metadata, when the caller read it where it is held
  // Its metadata as hold read it once taken, where hold was given what it
  // judged: who it is, not what it holds by now.
  std::optional<struct stat> taken_as;
  std::string holding;         // the holding folder's name there, when one was made
  std::string holding_record;  // the record of that folder (HoldingRecorder)
  std::filesystem::path to;    // aside: where it is, as answers name it
  // Not the entry the caller judged (hold's `judged`), and it could not go
  // back to its name (taken meanwhile): settled like anything taken, and
  // the name is judged again.
  bool not_judged = false;
};

// A checkpoint copy its caller holds open (the copy a file put back was
// filled from), so that settle compares with it without opening it again:
// `below` the session directory, open at `fd`, looked at as `st`; `bytes`,
// where given, its whole content as just read, compared without reading it
// again.
struct OpenCopy {
  const std::string* below = nullptr;
  int fd = -1;
  const struct stat* st = nullptr;
  const std::string* bytes = nullptr;
};

// What became of an entry a rollback took out.
struct Settled {
  enum class Outcome {
    kGone,        // nothing was there any more
    kMovedAside,  // kept, at `to`
    kRemoved,     // held nothing to keep
  };
  Outcome outcome = Outcome::kGone;
  std::filesystem::path to;
  // kRemoved: the copy (below the session directory) whose bytes it held
  // exactly; empty where it held nothing or was no regular file.
  std::string equal_to = {};
};

// Records each holding folder before it is made, so that one a killed
// rollback leaves is found and emptied by the next (`record`: the
// workspace folder open at `dir_fd`, its path below the workspace, the
// holding folder's name, and the rollback's placeholder token; gives the
// record's name, or an error, and then no holding folder is made), and
// forgets it once it is gone (`forget`).
struct HoldingRecorder {
  std::function<base::Result<std::string, BackupError>(int dir_fd, const std::string& relative_dir,
                                                       const std::string& holding,
                                                       const std::string& token)>
      record;
  std::function<void(const std::string& record)> forget;
  // Records a moved-aside folder (its name below "moved-aside") and the
  // rollback's placeholder token before the folder is made, so that a
  // killed rollback's folder is listed by the next; gives the record's
  // name, or an error (then no folder is made).
  std::function<base::Result<std::string, BackupError>(const std::string& folder,
                                                       const std::string& token)>
      folder;
};

// Whether the entry `name` of the folder open at `dir` is a placeholder a
// take made there (MovedAsideFolder::hold) and a kill left: a symbolic link
// holding exactly `token`, the random text the rollback wrote in the record
// of that folder before the folder was made. It holds nothing of anyone's.
// An empty token (a record of a build that made no such links) matches
// nothing.
bool is_placeholder(int dir, const std::string& name, const std::string& token);

// The folder of one rollback: <session>/moved-aside/<random UUID>/, made
// (private, 0700) with the first entry. Not thread-safe: one per rollback.
class MovedAsideFolder {
 public:
  // `session_fd` is the session directory held open (O_PATH is enough),
  // `session_dir` its path as answers show it. Everything is made and moved
  // relative to `session_fd`, never through the path, so a link swapped in
  // for the checkpoint store meanwhile is never written through. The
  // folders are made through `ops` (mkdirat). `taken`, when set, is called
  // with the path an entry was at once it has been taken out of the
  // workspace and before it is judged, compared, copied or removed (a seam
  // for tests).
  MovedAsideFolder(int session_fd, std::filesystem::path session_dir, base::FileOps& ops,
                   std::function<void(const std::filesystem::path&)> taken = {});

  // Takes the entry `name` of the directory open at `dir_fd` (at
  // `relative`, "/"-separated, below the workspace; `shown` as answers name
  // it) out of the workspace: renamed into the folder at `relative`, or,
  // where the folder is on another mount, into a private (0700) holding
  // folder made beside it. With `link` set, a hard link is made instead and
  // the entry stays at its name (the caller replaces it, then settles what
  // it held).
  //
  // A folder is never taken (a folder goes file by file, TakeOut): the
  // rename goes over a placeholder of the rollback's own made at the place
  // first, a symbolic link holding the rollback's token (is_placeholder),
  // and a folder cannot replace it (ENOTDIR), so a folder that came to the
  // name after the judging stays there, untouched, even if the rollback is
  // killed at that moment. The token is in the record of the folder the
  // placeholder is made in, written before that folder was made, so a
  // placeholder a kill leaves is known as the rollback's own and cleared
  // without a word by the next (killed_rollback.h). This rests on a plain
  // rename over a link; where the link cannot be made (a file system
  // without symbolic links) or the rename over it is refused, the entry is
  // renamed to a free place (rename_into_own), and a folder found taken
  // goes straight back.
  //
  // With `judged` (the entry the caller judged, held open), what was taken
  // must be that entry (is_judged); anything else goes straight back to its
  // name, replacing nothing (move_back), and hold fails as if the entry were
  // gone: the caller judges the name again. Where it cannot go back (the
  // name was taken again meanwhile), it is held with `not_judged` set.
  //
  // Fails with ENOENT's error when the entry is gone (or a folder, or an
  // entry other than `judged`, is at the name), "<shown>: <system error
  // text>" otherwise, or "<shown>: unsafe checkpoint directory <dir>:
  // <why>" when a folder on the way is not a private directory of this
  // user; then the workspace is as it was.
  base::Result<HeldEntry, BackupError> hold(int dir_fd, const std::string& name,
                                            const std::string& relative, const std::string& shown,
                                            bool link, const JudgedEntry* judged = nullptr);

  // Settles an entry taken out (hold): judged as it is now, never by what
  // stood at its name before. A regular file that is empty or holds exactly
  // the bytes of one of `copies` (checkpoint copies below the session
  // directory) is removed; so is a FIFO, socket or device (never opened).
  // Anything else is kept: where it is already in the folder it stays;
  // from a holding folder a regular file is copied (content, bits, owner
  // where permitted; a file of the server's own with bits that forbid
  // reading it is opened by giving it the read bit for the moment, in the
  // private holding folder, and keeps its bits), the copy and its folder
  // flushed to disk, and only then the held file unlinked; a file that
  // grew or changed while it was copied is copied again; a symbolic link
  // is made again as the link; a folder swapped in for a file is put back
  // at its name and fails the rollback ("<shown> changed while it was being
  // moved aside"). A file that changed between its judging and its removal
  // is kept after all (copied from the descriptor held). The holding folder
  // is removed when it is empty. Fails with "<shown>: <system error text>";
  // nothing is lost then: what was held goes back to its name where it was
  // taken from there (take) and the name is still free; otherwise it stays
  // where it is held, and a holding folder is named in the error
  // ("... (kept in <dir>/.tessaron-held.<uuid>/<name>)").
  // A regular file that hold looked at as it took it (`taken_as`), and
  // found not empty, is judged by that look: its size only tells which
  // copies to compare it with, which reads it as it is now; an empty one is
  // looked at again, since it would go without a comparison. `open`, where
  // given, is one of `copies` the caller holds open.
  base::Result<Settled, BackupError> settle(HeldEntry held, const std::vector<std::string>& copies,
                                            const OpenCopy* open = nullptr);

  // Opens the checkpoint copy `below` the session directory, following no
  // link on the way or at it; its folder stays held for the next copy while
  // the descriptor budget has room (StoreCopies). Fails with the errno
  // value (ENOENT when it or a folder on the way is missing).
  base::Result<base::UniqueFd, int> open_copy(const std::string& below) {
    return copies_.open(below);
  }
  // Looks at that copy without opening it (StoreCopies::look).
  base::Result<std::optional<struct stat>, int> look_at_copy(const std::string& below) {
    return copies_.look(below);
  }

  // Where a file settle removes from the moved-aside folder goes instead of
  // being unlinked there: a folder of the session removed after the
  // rollback answers (UndoneTurns::make_folder), made by `make` when first
  // needed. Without it, such files are unlinked.
  void drop_into(std::function<base::Result<base::UniqueFd, int>()> make) {
    make_drop_ = std::move(make);
  }

  // What the file systems met so far lack (name_moves.h).
  FileSystemLacks& lacks() { return lacks_; }
  // The calls it makes on files, and its callers with it.
  base::FileOps& ops() { return ops_; }

  // The session directory's path, as answers name it (HeldEntry::to lies
  // below it).
  const std::filesystem::path& session_dir() const { return session_dir_; }

  // Looks once more, just before the answer, at each file removed into the
  // drop folder (drop_into): one written to since it was judged holds
  // something to keep after all, and is moved aside at its place. Gives
  // each such file's place (as answers name it) and where it is now.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> keep_what_changed();

  // Holding folders are recorded through `recorder` (without one, not).
  void record_holdings_with(HoldingRecorder recorder) { recorder_ = std::move(recorder); }

  // Removes the holding folder of `held` (its record with it) where it is
  // empty; false when it is not.
  bool release_holding(const HeldEntry& held);

  // The rollback has answered (or stopped with an error naming what it
  // did): the records of its moved-aside folders go.
  void forget_folders();

  // hold (renaming) and settle in one.
  base::Result<Settled, BackupError> take(int dir_fd, const std::string& name,
                                          const std::string& relative, const std::string& shown,
                                          const std::vector<std::string>& copies);

 private:
  // The place for the entry at `relative`: its parent folder below the
  // folder, open, made as needed. A name already used in this folder (the
  // same path taken twice in one rollback) starts a new folder.
  base::Result<void, BackupError> place(const std::string& relative, const std::string& shown);
  // settle, but leaves what failed where it is.
  base::Result<Settled, BackupError> settle_held(HeldEntry& held,
                                                 const std::vector<std::string>& copies,
                                                 const OpenCopy* open);
  // Whether the regular file open at `fd` (size `size`) holds exactly the
  // bytes of one of `copies`.
  // The file is opened by `open_file` (a descriptor, or -1) only where a
  // copy of its size is found.
  bool equals_a_copy(const std::function<int()>& open_file, off_t size,
                     const std::vector<std::string>& copies, const OpenCopy* open);
  // The copy equals_a_copy last found equal.
  std::string equal_to_;
  // Takes a held entry that holds nothing to keep away: renamed into the
  // drop folder where it lies in the moved-aside folder, else unlinked.
  // False, with errno set, when it could not be.
  bool remove(const HeldEntry& held);
  // Renames the entry `from` of `from_dir` to `to` in `to_dir` (a folder of
  // the rollback's own) where it is not a folder (hold). 0, or -1 with
  // errno set: EEXIST when `to` is taken, ENOENT when nothing or a folder
  // stands at `from` (a folder found taken on the fallback way has gone
  // back to its name).
  int take_unless_folder(int from_dir, const char* from, int to_dir, const char* to,
                         const std::string& shown_dir);
  // Copies the regular file open at `fd` into the place of `held`: written
  // as "<name>.tessaron-copy", flushed, renamed to its name and its folder
  // flushed; made again while the file changes under the copy. `st` is what
  // the file was judged to be, and ends as what was copied. With
  // `over_own_copy`, the copy replaces the one this rollback made of the
  // same file before (which it names).
  base::Result<void, BackupError> copy_in(int fd, struct stat& st, HeldEntry& held,
                                          bool over_own_copy = false);

  int session_fd_;
  std::filesystem::path session_dir_;
  base::FileOps& ops_;
  std::function<void(const std::filesystem::path&)> taken_;
  StoreCopies copies_;  // the checkpoint copies, their folders held open
  std::function<base::Result<base::UniqueFd, int>()> make_drop_;
  base::UniqueFd drop_;  // made at the first removal from the folder
  std::size_t dropped_ = 0;
  std::string last_dropped_;  // the name the last remove() gave in drop_, if any
  // The files removed into drop_, with where they were and what they were
  // when judged.
  struct Dropped {
    std::string name;
    std::string relative;
    std::string shown;
    struct stat judged;
  };
  std::vector<Dropped> dropped_files_;
  std::string name_;       // the folder's random name, empty until the first entry
  base::UniqueFd folder_;  // the folder, open after the first entry
  dev_t folder_dev_ = 0;   // its device
  // The folders below folder_ on the way to the last place, held through
  // the descriptor budget (let go and reached again by name where it has
  // no room).
  std::unique_ptr<base::HeldFolders> chain_;
  // The folder of the last entry's parent, its path below folder_, and as
  // answers name it.
  std::string last_parent_;
  std::shared_ptr<const base::HeldDescriptor> last_fd_;
  dev_t last_dev_ = 0;                // the device of the folder at last_fd_
  bool fresh_folder_needed_ = false;  // the last place's name is taken
  std::filesystem::path last_shown_;
  FileSystemLacks lacks_;
  HoldingRecorder recorder_;
  std::vector<std::string> folder_records_;
  // What each placeholder of this rollback holds (is_placeholder): random,
  // and in the record of every folder the rollback makes, before it is made.
  std::string token_;
};

}  // namespace tessaron::tools::backup
