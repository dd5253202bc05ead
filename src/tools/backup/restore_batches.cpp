#include "tools/backup/restore_batches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/descriptor_budget.h"
#include "base/missing_calls.h"
#include "base/unique_fd.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/killed_rollback.h"
#include "tools/backup/made_at_name.h"
#include "tools/backup/moved_aside.h"
#include "tools/backup/name_moves.h"
#include "tools/backup/path_key.h"
#include "tools/backup/replace_file.h"
#include "tools/backup/room_to_open.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// How many files made at their names may wait for their bits at once, each
// holding a descriptor: what this rollback may hold of the process's
// budget (DescriptorBudget::share: its room shared by the rollbacks
// running) less the `folders` its batch holds, at most kMostMadeAtOnce, so
// that a large rollback flushes its file system fewer times where
// descriptors abound, and still finishes, a file at a time if need be,
// where they are few or many rollbacks share them.
constexpr std::size_t kMostMadeAtOnce = 4096;
std::size_t files_made_at_once(std::size_t folders) {
  const std::size_t share = base::DescriptorBudget::process().share();
  return std::clamp<std::size_t>(share > folders ? share - folders : 1, 1, kMostMadeAtOnce);
}

// How often a batch whose files made wait for their bits looks whether the
// budget is over its room (another rollback short of a descriptor).
constexpr std::size_t kMadeBetweenLooks = 8;

// How many folders one batch holds open at most; fewer where this
// rollback's share of the process's descriptor budget is smaller
// (base/descriptor_budget.h): half of it, so that the files made of the
// batch (files_made_at_once) find as many again.
constexpr std::size_t kMostDirectories = 400;

