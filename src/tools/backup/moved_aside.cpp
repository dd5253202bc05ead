#include "tools/backup/moved_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/beneath.h"
#include "base/descriptor_budget.h"
#include "base/file_name_limit.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/name_moves.h"
#include "tools/backup/private_dirs.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

BackupError aside_error(const std::string& shown, BackupError error) {
  error.text = shown + ": " + error.text;
  return error;
}

// True when nothing was written to the file between the two looks.
bool unchanged(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

}  // namespace

MovedAsideFolder::MovedAsideFolder(int session_fd, std::filesystem::path session_dir,
                                   base::FileOps& ops,
                                   std::function<void(const std::filesystem::path&)> taken)
    : session_fd_(session_fd),
      session_dir_(std::move(session_dir)),
      ops_(ops),
      taken_(std::move(taken)),
      copies_(session_fd),
      token_(base::new_uuid_v4()) {}

bool is_placeholder(int dir, const std::string& name, const std::string& token) {
  if (token.empty()) return false;
  // One byte more than the token, so that a longer target is told apart.
  std::string target(token.size() + 1, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  return n == static_cast<ssize_t>(token.size()) && target.compare(0, token.size(), token) == 0;
}

Result<void, BackupError> MovedAsideFolder::place(const std::string& relative,
                                                  const std::string& shown) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (!folder_.valid()) {
      const std::string folder = base::new_uuid_v4();
      if (recorder_.folder) {
        auto recorded = recorder_.folder(folder, token_);
        if (!recorded) return Err(aside_error(shown, std::move(recorded).error()));
        folder_records_.push_back(std::move(*recorded));
      }
      auto aside = open_private_dir_at(session_fd_, "moved-aside", session_dir_, ops_);
      if (aside) {
        aside = open_private_dir_at(aside->get(), folder, session_dir_ / "moved-aside", ops_, &st);
      }
      if (!aside) return Err(aside_error(shown, std::move(aside).error()));
      folder_ = std::move(*aside);
      folder_dev_ = st.st_dev;
      name_ = folder;
      last_fd_.reset();
      chain_.reset();
    }
    const std::filesystem::path below(relative);
    const std::string parent = below.parent_path().string();
    if (!last_fd_ || parent != last_parent_) {
      last_fd_.reset();
      // The folders on the way that the last place shares stay open.
      std::vector<std::string> parts;
      for (const auto& part : below.parent_path()) {
        if (!part.empty() && part != "/") parts.push_back(part.string());
      }
      if (!chain_) chain_ = std::make_unique<base::HeldFolders>(folder_.get(), O_RDONLY);
      std::size_t keep = 0;
      while (keep < chain_->size() && keep < parts.size() &&
             chain_->name(keep + 1) == parts[keep]) {
        ++keep;
      }
      chain_->truncate(keep);
      std::filesystem::path shown_dir = session_dir_ / "moved-aside" / name_;
      for (std::size_t i = 0; i < keep; ++i) shown_dir /= parts[i];
      bool taken_by_a_file = false;
      for (std::size_t i = keep; i < parts.size(); ++i) {
        auto deepest = chain_->deepest();
        if (!deepest) return Err(aside_error(shown, BackupError::from_errno(deepest.error())));
        const int at = *deepest;
        auto next = open_private_dir_at(at, parts[i], shown_dir, ops_, &st);
        if (!next && attempt == 0 &&
            ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode)) {
          // A file taken out earlier in this rollback stands where this
          // path needs a folder: this one goes into a new folder.
          taken_by_a_file = true;
          break;
        }
        if (!next) return Err(aside_error(shown, std::move(next).error()));
        chain_->push(parts[i], std::move(*next), st);
        shown_dir /= parts[i];
      }
      if (taken_by_a_file) {
        folder_.reset();
        continue;
      }
      // The place's folder, held as long as an entry taken into it is: a
      // copy of the chain's deepest level, which the chain may let go of.
      auto deepest = chain_->deepest();
      if (!deepest) return Err(aside_error(shown, BackupError::from_errno(deepest.error())));
      base::UniqueFd held(base::dup_descriptor(*deepest));
      if (!held.valid()) {
        const int error = errno;
        (void)base::short_of_descriptors(error);
        return Err(aside_error(shown, BackupError::from_errno(error)));
      }
      last_fd_ = std::make_shared<const base::HeldDescriptor>(
          base::DescriptorBudget::process().hold(std::move(held)));
      last_dev_ = chain_->empty() ? folder_dev_ : chain_->st(chain_->size()).st_dev;
      last_parent_ = parent;
      last_shown_ = shown_dir;
    }
    if (!fresh_folder_needed_) return {};
    // The same path taken out twice in one rollback (a save at the name
    // while the rollback replaced it): the second goes into a new folder.
    fresh_folder_needed_ = false;
    folder_.reset();
  }
  return Err(aside_error(shown, BackupError::from_errno(EEXIST)));
}

