#include "base/in_place_replace.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd_write.h"
#include "base/missing_calls.h"

namespace tessaron::base {

Result<Reservation, int> reserve_room(FileOps& ops, int fd, std::size_t size) {
  if (size == 0) return Reservation::kReserved;
  while (ops.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    if (call_not_offered(errno)) return Reservation::kNotOffered;
    return Err(errno);
  }
  return Reservation::kReserved;
}

int put_whole_text(FileOps& ops, int fd, std::string_view text, std::optional<std::size_t> length) {
  if (ops.lseek(fd, 0, SEEK_SET) != 0) return errno;
  if (const int error = write_all(fd, text, ops)) return error;
  if (ops.ftruncate(fd, static_cast<off_t>(length.value_or(text.size()))) != 0) return errno;
  return 0;
}

namespace {

// Whether the file system holding `fd` writes a file's bytes at its write
// calls and keeps nothing for a close to report (statfs's type: ext4, XFS,
// btrfs, tmpfs and the other local ones, an overlay over them). Any other
// (NFS, SMB, FUSE, 9p, one not known here) may refuse only at a close.
bool reports_at_write(FileOps& ops, int fd) {
  struct statfs fs {};
  if (ops.fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // F2FS
    case 0x794C7630UL:  // overlayfs
    case 0x2FC12FC1UL:  // ZFS
    case 0xCA451A4EUL:  // bcachefs
    case 0x4D44UL:      // FAT
    case 0x2011BAB0UL:  // exFAT
      return true;
    default:
      return false;
  }
}

// Closes a duplicate of `fd` where the file system may refuse only at a
// close (NFS, FUSE: a full disk shows there): it sends what it kept now and
// says whether it landed, while `fd` stays open to write the old bytes
// back. 0 where no duplicate can be had (no descriptor free): the caller's
// close then flushes.
int flush_through_duplicate(FileOps& ops, int fd) {
  if (reports_at_write(ops, fd)) return 0;
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return 0;
  return ops.close(duplicate) == 0 ? 0 : errno;
}

// The file's size back to `size` (what was written or reserved past it
// goes); 0 or the errno.
int cut_to(FileOps& ops, int fd, std::size_t size) {
  return ops.ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

}  // namespace

Result<void, InPlaceFailure> replace_in_place(FileOps& ops, int fd, std::string_view text,
                                              const OldContent& old) {
  // Bytes of `text` the file took from its start: while none, the old
  // bytes below the old size are all still there.
  std::atomic<std::uint64_t> overwritten{0};
  // The old bytes that writing `text` from the start can give up.
  const std::size_t at_stake = std::min(old.size, text.size());

  // Puts the old content back after `error`: only the size where no old
  // byte was written over (`whole` false), else every byte `text` covered
  // (a flush that failed may have lost what the count saw written).
  auto put_back = [&](int error, bool whole) {
    InPlaceFailure failure{.error = error};
    int restore_error = 0;
    if ((!whole && overwritten.load() == 0) || at_stake == 0) {
      restore_error = cut_to(ops, fd, old.size);
    } else if (old.bytes && old.bytes->size() >= at_stake) {
      restore_error = put_whole_text(ops, fd, old.bytes->substr(0, at_stake), old.size);
    } else {
      failure.as_it_was = false;  // the bytes written over are not held
      return failure;
    }
    if (restore_error == 0) restore_error = flush_through_duplicate(ops, fd);
    if (restore_error != 0) {
      failure.as_it_was = false;
      failure.restore_error = restore_error;
    }
    return failure;
  };

  std::size_t from_start = text.size();  // what step 2 writes from the start
  // A text no longer than a file without holes takes only blocks it has.
  const bool allocated = text.size() <= old.size &&
                         static_cast<std::uint64_t>(old.blocks) * 512 >= old.size;
  auto reserved = allocated ? Result<Reservation, int>(Reservation::kReserved)
                            : reserve_room(ops, fd, text.size());
  if (!reserved) {
    // Nothing of the file changed; what was reserved past its end goes.
    if (text.size() > old.size) static_cast<void>(cut_to(ops, fd, old.size));
    return Err(InPlaceFailure{.error = reserved.error()});
  }
  if (*reserved == Reservation::kNotOffered && text.size() > old.size) {
    // The file grows first, by the part past its end: the room is then had
    // before any old byte is written over.
    if (ops.lseek(fd, static_cast<off_t>(old.size), SEEK_SET) < 0) {
      return Err(InPlaceFailure{.error = errno});
    }
    if (const int error = write_all(fd, text.substr(old.size), ops)) {
      return Err(put_back(error, false));
    }
    from_start = old.size;
  }
  // The old bytes past the new end stay until the new ones are flushed:
  // only those `text` covers are ever at stake.
  int error = from_start == text.size() || ops.lseek(fd, 0, SEEK_SET) == 0
                  ? write_all(fd, text.substr(0, from_start), ops, &overwritten)
                  : errno;
  if (error != 0) return Err(put_back(error, false));
  if ((error = flush_through_duplicate(ops, fd)) != 0) return Err(put_back(error, true));
  if (text.size() < old.size && (error = cut_to(ops, fd, text.size())) != 0) {
    return Err(put_back(error, true));
  }
  return {};
}

}  // namespace tessaron::base
