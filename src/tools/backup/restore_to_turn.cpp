#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/beneath.h"
#include "base/descriptor_budget.h"
#include "base/directory_flush.h"
#include "base/log.h"
#include "base/missing_calls.h"
#include "base/path_resolution.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_log.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/birth_time.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/killed_rollback.h"
#include "tools/backup/manifest_file.h"
#include "tools/backup/moved_aside.h"
#include "tools/backup/restore_batches.h"
#include "tools/backup/restore_temporaries.h"
#include "tools/backup/rollback_plan.h"
#include "tools/backup/rollback_workspace.h"
#include "tools/backup/room_to_open.h"
#include "tools/backup/store_copies.h"
#include "tools/backup/take_out.h"
#include "tools/backup/workspace_root.h"
#include "tools/backup/workspace_walk.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// The folders below the workspace ("/"-separated) on the way to each of
// `relatives`, without the paths themselves.
std::unordered_set<std::string> folders_on_the_way(const std::vector<std::string>& relatives) {
  std::unordered_set<std::string> folders;
  for (const std::string& relative : relatives) {
    for (std::size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
      folders.insert(relative.substr(0, slash));
    }
  }
  return folders;
}

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

// The mount a file or folder open at `fd` lies on, when the system tells.
std::optional<std::uint64_t> mount_of(int fd) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
      (sx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return sx.stx_mnt_id;
}

