#include "tools/backup/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/missing_calls.h"
#include "tools/backup/moved_aside.h"
#include "tools/backup/name_moves.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// What a file put back finds at its name, looked at with links not
// followed (`st`): a file, link or special file standing there; nothing,
// so that `temporary` was put there in one step that replaces nothing
// (place_at_free_name; `placed` then names the file made where an
// exclusive create made a new one); or an entry made meanwhile (never
// replaced: looked at again). A folder there fails with EISDIR.
enum class AtName { kStands, kPlaced, kMadeMeanwhile };
Result<AtName, BackupError> look_at_name(int dir, const std::string& name,
                                         const std::string& temporary,
                                         const std::filesystem::path& target, struct stat& st,
                                         base::FileOps& ops, FileSystemLacks& lacks,
                                         FileId& placed) {
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Err(errno_at(target, EISDIR));
    return AtName::kStands;
  }
  if (errno != ENOENT) return Err(errno_at(target, errno));
  struct stat made {};
  if (place_at_free_name(ops, dir, temporary.c_str(), name.c_str(), lacks,
                         path_text(target.parent_path()), &made) == 0) {
    if (made.st_ino != 0) placed = file_id(made);
    return AtName::kPlaced;
  }
  if (errno != EEXIST) return Err(errno_at(target, errno));
  return AtName::kMadeMeanwhile;
}

// Takes the held entry (a link made by MovedAsideFolder::hold) away again:
// the file it names stays where it is.
void drop_link(MovedAsideFolder& aside, const HeldEntry& linked) {
  ::unlinkat(linked.dir->get(), linked.name.c_str(), 0);
  aside.release_holding(linked);
}

}  // namespace

Result<void, BackupError> replace_file(const Placed& item, const std::string& temporary,
                                       TakeOut& take_out, base::FileOps& ops, TakeFirst& take_first,
                                       bool& user_file_left, FileId& placed_id) {
  const std::filesystem::path& target = item.planned->target;
  const std::string shown = path_text(target);
  const std::string shown_dir = path_text(target.parent_path());
  const int dir = item.dir->get();
  MovedAsideFolder& aside = take_out.aside();
  FileSystemLacks& lacks = aside.lacks();
  const std::vector<std::string> copies = take_out.copies(target, &item.planned->copy_below);
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st;
    auto there = look_at_name(dir, item.name, temporary, target, st, ops, lacks, placed_id);
    if (!there) return Err(std::move(there).error());
    if (*there == AtName::kPlaced) return {};
    if (*there == AtName::kMadeMeanwhile) continue;  // judged like anything else
    if (!take_first.contains(item.dev)) {
      // The file is held (linked) first, and what was held is what is judged.
      auto linked = aside.hold(dir, item.name, item.relative, shown, /*link=*/true);
      if (!linked) {
        const int error = linked.error().os_error;
        if (error == ENOENT) continue;
        if (!base::hard_link_refused(error)) return Err(std::move(linked).error());
        lacks.note(Lack::kLink, shown_dir, error);
        // Another user's file under fs.protected_hardlinks is refused a
        // link where others are not: only a file system without links
        // sends the rest of its files the other way at once.
        if (error != EPERM || st.st_uid == ::geteuid()) take_first.insert(item.dev);
      } else {
        const bool judged =
            ::fstatat(linked->dir->get(), linked->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (judged) take_out.note_replaced(st, target);
        take_out.judged(target);
        if (ops.renameat2(dir, temporary.c_str(), dir, item.name.c_str(), RENAME_EXCHANGE) != 0) {
          const int error = errno;
          // The user's, as it was: the link taken goes again.
          drop_link(aside, *linked);
          if (error == ENOENT) continue;
          if (!base::call_not_offered(error)) return Err(errno_at(target, error));
          lacks.note(Lack::kExchange, shown_dir, error);
          take_first.insert(item.dev);
          continue;  // looked at again, and taken out first
        }
        // What the exchange took out is what was judged, and linked, unless a
        // save came between.
        struct stat out;
        const bool same = judged &&
                          ::fstatat(dir, temporary.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
                          out.st_dev == st.st_dev && out.st_ino == st.st_ino;
        if (same) linked->known = out;
        std::vector<HeldEntry> taken;
        if (same) {
          ::unlinkat(dir, temporary.c_str(), 0);
        } else {
          // Never a folder (hold): one that came to the name before the
          // exchange trades places back at once, and is judged again.
          auto held = aside.hold(dir, temporary, item.relative, shown, /*link=*/false);
          if (!held) {
            drop_link(aside, *linked);
            if (ops.renameat2(dir, temporary.c_str(), dir, item.name.c_str(), RENAME_EXCHANGE) !=
                0) {
              user_file_left = true;
              return Err(std::move(held).error());
            }
            if (held.error().os_error == ENOENT) continue;
            return Err(std::move(held).error());
          }
          taken.push_back(std::move(*held));
        }
        // The file linked first: the version replaced, or the one a save by
        // rename replaced meanwhile; kept either way.
        taken.insert(taken.begin(), std::move(*linked));
        for (HeldEntry& held : taken) {
          auto settled = aside.settle(std::move(held), copies);
          if (!settled) return Err(std::move(settled).error());
          take_out.note_replaced_version(target, std::move(*settled), item.planned->copy_below);
        }
        return {};
      }
    }
    // Taken out first, then the copy put at the free name.
    auto took = take_out.take_at_name(dir, item.name, item.relative, shown, target, /*note=*/true);
    if (!took) return Err(std::move(took).error());
    if (!*took) continue;
    std::optional<HeldEntry> held = std::move(*took);
    struct stat made {};
    int placed = place_at_free_name(ops, dir, temporary.c_str(), item.name.c_str(), lacks,
                                    shown_dir, &made) == 0
                     ? 0
                     : errno;
    if (placed == 0 && made.st_ino != 0) placed_id = file_id(made);
    if (placed != 0 && placed != EEXIST) {
      // The version taken goes back to its name (settle does that for
      // what it cannot keep), and the rollback stops at this file.
      struct stat held_st;
      if (::fstatat(held->dir->get(), held->name.c_str(), &held_st, AT_SYMLINK_NOFOLLOW) == 0 &&
          move_back(ops, held->dir->get(), held->name.c_str(), dir, item.name.c_str(),
                    S_ISDIR(held_st.st_mode), lacks, shown_dir) == 0) {
        aside.release_holding(*held);
        return Err(errno_at(target, placed));
      }
    }
    auto settled = aside.settle(std::move(*held), copies);
    if (!settled) return Err(std::move(settled).error());
    take_out.note_replaced_version(target, std::move(*settled), item.planned->copy_below);
    if (placed == 0) return {};
    if (placed != EEXIST) return Err(errno_at(target, placed));
    // A save took the name meanwhile: it is judged, and taken out, in turn.
  }
  return Err(BackupError::invalid_input(shown + " changed while it was being put back"));
}

}  // namespace tessaron::tools::backup
