#pragma once

// Replacing the whole content of an open regular file in place: every name
// of the file (its hard links) sees the change, and it stays the same file,
// with its inode, mode, owner, ACLs and extended attributes. A write that
// cannot finish (a full disk, a quota, the file-size limit, an I/O error)
// leaves the file holding what it held: the room for the new content is
// reserved before any old byte is given up, and where a write fails all the
// same (a copy-on-write file system, an I/O error, the file-size limit) the
// old content is written back.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tessaron::base {

// Whether the file system made the reservation reserve_room asked for.
enum class Reservation { kReserved, kNotOffered };

// Reserves the room for the first `size` bytes of the file open for writing
// at `fd` (fallocate with FALLOC_FL_KEEP_SIZE): the file's size and bytes
// stay as they are, and a write of up to `size` bytes from its start then
// needs no new blocks where the file system writes in place (ext4, XFS,
// tmpfs; a copy-on-write one, such as btrfs, may still run out while it
// writes). Nothing to reserve (`size` 0) is kReserved. kNotOffered where
// the file system makes no such reservation (call_not_offered's answers:
// exFAT, NFS before 4.2, many FUSE mounts); else the errno (ENOSPC, EDQUOT,
// EFBIG, EIO), and what could be had may stay reserved past the file's end
// until the file is cut to its size. EINTR is retried.
Result<Reservation, int> reserve_room(FileOps& ops, int fd, std::size_t size);

// Writes `text` over the file open for writing at `fd` from its start and
// cuts the file to `length` bytes, `text`'s own where not given (lseek,
// write_all, ftruncate; nothing is flushed). 0, or the errno of the step
// that failed.
int put_whole_text(FileOps& ops, int fd, std::string_view text,
                   std::optional<std::size_t> length = std::nullopt);

// What the file held before replace_in_place: its size, and its bytes
// from the start as far as the new content reaches (more do no harm), where
// they could be read (none: a file this process may only write).
struct OldContent {
  std::optional<std::string_view> bytes;
  std::size_t size = 0;
  // The 512-byte blocks it takes (stat's st_blocks): where they cover its
  // size, it has no holes.
  blkcnt_t blocks = 0;
  // The unique id of the mount it lies on (status_on_mount), where the
  // kernel tells it: what its file system is is then asked once per mount
  // for the process (a mount's file system never changes, and no other
  // mount ever takes its id).
  std::optional<std::uint64_t> mount;
};

// The status of the file open at `fd` (as fstat gives it), and in `mount`
// the unique id of the mount it lies on, where the kernel tells it (statx's
// unique mount id: kernels from 6.8; nullopt before, or where statx is
// refused, fstat then giving the status, and alone from then on for
// posix_file_ops). One call. 0, or the errno.
int status_on_mount(FileOps& ops, int fd, struct stat* out, std::optional<std::uint64_t>* mount);

// What the file systems of the mounts met last are (whether each writes a
// file's bytes at its write calls and keeps nothing for a close to report:
// statfs's type, ext4, XFS, tmpfs, an overlay over them; not NFS, SMB,
// FUSE or one not known), by the mounts' unique ids: none is ever taken by
// another mount, and a mount's file system never changes, so statfs is
// asked once per mount (the last 16 kept). A failed statfs is not kept.
// Thread-safe.
class MountKinds {
 public:
  // The one replace_in_place keeps the process's own calls' answers in
  // (posix_file_ops: a seam's answers are not the kernel's, and are asked
  // each time).
  static MountKinds& process_wide();

  // Whether the file system holding `fd`, on the mount `mount` (nullopt:
  // not known; statfs is then asked each time), writes at its write calls.
  bool reports_at_write(FileOps& ops, int fd, std::optional<std::uint64_t> mount);

 private:
  struct Known {
    std::uint64_t mount = 0;
    bool at_write = false;
  };
  std::mutex mutex_;
  std::array<std::optional<Known>, 16> known_{};
  std::size_t next_ = 0;
};

// Why replace_in_place gave up, and what the file holds after it.
struct InPlaceFailure {
  // The errno of the step that failed.
  int error = 0;
  // Whether the file holds its old content again (the same bytes and
  // size; its times of change moved). When not, it holds a mix of its old
  // content and the start of the new one, and `restore_error` is the errno
  // of the step of the put-back that failed, or 0 where the old bytes were
  // not held and some were written over.
  bool as_it_was = true;
  int restore_error = 0;
};

// Replaces the content of the regular file open for writing at `fd` (its
// offset at the start) by `text`, in place, `old` being what it holds:
//   1. reserves the room for `text` (reserve_room; not asked where `text`
//      ends within a file without holes or its last 512 bytes' block, no
//      file system's block being smaller: it takes only blocks the file
//      has, and no reservation keeps a copy-on-write file system from
//      wanting new ones). Where the file system
//      cannot reserve and `text` is longer than the file, the part past the
//      file's end is written first, at its end. A failure here leaves the
//      file's bytes as they were (the file cut back to its old size, which
//      lets go of what was reserved past its end);
//   2. writes `text` from the start;
//   3. on a file system that may refuse only at a close (NFS, SMB, FUSE:
//      a full disk shows there; known by statfs's type, any not known as
//      one that writes at its write calls; the type asked once per mount
//      where `old.mount` names it and `ops` are the process's own calls,
//      posix_file_ops), flushes by closing a duplicate
//      of `fd`; where no descriptor is free for one, the caller's own close
//      is that flush and its failure theirs to report;
//   4. cuts the file to the length of `text` where it was longer: the old
//      bytes past the new end are given up only now, so that only those
//      `text` covers are ever at stake.
// A failure in steps 2 to 4 writes the old bytes `text` covered back and
// cuts the file to its old size, then flushes as in step 3; where only the
// part past the old end was written, the file is only cut back. The file's
// mode, owner, links, ACLs and extended attributes are never touched. `fd`
// stays open. Blocking; thread-safe for distinct files.
Result<void, InPlaceFailure> replace_in_place(FileOps& ops, int fd, std::string_view text,
                                              const OldContent& old);

}  // namespace tessaron::base
