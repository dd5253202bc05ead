#include "tools/backup/made_at_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Takes the file this rollback made (`made`) away from its name, and never
// another: only where the name still leads to it is it taken out (into the
// moved-aside or a holding folder), and only what was taken is judged: the
// file made is unlinked there; a save that came between the look and the
// take goes back to its name (move_back) or, where it cannot, is kept aside
// and listed. Gives what the caller should add to its error: where a save
// is kept, or nothing.
Result<std::string, BackupError> take_back_made(const Placed& item, const struct stat& made,
                                                TakeOut& take_out, base::FileOps& ops) {
  const std::filesystem::path& target = item.planned->target;
  const int dir = item.dir->get();
  struct stat at;
  if (::fstatat(dir, item.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
      file_id(at) != file_id(made)) {
    return std::string();  // a save took the name: the file made went with it
  }
  MovedAsideFolder& aside = take_out.aside();
  auto held = aside.hold(dir, item.name, item.relative, path_text(target), /*link=*/false);
  if (!held) {
    if (held.error().os_error == ENOENT) return std::string();
    return Err(std::move(held).error());
  }
  held->name_is_its_own = true;
  struct stat taken;
  if (::fstatat(held->dir->get(), held->name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      file_id(taken) == file_id(made)) {
    ::unlinkat(held->dir->get(), held->name.c_str(), 0);
    aside.release_holding(*held);
    return std::string();
  }
  if (::fstatat(held->dir->get(), held->name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      move_back(ops, held->dir->get(), held->name.c_str(), dir, item.name.c_str(),
                S_ISDIR(taken.st_mode), aside.lacks(), path_text(target.parent_path())) == 0) {
    aside.release_holding(*held);
    return std::string();
  }
  auto settled = aside.settle(std::move(*held), {});
  if (!settled) return Err(std::move(settled).error());
  take_out.note(target, *settled);
  return settled->outcome == Settled::Outcome::kMovedAside
             ? "; a save made meanwhile is kept at " + path_text(settled->to)
             : std::string();
}

}  // namespace

Result<MadeFile, BackupError> fill_at_name(const Placed& item, TakeOut& take_out,
                                           base::FileOps& ops,
                                           const RestoreTemporaries& temporaries,
                                           RestoreTemporaries::MadeRecord& record,
                                           const RollbackHook& hook, FileId& placed_id) {
  const std::filesystem::path& target = item.planned->target;
  const std::string shown = path_text(target);
  const std::string shown_dir = path_text(target.parent_path());
  const int dir = item.dir->get();
  MovedAsideFolder& aside = take_out.aside();
  const std::vector<std::string> copies = take_out.copies(target, &item.planned->copy_below);
  // The version taken out of the name, kept once the file made is whole.
  std::optional<HeldEntry> replaced;
  auto keep_replaced = [&]() -> Result<void, BackupError> {
    if (!replaced) return {};
    HeldEntry held = std::move(*replaced);
    replaced.reset();
    auto settled = aside.settle(std::move(held), copies);
    if (!settled) return Err(std::move(settled).error());
    take_out.note(target, *settled);
    return {};
  };
  // `source`: what fills it, below the session directory; empty where that
  // is no copy of the store (a version going back), so that what a kill
  // leaves of it is kept, never taken for a part of a copy.
  auto record_made = [&](const struct stat& made, const std::string& source) {
    auto added =
        temporaries.add_made(record, RestoreTemporaries::Made{item.dev, item.dir_ino, made.st_dev,
                                                              made.st_ino, item.relative, source});
    if (!added) errno = added.error().os_error != 0 ? added.error().os_error : EIO;
    return added.ok();
  };
  // The fill failed with `error`: the file made goes, the version it
  // replaced goes back, and the error says where each is.
  auto failed = [&](int error, const struct stat& made) -> Err<BackupError> {
    std::string where = ": the copy made there was removed";
    if (made.st_ino != 0) {
      auto taken = take_back_made(item, made, take_out, ops);
      if (!taken) return Err(at_path(target, BackupError::from_errno(error)));
      where += *taken;
    }
    if (replaced) {
      struct stat held_st;
      if (::fstatat(replaced->dir->get(), replaced->name.c_str(), &held_st, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          move_back(ops, replaced->dir->get(), replaced->name.c_str(), dir, item.name.c_str(),
                    S_ISDIR(held_st.st_mode), aside.lacks(), shown_dir,
                    [&](const struct stat& made) { return record_made(made, {}); }) == 0) {
        aside.release_holding(*replaced);
        replaced.reset();
        where += ", and the version that was there is back at its name";
      } else {
        const std::string why = std::strerror(errno);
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
    if (::fstatat(dir, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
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
    auto created = create_without_bits(dir, item.name, ops);
    if (!created) {
      if (created.error() == EEXIST) continue;  // a save took the name: judged in turn
      return failed(created.error(), {});
    }
    MadeFile made{std::move(*created), item.dir, item.name, target, {}, {}};
    struct stat made_st {};
    if (::fstat(made.fd.get(), &made_st) != 0) return failed(errno, {});
    if (!record_made(made_st, item.planned->copy_below)) return failed(errno, made_st);
    if (hook) hook(RollbackStep::kMade, target);
    auto copy = aside.open_copy(item.planned->copy_below);
    if (!copy) {
      const int error = copy.error();
      auto out = failed(error, made_st);
      out.error.text =
          path_text(item.planned->copy) + ": " + std::strerror(error) + " (" + out.error.text + ")";
      return out;
    }
    if (::fstat(copy->get(), &made.source) != 0) return failed(errno, made_st);
    if (const int error = copy_file_content(copy->get(), made.fd.get(), made.source.st_size, ops)) {
      return failed(error, made_st);
    }
    if (::fstat(made.fd.get(), &made.filled) != 0) return failed(errno, made_st);
    if (made.filled.st_size == made.source.st_size &&
        same_content(copy->get(), made.fd.get(), made.source.st_size)) {
      placed_id = file_id(made.filled);
      if (auto kept = keep_replaced(); !kept) return Err(std::move(kept).error());
      return made;
    }
    // Someone wrote into it while it was filled: it is theirs as much as
    // the copy's, kept aside (with the copy's bits, so that it can be read)
    // and listed, and the name is made again.
    keep_owner_and_mode(made.fd.get(), made.source, ops);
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
    if (::fstatat(file.dir->get(), file.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
        file_id(at) != file_id(file.filled)) {
      continue;
    }
    if (const int error = keep_owner_and_mode(file.fd.get(), file.source, ops)) {
      record_stays = true;
      BackupError out = BackupError::from_errno(error);
      out.text +=
          " (the copy put back there has no permission bits; the next rollback or "
          "begin-turn takes it away)";
      made.clear();
      return Err(at_path(file.target, std::move(out)));
    }
  }
  made.clear();
  return {};
}

}  // namespace tessaron::tools::backup
