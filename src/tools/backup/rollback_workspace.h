#pragma once

// The workspace as a rollback reaches it: from the workspace directory held
// open (WorkspaceRoot), one component at a time through base/beneath.h,
// never following a link and never entering the runtime's own folders. The
// directories a rollback makes, and those on the way that the undone turns
// recorded, get their recorded mode, owner and group when it ends.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/clock.h"
#include "base/descriptor_budget.h"
#include "base/held_folders.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/manifest.h"
#include "tools/backup/own_folders.h"
#include "tools/backup/workspace_root.h"
#include "tools/backup/workspace_walk.h"

namespace tessaron::tools::backup {

// A directory's record and when the turn that recorded it began.
struct RecordedDirectory {
  DirectoryRecord record;
  std::optional<base::SystemTime> began;
};

// The workspace as a rollback reaches it: the session's directory, and each
// recorded path's directory reached from there without following a link
// and without entering one of the runtime's own folders. The directories
// it makes get their recorded mode, owner and group when it ends (finish,
// or the destructor where the rollback stopped; deepest first). Every
// descriptor it keeps is held through the process's descriptor budget
// (base/descriptor_budget.h): the levels of the way to the last path
// (base/held_folders.h), and the directories that get their mode at the
// end, which are let go when the budget is over its room and reached
// again by their path at the end, never following a link, only where each
// is still the folder it was. Not thread-safe: one per rollback; `root`
// must outlive it.
class WorkspaceAccess {
 public:
  WorkspaceAccess(const WorkspaceRoot& root, HeldIds own,
                  std::unordered_map<std::string, RecordedDirectory> records)
      : root_(root), own_(std::move(own)), records_(std::move(records)), chain_(root.fd()) {}
  WorkspaceAccess(const WorkspaceAccess&) = delete;
  WorkspaceAccess& operator=(const WorkspaceAccess&) = delete;
  ~WorkspaceAccess() { (void)finish(); }

  // Gives the directories this rollback made, and those it noted, their
  // recorded mode, owner and group, deepest first, and forgets them. Each
  // one that keeps another is named with what stands at its path as the
  // notice is written: "<path> keeps mode <mode>, not the recorded <mode>:
  // <why>" (modes as four octal digits), where <mode> is that of the
  // folder reached there and <why> the system's reason, or "another folder
  // stands there now" (with that folder's mode) where the folder let go is
  // not the one at its path; where nothing could be reached there, "<path>
  // was not given the recorded mode <mode>: <why>".
  std::vector<std::string> finish();

  // Why reaching a path's directory failed: `error` says it, and the flags
  // tell the cases that are no failure for a removal, or no failure at all.
  struct Failure {
    BackupError error;
    bool absent = false;      // a directory on the way is missing or no longer one
    bool missing = false;     // a directory on the way is missing
    bool unreadable = false;  // one on the way cannot be searched or read
    bool own = false;         // one on the way is one of the runtime's own folders
    // What stopped the walk, and where (its path below the workspace).
    base::BeneathError::Kind kind = base::BeneathError::Kind::kSystem;
    std::string at = {};
  };

  bool is_own(const struct stat& st) const { return own_.contains(file_id(st)); }

  // The workspace directory itself gets `record` (mode, and owner and group
  // where permitted) when the rollback ends, after everything below it.
  void finish_root_as(const DirectoryRecord& record);

  // The part of `path` below the workspace ("/"-separated), if it lies there.
  std::optional<std::string> relative(const std::filesystem::path& path) const {
    return root_.relative(path);
  }

  // The path a file `relative` to the workspace is named by in answers.
  std::filesystem::path shown(std::string_view relative) const {
    return canonical_walk_path(root_.canonical(), relative);
  }

  // Opens the directory that holds `path`'s last component, making missing
  // directories on the way when `create` is set. The directories the last
  // call went through stay held (through the descriptor budget: one it has
  // no room for is let go and reached again by name) and are used again as
  // far as the next path shares them, so a rollback never walks from the
  // root once per file. A directory let go that another has taken the
  // place of meanwhile fails the call: "<dir> changed while the rollback
  // went through it (<path>)".
  // Fails (Failure) where a directory on the way is missing and not to be
  // made, is a link or no directory, cannot be read, is one of the
  // runtime's own folders, or cannot be made. Short of a descriptor, it
  // lets go of one it keeps for the end, or waits for room, and goes on
  // from where it stopped (base::RoomToOpen).
  base::Result<base::BeneathEntry, Failure> parent_of(const std::filesystem::path& path,
                                                      bool create);