// Puts a batch of saved copies back, so that a kill at any point leaves each
// file old or whole and new, at the cost of two flushes of the file system
// per batch rather than two per file: all temporaries are written (under
// one record, RestoreTemporaries), the file system is flushed once, they
// replace their files (replace: what each replaces is kept), and it is
// flushed again. Where a file system offers neither a rename that replaces
// nothing nor a hard link (`ways`, learnt from the first file there), its
// files get no temporary: each is made at its name and filled once
// (fill_at_name), and gets its bits after the next flush, at most
// files_made_at_once() files at a time (each holds a descriptor until
// then), and fewer where the budget is over its room or an open finds no
// descriptor free: the files made so far get their bits then, which lets
// go of theirs, before anything waits for room. They are recorded ahead, a group at a time, before
// the first of them is made: the record of each group after the first is flushed by the flush that
// gives the group before it its bits, where the record lies on a file system that flush covers
// (`store_dev`, the checkpoint session's), and by a flush of its own otherwise.
Result<void, BackupError> put_back(const std::vector<Placed>& items,
                                   const RestoreTemporaries& temporaries, base::FileOps& ops,
                                   TakeOut& take_out, RestoreResult& result, FreeNameWays& ways,
                                   const RollbackHook& hook, dev_t store_dev, std::size_t folders) {
  if (items.empty()) return {};
  const std::size_t made_at_once = files_made_at_once(folders);
  std::vector<std::pair<int, std::string>> files;
  std::vector<std::string> copies;  // what each temporary is written from
  for (const Placed& item : items) {
    files.emplace_back(item.dir->get(), item.name);
    copies.push_back(item.planned->copy_below);
  }
  // One more name, recorded as the temporaries are, per file system whose
  // way is not known yet: the first file there tries it.
  std::unordered_map<dev_t, std::size_t> probes;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ways.contains(items[i].dev) || probes.contains(items[i].dev)) continue;
    probes.emplace(items[i].dev, files.size());
    files.emplace_back(items[i].dir->get(), items[i].name);
    copies.push_back(items[i].planned->copy_below);
  }
  // Recorded under a name of its own each try: one a try short of a
  // descriptor left half written is passed over by its writing name.
  auto pending = with_room([&] { return temporaries.prepare_all(files, copies); });
  if (!pending) return Err(at_path(items.front().planned->target, std::move(pending).error()));
  // One descriptor per file system written to, to flush it by (an O_PATH
  // one cannot be).
  std::vector<std::pair<dev_t, base::UniqueFd>> file_systems;
  // 0, or the errno value where no copy of `fd` could be had.
  auto flushed_by = [&](dev_t dev, int fd) -> int {
    if (std::any_of(file_systems.begin(), file_systems.end(),
                    [&](const auto& known) { return known.first == dev; })) {
      return 0;
    }
    base::RoomToOpen room;
    base::UniqueFd copy(base::dup_descriptor(fd));
    while (!copy.valid() && room.again(errno)) copy.reset(base::dup_descriptor(fd));
    if (!copy.valid()) return errno;
    file_systems.emplace_back(dev, std::move(copy));
    return 0;
  };
  // From here on a failure removes the temporaries not renamed yet.
  std::size_t written = 0;
  std::size_t renamed = 0;
  bool user_file_left = false;
  std::vector<bool> fills(items.size(), false);
  RestoreTemporaries::MadeRecord record;
  bool record_stays = false;
  auto discard = [&] {
    for (std::size_t i = renamed; i < written; ++i) {
      if ((i == renamed && user_file_left) || fills[i]) continue;
      ::unlinkat(items[i].dir->get(), pending->names[i].c_str(), 0);
    }
    temporaries.done(*pending);
    if (!record_stays) temporaries.done(record);
  };
  auto abandon = [&](const std::filesystem::path& at, BackupError error) {
    discard();
    return Err(at_path(at, std::move(error)));
  };
  // The file each temporary is, and so each file put back (unless its
  // name was taken by an exclusive create, which makes another).
  std::vector<FileId> ids(items.size());
  for (; written < items.size(); ++written) {
    const Placed& item = items[written];
    const auto way = ways.find(item.dev);
    if (way != ways.end() && way->second == FreeNameWay::kCreateAndFill) {
      fills[written] = true;
      continue;
    }
    // A copy that went missing is named as such, not by the file it was
    // to put back.
    // Each short of a descriptor waits for room (a temporary that failed
    // is removed, so it is written again whole).
    base::RoomToOpen room;
    auto copy = take_out.aside().open_copy(item.planned->copy_below);
    while (!copy && room.again(copy.error()))
      copy = take_out.aside().open_copy(item.planned->copy_below);
    if (!copy) return abandon(item.planned->copy, BackupError::from_errno(copy.error()));
    struct stat st;
    auto temporary = with_room([&] {
      return write_restore_temporary(copy->get(), item.dir->get(), pending->names[written], ops,
                                     &st);
    });
    if (!temporary) return abandon(item.planned->target, std::move(temporary).error());
    if (way == ways.end()) {
      const std::string& probe = pending->names[probes.at(item.dev)];
      const bool moves = puts_at_free_name_without_writing(
          ops, item.dir->get(), pending->names[written].c_str(), probe.c_str(),
          take_out.aside().lacks(), path_text(item.planned->target.parent_path()));
      ways.emplace(item.dev, moves ? FreeNameWay::kMoveTemporary : FreeNameWay::kCreateAndFill);
      if (!moves) {
        // Written for nothing, once per file system: the file is made at
        // its name instead.
        temporary->reset();
        ::unlinkat(item.dir->get(), pending->names[written].c_str(), 0);
        fills[written] = true;
        continue;
      }
    }
    ids[written] = file_id(st);
    if (const int error = flushed_by(st.st_dev, temporary->get())) {
      return abandon(
          item.planned->target,
          BackupError::other(std::string("holding the file system to flush it failed: ") +
                             std::strerror(error)));
    }
  }
  // A file system that refuses to be flushed as a whole (syncfs) is flushed
  // with all the others (sync), which costs one call as syncfs does where
  // flushing each file by itself would cost one per file.
  FileSystemLacks& lacks = take_out.aside().lacks();
  auto flush = [&]() -> Result<void, BackupError> {
    bool everything = false;
    for (const auto& [dev, fd] : file_systems) {
      if (ops.syncfs(fd.get()) == 0) continue;
      if (!base::call_not_offered(errno)) {
        return Err(at_path(items.front().planned->target,
                           BackupError::other(std::string("flushing the file system failed: ") +
                                              std::strerror(errno))));
      }
      lacks.note(Lack::kSyncfs, path_text(items.front().planned->target.parent_path()), errno);
      everything = true;
    }
    if (everything) ::sync();
    return {};
  };
  if (!file_systems.empty()) {
    if (auto flushed = flush(); !flushed) {
      discard();
      return Err(std::move(flushed).error());
    }
  }
  // The files made wait for their bits until a flush has their content.
  std::vector<MadeFile> made;
  bool made_any = false;
  auto finish = [&]() -> Result<void, BackupError> {
    if (made.empty()) return {};
    if (auto flushed = flush(); !flushed) return flushed;
    return finish_made(made, ops, record_stays);
  };
  // Short of a descriptor, the files made so far get their bits first,
  // which gives theirs back: the step waits for room only where this batch
  // holds nothing more it can give (its folders are in use). What that
  // failed with is answered once the step returns.
  std::optional<BackupError> finish_for_room;
  base::RoomOnThisThread made_first([&] {
    if (made.empty() || finish_for_room) return false;
    if (auto finished = finish(); !finished) {
      finish_for_room = std::move(finished).error();
      return false;
    }
    return true;
  });
  base::DescriptorBudget& budget = base::DescriptorBudget::process();
  TakeFirst take_first;
  std::vector<bool> recorded(items.size(), false);  // recorded ahead (record_made_ahead)
  // Records the files to make from `from` on, a group of them.
  auto record_ahead = [&](std::size_t from, bool flush) -> Result<void, BackupError> {
    std::vector<const Placed*> ahead;
    for (std::size_t i = from; i < items.size() && ahead.size() < made_at_once; ++i) {
      if (!fills[i] || recorded[i]) continue;
      ahead.push_back(&items[i]);
      recorded[i] = true;
    }
    if (ahead.empty()) return {};
    auto written = record_made_ahead(ahead, take_out.aside(), temporaries, record, flush);
    if (!written) std::fill(recorded.begin(), recorded.end(), false);
    return written;
  };
  for (; renamed < items.size(); ++renamed) {
    const Placed& item = items[renamed];
    if (fills[renamed]) {
      if (!record.open()) {
        auto begun = temporaries.begin_made();
        if (!begun) {
          (void)finish();
          discard();
          return Err(at_path(item.planned->target, std::move(begun).error()));
        }
        record = std::move(*begun);
      }
      // Recorded ahead, at most made_at_once files under one flush.
      if (!recorded[renamed]) {
        if (auto written = record_ahead(renamed, /*flush=*/true); !written) {
          (void)finish();
          discard();
          return Err(std::move(written).error());
        }
      }
      auto filled = fill_at_name(item, pending->names[renamed], take_out, ops, temporaries, record,
                                 recorded[renamed], hook, ids[renamed], record_stays);
      if (finish_for_room) {
        if (filled) made.push_back(std::move(*filled));
        ++renamed;
        discard();
        return Err(std::move(*finish_for_room));
      }
      if (!filled) {
        // What was made whole before gets its bits all the same.
        if (auto finished = finish(); !finished) {
          discard();
          return Err(std::move(finished).error());
        }
        discard();
        return Err(std::move(filled).error());
      }
      const int unheld = flushed_by(filled->filled.st_dev, filled->fd.get());
      made.push_back(std::move(*filled));
      made_any = true;
      if (unheld != 0) {
        // What was made whole before gets its bits all the same, where a
        // file system held can be flushed.
        if (auto finished = finish(); !finished) {
          ++renamed;
          discard();
          return Err(std::move(finished).error());
        }
        ++renamed;
        discard();
        return Err(
            at_path(item.planned->target,
                    BackupError::other(std::string("holding the file system to flush it failed: ") +
                                       std::strerror(unheld))));
      }
      made_any = true;
    } else if (auto replaced = replace_file(item, pending->names[renamed], take_out, ops,
                                            take_first, user_file_left, ids[renamed]);
               !replaced) {
      (void)finish();
      discard();
      return Err(std::move(replaced).error());
    }
    result.restored.push_back(item.planned->target);
    take_out.note_put_back(ids[renamed], item.planned->target);
    // Another rollback is short of a descriptor (the budget over its room):
    // the files made so far get their bits now, which gives theirs back.
    // Looked at every kMadeBetweenLooks files made (a getrlimit call each).
    if (made.size() % kMadeBetweenLooks == 0 && !made.empty() && made.size() < made_at_once &&
        budget.over()) {
      if (auto finished = finish(); !finished) {
        ++renamed;
        discard();
        return Err(std::move(finished).error());
      }
    }
    if (made.size() == made_at_once) {
      // The next group is recorded now, so that the flush that gives this
      // one its bits has that record on disk too.
      const bool shared = std::any_of(file_systems.begin(), file_systems.end(),
                                      [&](const auto& known) { return known.first == store_dev; });
      if (shared && renamed + 1 < items.size()) {
        if (auto written = record_ahead(renamed + 1, /*flush=*/false); !written) {
          (void)finish();
          ++renamed;
          discard();
          return Err(std::move(written).error());
        }
      }
      if (auto finished = finish(); !finished) {
        ++renamed;
        discard();
        return Err(std::move(finished).error());
      }
    }
  }
  auto flushed = flush();
  if (flushed && !made.empty()) {
    // Flushed just now: their bits are set, and flushed once more below.
    flushed = finish_made(made, ops, record_stays);
  }
  // The bits given last are on disk before the record of the files made
  // goes.
  if (flushed && made_any) flushed = flush();
  temporaries.done(*pending);
  if (!record_stays) temporaries.done(record);
  return flushed;
}

}  // namespace