int MovedAsideFolder::take_unless_folder(int from_dir, const char* from, int to_dir, const char* to,
                                         const std::string& shown_dir) {
  // The place is taken first by a placeholder of the rollback's own (a
  // link holding its token: one call, and known as the rollback's after a
  // kill, is_placeholder), which the rename replaces with whatever stands
  // at `from`, unless that is a folder: a folder cannot replace anything
  // but a folder (ENOTDIR), and stays where it is. So a folder that came to
  // the name after the judging is never taken, not even for the moment a
  // kill could make lasting.
  const bool placeholder = ops_.symlinkat(token_.c_str(), to_dir, to) == 0;
  if (!placeholder && errno == EEXIST) return -1;
  if (placeholder) {
    if (ops_.renameat(from_dir, from, to_dir, to) == 0) return 0;
    const int error = errno;
    ops_.unlinkat(to_dir, to, 0);
    if (error == ENOTDIR || error == EISDIR) {
      errno = ENOENT;  // a folder stands at the name: not what was judged
      return -1;
    }
    errno = error;
    if (error == ENOENT || error == EXDEV || error == ENOSPC || error == EDQUOT) return -1;
  }
  // No link can be made at the place (a full disk, a file system without
  // symbolic links), or the file system refuses a rename over one: renamed
  // to the free place, and a folder found taken goes straight back.
  if (rename_into_own(ops_, from_dir, from, to_dir, to, lacks_, shown_dir) != 0) return -1;
  struct stat taken;
  if (::fstatat(to_dir, to, &taken, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(taken.st_mode) &&
      move_back(ops_, to_dir, to, from_dir, from, /*is_folder=*/true, lacks_, shown_dir) == 0) {
    errno = ENOENT;
    return -1;
  }
  // A folder that cannot go back is held, and settle puts it back or keeps
  // it whole.
  return 0;
}

Result<HeldEntry, BackupError> MovedAsideFolder::hold(int dir_fd, const std::string& name,
                                                      const std::string& relative,
                                                      const std::string& shown, bool link,
                                                      const JudgedEntry* judged) {
  if (auto placed = place(relative, shown); !placed) return Err(std::move(placed).error());
  // The last component of each ("/"-separated, as the workspace names them).
  const std::size_t slash = relative.rfind('/');
  const std::string last = slash == std::string::npos ? relative : relative.substr(slash + 1);
  const std::size_t shown_slash = shown.rfind('/');
  const std::string shown_dir = shown_slash == std::string::npos ? std::string()
                                : shown_slash == 0               ? std::string("/")
                                                                 : shown.substr(0, shown_slash);
  auto move = [&](int to_fd) {
    return link ? ops_.linkat(dir_fd, name.c_str(), to_fd, last.c_str(), 0)
                : take_unless_folder(dir_fd, name.c_str(), to_fd, last.c_str(), shown_dir);
  };
  HeldEntry held;
  held.name = last;
  held.relative = relative;
  held.shown = shown;
  held.workspace_dir = dir_fd;
  held.original = name;
  // Another file system is known by its device without a try: the empty
  // file a take renames over is then never made where it is of no use (a
  // kill would leave it in the folder).
  // An entry judged is on the device it was judged on.
  struct stat from_st;
  const bool other_device =
      !link && (judged != nullptr ? judged->st.st_dev != last_dev_
                                  : ::fstat(dir_fd, &from_st) == 0 && from_st.st_dev != last_dev_);
  int moved = -1;
  if (other_device) {
    errno = EXDEV;
  } else {
    moved = move(last_fd_->get());
  }
  if (moved != 0 && errno == EEXIST) {
    fresh_folder_needed_ = true;
    if (auto placed = place(relative, shown); !placed) return Err(std::move(placed).error());
    moved = move(last_fd_->get());
  }
  if (moved == 0) {
    held.dir = last_fd_;
    held.aside = true;
    held.to = last_shown_ / last;
  } else {
    if (errno != EXDEV) return Err(aside_error(shown, BackupError::from_errno(errno)));
    // Another mount: the entry is taken into a folder of its own beside it,
    // which only this user may enter, and copied from there.
    const std::string holding = ".tessaron-held." + base::new_uuid_v4();
    if (recorder_.record) {
      const std::string relative_dir = std::filesystem::path(relative).parent_path().string();
      auto recorded = recorder_.record(dir_fd, relative_dir, holding, token_);
      if (!recorded) return Err(aside_error(shown, std::move(recorded).error()));
      held.holding_record = std::move(*recorded);
    }
    auto forget = [&] {
      if (recorder_.forget && !held.holding_record.empty()) recorder_.forget(held.holding_record);
    };
    if (ops_.mkdirat(dir_fd, holding.c_str(), 0700) != 0) {
      const int error = errno;
      forget();
      return Err(aside_error(shown, BackupError::from_errno(error)));
    }
    held.dir = std::make_shared<const base::HeldDescriptor>(
        base::DescriptorBudget::process().hold(base::UniqueFd(base::open_at(
            dir_fd, holding.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))));
    if (!held.dir->valid() || move(held.dir->get()) != 0) {
      const int error = errno;
      if (::unlinkat(dir_fd, holding.c_str(), AT_REMOVEDIR) == 0) forget();
      return Err(aside_error(shown, BackupError::from_errno(error)));
    }
    held.holding = holding;
  }
  if (link || judged == nullptr) return held;
  // What was taken is what was judged, unless the name changed hands
  // between the two: then it goes straight back, replacing nothing, and
  // the caller judges the name again.
  struct stat taken;
  if (ops_.fstatat(held.dir->get(), held.name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0) {
    return held;
  }
  if (is_judged(*judged, taken, ops_)) {
    held.taken_as = taken;
    return held;
  }
  if (move_back(ops_, held.dir->get(), held.name.c_str(), dir_fd, name.c_str(),
                S_ISDIR(taken.st_mode), lacks_, shown_dir) == 0) {
    release_holding(held);
    return Err(aside_error(shown, BackupError::from_errno(ENOENT)));
  }
  held.not_judged = true;
  return held;
}

Result<void, BackupError> MovedAsideFolder::copy_in(int fd, struct stat& st, HeldEntry& held,
                                                    bool over_own_copy) {
  constexpr int kAttempts = 8;
  auto failed = [&](int error) {
    return Err(aside_error(held.shown, BackupError::from_errno(error)));
  };
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto placed = place(held.relative, held.shown); !placed) {
      return Err(std::move(placed).error());
    }
    // Written under a name of its own first, so that a copy cut short by a
    // kill is never taken for the file (which is still held).
    const std::string last = std::filesystem::path(held.relative).filename().string();
    const std::string partial =
        base::name_within(last, ".tessaron-copy", base::file_name_limit_at(last_fd_->get()));
    const std::shared_ptr<const base::HeldDescriptor> dir = last_fd_;
    if (::lseek(fd, 0, SEEK_SET) != 0) return failed(errno);
    ::unlinkat(dir->get(), partial.c_str(), 0);
    auto copy = write_restore_temporary(fd, dir->get(), partial, ops_);
    if (!copy) return Err(aside_error(held.shown, std::move(copy).error()));
    if (ops_.fsync(copy->get()) != 0) {
      const int error = errno;
      ::unlinkat(dir->get(), partial.c_str(), 0);
      return failed(error);
    }
    struct stat after;
    if (::fstat(fd, &after) != 0) return failed(errno);
    if (!unchanged(st, after)) {
      // Written to while it was copied: copied again, whole.
      ::unlinkat(dir->get(), partial.c_str(), 0);
      st = after;
      continue;
    }
    // Over the copy this rollback made of the same file a moment ago, when
    // the file grew after it: that copy is the rollback's own.
    int renamed = over_own_copy
                      ? ops_.renameat(dir->get(), partial.c_str(), dir->get(), last.c_str())
                      : rename_into_own(ops_, dir->get(), partial.c_str(), dir->get(), last.c_str(),
                                        lacks_, last_shown_.string());
    if (renamed != 0 && errno == EEXIST) {
      fresh_folder_needed_ = true;
      if (auto placed = place(held.relative, held.shown); !placed) {
        return Err(std::move(placed).error());
      }
      renamed = rename_into_own(ops_, dir->get(), partial.c_str(), last_fd_->get(), last.c_str(),
                                lacks_, last_shown_.string());
    }
    // The copy, and the folder that names it, are on disk before the file
    // it keeps goes (where the file system flushes folders at all).
    int error = renamed != 0 ? errno : 0;
    if (error == 0) error = flush_folder(ops_, last_fd_->get(), lacks_, last_shown_.string());
    if (error != 0) {
      ::unlinkat(dir->get(), partial.c_str(), 0);
      return failed(error);
    }
    held.to = last_shown_ / last;
    return {};
  }
  return Err(BackupError::invalid_input(held.shown + " changed while it was being moved aside"));
}