  // The directory parent_of reaches, held by this object rather than
  // copied: `dir` stays open until the next parent_of, held_parent_of or
  // forget_held, and `dir_id` is its device and inode number.
  struct HeldParent {
    int dir;
    std::string name;
    FileId dir_id;
  };
  base::Result<HeldParent, Failure> held_parent_of(const std::filesystem::path& path, bool create);

  // Lets go of the descriptor of one directory kept for the end (the first
  // kept first): false where none is held. For a step short of a
  // descriptor (room_to_open.h).
  bool let_go_one();
  // Lets go of every directory kept for the end still held: false where
  // none was. What a rollback short of a descriptor lets go of first
  // (base::RoomOnThisThread): they are reached again by name at the end.
  bool let_go_kept();

  // Forgets the directories held open: after something on the way may have
  // moved.
  void forget_held() {
    chain_.truncate(0);
    steps_.clear();
  }

 private:
  // A directory this rollback made, and what it gets at the end: held
  // while the budget has room, else reached again by `walked`.
  struct MadeDirectory {
    base::HeldDescriptor fd;
    std::string walked;  // its path below the workspace; empty: the workspace
    dev_t dev = 0;
    ino_t ino = 0;
    struct stat target;
  };

  // A directory open at `fd` (`st`), at `walked`, that gets `target` at
  // the end; a copy of `fd` held where one can be had.
  static MadeDirectory made_for_the_end(int fd, const std::string& walked, const struct stat& st,
                                        const struct stat& target);

  // Keeps `made` for the end, letting go of the descriptors of those kept
  // while the budget is over its room.
  void keep_for_the_end(MadeDirectory made);

  // held_parent_of's one try.
  base::Result<HeldParent, Failure> reach_parent(const std::filesystem::path& path, bool create);

  // What stopped reaching the level `level` of the way to `path`, at
  // `walked`, the errno value `error`.
  Failure level_failure(const std::filesystem::path& path, const std::string& walked,
                        int error) const;

  // Gives the directory open at `fd` the owner, group and mode of `target`
  // (keep_owner_and_mode). One that may not be read (0300 of its owner)
  // has no descriptor fchmod takes: its mode is set through the kernel's
  // link to it (base::change_held_mode), without the set-ID bits, and its
  // owner stays; where /proc is not shown to be the kernel's it keeps its
  // mode (EOPNOTSUPP). Returns 0 or an errno value.
  static int finish_directory(int fd, const struct stat& target);

  // The record the undone turns hold for the directory at `walked` (its
  // path below the workspace), or nullptr.
  const RecordedDirectory* recorded_at(std::string_view walked) const;

  // Makes `name` in the directory open at `dir_fd`, private (0700) while the
  // rollback fills it, and notes what it gets at the end: the record of
  // `walked` (its path below the workspace), else no more than 0700 and the
  // bits of `parent` (the nearest existing directory), with its owner and
  // group. Nothing when someone else made it meanwhile (it is not this
  // rollback's); the errno value when it cannot be made or opened.
  base::Result<std::optional<base::UniqueFd>, int> make_directory(int dir_fd,
                                                                  const std::string& name,
                                                                  const std::string& walked,
                                                                  const struct stat& parent);

  // A directory on the way to a file put back that the undone turns
  // recorded ends as recorded: whole when it was born after the recording
  // turn began (made again during the turns), otherwise no wider than its
  // record (the bits it has and the record's), with the recorded owner and
  // group where permitted. Applied when the rollback ends, deepest first.
  void note_recorded(int parent_fd, const std::string& name, const std::string& walked, int dir,
                     const struct stat& st);

  const WorkspaceRoot& root_;
  const HeldIds own_;
  const std::unordered_map<std::string, RecordedDirectory> records_;
  FileIdSet finished_;  // the directories already noted in made_
  // The directories the last parent_of went through, from the root down,
  // and what is known of each.
  base::HeldFolders chain_;
  struct Step {
    bool made;   // made by this rollback (or below one it made)
    bool noted;  // note_recorded has seen it
  };
  std::vector<Step> steps_;
  std::optional<FileId> root_id_;  // the workspace directory's, once asked
  std::vector<MadeDirectory> made_;
  // made_ before it holds no descriptor: let go, or never held.
  std::size_t first_held_ = 0;
};

}  // namespace tessaron::tools::backup
