#pragma once

// Names and roots of the session and image stores, the ids and time stamps
// of records, and the few file operations both stores share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/capped_read.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::session {

// The suffix of a session's record log, "<stem>.jsonl".
inline constexpr std::string_view kLogSuffix = ".jsonl";

// The file-name stem of a session or conversation id: every ASCII letter,
// ASCII digit and "-" copied, every other character (one Unicode scalar
// value, or one byte that is not valid UTF-8) replaced by one "_".
// "../x" -> "___x"; "" -> "".
std::string file_stem(std::string_view id);

// A fresh random version-4 UUID, hyphenated, lower case (36 characters).
std::string new_record_id();

// `clock`'s wall time as RFC 3339 UTC with three fraction digits and "Z":
// "2026-03-01T08:15:30.120Z".
std::string now_iso(const base::Clock& clock = base::real_clock());

// The sessions root: `given` when present, else "<home>/.tessaron/sessions"
// ("/tmp" standing for a missing home).
std::filesystem::path sessions_root_or_default(const std::optional<std::filesystem::path>& given);

// The images root: `given` when present; else TESSARON_IMAGES_DIR when it is
// valid UTF-8 and not blank after a Unicode trim (used untrimmed); else
// "<home>/.tessaron/images".
std::filesystem::path images_root_or_default(const std::optional<std::filesystem::path>& given);

// True when no directory below `root` may be removed: `root` is empty,
// cannot be resolved (a link loop), or resolves (links followed, a relative
// root against the process's directory) to "/", to the home directory or to
// one of its ancestors (the home as written and as resolved). Every root
// below which the stores remove a directory whole must pass: the images
// root and the scratch root of a deletion (the secondary phase leaves
// their directories alone otherwise) and the images root of
// images.delete-conversation (refused otherwise).
bool is_unsafe_removal_root(const std::filesystem::path& root);

// Creates `dir` and its missing parents (0777 before the umask); existing
// directories are fine. Fails with the errno of the step that failed. When
// `made` is given, each directory this call created is appended to it,
// parents first (also when a later step fails), so that an undo can remove
// what it made and nothing else.
base::Result<void, int> make_directories(const std::filesystem::path& dir, base::FileOps& ops,
                                         std::vector<std::filesystem::path>* made = nullptr);

// The most the stores read of one file, counted by the bytes read, not by
// the size a file reports: a record log (far above any conversation, below
// what loading it could hold), an image, and the small files beside a log
// (a compaction summary, a meta file, a tombstone).
inline constexpr std::size_t kMaxLogFileBytes = std::size_t{512} << 20;
inline constexpr std::size_t kMaxImageFileBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxSideFileBytes = std::size_t{16} << 20;

// The whole content of the regular file at `path` (links followed), at most
// `cap` bytes, or why not (base::CappedReadError: error_number ENOENT when
// nothing is there, EISDIR for a directory; not_regular for a FIFO, a
// device or a socket; too_large past the cap). Opened through `ops` without
// blocking (base::open_regular_file), so neither a FIFO nor an endless file
// put where a stored file was can hold the read.
base::Result<std::string, base::CappedReadError> read_whole_file(const std::filesystem::path& path,
                                                                 base::FileOps& ops,
                                                                 std::size_t cap);

// The open of read_whole_file, for readers that take a file piece by piece
// (and bound what they read themselves). `st`, when given, receives the
// file's status as `ops.fstat` gave it to the check.
base::Result<base::UniqueFd, base::CappedReadError> open_stored_file(
    const std::filesystem::path& path, base::FileOps& ops, struct stat* st = nullptr);

// How the stores replace a whole file: atomically, an existing file keeps
// its permission bits, a new one gets 0666 less the umask, nothing flushed.
// When `written` is given it receives, on success, a descriptor (open for
// writing) of the file now at `path`, the one this call made. The
// temporary beside `path` is named `temporary` (a file name) when given
// (a session's file: session_temporary), else as base names it.
base::Result<void, base::AtomicWriteError> replace_whole_file(const std::filesystem::path& path,
                                                              std::string_view contents,
                                                              base::FileOps& ops,
                                                              base::UniqueFd* written = nullptr,
                                                              std::string temporary = {});

// The text of a path for clients: its bytes, invalid UTF-8 replaced.
std::string path_display(const std::filesystem::path& path);

}  // namespace tessaron::session
