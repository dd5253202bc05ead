#pragma once

// Whole-file reads and in-place writes of regular files for the file tools.
// Devices, FIFOs and sockets are refused before any byte moves: reading the
// process's own stdin or an endless device, or writing into stdout, would
// break the calling protocol or never end.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/path_resolution.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/commit_gate.h"
#include "tools/session_standing.h"

namespace tessaron::tools::files {

// The error text of a refused non-regular file.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// The most a whole-file read holds unless its caller names a cap of its own:
// far above any text a tool edits, far below what would take the process's
// memory.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{64} << 20;

// Why read_capped_regular_file gave no content.
struct FileReadError {
  // The file holds more than the cap (whatever size it reports).
  bool too_large = false;
  // The system's error text (e.g. "No such file or directory", "Is a
  // directory"), kNotRegularFile, or "file is larger than <cap> bytes".
  std::string text;
};

// The whole content of `path` (links followed), at most `cap` bytes: the
// bytes actually read count, not the size the file reports (files under
// /proc report 0 and may read on for ever), and the read stops at the first
// byte past the cap.
base::Result<std::string, FileReadError> read_capped_regular_file(const std::filesystem::path& path,
                                                                  std::size_t cap);

// The whole content of the regular file open for reading at `fd`, read
// from where its position stands, at most `cap` bytes (the bytes read
// count), `size` the size it was looked at with: a read that ends there is
// the end (base::read_capped's held size), so a file costs one read; a
// size of 0 (what files under /proc report) is no size.
base::Result<std::string, FileReadError> read_capped_open_file(int fd, std::size_t cap,
                                                               std::size_t size);

// The same with the error as its text alone.
base::Result<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                         std::size_t cap = kMaxWholeFileBytes);

// Whether the final component of a name is followed when it is a link.
enum class OpenFinal { kFollow, kNoFollow };

// What a change of a user's file answers to: the gate of the call it is
// part of (tools/commit_gate.h), begun with `place` (the path the call's
// answer names) right before the first step that changes anything, and
// the system calls it goes through (a test makes an open answer late).
// Every step before that changes nothing, whenever it returns; where the
// gate refuses (the call's cancel was answered first), nothing is changed
// and the error is kRefusedByCancel's text.
struct Change {
  CommitGate& gate;
  std::string_view place;
  base::FileOps& ops = base::posix_file_ops();
};

// Makes the folders `target` still misses (util::make_missing_folders,
// through `session` when given), once `change` has begun: nothing is
// made where none is missing. Fails with the failed step's text.
base::Result<void, std::string> make_folders_for(base::FileTarget& target,
                                                 const SessionStanding* session,
                                                 const Change& change);

// Replaces the content of the entry `name` of the folder open at `dir_fd`
// (a descriptor of any kind, O_PATH included; AT_FDCWD for the process's
// directory) with `content` in place (base::replace_in_place): the same
// file, its mode, owner, links, ACLs and extended attributes kept; created
// with mode 0666 minus the umask when missing (O_EXCL: a file put there
// meanwhile is written as one that was there), no temporary file; an
// existing non-regular file is refused with kNotRegularFile before
// anything changes. An existing file is opened first, for reading and
// writing, without being created or truncated (an open a share answers
// late changes nothing), and its old content read as far as `content`
// reaches (only those bytes are at stake; a file that may only be written
// is guarded by the reservation alone); `change` begins once it is open, or
// before a missing file is created, and the file is written only then.
// A write that cannot finish (no space, a quota, the file-size limit, an
// I/O error) leaves the file as it was and fails with the system's error
// text alone; a file this call made is removed. Where the old content
// could not be put back, the text goes on to say that the file was
// changed, what it holds, and where its old content is kept (a new file
// "<name>.before-write-<8 hex>" beside it, mode 0600, holding the old bytes
// the new content covered; the rest stay in the file) or why it is not;
// where a file made could not be removed, that it stays and what it holds;
// where the last close fails, that the file holds the new content but may
// not all have reached the disk. A writer that made
// the folders on a path's way writes its file in the folder it ended in (an
// empty name is that folder itself). With kNoFollow a name that is a link
// (one put there since the writer resolved it) is refused with ELOOP's text
// rather than followed elsewhere. Fails with the system's error text.
// What a writer's own resolution found at the name, where it looked
// (base::FileTarget::entry_status): the status is then not looked at again.
struct EntryLook {
  bool done = false;
  std::optional<struct stat> status = std::nullopt;  // nothing there: none
};

base::Result<void, std::string> write_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                      std::string_view content,
                                                      const Change& change,
                                                      OpenFinal final = OpenFinal::kFollow,
                                                      const EntryLook& looked = {});

// A regular file of the folder open at `dir_fd`, opened by its entry
// `name` without following a link there (ELOOP's text for one) and held, so
// that it can be read and then rewritten as the same file: an edit changes
// the file it read, whatever is put at the name meanwhile. `dir_fd` is
// borrowed: it must stay open while this object is used.
class HeldRegularFile {
 public:
  // Opens the entry for reading, without blocking on what stands there; a
  // folder gives EISDIR's text, any other kind kNotRegularFile.
  static base::Result<HeldRegularFile, std::string> open_at(int dir_fd, const std::string& name);

  // The whole content, at most `cap` bytes (the bytes read count).
  base::Result<std::string, std::string> read(std::size_t cap = kMaxWholeFileBytes) const;

  // Replaces the content in place, `old_content` being what read() gave:
  // what it writes back where the write cannot finish (as
  // write_regular_file_at, whose failure texts it shares). The entry is
  // opened again for writing, without following a link nor truncating, and
  // written only while it is the file held (same device and inode,
  // compared while this one stays open) and once `change` has begun;
  // otherwise nothing is written and the text says the file was replaced
  // (or is kRefusedByCancel's).
  base::Result<void, std::string> rewrite(std::string_view content, std::string_view old_content,
                                          const Change& change) const;

 private:
  HeldRegularFile(int dir_fd, std::string name, base::UniqueFd fd, dev_t dev, ino_t ino)
      : dir_fd_(dir_fd), name_(std::move(name)), fd_(std::move(fd)), dev_(dev), ino_(ino) {}
  int dir_fd_;
  std::string name_;
  base::UniqueFd fd_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace tessaron::tools::files