bool MovedAsideFolder::equals_a_copy(const std::function<int()>& open_file, off_t size,
                                     const std::vector<std::string>& copies, const OpenCopy* open) {
  for (const std::string& below : copies) {
    if (open != nullptr && below == *open->below) {
      if (!S_ISREG(open->st->st_mode) || open->st->st_size != size) continue;
      const int fd = open_file();
      if (fd < 0) return false;
      if (open->bytes != nullptr && static_cast<off_t>(open->bytes->size()) == size
              ? holds_exactly(fd, *open->bytes)
              : same_content(open->fd, fd, size)) {
        equal_to_ = below;
        return true;
      }
      continue;
    }
    auto copy = open_copy(below);
    struct stat copy_st;
    if (!copy || ::fstat(copy->get(), &copy_st) != 0 || !S_ISREG(copy_st.st_mode) ||
        copy_st.st_size != size) {
      continue;
    }
    const int fd = open_file();
    if (fd < 0) return false;
    if (same_content(copy->get(), fd, size)) {
      equal_to_ = below;
      return true;
    }
  }
  return false;
}

Result<Settled, BackupError> MovedAsideFolder::settle(HeldEntry held,
                                                      const std::vector<std::string>& copies,
                                                      const OpenCopy* open) {
  if (taken_) taken_(std::filesystem::path(held.shown));
  auto settled = settle_held(held, copies, open);
  if (settled || held.holding.empty()) return settled;
  // What could not be moved aside is whole in its holding folder: it goes
  // back to its name where that is its own and still free, and otherwise
  // the error says where it is.
  struct stat st;
  if (::fstatat(held.dir->get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return settled;
  if (held.name_is_its_own &&
      move_back(ops_, held.dir->get(), held.name.c_str(), held.workspace_dir, held.original.c_str(),
                S_ISDIR(st.st_mode), lacks_,
                std::filesystem::path(held.shown).parent_path().string()) == 0) {
    release_holding(held);
    return settled;
  }
  BackupError error = std::move(settled).error();
  error.text +=
      " (kept in " +
      (std::filesystem::path(held.shown).parent_path() / held.holding / held.name).string() + ")";
  return Err(std::move(error));
}

Result<Settled, BackupError> MovedAsideFolder::settle_held(HeldEntry& held,
                                                           const std::vector<std::string>& copies,
                                                           const OpenCopy* open) {
  // The holding folder goes once it is empty; while it holds anything it
  // stays, so nothing in it is lost.
  auto done = [&](Settled settled) -> Result<Settled, BackupError> {
    release_holding(held);
    return settled;
  };
  auto failed = [&](int error) {
    return Err(aside_error(held.shown, BackupError::from_errno(error)));
  };
  struct stat st;
  if (held.known) {
    st = *held.known;
  } else if (held.taken_as && S_ISREG(held.taken_as->st_mode) && held.taken_as->st_size > 0) {
    // Its size only picks the copies it is compared with, by its bytes as
    // they are now.
    st = *held.taken_as;
  } else if (::fstatat(held.dir->get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return done(Settled{});
    return failed(errno);
  }
  using Outcome = Settled::Outcome;
  if (S_ISDIR(st.st_mode)) {
    // Only what is not a folder is ever taken (a folder goes file by
    // file): this one was swapped in after the judging, and goes back to
    // its name at once; what was judged is no longer there to take. Where
    // the name was taken meanwhile it is kept aside whole, and listed.
    if (held.name_is_its_own &&
        move_back(ops_, held.dir->get(), held.name.c_str(), held.workspace_dir,
                  held.original.c_str(), /*is_folder=*/true, lacks_,
                  std::filesystem::path(held.shown).parent_path().string()) == 0) {
      return done(Settled{});
    }
    if (held.aside) return done(Settled{Outcome::kMovedAside, held.to});
    (void)done(Settled{});
    return Err(BackupError::invalid_input(held.shown + " changed while it was being moved aside"));
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    // A FIFO, socket or device holds nothing to keep and is never opened.
    if (!remove(held) && errno != ENOENT) return failed(errno);
    return done(Settled{Outcome::kRemoved, {}});
  }
  if (S_ISLNK(st.st_mode)) {
    if (held.aside) return done(Settled{Outcome::kMovedAside, held.to});
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n =
        ::readlinkat(held.dir->get(), held.name.c_str(), target.data(), target.size() - 1);
    if (n < 0) return failed(errno);
    target[static_cast<std::size_t>(n)] = '\0';
    if (auto placed = place(held.relative, held.shown); !placed) {
      return Err(std::move(placed).error());
    }
    const std::string last = std::filesystem::path(held.relative).filename().string();
    if (::symlinkat(target.data(), last_fd_->get(), last.c_str()) != 0) return failed(errno);
    if (const int error = flush_folder(ops_, last_fd_->get(), lacks_, last_shown_.string())) {
      return failed(error);
    }
    if (::unlinkat(held.dir->get(), held.name.c_str(), 0) != 0) return failed(errno);
    return done(Settled{Outcome::kMovedAside, last_shown_ / last});
  }
  // A regular file: opened once, when it must be read, and everything
  // after is done on what was opened.
  base::UniqueFd fd;
  int open_error = 0;
  auto open_held = [&]() -> int {
    if (fd.valid() || open_error != 0) return fd.get();
    fd.reset(base::open_at(held.dir->get(), held.name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    open_error = fd.valid() ? 0 : errno;
    if (!fd.valid() && open_error == EACCES && st.st_uid == ::geteuid()) {
      // The server's own file whose bits forbid reading it. It lies in a
      // folder only this user may enter, so it may have the read bit for
      // as long as it takes to open it, and then has its own bits again.
      const mode_t mode = st.st_mode & 07777;
      if (::fchmodat(held.dir->get(), held.name.c_str(), mode | S_IRUSR, 0) == 0) {
        fd.reset(base::open_at(held.dir->get(), held.name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        open_error = fd.valid() ? 0 : errno;
        ::fchmodat(held.dir->get(), held.name.c_str(), mode, 0);
      }
    }
    // `st` stays what it was judged by: a write since then shows when
    // the file is looked at again after its removal (or its copy).
    return fd.get();
  };
  equal_to_.clear();
  const bool nothing_to_keep =
      st.st_size == 0 || equals_a_copy(open_held, st.st_size, copies, open);
  if (nothing_to_keep) {
    // Open before it goes: a write after its judging is seen below.
    open_held();
    if (!remove(held)) {
      if (errno == ENOENT) return done(Settled{});
      return failed(errno);
    }
    struct stat after;
    if (!fd.valid() || ::fstat(fd.get(), &after) != 0 || unchanged(st, after)) {
      // In the drop folder it is still whole until after the answer: one
      // more look then (keep_what_changed).
      if (!last_dropped_.empty()) {
        dropped_files_.push_back(Dropped{std::exchange(last_dropped_, {}), held.relative,
                                         held.shown, fd.valid() ? after : st});
      }
      return done(Settled{Outcome::kRemoved, {}, std::exchange(equal_to_, {})});
    }
    // Written to between its judging and its removal: kept after all,
    // from the descriptor that still holds it.
    if (auto copied = copy_in(fd.get(), after, held); !copied)
      return Err(std::move(copied).error());
    return done(Settled{Outcome::kMovedAside, held.to});
  }
  if (held.aside) return done(Settled{Outcome::kMovedAside, held.to});
  if (open_held() < 0) return failed(open_error);
  if (auto copied = copy_in(fd.get(), st, held); !copied) return Err(std::move(copied).error());
  if (::unlinkat(held.dir->get(), held.name.c_str(), 0) != 0 && errno != ENOENT) {
    return failed(errno);
  }
  // Bytes appended through a descriptor opened earlier, between the copy's
  // last look and the unlink, are in the file still open here: copied again
  // over the rollback's own copy until it holds still.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat after;
    if (::fstat(fd.get(), &after) != 0 || unchanged(st, after)) break;
    st = after;
    if (auto copied = copy_in(fd.get(), st, held, /*over_own_copy=*/true); !copied) {
      return Err(std::move(copied).error());
    }
  }
  return done(Settled{Outcome::kMovedAside, held.to});
}

bool MovedAsideFolder::remove(const HeldEntry& held) {
  last_dropped_.clear();
  if (held.aside && make_drop_ && !drop_.valid()) {
    if (auto made = make_drop_()) drop_ = std::move(*made);
    make_drop_ = nullptr;
  }
  if (held.aside && drop_.valid()) {
    const std::string name = std::to_string(dropped_++);
    if (::renameat(held.dir->get(), held.name.c_str(), drop_.get(), name.c_str()) == 0) {
      last_dropped_ = name;
      return true;
    }
    if (errno == ENOENT) return false;
  }
  return ::unlinkat(held.dir->get(), held.name.c_str(), 0) == 0;
}

std::vector<std::pair<std::filesystem::path, std::filesystem::path>>
MovedAsideFolder::keep_what_changed() {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> kept_files;
  for (const Dropped& dropped : std::exchange(dropped_files_, {})) {
    struct stat now;
    if (::fstatat(drop_.get(), dropped.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        unchanged(dropped.judged, now)) {
      continue;
    }
    const std::string last = std::filesystem::path(dropped.relative).filename().string();
    bool kept = false;
    for (int attempt = 0; attempt < 2 && !kept; ++attempt) {
      if (!place(dropped.relative, dropped.shown)) break;
      if (rename_into_own(ops_, drop_.get(), dropped.name.c_str(), last_fd_->get(), last.c_str(),
                          lacks_, last_shown_.string()) == 0) {
        kept = true;
      } else if (errno == EEXIST) {
        fresh_folder_needed_ = true;
      } else {
        break;
      }
    }
    // Where it cannot be kept aside, it stays in the drop folder's place
    // of the session a moment longer and goes with it: as answered.
    if (kept) kept_files.emplace_back(std::filesystem::path(dropped.shown), last_shown_ / last);
  }
  return kept_files;
}

void MovedAsideFolder::forget_folders() {
  if (recorder_.forget) {
    for (const std::string& record : folder_records_) recorder_.forget(record);
  }
  folder_records_.clear();
}

bool MovedAsideFolder::release_holding(const HeldEntry& held) {
  if (held.holding.empty()) return true;
  if (::unlinkat(held.workspace_dir, held.holding.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return false;
  }
  if (recorder_.forget && !held.holding_record.empty()) recorder_.forget(held.holding_record);
  return true;
}

Result<Settled, BackupError> MovedAsideFolder::take(int dir_fd, const std::string& name,
                                                    const std::string& relative,
                                                    const std::string& shown,
                                                    const std::vector<std::string>& copies) {
  auto held = hold(dir_fd, name, relative, shown, /*link=*/false);
  if (!held) {
    if (held.error().os_error == ENOENT) return Settled{};
    return Err(std::move(held).error());
  }
  held->name_is_its_own = true;
  return settle(std::move(*held), copies);
}

}  // namespace tessaron::tools::backup
