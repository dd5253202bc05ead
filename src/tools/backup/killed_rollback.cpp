#include "tools/backup/killed_rollback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/unique_fd.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/made_at_name.h"
#include "tools/backup/name_moves.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// Empties the holding folders that killed rollbacks left (recorded by
// RestoreTemporaries) into this rollback's moved-aside folder, each file
// listed where it was; a record whose folder is gone goes. A folder is
// only emptied where it still lies in the folder it was recorded in, is
// this user's own and private.
Result<void, BackupError> empty_left_holdings(const RestoreTemporaries& temporaries,
                                              WorkspaceAccess& workspace, TakeOut& take_out) {
  for (const RestoreTemporaries::Holding& left : temporaries.left_holdings()) {
    auto below = [&](const std::string& name) {
      return left.relative_dir.empty() ? name : left.relative_dir + "/" + name;
    };
    workspace.forget_held();
    auto parent = workspace.parent_of(workspace.shown(below(left.name)), /*create=*/false);
    if (!parent) {
      if (parent.error().missing) temporaries.forget_holding(left.record);
      continue;
    }
    struct stat st;
    if (::fstat(parent->dir.get(), &st) != 0 || st.st_dev != left.dev || st.st_ino != left.ino) {
      continue;
    }
    base::UniqueFd holding(::openat(parent->dir.get(), left.name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!holding.valid()) {
      if (errno == ENOENT) temporaries.forget_holding(left.record);
      continue;
    }
    if (::fstat(holding.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      continue;
    }
    std::vector<std::string> names;
    {
      base::UniqueFd listed(::dup(holding.get()));
      DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
      if (listing == nullptr) continue;
      listed.release();
      while (const dirent* found = ::readdir(listing)) {
        const std::string_view name = found->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
      }
      ::closedir(listing);
    }
    // A placeholder a take made there and a kill left is the rollback's
    // own, and holds nothing of anyone's: it goes without a word.
    std::erase_if(names, [&](const std::string& name) {
      return is_placeholder(holding.get(), name, left.token) &&
             ::unlinkat(holding.get(), name.c_str(), 0) == 0;
    });
    const auto dir = std::make_shared<const base::UniqueFd>(std::move(holding));
    HeldEntry held;
    held.dir = dir;
    held.workspace_dir = parent->dir.get();
    held.holding = left.name;
    held.holding_record = left.record;
    if (names.empty()) take_out.aside().release_holding(held);
    for (const std::string& name : names) {
      HeldEntry entry = held;
      entry.name = name;
      entry.original = name;
      entry.relative = below(name);
      const std::filesystem::path shown = workspace.shown(entry.relative);
      entry.shown = path_text(shown);
      auto settled = take_out.aside().settle(std::move(entry), {});
      if (!settled) return Err(std::move(settled).error());
      take_out.note(shown, *settled);
    }
  }
  workspace.forget_held();
  return {};
}

}  // namespace

base::UniqueFd open_in_session(const std::filesystem::path& session, const std::string& below,
                               std::optional<base::BeneathEntry>* parent) {
  base::UniqueFd dir(::open(session.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || below.empty()) return {};
  auto found = base::open_parent_beneath(dir.get(), below);
  if (!found) return {};
  base::UniqueFd file(::openat(found->dir.get(), found->name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (parent != nullptr) parent->emplace(std::move(*found));
  return file;
}

namespace {

// What the answer says of a file kept at a name a killed rollback was to
// put a file back at, where it has no permission bits: that it is there,
// kept, and what its bits are.
std::string kept_without_bits(const std::filesystem::path& shown, const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return path_text(shown) +
         ": a rollback that was stopped was to put the file back here; the file that stands here "
         "is not the copy it was to put back and is kept as it is, with mode " +
         mode + " (no permission bits)";
}

// Puts the version a killed rollback took out of `made`'s name back there,
// from where its record says it is kept, when the name is free: true when
// it is back. What does not go back stays where it is (listed with the
// killed rollback's moved-aside folder).
bool put_replaced_back(const RestoreTemporaries::LeftMade& left,
                       const RestoreTemporaries::Made& made, int dir, const std::string& name,
                       const std::filesystem::path& shown, base::FileOps& ops,
                       FileSystemLacks& lacks) {
  if (made.replaced.empty()) return false;
  std::optional<base::BeneathEntry> kept;
  (void)open_in_session(left.session, made.replaced, &kept);
  struct stat st;
  if (!kept || ::fstatat(kept->dir.get(), kept->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return move_back(ops, kept->dir.get(), kept->name.c_str(), dir, name.c_str(), S_ISDIR(st.st_mode),
                   lacks, path_text(shown.parent_path())) == 0;
}

// The records of made files killed rollbacks left. An older build's record
// does not say where the version a file replaced is kept: that build took
// it into its one moved-aside folder, at the file's place there. Where the
// session left exactly one such folder and a version stands at that place,
// it is the one, as this build's records would have said.
std::vector<RestoreTemporaries::LeftMade> with_older_replaced(
    const RestoreTemporaries& temporaries) {
  std::vector<RestoreTemporaries::LeftMade> lefts = temporaries.left_made();
  const std::vector<RestoreTemporaries::LeftAside> asides = temporaries.left_asides();
  for (RestoreTemporaries::LeftMade& left : lefts) {
    const RestoreTemporaries::LeftAside* only = nullptr;
    std::size_t folders = 0;
    for (const RestoreTemporaries::LeftAside& aside : asides) {
      if (aside.session != left.session) continue;
      only = &aside;
      ++folders;
    }
    if (folders != 1) continue;
    for (RestoreTemporaries::Made& made : left.files) {
      if (!made.bits_of_copy || !made.replaced.empty() || made.source.empty()) continue;
      const std::string below = "moved-aside/" + only->folder + "/" + made.relative;
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(left.session / below, ec))) {
        made.replaced = below;
      }
    }
  }
  return lefts;
}

// Judges what stands at each name killed rollbacks recorded a file to be
// made at (fill_at_name), by its bytes against the copy it was to hold,
// never by a device or inode number: the whole copy is the version put
// back, and gets its recorded bits where it has none yet (whatever they
// are: 000 included); a file without bits holding a strict start of the
// copy, or nothing, is taken out and, judged again where it was taken,
// removed (named in `notices`: it holds no byte the store lacks); anything
// else is the user's and stays at its name. Where the name is then free,
// the version the killed rollback took out of it goes back there. The
// newest entry is judged first: it is what last stood at the name. An
// entry a kill or crash cut short was never made, and is not read.
Result<void, BackupError> take_away_left_made(const RestoreTemporaries& temporaries,
                                              WorkspaceAccess& workspace, TakeOut& take_out,
                                              base::FileOps& ops,
                                              std::vector<std::string>& notices) {
  MovedAsideFolder& aside = take_out.aside();
  for (const RestoreTemporaries::LeftMade& left : with_older_replaced(temporaries)) {
    for (auto made = left.files.rbegin(); made != left.files.rend(); ++made) {
      const std::filesystem::path shown = workspace.shown(made->relative);
      workspace.forget_held();
      auto parent = workspace.parent_of(shown, /*create=*/false);
      if (!parent) continue;
      const int dir = parent->dir.get();
      const std::string& name = parent->name;
      const std::string said =
          path_text(shown) + ": a rollback that was stopped was to put the file back here";
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT &&
            put_replaced_back(left, *made, dir, name, shown, ops, aside.lacks())) {
          notices.push_back(said + "; the version that was there is back at its name");
        }
        continue;
      }
      const bool no_bits = S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0;
      // Nothing to judge by (no copy: an older build's record of a version
      // going back, or a copy gone): whatever stands there stays, and one
      // without bits is named.
      const base::UniqueFd copy = open_in_session(left.session, made->source);
      base::UniqueFd file = copy.valid() ? open_to_judge(dir, name, st) : base::UniqueFd();
      if (!file.valid()) {
        if (no_bits) notices.push_back(kept_without_bits(shown, st));
        continue;
      }
      const MadeContent content = judge_made(file.get(), copy.get());
      if (content == MadeContent::kWhole) {
        if ((st.st_mode & 07777) == 0) {
          struct stat bits = st;
          struct stat copy_st;
          if (made->bits_of_copy) {
            // An older build's record: the copy's bits, as it gave them.
            if (::fstat(copy.get(), &copy_st) != 0) {
              notices.push_back(kept_without_bits(shown, st));
              continue;
            }
            bits.st_mode = copy_st.st_mode;
            bits.st_uid = copy_st.st_uid;
            bits.st_gid = copy_st.st_gid;
          } else {
            bits.st_mode = (st.st_mode & ~static_cast<mode_t>(07777)) | made->mode;
            bits.st_uid = made->uid;
            bits.st_gid = made->gid;
          }
          keep_owner_and_mode(file.get(), bits, base::posix_file_ops());
        }
        continue;
      }
      file.reset();
      if (content == MadeContent::kOther) {
        // The user's (a privileged write into the file being made, say):
        // it stays, and where it has no bits the answer says so.
        if (no_bits) notices.push_back(kept_without_bits(shown, st));
        continue;
      }
      // Taken out first, and judged again where it was taken.
      take_out.judged(shown);
      auto held = aside.hold(dir, name, made->relative, path_text(shown), /*link=*/false);
      if (!held) {
        if (held.error().os_error == ENOENT) continue;
        return Err(std::move(held).error());
      }
      held->name_is_its_own = true;
      struct stat taken;
      const base::UniqueFd judged = open_to_judge(held->dir->get(), held->name, taken);
      if (judged.valid() && judge_made(judged.get(), copy.get()) == MadeContent::kPart &&
          ::unlinkat(held->dir->get(), held->name.c_str(), 0) == 0) {
        aside.release_holding(*held);
        const bool back = put_replaced_back(left, *made, dir, name, shown, ops, aside.lacks());
        // Whether the rollback had made it or only recorded it ahead, what
        // went held nothing but the start of the copy: that is what is said.
        notices.push_back(said +
                          "; the file found here had no permission bits and held no more "
                          "than the start of the copy (" +
                          std::to_string(taken.st_size) + " bytes), and was taken away" +
                          (back ? ", and the version that was there is back at its name" : ""));
        continue;
      }
      // Changed meanwhile: the user's, back at its name or kept aside.
      if (move_back(ops, held->dir->get(), held->name.c_str(), dir, name.c_str(),
                    /*is_folder=*/false, aside.lacks(), path_text(shown.parent_path())) == 0) {
        aside.release_holding(*held);
        continue;
      }
      auto settled = aside.settle(std::move(*held), {});
      if (!settled) return Err(std::move(settled).error());
      take_out.note(shown, *settled);
    }
    temporaries.forget_record(left.record);
  }
  workspace.forget_held();
  return {};
}

// Lists what killed rollbacks moved aside and never answered: every file
// in their moved-aside folders, where it was in the workspace and where
// it is (a copy cut short by the kill, "<name>.tessaron-copy", is passed
// over: what it copies is whole elsewhere; a placeholder a take made and
// never renamed over, is_placeholder, is the rollback's own and goes
// unlisted). The records go once listed.
void list_left_asides(const RestoreTemporaries& temporaries, const WorkspaceAccess& workspace,
                      std::vector<MovedAside>& moved_aside) {
  for (const RestoreTemporaries::LeftAside& left : temporaries.left_asides()) {
    const std::filesystem::path folder = left.session / "moved-aside" / left.folder;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      const std::string relative = it->path().lexically_relative(folder).string();
      if (relative.ends_with(".tessaron-copy")) continue;
      if (it->is_symlink(ec)) {
        const base::UniqueFd parent(::open(it->path().parent_path().c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const std::string leaf = it->path().filename().string();
        if (parent.valid() && is_placeholder(parent.get(), leaf, left.token)) {
          ::unlinkat(parent.get(), leaf.c_str(), 0);
          continue;
        }
      }
      moved_aside.push_back(MovedAside{workspace.shown(relative), it->path()});
    }
    temporaries.forget_record(left.record);
  }
}

}  // namespace

void record_folders(MovedAsideFolder& aside, const RestoreTemporaries& temporaries) {
  aside.record_holdings_with(HoldingRecorder{
      [&temporaries](int dir_fd, const std::string& relative_dir, const std::string& name,
                     const std::string& token) {
        return temporaries.record_holding(dir_fd, relative_dir, name, token);
      },
      [&temporaries](const std::string& record) { temporaries.forget_record(record); },
      [&temporaries](const std::string& folder, const std::string& token) {
        return temporaries.record_aside(folder, token);
      }});
}

Result<void, BackupError> recover_what_was_left(const RestoreTemporaries& temporaries,
                                                WorkspaceAccess& workspace, TakeOut& take_out,
                                                base::FileOps& ops, RestoreResult& result) {
  if (auto emptied = empty_left_holdings(temporaries, workspace, take_out); !emptied) {
    return emptied;
  }
  if (auto taken = take_away_left_made(temporaries, workspace, take_out, ops, result.notices);
      !taken) {
    return taken;
  }
  list_left_asides(temporaries, workspace, result.moved_aside);
  return {};
}

}  // namespace tessaron::tools::backup
