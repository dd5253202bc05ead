#pragma once

// What a system answers for a call a file system does not offer (NFS, FUSE
// mounts, exFAT and FAT drives, shared folders of virtual machines), told
// apart from a call that failed: the one place these answers are read, for
// every writer that falls back where a call is missing.

namespace tessaron::base {

// Whether `error`, from a call with a flag or of a kind the file system may
// lack (renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE, syncfs, fsync of
// a directory), says it is not offered there: EINVAL, ENOSYS,
// ENOTSUP/EOPNOTSUPP. Nothing was changed by the call.
bool call_not_offered(int error);

// Whether `error`, from link(2) or linkat(2), says no hard link can be had
// to that file there: the file system makes none (EPERM, ENOSYS,
// ENOTSUP/EOPNOTSUPP, EXDEV), refuses one to this file
// (fs.protected_hardlinks: EPERM; EACCES) or to its number of links
// (EMLINK). Nothing was changed by the call.
bool hard_link_refused(int error);

}  // namespace tessaron::base
