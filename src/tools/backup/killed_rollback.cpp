#include "tools/backup/killed_rollback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "base/unique_fd.h"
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

// Whether the file open at `file` holds the first bytes of the one open at
// `source` and nothing else: all a killed fill wrote.
bool holds_a_start_of(int file, int source) {
  struct stat file_st;
  struct stat source_st;
  if (::fstat(file, &file_st) != 0 || ::fstat(source, &source_st) != 0 ||
      file_st.st_size > source_st.st_size) {
    return false;
  }
  std::vector<char> a(64 * 1024);
  std::vector<char> b(a.size());
  for (off_t at = 0; at < file_st.st_size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(file_st.st_size - at, off_t(a.size())));
    if (::pread(file, a.data(), want, at) != static_cast<ssize_t>(want) ||
        ::pread(source, b.data(), want, at) != static_cast<ssize_t>(want) ||
        std::memcmp(a.data(), b.data(), want) != 0) {
      return false;
    }
    at += static_cast<off_t>(want);
  }
  return true;
}

// The store's copy `below` the session directory `session`, open; or none.
base::UniqueFd open_source(const std::filesystem::path& session, const std::string& below) {
  base::UniqueFd dir(::open(session.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || below.empty()) return {};
  auto parent = base::open_parent_beneath(dir.get(), below);
  if (!parent) return {};
  return base::UniqueFd(::openat(parent->dir.get(), parent->name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Takes away the files killed rollbacks made at users' names and never
// gave their bits (fill_at_name): such a file is the rollback's, never the
// user's, however far its fill went. Only a file the name still leads to
// that is the one recorded (device and inode) and has no permission bits
// is taken; it is taken out first and judged where it was taken: holding
// the start of the copy it was being filled from and nothing else, it goes
// (named in `notices`); holding anything else, it is kept aside and
// listed. A file with its bits was put back whole and stays; a name that
// leads elsewhere is left alone. The version each replaced lies in the
// killed rollback's moved-aside folder, listed by list_left_asides.
Result<void, BackupError> take_away_left_made(const RestoreTemporaries& temporaries,
                                              WorkspaceAccess& workspace, TakeOut& take_out,
                                              std::vector<std::string>& notices) {
  for (const RestoreTemporaries::LeftMade& left : temporaries.left_made()) {
    for (const RestoreTemporaries::Made& made : left.files) {
      const std::filesystem::path shown = workspace.shown(made.relative);
      workspace.forget_held();
      auto parent = workspace.parent_of(shown, /*create=*/false);
      if (!parent) continue;
      struct stat st;
      if (::fstat(parent->dir.get(), &st) != 0 || st.st_dev != made.dir_dev ||
          st.st_ino != made.dir_ino) {
        continue;
      }
      if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          st.st_dev != made.dev || st.st_ino != made.ino || !S_ISREG(st.st_mode) ||
          (st.st_mode & 07777) != 0) {
        continue;
      }
      MovedAsideFolder& aside = take_out.aside();
      take_out.judged(shown);
      auto held = aside.hold(parent->dir.get(), parent->name, made.relative, path_text(shown),
                             /*link=*/false);
      if (!held) {
        if (held.error().os_error == ENOENT) continue;
        return Err(std::move(held).error());
      }
      held->name_is_its_own = true;
      struct stat taken;
      if (::fstatat(held->dir->get(), held->name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
          taken.st_dev == made.dev && taken.st_ino == made.ino) {
        // The rollback's own file, in a folder only this user enters: it
        // gets the bits of the copy it was filled from (or the owner's
        // alone), so that it can be read here and, where kept, by its user.
        const base::UniqueFd source = open_source(left.session, made.source);
        struct stat source_st;
        const mode_t mode = source.valid() && ::fstat(source.get(), &source_st) == 0
                                ? (source_st.st_mode & 0777) | S_IRUSR
                                : 0600;
        ::fchmodat(held->dir->get(), held->name.c_str(), mode, 0);
        base::UniqueFd file(::openat(held->dir->get(), held->name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.valid() && ::fstat(file.get(), &taken) == 0 && taken.st_dev == made.dev &&
            taken.st_ino == made.ino && source.valid() &&
            holds_a_start_of(file.get(), source.get()) &&
            ::unlinkat(held->dir->get(), held->name.c_str(), 0) == 0) {
          aside.release_holding(*held);
          notices.push_back(path_text(shown) +
                            ": a rollback that was stopped had begun to put the file back here; "
                            "what it had written was taken away");
          continue;
        }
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
// over: what it copies is whole elsewhere). The records go once listed.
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
      moved_aside.push_back(MovedAside{workspace.shown(relative), it->path()});
    }
    temporaries.forget_record(left.record);
  }
}

}  // namespace

void record_folders(MovedAsideFolder& aside, const RestoreTemporaries& temporaries) {
  aside.record_holdings_with(HoldingRecorder{
      [&temporaries](int dir_fd, const std::string& relative_dir, const std::string& name) {
        return temporaries.record_holding(dir_fd, relative_dir, name);
      },
      [&temporaries](const std::string& record) { temporaries.forget_record(record); },
      [&temporaries](const std::string& folder) { return temporaries.record_aside(folder); }});
}

Result<void, BackupError> recover_what_was_left(const RestoreTemporaries& temporaries,
                                                WorkspaceAccess& workspace, TakeOut& take_out,
                                                RestoreResult& result) {
  if (auto emptied = empty_left_holdings(temporaries, workspace, take_out); !emptied) {
    return emptied;
  }
  if (auto taken = take_away_left_made(temporaries, workspace, take_out, result.notices); !taken) {
    return taken;
  }
  list_left_asides(temporaries, workspace, result.moved_aside);
  return {};
}

}  // namespace tessaron::tools::backup
