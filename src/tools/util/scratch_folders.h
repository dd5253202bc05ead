#pragma once

// Where a write lands, resolved once as the kernel resolves its path, and
// the folders it needs, made only below the folder that resolution holds.
// Whoever judges a write (the permission policy, the cloud guard) judges
// the place this resolution gives, and the write acts through the same
// held descriptor: a link changed between the judgement and the act does
// not move the file, and a path the judgement could not read is refused
// rather than judged as text.
//
// A deleted session's scratch folder may lie on the way. A scratch folder
// is known only by what the runtime was told: a run acts for a session,
// and that session's deletion records where its scratch folder lies
// (tools/session_standing.h); only a run of a deleted session is refused
// its scratch folder. Any other missing folder, whatever it or its parent
// is named, is made.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/session_standing.h"

namespace tessaron::tools::util {

// A file (or folder) a write will create or replace, resolved and held.
// Move-only (it holds a descriptor); one call acts on it.
struct FileTarget {
  // The path that was resolved, made absolute (as given, not folded): a
  // tool handed a target checks that it was resolved for its own path.
  std::filesystem::path given;
  // An O_PATH | O_DIRECTORY descriptor of the deepest folder on the way
  // that exists.
  base::UniqueFd folder;
  // That folder's path as resolved: "/" or "/a/b", no link, "." or "..".
  std::string folder_path;
  // The folders still missing below it, outermost first, each inside the
  // one before.
  std::vector<std::string> missing;
  // The file's name in the last of those folders. Never a link when it
  // was resolved: a final link is followed to what it names (a dangling
  // one to the file a write would create). Empty when the path names the
  // folder itself.
  std::string name;

  // The place the write acts on: folder_path, then `missing`, then `name`,
  // joined by "/". This is what a judgement of the write judges.
  std::string path() const;
};

// Resolves `file` (a relative one against the process's directory) as
// `mkdir -p` of its folder and then `open` would, touching nothing:
//   - the folder is first opened whole (the kernel resolves it: one call
//     where it exists), its path read back from /proc/self/fd; where that
//     cannot be read (no /proc, a path longer than PATH_MAX), or the
//     folder's text is too long to open whole, the walk below starts from
//     "/", so a path is resolved however long it is;
//   - where it is missing, components are taken off its end until what is
//     left opens, and the rest is walked one component at a time from the
//     folder reached: a symbolic link is read and its text walked in its
//     place (an absolute one from "/"), more than 40 links fail with
//     ELOOP's text; ".." is the parent of the folder reached, as `open`
//     takes it, or, after a missing folder, the folder that one would be
//     made in; a missing component is noted in `missing`, unless a link's
//     text names it ("No such file or directory": `open` would not make
//     it either);
//   - the final name, where its folder exists, is looked at once: a link
//     is followed as above (its text's last component becomes the name);
//   - a path that ends in a separator, whose folder is missing, is refused
//     with EISDIR's text, as `open` would refuse it.
// Any other failure (a file on the way, no search permission, a loop) is
// the system's text for it.
base::Result<FileTarget, std::string> resolve_file_target(const std::filesystem::path& file);

// The same for a folder: `name` stays empty and the whole path is walked.
base::Result<FileTarget, std::string> resolve_folder_target(const std::filesystem::path& dir);

// Makes the folders `target` still misses (0777 before the umask), each
// with mkdirat in the descriptor of the folder above it and then opened
// from it without following a link, so that a folder removed or replaced
// meanwhile fails the next step rather than send the write elsewhere.
// Afterwards `target.folder` holds the folder the file is to be created
// in, `folder_path` names it and `missing` is empty; on failure `target`
// holds the last folder reached. Each folder is made through `session`
// when given (the session the write acts for), which refuses a deleted
// session's scratch folder to that session's runs ("the scratch folder
// <path> is gone: its session was deleted"): then nothing more is made.
// `before_make`, when given, is called once before the first folder is
// made (a test removes the folder above it there). The error is the failed
// step's text.
base::Result<void, std::string> make_missing_folders(FileTarget& target,
                                                     const SessionStanding* session = nullptr,
                                                     const std::function<void()>& before_make = {});

// resolve_folder_target and make_missing_folders in one: the descriptor
// (O_PATH | O_DIRECTORY) of the folder `dir` resolves to, made with its
// missing parents where needed. For writers that no judgement stands
// before (the runtime's own state files).
base::Result<base::UniqueFd, std::string> make_folders_as_resolved(
    const std::filesystem::path& dir, const SessionStanding* session = nullptr,
    const std::function<void()>& before_make = {});

}  // namespace tessaron::tools::util
