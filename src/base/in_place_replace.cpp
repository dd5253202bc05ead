#include "base/in_place_replace.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd_write.h"
#include "base/missing_calls.h"
#include "base/never_destroyed.h"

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

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

int status_on_mount(FileOps& ops, int fd, struct stat* out, std::optional<std::uint64_t>* mount) {
  *mount = std::nullopt;
  // Where the kernel refused statx to the process's own calls once (a
  // filter: EPERM, ENOSYS), fstat alone is asked from then on.
  static std::atomic<bool> refused{false};
  const bool own = &ops == &posix_file_ops();
  const auto status_alone = [&] { return ops.fstat(fd, out) == 0 ? 0 : errno; };
  if (own && refused.load(std::memory_order_relaxed)) return status_alone();
  struct statx sx {};
  if (ops.statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID_UNIQUE, &sx) != 0) {
    if (errno != EPERM && !call_not_offered(errno)) return errno;
    if (own) refused.store(true, std::memory_order_relaxed);
    return status_alone();
  }
  *out = {};
  out->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->st_ino = sx.stx_ino;
  out->st_mode = sx.stx_mode;
  out->st_nlink = sx.stx_nlink;
  out->st_uid = sx.stx_uid;
  out->st_gid = sx.stx_gid;
  out->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  out->st_size = static_cast<off_t>(sx.stx_size);
  out->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  out->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  const auto time_of = [](const struct statx_timestamp& t) {
    return timespec{.tv_sec = t.tv_sec, .tv_nsec = static_cast<long>(t.tv_nsec)};
  };
  out->st_atim = time_of(sx.stx_atime);
  out->st_mtim = time_of(sx.stx_mtime);
  out->st_ctim = time_of(sx.stx_ctime);
  if ((sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0) *mount = sx.stx_mnt_id;
  return 0;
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
bool writes_at_write_calls(const struct statfs& fs) {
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

bool reports_at_write(FileOps& ops, int fd) {
  struct statfs fs {};
  return ops.fstatfs(fd, &fs) == 0 && writes_at_write_calls(fs);
}

// Closes a duplicate of `fd` where the file system may refuse only at a
// close (NFS, FUSE: a full disk shows there): it sends what it kept now and
// says whether it landed, while `fd` stays open to write the old bytes
// back. 0 where no duplicate can be had (no descriptor free): the caller's
// close then flushes.
int flush_through_duplicate(FileOps& ops, int fd, std::optional<std::uint64_t> mount) {
  const bool at_write = &ops == &posix_file_ops()
                            ? MountKinds::process_wide().reports_at_write(ops, fd, mount)
                            : reports_at_write(ops, fd);
  if (at_write) return 0;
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

MountKinds& MountKinds::process_wide() {
  static NeverDestroyed<MountKinds> kinds;
  return *kinds;
}

bool MountKinds::reports_at_write(FileOps& ops, int fd, std::optional<std::uint64_t> mount) {
  if (!mount) return base::reports_at_write(ops, fd);
  {
    std::lock_guard lock(mutex_);
    for (const std::optional<Known>& known : known_) {
      if (known && known->mount == *mount) return known->at_write;
    }
  }
  struct statfs fs {};
  if (ops.fstatfs(fd, &fs) != 0) return false;
  const bool at_write = writes_at_write_calls(fs);
  std::lock_guard lock(mutex_);
  known_[next_] = Known{*mount, at_write};
  next_ = (next_ + 1) % known_.size();
  return at_write;
}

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
    if (restore_error == 0) restore_error = flush_through_duplicate(ops, fd, old.mount);
    if (restore_error != 0) {
      failure.as_it_was = false;
      failure.restore_error = restore_error;
    }
    return failure;
  };

  std::size_t from_start = text.size();  // what step 2 writes from the start
  // A text that ends within a file without holes, or within its last
  // block (512 bytes at the least on any file system), takes only blocks
  // it has.
  const std::uint64_t held_blocks = static_cast<std::uint64_t>(old.blocks) * 512;
  const std::uint64_t last_block_end = (old.size + 511) / 512 * 512;
  const bool allocated = held_blocks >= old.size && text.size() <= last_block_end;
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
  if ((error = flush_through_duplicate(ops, fd, old.mount)) != 0) return Err(put_back(error, true));
  if (text.size() < old.size && (error = cut_to(ops, fd, text.size())) != 0) {
    return Err(put_back(error, true));
  }
  return {};
}

}  // namespace tessaron::base
