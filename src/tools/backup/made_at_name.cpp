#include "tools/backup/made_at_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/backup/file_copy.h"
#include "tools/backup/moved_aside.h"
#include "tools/backup/name_moves.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// Takes the file this rollback made at `item`'s name away again after its
// fill failed, and never another: what stands at the name is renamed to
// `spare` (a name of its folder recorded as this file's temporary, so that
// nothing need be made on a full disk) and judged there by its bytes
// against the copy open at `copy`: the start of the copy (or the whole),
// it goes; anything else (a save by rename that came between, under this
// spelling or another where the folder folds case) goes back to its name
// (move_back), or stays at `spare`, which the answer then names. Gives
// what the caller adds to its error, saying which of these it was. Fails
// (the text says why) where what stands at the name could not be taken:
// the file made then stays, and so must its record.
Result<std::string, std::string> take_back_made(const Placed& item, const std::string& spare,
                                                int copy, base::FileOps& ops,
                                                FileSystemLacks& lacks) {
  const std::filesystem::path& target = item.planned->target;
  const int dir = item.dir->get();
  const std::string no_longer = ": the copy made there is no longer at its name";
  const std::string gone =
      no_longer + " (something else took the name meanwhile, and is left as it is)";
  struct stat st;
  if (::fstatat(dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return no_longer;
    return Err(std::string(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return gone;  // not the file made
  // The spare name is this file's own; nothing else is ever put there.
  if (::fstatat(dir, spare.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Err(std::string(std::strerror(EEXIST)));
  }
  if (ops.renameat(dir, item.name.c_str(), dir, spare.c_str()) != 0) {
    if (errno == ENOENT) return no_longer;
    return Err(std::string(std::strerror(errno)));
  }
  const base::UniqueFd taken = open_to_judge(dir, spare, st);
  if (taken.valid() && judge_made(taken.get(), copy) != MadeContent::kOther &&
      (st.st_mode & 07777) == 0 && ops.unlinkat(dir, spare.c_str(), 0) == 0) {
    return std::string(": the copy made there was removed");
  }
  // Not the copy made: a save that took its place (the copy made went with
  // it), or the file made once another process wrote into it.
  const std::string other =
      ": what stood there was not the copy made alone (a save made meanwhile, or a write into "
      "it)";
  if (move_back(ops, dir, spare.c_str(), dir, item.name.c_str(), S_ISDIR(st.st_mode), lacks,
                path_text(target.parent_path())) == 0) {
    return other + ", and is kept at its name";
  }
  return other + ", and is kept at " + path_text(target.parent_path() / spare);
}

}  // namespace

Result<void, BackupError> record_made_ahead(const std::vector<const Placed*>& items,
                                            MovedAsideFolder& aside,
                                            const RestoreTemporaries& temporaries,
                                            RestoreTemporaries::MadeRecord& record, bool flush) {
  std::vector<RestoreTemporaries::Made> entries;
  entries.reserve(items.size());
  for (const Placed* item : items) {
    // As the plan looked at it (the store's copies are the server's own and
    // do not change); a copy gone since is named when the fill opens it.
    std::optional<struct stat> looked_now;
    if (!S_ISREG(item->planned->copy_looked.st_mode)) {
      auto looked = aside.look_at_copy(item->planned->copy_below);
      if (!looked) return Err(errno_at(item->planned->copy, looked.error()));
      if (!*looked) return Err(errno_at(item->planned->copy, ENOENT));
      looked_now = **looked;
    }
    const struct stat& source = looked_now ? *looked_now : item->planned->copy_looked;
    // What opening it would say: a link is not followed.
    if (!S_ISREG(source.st_mode)) {
      return Err(errno_at(item->planned->copy, S_ISLNK(source.st_mode) ? ELOOP : EINVAL));
    }
    entries.push_back(RestoreTemporaries::Made{item->relative,
                                               item->planned->copy_below,
                                               source.st_mode & 07777,
                                               source.st_uid,
                                               source.st_gid,
                                               {}});
  }
  if (entries.empty()) return {};
  if (auto added = temporaries.add_made(record, entries, flush); !added) {
    return Err(at_path(items.front()->planned->target, std::move(added).error()));
  }
  return {};
}

Result<MadeFile, BackupError> fill_at_name(const Placed& item, const std::string& spare,
                                           TakeOut& take_out, base::FileOps& ops,
                                           const RestoreTemporaries& temporaries,
                                           RestoreTemporaries::MadeRecord& record, bool recorded,
                                           const RollbackHook& hook, FileId& placed_id,
                                           bool& record_stays) {
  const std::filesystem::path& target = item.planned->target;
  const std::string shown = path_text(target);
  const std::string shown_dir = path_text(target.parent_path());
  const int dir = item.dir->get();
  MovedAsideFolder& aside = take_out.aside();
  const std::vector<std::string> copies = take_out.copies(target, &item.planned->copy_below);
  // The copy it is to hold, and its bits: known before anything is made.
  auto copy = aside.open_copy(item.planned->copy_below);
  if (!copy) return Err(errno_at(item.planned->copy, copy.error()));
  struct stat source;
  if (::fstat(copy->get(), &source) != 0) return Err(errno_at(item.planned->copy, errno));
  // The copy's bytes as the fill read them, where it is small: the file
  // made, and the version it replaces, are compared with them.
  std::string written;
  bool kept_whole = false;
  // The version taken out of the name, kept once the file made is whole.
  std::optional<HeldEntry> replaced;
  auto keep_replaced = [&]() -> Result<void, BackupError> {
    if (!replaced) return {};
    HeldEntry held = std::move(*replaced);
    replaced.reset();
    const OpenCopy open{&item.planned->copy_below, copy->get(), &source,
                        kept_whole ? &written : nullptr};
    auto settled = aside.settle(std::move(held), copies, &open);
    if (!settled) return Err(std::move(settled).error());
    take_out.note_replaced_version(target, std::move(*settled), item.planned->copy_below);
    return {};
  };
  // Where the version replaced lies below the session directory, where it
  // is in the moved-aside folder (a holding folder is found by its own
  // record).
  auto replaced_below = [&]() -> std::string {
    if (!replaced || !replaced->aside) return {};
    const std::filesystem::path below = replaced->to.lexically_relative(aside.session_dir());
    return below.empty() || *below.begin() != "moved-aside" ? std::string() : below.native();
  };
  // Recorded, and flushed, before the name is created.
  auto record_made = [&](const std::string& copy_below, const struct stat& bits,
                         const std::string& kept_at,
                         bool flush = true) -> Result<void, BackupError> {
    auto added = temporaries.add_made(
        record,
        {RestoreTemporaries::Made{item.relative, copy_below, bits.st_mode & 07777, bits.st_uid,
                                  bits.st_gid, kept_at}},
        flush);
    if (!added) return Err(at_path(target, std::move(added).error()));
    return {};
  };
  // Whether an entry of `record` names where the version replaced is kept.
  bool kept_at_recorded = false;
  // The fill failed with `error`: the file made goes (where it provably
  // holds no more than the copy), the version it replaced goes back, and
  // the error says where each is.
  auto failed = [&](int error, bool made) -> Err<BackupError> {
    std::string where;
    if (made) {
      auto taken = take_back_made(item, spare, copy->get(), ops, aside.lacks());
      if (taken) {
        where = *taken;
      } else {
        record_stays = true;
        where = ": the copy made there could not be taken away (" + taken.error() +
                "); the next rollback or begin-turn takes it away";
      }
    } else {
      where = ": nothing was made there";
    }
    if (replaced) {
      struct stat held_st;
      const bool name_free = ::fstatat(dir, item.name.c_str(), &held_st, AT_SYMLINK_NOFOLLOW) != 0;
      // It goes back by a rename, as it was taken out (move_back): no new
      // space, and no record, is needed, so a full disk does not keep it
      // from its name.
      if (name_free &&
          ::fstatat(replaced->dir->get(), replaced->name.c_str(), &held_st, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          move_back(ops, replaced->dir->get(), replaced->name.c_str(), dir, item.name.c_str(),
                    S_ISDIR(held_st.st_mode), aside.lacks(), shown_dir) == 0) {
        aside.release_holding(*replaced);
        replaced.reset();
        where += ", and the version that was there is back at its name";
      } else {
        const std::string why = name_free ? std::strerror(errno) : "its name is taken";
        // Its name left free: the record stays, naming where it is kept
        // (flushed now), so that the next rollback or begin-turn puts it
        // back there (killed_rollback.h), whatever becomes of this server.
        const std::string kept_at = replaced_below();
        if (name_free && !kept_at.empty() &&
            (record_made(item.planned->copy_below, source, kept_at).ok() || kept_at_recorded)) {
          record_stays = true;
        }
        HeldEntry held = std::move(*replaced);
        replaced.reset();
        auto settled = aside.settle(std::move(held), copies);
        if (!settled) {
          where += ", and the version that was there could not go back (" + why +
                   "): " + settled.error().text;
        } else {
          take_out.note(target, *settled);
          if (settled->outcome == Settled::Outcome::kMovedAside) {
            where += ", and the version that was there could not go back (" + why +
                     "): it is kept at " + path_text(settled->to);
          }
        }
      }
    }
    BackupError out = BackupError::from_errno(error);
    out.text += where;
    return Err(at_path(target, std::move(out)));
  };
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st;
    if (!replaced) {
      // Nothing taken yet: the take judges what stands at the name itself.
      std::optional<struct stat> found;
      auto took = take_out.take_at_name(dir, item.name, item.relative, shown, target,
                                        /*note=*/true, &found);
      if (!took) return Err(std::move(took).error());
      if (*took) {
        replaced = std::move(**took);
      } else if (found) {
        if (S_ISDIR(found->st_mode)) return Err(errno_at(target, EISDIR));
        continue;  // not what was judged: judged again
      }
    } else if (::fstatat(dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return Err(errno_at(target, EISDIR));
      // Taken out first; a version taken by an earlier attempt (a save
      // came between) is kept now.
      if (auto kept = keep_replaced(); !kept) return Err(std::move(kept).error());
      auto took =
          take_out.take_at_name(dir, item.name, item.relative, shown, target, /*note=*/true);
      if (!took) return Err(std::move(took).error());
      if (!*took) continue;
      replaced = std::move(**took);
    } else if (errno != ENOENT) {
      return Err(errno_at(target, errno));
    }
    // Recorded ahead (with the batch), the first time round only where
    // the version taken out is kept needs adding.
    const bool ahead = recorded && attempt == 0;
    const std::string kept_at = replaced_below();
    if (!ahead || !kept_at.empty()) {
      if (auto added = record_made(item.planned->copy_below, source, kept_at, !ahead); !added) {
        return failed(added.error().os_error != 0 ? added.error().os_error : EIO, false);
      }
      if (!kept_at.empty()) kept_at_recorded = true;
    }
    if (hook) hook(RollbackStep::kRecorded, target);
    auto created = create_without_bits(dir, item.name, ops);
    if (!created) {
      if (created.error() == EEXIST) continue;  // a save took the name: judged in turn
      return failed(created.error(), false);
    }
    // Appending: a write another (privileged) process makes meanwhile is
    // never written over, only found when the file is read back.
    MadeFile made{base::DescriptorBudget::process().hold(std::move(*created)),
                  item.dir,
                  item.name,
                  target,
                  {},
                  source};
    if (hook) hook(RollbackStep::kMade, target);
    // Who it is, looked at once: the fill is judged by its bytes.
    if (ops.fstat(made.fd.get(), &made.filled) != 0) return failed(errno, true);
    if (made.filled.st_size == 0) {
      if (const int error = write_file_content_kept(copy->get(), made.fd.get(), source.st_size, ops,
                                                    written, kept_whole)) {
        return failed(error, true);
      }
      // Read back whole and one byte further, so that a byte more shows.
      if (kept_whole ? static_cast<off_t>(written.size()) == source.st_size &&
                           holds_exactly(made.fd.get(), written)
                     : same_content(copy->get(), made.fd.get(), source.st_size)) {
        made.filled.st_size = source.st_size;
        placed_id = file_id(made.filled);
        if (auto kept = keep_replaced(); !kept) return Err(std::move(kept).error());
        return made;
      }
    }
    // Someone wrote into it before or while it was filled: it is theirs as
    // much as the copy's, kept aside (with the copy's bits, so that it can
    // be read) and listed, and the name is made again.
    keep_owner_and_mode(made.fd.get(), source, ops);
    if (auto kept = keep_replaced(); !kept) return Err(std::move(kept).error());
    auto took = take_out.take_at_name(dir, item.name, item.relative, shown, target, /*note=*/false);
    if (!took) return Err(std::move(took).error());
    if (!*took) continue;
    replaced = std::move(**took);
  }
  if (auto kept = keep_replaced(); !kept) return Err(std::move(kept).error());
  return Err(BackupError::invalid_input(shown + " changed while it was being put back"));
}

Result<void, BackupError> finish_made(std::vector<MadeFile>& made, base::FileOps& ops,
                                      bool& record_stays) {
  for (MadeFile& file : made) {
    struct stat at;
    if (ops.fstatat(file.dir->get(), file.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
        file_id(at) != file_id(file.filled)) {
      continue;
    }
    // An owner and group it has already (those of the server, as the
    // copy's mostly are) are not given again.
    if (const int error = keep_owner_and_mode(file.fd.get(), file.source, ops, &file.filled)) {
      // A file system that gives bits by path finds no file where this one
      // has no name left: a save by rename replaced it at its name (which
      // a file system numbering nodes by path does not tell by number).
      // Nothing of it stands anywhere, and the save keeps its own bits.
      struct stat now;
      if (error == ENOENT && ::fstat(file.fd.get(), &now) == 0 && now.st_nlink == 0) continue;
      record_stays = true;
      BackupError out = BackupError::from_errno(error);
      out.text +=
          " (the copy put back there has no permission bits; the next rollback or "
          "begin-turn takes it away)";
      auto failed = Err(at_path(file.target, std::move(out)));
      made.clear();
      return failed;
    }
  }
  made.clear();
  return {};
}

}  // namespace tessaron::tools::backup