// Judged before anything changes: the file `st` at `name` in the folder
// open at `dir`, which the rollback takes out or replaces, can be kept. On
// the checkpoint store's own mount it is renamed aside, which needs no
// reading; across mounts it must be copied, so it must be the server's own
// (read in a private folder whatever its bits) or readable by it.
// `session_mount` is the store's mount (nullopt: not told, so judged by the
// device alone).
Result<void, BackupError> can_be_kept(int dir, const std::string& name, const struct stat& st,
                                      const std::filesystem::path& target, dev_t session_dev,
                                      const std::optional<std::uint64_t>& session_mount,
                                      uid_t euid) {
  if (!S_ISREG(st.st_mode) || st.st_uid == euid) return {};
  if (::faccessat(dir, name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return {};
  const int unreadable = errno;
  if (st.st_dev == session_dev) {
    const std::optional<std::uint64_t> mount = mount_of(dir);
    if (!mount || !session_mount || *mount == *session_mount) return {};
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Err(
      at_path(target, BackupError::invalid_input(
                          "the version here cannot be kept aside: it lies on another file "
                          "system than the checkpoints, is owned by uid " +
                          std::to_string(st.st_uid) + " with mode " + mode +
                          ", and this server (uid " + std::to_string(euid) + ") may not read it (" +
                          std::strerror(unreadable) + "); nothing was changed")));
}

// Where the checkpoint store lies, and whose this server is, for
// can_be_kept (looked at once per rollback, not per file).
struct StorePlace {
  dev_t dev = 0;
  std::optional<std::uint64_t> mount;
  uid_t euid = ::geteuid();
};

// Judges, before anything changes, where each file goes: what is in the
// way is noted in `obstacles` (taken out first); a file that cannot be put
// back fails the rollback: one whose path a file put back must also pass
// as a folder, or one whose directory cannot be looked at.
Result<void, BackupError> plan_restore(const Planned& planned, WorkspaceAccess& workspace,
                                       const std::unordered_set<std::string>& folders,
                                       const StorePlace& store,
                                       std::map<std::string, Obstacle>& obstacles) {
  const std::filesystem::path& target = planned.target;
  const std::optional<std::string> relative = workspace.relative(target);
  if (relative && folders.contains(*relative)) {
    return Err(at_path(
        target, BackupError::invalid_input("cannot be put back both as a file and as a folder of "
                                           "other files put back")));
  }
  // The folder is lent, not copied: nothing below changes the workspace.
  auto parent = workspace.held_parent_of(target, /*create=*/false);
  if (!parent) {
    const WorkspaceAccess::Failure& failure = parent.error();
    // A created file whose folder is gone or out of reach has nothing to
    // take out (take_out_created says the same at its turn).
    if (failure.missing || failure.own || planned.op == ChangeOp::kCreate) return {};
    if (failure.kind == base::BeneathError::Kind::kLink ||
        failure.kind == base::BeneathError::Kind::kNotDirectory) {
      obstacles.try_emplace(failure.at, Obstacle{failure.at, false});
      return {};
    }
    return Err(std::move(parent.error().error));
  }
  struct stat st;
  if (!relative || ::fstatat(parent->dir, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      workspace.is_own(st)) {
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    if (planned.op == ChangeOp::kModify)
      obstacles.try_emplace(*relative, Obstacle{*relative, true});
    return {};
  }
  return can_be_kept(parent->dir, parent->name, st, target, store.dev, store.mount, store.euid);
}

// A recorded turn and its manifest.
struct RecordedTurn {
  std::string id;
  Manifest manifest;
};

// Where a turn stands in the order turns were begun. Manifests written
// before the order was kept come first, among themselves by id bytes.
struct TurnPlace {
  bool ordered = false;
  std::uint64_t order = 0;
  std::string id;
  friend auto operator<=>(const TurnPlace&, const TurnPlace&) = default;
};

// When the turn began, if its manifest says.
std::optional<base::SystemTime> began_at(const Manifest& manifest) {
  if (!manifest.begun_at_ns) return std::nullopt;
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
      std::chrono::nanoseconds(*manifest.begun_at_ns)));
}

TurnPlace place_of(const RecordedTurn& turn) {
  return TurnPlace{turn.manifest.begun_order.has_value(), turn.manifest.begun_order.value_or(0),
                   turn.id};
}

// The rollback acts on the directory, not on its path: when the workspace
// was moved aside meanwhile, the answer names the files where they were
// written, below the directory's new path.
void name_where_written(const WorkspaceRoot& root, RestoreResult& result) {
  if (root.check_current()) return;
  // Where the workspace directory is now, by its descriptor: none when that
  // cannot be told or it is gone.
  const std::optional<std::string> now = base::held_folder_path(root.fd());
  if (!now || *now == root.canonical()) return;
  auto rename = [&](std::filesystem::path& path) {
    if (const std::optional<std::string> relative = root.relative(path)) {
      path = std::filesystem::path(*now) / *relative;
    }
  };
  for (std::filesystem::path& path : result.restored) rename(path);
  for (std::filesystem::path& path : result.removed) rename(path);
  for (MovedAside& moved : result.moved_aside) rename(moved.path);
}

// What a rollback that stops had already done, for its error: every file
// put back by name, every version it moved aside by where it was and where
// it is kept, and how many were removed: " (done before it stopped:
// restored <path>, <path>; moved aside <path> to <kept at>, <path> to
// <kept at>; removed 1)"; empty when it had done nothing. No later answer
// names what a rollback that answered moved aside, so this one names it
// all.
std::string done_before_stopping(const RestoreResult& result) {
  std::vector<std::string> parts;
  if (!result.restored.empty()) {
    std::string restored = "restored ";
    for (const std::filesystem::path& path : result.restored) {
      if (&path != &result.restored.front()) restored += ", ";
      restored += path_text(path);
    }
    parts.push_back(std::move(restored));
  }
  if (!result.moved_aside.empty()) {
    std::string moved = "moved aside ";
    for (const MovedAside& entry : result.moved_aside) {
      if (&entry != &result.moved_aside.front()) moved += ", ";
      moved += path_text(entry.path) + " to " + path_text(entry.to);
    }
    parts.push_back(std::move(moved));
  }
  if (!result.removed.empty()) parts.push_back("removed " + std::to_string(result.removed.size()));
  if (parts.empty()) return {};
  std::string done = " (done before it stopped: ";
  for (const std::string& part : parts) done += (&part == &parts.front() ? "" : "; ") + part;
  return done + ")";
}

}  // namespace

Result<RestoreResult, BackupError> BackupManager::restore_to_turn(std::string_view target) {
  // What was done, named in the answer however the rollback ends.
  RestoreResult result;
  try {
    // No save or commit of this session records anything until the end.
    std::unique_lock records(records_mutex_);
    // Every descriptor the rollback opens, in whatever step, is opened
    // through base::open_at or dup_descriptor (FileOps' own opens too):
    // within this scope one that fails for want of a descriptor waits for
    // room, and, once the workspace is reached, lets go of what it keeps
    // for the end first.
    base::RoomOnThisThread waits_for_room;
    // Nothing is read from a checkpoint store that is no longer as it was
    // made (a link swapped in for it may lead to folders anyone wrote).
    // Each step that needs descriptors for a moment is tried again within
    // the process's descriptor budget where it is short of one (another
    // rollback, or requests in flight, hold many): room_to_open.h.
    auto store_safe = [this] { return with_room([this] { return store_.check(); }); };
    if (auto safe = store_safe(); !safe) return Err(std::move(safe).error());
    // A directory the workspace path no longer leads to is not the one the
    // host means: nothing is undone there, nothing is answered for it, unless
    // the workspace is gone or stands empty (below).
    auto current = with_room([this] { return root_.check_current(); });
    // A system call's failure names the folder or file it met it at.
    auto placed = [](const std::filesystem::path& at, BackupError error) {
      return error.kind == BackupErrorKind::kOs ? at_path(at, std::move(error)) : std::move(error);
    };
    auto listed = with_room([this] { return list_turns(); });
    if (!listed) return Err(placed(session_dir_, std::move(listed).error()));
    // Every manifest is read before anything changes: each gives its turn's
    // place, and one that cannot be read stops the rollback here.
    std::vector<RecordedTurn> turns;
    for (std::string& id : *listed) {
      auto manifest = with_room([&] { return read_manifest(turn_dir(id)); });
      if (!manifest) {
        return Err(placed(turn_dir(id) / kManifestFileName, std::move(manifest).error()));
      }
      turns.push_back(RecordedTurn{std::move(id), std::move(*manifest)});
    }
    std::optional<TurnPlace> target_place;
    for (const RecordedTurn& turn : turns) {
      if (turn.id == target) target_place = place_of(turn);
    }
    if (!target_place) {
      // Begun in this session without recording anything.
      const std::optional<std::uint64_t> order = begun_order(std::string(target));
      if (!order) return Err(BackupError::not_found("turn " + std::string(target) + " not found"));
      target_place = TurnPlace{true, *order, std::string(target)};
    }
    for (const std::string& id : incomplete_turns()) {
      const std::optional<std::uint64_t> order = begun_order(id);
      if (order && TurnPlace{true, *order, id} > *target_place) {
        result.incomplete_turns.push_back(id);
      }
    }
    std::vector<const RecordedTurn*> undo;
    for (const RecordedTurn& turn : turns) {
      if (place_of(turn) > *target_place) undo.push_back(&turn);
    }
    if (undo.empty()) {
      if (!current) return Err(std::move(current).error());
      return result;
    }
    // A snapshot taken before this point no longer tells what its run
    // changed: its commit records nothing.
    ++rollbacks_;
    // A turn deleted the whole workspace: it is made again (or the empty
    // folder made in its place is taken) and becomes the session's
    // directory, with its own mode, owner and group at the end.
    bool took_over = false;
    if (!current) {
      auto taken = root_.take_over_again();
      if (!taken) return Err(std::move(taken).error());
      took_over = *taken;
    }
    // Newest first.
    std::sort(undo.begin(), undo.end(), [](const RecordedTurn* a, const RecordedTurn* b) {
      return place_of(*b) < place_of(*a);
    });
    // A directory gets the state from before the earliest undone turn that
    // met it: the oldest turn's record wins.
    std::unordered_map<std::string, RecordedDirectory> directories;
    for (const RecordedTurn* turn : undo) {
      for (const DirectoryRecord& record : turn->manifest.directories) {
        directories.insert_or_assign(record.path,
                                     RecordedDirectory{record, began_at(turn->manifest)});
      }
    }

    WorkspaceAccess workspace(root_, own_folders_.ids(), std::move(directories));
    if (took_over) workspace.finish_root_as(root_.record());
    base::RoomOnThisThread lets_go_first([&workspace] { return workspace.let_go_kept(); });
    // One step back per path: the last one, in the order of undoing, that
    // does something (a "modify" without a copy does nothing).
    const int session_fd = store_.session_fd();
    std::vector<std::optional<Planned>> plan;
    std::unordered_map<std::string, std::size_t> planned_at;
    StoreCopies copies(session_fd);
    for (const RecordedTurn* turn : undo) {
      const std::filesystem::path dir = turn_dir(turn->id);
      const std::vector<Change>& changes = turn->manifest.changes;
      for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        Planned planned{change->op, std::filesystem::path(change->path), {}, {}};
        if (change->op == ChangeOp::kModify) {
          if (!change->backup) continue;
          planned.copy = dir / *change->backup;
          planned.copy_below = "turn-" + turn->id + "/" + *change->backup;
          // Passed over where it is missing; what cannot be looked at stops
          // the rollback before anything changes.
          auto present = copies.look(planned.copy_below);
          if (!present) return Err(errno_at(planned.copy, present.error()));
          if (!*present) continue;
          planned.copy_looked = **present;
        }
        const auto [at, fresh] = planned_at.try_emplace(change->path, plan.size());
        if (!fresh) {
          plan[at->second].reset();
          at->second = plan.size();
        }
        plan.push_back(std::move(planned));
      }
    }
    // The copies of the turns that stay: a file to take out that holds the
    // same bytes as one of them for its path loses nothing when it goes.
    HeldCopies held;
    for (const RecordedTurn& turn : turns) {
      if (place_of(turn) > *target_place) continue;
      for (const Change& change : turn.manifest.changes) {
        if (change.op == ChangeOp::kModify && change.backup) {
          held[change.path].push_back("turn-" + turn.id + "/" + *change.backup);
        }
      }
    }
    // The whole rollback is judged before anything changes: what stands in
    // the way of a file to put back, and what cannot be done at all.
    std::vector<const Planned*> restores;
    std::vector<std::string> restored_below;
    for (const std::optional<Planned>& planned : plan) {
      if (!planned || planned->op != ChangeOp::kModify) continue;
      restores.push_back(&*planned);
      if (auto relative = workspace.relative(planned->target)) restored_below.push_back(*relative);
    }
    const std::unordered_set<std::string> folders = folders_on_the_way(restored_below);
    std::map<std::string, Obstacle> obstacles;
    StorePlace store_place;
    {
      struct stat session_st;
      if (::fstat(session_fd, &session_st) != 0) return Err(errno_at(session_dir_, errno));
      store_place = StorePlace{session_st.st_dev, mount_of(session_fd)};
    }
    // Judging changes nothing: tried again where short of a descriptor,
    // a folder the workspace holds let go first.
    const std::function<bool()> let_go = [&workspace] { return workspace.let_go_one(); };
    for (const Planned* planned : restores) {
      if (auto judged = with_room(
              [&] { return plan_restore(*planned, workspace, folders, store_place, obstacles); },
              let_go);
          !judged) {
        return Err(std::move(judged).error());
      }
    }
    // What the undone turns created is judged too: each must be kept when
    // it is taken out.
    for (const std::optional<Planned>& planned : plan) {
      if (!planned || planned->op != ChangeOp::kCreate) continue;
      const std::optional<std::string> relative = workspace.relative(planned->target);
      if (relative && folders.contains(*relative)) continue;
      if (auto judged = with_room(
              [&] { return plan_restore(*planned, workspace, {}, store_place, obstacles); },
              let_go);
          !judged) {
        return Err(std::move(judged).error());
      }
    }
    // What is in the way goes first, then files are put back, then what
    // the undone turns created is taken out. Nothing is unlinked that holds
    // content the store does not: it is moved aside into the session. Each
    // phase, and each batch, checks the store before it reads from it or
    // writes into it.
    const RollbackHook hook = rollback_hook_;
    MovedAsideFolder aside(
        session_fd, session_dir_, ops_,
        hook ? std::function<void(const std::filesystem::path&)>(
                   [&hook](const std::filesystem::path& at) { hook(RollbackStep::kTaken, at); })
             : nullptr);
    aside.drop_into([this] { return undone_.make_folder(); });
    TakeOut take_out(workspace, aside, held, hook, result);
    const RestoreTemporaries temporaries(session_dir_, session_fd);
    record_folders(aside, temporaries);
    // Answered, or stopped with an error that says what was done: either
    // way its moved-aside folders are no longer a killed rollback's.
    struct ForgetFolders {
      MovedAsideFolder& aside;
      ~ForgetFolders() { aside.forget_folders(); }
    } forget_folders{aside};
    // From here on, a rollback that stops says what it had done: the files
    // put back, moved aside and removed stay so.
    auto stopped = [&result](BackupError error) -> Err<BackupError> {
      error.text += done_before_stopping(result);
      return Err(std::move(error));
    };
    // What a killed rollback left is found and listed first.
    const bool by_name = !std::exchange(looked_for_left_temporaries_, true);
    // Found again where a try was short of a descriptor: what the first
    // try cleared is no longer left.
    if (auto recovered = with_room(
            [&] {
              return recover_what_was_left(temporaries, workspace, take_out, ops_, result, by_name);
            },
            let_go);
        !recovered) {
      return stopped(std::move(recovered).error());
    }
    if (!obstacles.empty()) {
      if (auto safe = store_safe(); !safe) return stopped(std::move(safe).error());
      if (auto cleared = clear_the_way(obstacles, workspace, take_out); !cleared) {
        return stopped(std::move(cleared).error());
      }
    }
    FileIdSet swept;
    if (auto restored =
            restore_all(restores, workspace, store_, temporaries, ops_, take_out, result, swept);
        !restored) {
      return stopped(std::move(restored).error());
    }
    if (auto safe = store_safe(); !safe) return stopped(std::move(safe).error());
    for (const std::optional<Planned>& planned : plan) {
      if (!planned || planned->op != ChangeOp::kCreate) continue;
      // A folder that files put back need is no created file to take out:
      // a file there was taken out as in the way.
      const std::optional<std::string> relative = workspace.relative(planned->target);
      if (relative && folders.contains(*relative)) continue;
      if (auto taken = take_out_created(*planned, workspace, take_out); !taken) {
        return stopped(std::move(taken).error());
      }
    }
    // The undone turns' folders are renamed aside in the held session
    // directory (whatever its path leads to by now) and removed later.
    if (auto safe = store_safe(); !safe) return stopped(std::move(safe).error());
    for (const RecordedTurn* turn : undo) {
      if (auto aside = undone_.set_aside("turn-" + turn->id); !aside) {
        return stopped(errno_at(turn_dir(turn->id), aside.error()));
      }
      // Forgotten as soon as its records are gone, so that a later save in
      // this turn records again even if a rollback stops at a later error.
      ledger_->forget_turn(turn->id);
      result.rolled_back_turns.push_back(turn->id);
    }
    // A file removed as holding nothing to keep, and written to since (an
    // append through a descriptor opened earlier), is kept after all.
    for (auto& [shown, to] : aside.keep_what_changed()) {
      const auto listed = std::find(result.removed.rbegin(), result.removed.rend(), shown);
      if (listed != result.removed.rend()) result.removed.erase(std::next(listed).base());
      result.moved_aside.push_back(MovedAside{std::move(shown), std::move(to)});
    }
    // Never fails: where no thread can be made the folders are removed
    // here, and the rollback, done, is answered as done.
    undone_.remove_in_background();
    // The folders made again get their recorded mode now; one that could
    // not is named.
    for (std::string& kept : workspace.finish()) result.notices.push_back(std::move(kept));
    std::sort(result.rolled_back_turns.begin(), result.rolled_back_turns.end());
    for (std::string& text : aside.lacks().texts()) result.notices.push_back(std::move(text));
    name_where_written(root_, result);
    return result;
  } catch (const std::exception&) {
    // Whatever had changed by then is named: no later answer names it.
    try {
      return Err(BackupError::other("background task failed" + done_before_stopping(result)));
    } catch (const std::exception&) {
      return Err(BackupError::other("background task failed"));
    }
  }
}

