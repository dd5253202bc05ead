#include "tools/backup/name_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/directory_flush.h"
#include "base/missing_calls.h"
#include "base/unique_fd.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/own_folders.h"

namespace tessaron::tools::backup {

void FileSystemLacks::note(Lack lack, const std::string& where, int error) {
  if (met(lack)) return;
  met_ |= bit(lack);
  // What is missing, and what the rollback did instead; in the order of Lack.
  static constexpr const char* kTakenFirst =
      "each version a file put back replaced was taken out first, then the copy put at the free "
      "name";
  static constexpr std::pair<const char*, const char*> kWords[] = {
      {"cannot exchange two names", kTakenFirst},
      {"has no rename that replaces nothing", "names were linked, or created exclusively, instead"},
      {"makes no hard link here", kTakenFirst},
      {"cannot be flushed as a whole", "every file system was flushed instead (sync)"},
      {"does not flush folders",
       "the names the rollback wrote are on disk once the file system writes them"},
  };
  const auto& [missing, instead] = kWords[static_cast<std::size_t>(lack)];
  notes_[static_cast<std::size_t>(lack)] =
      where + ": the file system " + missing + " (" + std::strerror(error) + "): " + instead;
}

std::vector<std::string> FileSystemLacks::texts() const {
  std::vector<std::string> out;
  for (const std::string& text : notes_) {
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

int rename_into_own(base::FileOps& ops, int from_dir, const char* from, int to_dir, const char* to,
                    FileSystemLacks& lacks, const std::string& shown_dir) {
  // Each call is tried first wherever it goes: a workspace may hold mounts
  // of other file systems, so one absence says nothing of the next folder.
  if (ops.renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!base::call_not_offered(errno)) return -1;
  lacks.note(Lack::kNoReplace, shown_dir, errno);
  struct stat st;
  if (ops.fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ops.renameat(from_dir, from, to_dir, to);
}

namespace {

// move_back's last way: `to` made exclusively and filled from `from`.
int copy_back(base::FileOps& ops, int from_dir, const char* from, int to_dir, const char* to,
              FileSystemLacks& lacks, const std::string& shown_dir,
              const std::function<bool(const struct stat&)>& made) {
  base::UniqueFd source(
      ops.openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  struct stat source_st;
  if (!source.valid() || ::fstat(source.get(), &source_st) != 0) return -1;
  if (!S_ISREG(source_st.st_mode)) {
    errno = EPERM;
    return -1;
  }
  auto created = create_without_bits(to_dir, to, ops);
  if (!created) {
    errno = created.error();
    return -1;
  }
  base::UniqueFd out = std::move(*created);
  struct stat out_st;
  int error = ops.fstat(out.get(), &out_st) == 0 ? 0 : errno;
  if (error == 0 && made && !made(out_st)) error = errno != 0 ? errno : EIO;
  // Appending to a file checked to be empty: a write another (privileged)
  // process makes meanwhile is never written over, only found below.
  bool foreign = false;
  if (error == 0 && (::fstat(out.get(), &out_st) != 0 || out_st.st_size != 0)) foreign = true;
  if (error == 0 && !foreign) {
    error = write_file_content(source.get(), out.get(), source_st.st_size, ops);
  }
  struct stat filled;
  if (error == 0 && !foreign &&
      (::fstat(out.get(), &filled) != 0 || filled.st_size != source_st.st_size ||
       !same_content(source.get(), out.get(), source_st.st_size))) {
    foreign = true;
  }
  if (foreign) {
    // Someone else's bytes are in it: it is theirs as much as `from`'s, and
    // stays (with `from`'s bits, so that it can be read); `from` stays too.
    keep_owner_and_mode(out.get(), source_st, ops);
    errno = EEXIST;
    return -1;
  }
  if (error == 0 && ops.fsync(out.get()) != 0) error = errno;
  if (error == 0) error = keep_owner_and_mode(out.get(), source_st, ops);
  if (error != 0) {
    // Only the file made goes, taken into `from`'s folder (the rollback's
    // own) and judged there by its bytes; never the name unseen.
    out.reset();
    remove_made(ops, to_dir, to, source.get(), from_dir, std::string(from) + ".tessaron-made",
                lacks, shown_dir);
    errno = error;
    return -1;
  }
  ops.unlinkat(from_dir, from, 0);
  return 0;
}

}  // namespace

int place_at_free_name(base::FileOps& ops, int dir, const char* from, const char* to,
                       FileSystemLacks& lacks, const std::string& shown_dir, struct stat* made) {
  if (ops.renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!base::call_not_offered(errno)) return -1;
  lacks.note(Lack::kNoReplace, shown_dir, errno);
  if (ops.linkat(dir, from, dir, to, 0) == 0) {
    // Both names lead to the copy now; the temporary's goes.
    ops.unlinkat(dir, from, 0);
    return 0;
  }
  if (!base::hard_link_refused(errno)) return -1;
  lacks.note(Lack::kLink, shown_dir, errno);
  // Neither (here: a file this process may not link, on a file system
  // without rename flags; one with neither at all writes no temporary,
  // puts_at_free_name_without_writing): the name is taken by an exclusive
  // create, so that a file saved there meanwhile is never replaced, and
  // filled from the temporary with no bits until it is whole (copy_back).
  // The file made is flushed here, as the renames the other ways make are
  // at the batch's next flush.
  struct stat made_st {};
  auto note = [&](const struct stat& st) {
    made_st = st;
    return true;
  };
  if (copy_back(ops, dir, from, dir, to, lacks, shown_dir, note) != 0) {
    return -1;
  }
  if (made != nullptr) *made = made_st;
  return 0;
}

bool puts_at_free_name_without_writing(base::FileOps& ops, int dir, const char* from,
                                       const char* probe, FileSystemLacks& lacks,
                                       const std::string& shown_dir) {
  if (ops.renameat2(dir, from, dir, probe, RENAME_NOREPLACE) == 0) {
    // Both names are this rollback's own: a plain rename back is safe.
    if (ops.renameat2(dir, probe, dir, from, RENAME_NOREPLACE) != 0) {
      ops.renameat(dir, probe, dir, from);
    }
    return true;
  }
  if (!base::call_not_offered(errno)) return true;
  lacks.note(Lack::kNoReplace, shown_dir, errno);
  if (ops.linkat(dir, from, dir, probe, 0) == 0) {
    ops.unlinkat(dir, probe, 0);
    return true;
  }
  if (!base::hard_link_refused(errno)) return true;
  lacks.note(Lack::kLink, shown_dir, errno);
  return false;
}

int move_back(base::FileOps& ops, int from_dir, const char* from, int to_dir, const char* to,
              bool is_folder, FileSystemLacks& lacks, const std::string& shown_dir,
              const std::function<bool(const struct stat&)>& made) {
  // A folder renamed replaces at most an empty folder, and nothing that is
  // not one (ENOTDIR, EISDIR): a look and a plain rename lose no content,
  // as in a folder of the rollback's own.
  if (is_folder) return rename_into_own(ops, from_dir, from, to_dir, to, lacks, shown_dir);
  if (ops.renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!base::call_not_offered(errno)) return -1;
  lacks.note(Lack::kNoReplace, shown_dir, errno);
  if (ops.linkat(from_dir, from, to_dir, to, 0) == 0) {
    ops.unlinkat(from_dir, from, 0);
    return 0;
  }
  if (!base::hard_link_refused(errno)) return -1;
  lacks.note(Lack::kLink, shown_dir, errno);
  // Neither: it goes back by a rename, as it was taken out, which needs no
  // new space (a copy would, and a full disk is often why it goes back):
  // the name is looked at first and then renamed to plainly. Only where a
  // rename cannot reach (another mount) is it copied back.
  struct stat st;
  if (ops.fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  if (ops.renameat(from_dir, from, to_dir, to) == 0) return 0;
  if (errno != EXDEV) return -1;
  return copy_back(ops, from_dir, from, to_dir, to, lacks, shown_dir, made);
}

int remove_made(base::FileOps& ops, int dir, const std::string& name, int source, int holding,
                const std::string& held_name, FileSystemLacks& lacks,
                const std::string& shown_dir) {
  struct stat at;
  if (::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (!S_ISREG(at.st_mode)) return 0;  // not the file made
  if (rename_into_own(ops, dir, name.c_str(), holding, held_name.c_str(), lacks, shown_dir) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  struct stat held;
  const base::UniqueFd taken = open_to_judge(holding, held_name, held);
  if (taken.valid() && (held.st_mode & 07777) == 0 &&
      judge_made(taken.get(), source) != MadeContent::kOther) {
    return ops.unlinkat(holding, held_name.c_str(), 0) == 0 ? 0 : errno;
  }
  if (!taken.valid() && ::fstatat(holding, held_name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  // A save came between the look and the take: it goes back.
  return move_back(ops, holding, held_name.c_str(), dir, name.c_str(), S_ISDIR(held.st_mode), lacks,
                   shown_dir) == 0
             ? 0
             : errno;
}

int flush_folder(base::FileOps& ops, int dir, FileSystemLacks& lacks, const std::string& shown) {
  int rc;
  do {
    rc = ops.fsync(dir);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (!base::directory_flush_not_offered(errno)) return errno;
  lacks.note(Lack::kFolderFlush, shown, errno);
  return 0;
}

}  // namespace tessaron::tools::backup