Result<void, BackupError> restore_all(const std::vector<const Planned*>& restores,
                                      WorkspaceAccess& workspace, const SessionStore& store,
                                      const RestoreTemporaries& temporaries, base::FileOps& ops,
                                      TakeOut& take_out, RestoreResult& result, FileIdSet& swept) {
  constexpr std::size_t kMaxFiles = 8192;
  std::vector<Placed> batch;
  std::map<FileId, std::shared_ptr<const base::HeldDescriptor>> directories;
  base::DescriptorBudget& budget = base::DescriptorBudget::process();
  FreeNameWays ways;
  // The file each path puts back, for the temporaries a killed restore left.
  std::unordered_map<std::string, const Planned*> planned_at;
  for (const Planned* planned : restores) planned_at.emplace(planned->target.native(), planned);
  // The copies other sessions hold, for temporaries whose record does not
  // name their copy (an older build's).
  SessionCopies session_copies;
  // The checkpoint session's file system, which holds the records.
  struct stat store_st;
  const dev_t store_dev = ::fstat(store.session_fd(), &store_st) == 0 ? store_st.st_dev : 0;
  bool putting_back = false;
  auto flush_batch = [&]() -> Result<void, BackupError> {
    if (batch.empty()) return {};
    if (auto safe = store.check(); !safe) return Err(std::move(safe).error());
    putting_back = true;
    auto done = put_back(batch, temporaries, ops, take_out, result, ways, take_out.hook(),
                         store_dev, directories.size());
    putting_back = false;
    batch.clear();
    directories.clear();
    return done;
  };
  // While the next folder is reached and held, a step short of a
  // descriptor lets go of a folder kept for the end first, then puts the
  // batch back, which gives back every folder it holds, before it waits
  // for room: a wait while the batch holds what it could give back would
  // wait for itself. What that put-back failed with is answered once the
  // step returns.
  std::optional<BackupError> put_back_for_room;
  auto batch_for_room = [&] {
    if (workspace.let_go_one()) return true;
    if (putting_back || batch.empty()) return false;
    if (auto done = flush_batch(); !done && !put_back_for_room) {
      put_back_for_room = std::move(done).error();
    }
    return true;
  };
  for (const Planned* planned : restores) {
    // The file may have gone with its whole directory.
    auto parent = [&] {
      base::RoomOnThisThread batch_first(batch_for_room);
      return workspace.held_parent_of(planned->target, /*create=*/true);
    }();
    if (put_back_for_room) return Err(std::move(*put_back_for_room));
    if (!parent) {
      if (parent.error().own) {
        passed_over(planned->target);
        continue;
      }
      return Err(std::move(parent.error().error));
    }
    struct stat st;
    if (::fstatat(parent->dir, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        workspace.is_own(st)) {
      passed_over(planned->target);
      continue;
    }
    const FileId dir_id = parent->dir_id;
    // A restore killed before its end may have left its temporary file
    // here; each directory is cleared once. One that is its file's only
    // name may hold the version a killed restore had just traded out of
    // the file's place: kept aside unless it equals a copy the store holds.
    if (swept.insert(dir_id).second) {
      const int dir = parent->dir;
      const std::filesystem::path shown_dir = planned->target.parent_path();
      temporaries.sweep(
          dir, [&](const std::string& temporary, const RestoreTemporaries::WrittenFrom& from) {
            // Compared with the copies of the file it was made for, and listed,
            // where kept, under its own name: it is not that file's content.
            const std::string name = RestoreTemporaries::file_name_of(temporary);
            const std::filesystem::path made_for = shown_dir / (name.empty() ? temporary : name);
            const std::filesystem::path shown = shown_dir / temporary;
            const std::optional<std::string> relative = workspace.relative(shown);
            if (!relative) return false;
            const auto put = planned_at.find(made_for.native());
            const std::vector<std::string> copies = take_out.copies(
                made_for, put == planned_at.end() ? nullptr : &put->second->copy_below);
            MovedAsideFolder& aside = take_out.aside();
            auto held = aside.hold(dir, temporary, *relative, path_text(shown), /*link=*/false);
            if (!held) return held.error().os_error == ENOENT;
            // A temporary a kill cut short holds the start of its copy and
            // nothing else: no byte the store lacks. Its record names that
            // copy, in the session that wrote it (whichever session sweeps);
            // an older build's record does not, and it is judged against the
            // copies this session holds for its file.
            struct stat taken;
            const base::UniqueFd file = open_to_judge(held->dir->get(), held->name, taken);
            if (const base::UniqueFd written_from = file.valid() && !from.copy.empty()
                                                        ? open_in_session(from.session, from.copy)
                                                        : base::UniqueFd();
                written_from.valid()) {
              struct stat copy_st;
              if (::fstat(written_from.get(), &copy_st) == 0 && taken.st_size <= copy_st.st_size &&
                  holds_a_start_of(file.get(), taken.st_size, written_from.get()) &&
                  ::unlinkat(held->dir->get(), held->name.c_str(), 0) == 0) {
                aside.release_holding(*held);
                return true;
              }
            }
            // An older build's record does not name the copy: it is judged
            // against those the record's session holds for its file.
            if (file.valid() && from.copy.empty() &&
                starts_a_copy(file.get(), taken, from.session,
                              session_copies.of(from.session, path_text(made_for))) &&
                ::unlinkat(held->dir->get(), held->name.c_str(), 0) == 0) {
              aside.release_holding(*held);
              return true;
            }
            for (const std::string& below : file.valid() ? copies : std::vector<std::string>()) {
              auto copy = aside.open_copy(below);
              struct stat copy_st;
              if (copy && ::fstat(copy->get(), &copy_st) == 0 && taken.st_size < copy_st.st_size &&
                  holds_a_start_of(file.get(), taken.st_size, copy->get()) &&
                  ::unlinkat(held->dir->get(), held->name.c_str(), 0) == 0) {
                aside.release_holding(*held);
                return true;
              }
            }
            auto settled = aside.settle(std::move(*held), copies);
            if (!settled) return false;
            if (settled->outcome == Settled::Outcome::kMovedAside) take_out.note(shown, *settled);
            return true;
          });
    }
    auto held = directories.find(dir_id);
    if (held == directories.end()) {
      // A copy of the descriptor the workspace lends until its next walk,
      // taken before a batch is put back: "." of a directory that may not
      // be searched cannot be opened again. Held through the budget: the
      // batch is put back first where it holds as many as it has room for,
      // or where no copy can be had for want of a descriptor.
      base::UniqueFd copy([&] {
        base::RoomOnThisThread batch_first(batch_for_room);
        return base::dup_descriptor(parent->dir);
      }());
      if (put_back_for_room) return Err(std::move(*put_back_for_room));
      if (!copy.valid() && base::short_of_descriptors(errno) && !batch.empty()) {
        if (auto done = flush_batch(); !done) return done;
        copy.reset(base::dup_descriptor(parent->dir));
      }
      // Nothing of the batch's left to give back: the folders kept for the
      // end are let go, else it waits for room.
      base::RoomToOpen room;
      while (!copy.valid() && room.again(errno, [&] { return workspace.let_go_one(); })) {
        copy.reset(base::dup_descriptor(parent->dir));
      }
      if (!copy.valid()) return Err(errno_at(planned->target, errno));
      auto dir = std::make_shared<const base::HeldDescriptor>(budget.hold(std::move(copy)));
      // At most half of the budget's room: the files made of the batch
      // (files_made_at_once) find as many again. Put back when full, or
      // when the budget is over its room once the folders the rollback
      // keeps for the end are let go (they are reached again by name): so
      // a batch is not flushed per folder once the folders made fill the
      // room.
      const std::size_t most = std::clamp<std::size_t>(budget.share() / 2, 1, kMostDirectories);
      // Over its room with none of those left to let go (the batches of
      // another rollback, a shortage met meanwhile): this batch is put back
      // now, which gives its folders back.
      while (budget.over() && workspace.let_go_one()) {
      }
      if (!batch.empty() && (directories.size() >= most || budget.over())) {
        if (auto done = flush_batch(); !done) return done;
      }
      held = directories.emplace(dir_id, std::move(dir)).first;
    }
    batch.push_back(Placed{planned, held->second, dir_id.dev, dir_id.ino, std::move(parent->name),
                           workspace.relative(planned->target).value_or(std::string())});
    if (batch.size() == kMaxFiles) {
      if (auto done = flush_batch(); !done) return done;
    }
  }
  return flush_batch();
}

}  // namespace tessaron::tools::backup
