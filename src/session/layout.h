#pragma once

// Names and roots of the session and image stores, the ids and time stamps
// of records, and the few file operations both stores share.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/result.h"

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
// directories are fine. Fails with the errno of the step that failed.
base::Result<void, int> make_directories(const std::filesystem::path& dir, base::FileOps& ops);

// The whole content of the file at `path` (links followed), or the errno of
// the failure (ENOENT when nothing is there, EISDIR for a directory, EFBIG
// once more than `cap` bytes were read, whatever size the file reports).
base::Result<std::string, int> read_whole_file(const std::filesystem::path& path,
                                               base::FileOps& ops,
                                               std::size_t cap = static_cast<std::size_t>(-1));

// How the stores replace a whole file: atomically, an existing file keeps
// its permission bits, a new one gets 0666 less the umask, nothing flushed.
base::Result<void, base::AtomicWriteError> replace_whole_file(const std::filesystem::path& path,
                                                              std::string_view contents,
                                                              base::FileOps& ops);

// The text of a path for clients: its bytes, invalid UTF-8 replaced.
std::string path_display(const std::filesystem::path& path);

}  // namespace tessaron::session