Result<void, BackupError> BackupManager::recover_left(TurnBegun& begun) {
  const RestoreTemporaries temporaries(session_dir_, store_.session_fd());
  // No rollback of this session runs meanwhile; another session's records
  // are only a killed process's.
  std::unique_lock records(records_mutex_);
  // The temporaries a killed rollback of an older build left, or one whose
  // record a crash cut short, are found by their names once per server.
  const bool by_name = !looked_for_left_temporaries_;
  const bool recorded = temporaries.anything_left();
  if (!by_name && !recorded) return {};
  // Looked for by name only where nothing stands in the way (a workspace
  // not made yet is looked in at a later turn).
  if (auto safe = store_.check(); !safe) {
    if (!recorded) return {};
    return Err(std::move(safe).error());
  }
  if (auto current = root_.check_current(); !current) {
    if (!recorded) return {};
    return Err(std::move(current).error());
  }
  looked_for_left_temporaries_ = true;
  RestoreResult result;
  WorkspaceAccess workspace(root_, own_folders_.ids(), {});
  // Opened as a rollback opens (restore_to_turn).
  base::RoomOnThisThread lets_go_first([&workspace] { return workspace.let_go_kept(); });
  MovedAsideFolder aside(store_.session_fd(), session_dir_, ops_);
  record_folders(aside, temporaries);
  struct ForgetFolders {
    MovedAsideFolder& aside;
    ~ForgetFolders() { aside.forget_folders(); }
  } forget_folders{aside};
  const HeldCopies none;
  TakeOut take_out(workspace, aside, none, rollback_hook_, result);
  auto recovered = recover_what_was_left(temporaries, workspace, take_out, ops_, result, by_name);
  begun.moved_aside = std::move(result.moved_aside);
  for (std::string& text : aside.lacks().texts()) result.notices.push_back(std::move(text));
  begun.notices = std::move(result.notices);
  begun.removed = std::move(result.removed);
  return recovered;
}

}  // namespace tessaron::tools::backup
