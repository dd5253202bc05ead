#pragma once

// Where a path leads, in the two forms the runtime judges and acts by:
//  - the place a file tool acts on (a write's, an edit's or a read's file,
//    the folder an ls lists), resolved once as the kernel resolves the path
//    and held (FileTarget, resolve_file_target): the act goes through the
//    folder held, and whoever judges it (the permission policy, the cloud
//    guard) judges that place, so a link changed between the judgement and
//    the act does not move the file;
//  - where a path leads as text (resolve_physical: GNU `realpath -m`), for
//    what the runtime judges without acting on it through a held folder (a
//    process's folder, a root a request names) and for the place a held
//    resolution could not reach.
// Both follow every symbolic link on the way as `open` does, a dangling one
// too, and keep the part below the deepest existing folder as written, with
// "." and ".." folded, so a file that does not exist yet is placed where
// creating it would put it.
//
// A held folder's path is read back from the kernel in one place
// (held_folder_path), and a held object reopened or given its bits through
// /proc in one more (reopen_held, change_held_mode), only from a /proc
// shown to be the kernel's.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tessaron::base {

// ---------------------------------------------------------------------------
// The held folder's path

// The path of the folder open at `fd` (any descriptor of a folder, O_PATH
// included) as the kernel names it: one readlinkat of the descriptor's
// entry in /proc/self/fd, through a descriptor of that folder opened at the
// first call and held since, so a later mount over /proc changes nothing.
// It is read only once is_own_descriptor_table has shown it, once per
// process (again in a forked child), to be the kernel's: a /proc that is
// missing, of another kind (a tmpfs holding links, as a container without
// procfs may have), another process's, or one whose mount hides this
// process, is never read. Nullopt then, and also where the folder was
// removed, or its path is not absolute or is PATH_MAX bytes or longer: the
// caller walks from "/" instead. Thread-safe.
std::optional<std::string> held_folder_path(int fd);

// How many descriptors this process has open, counted in the same table
// (held_folder_path's: read only once shown to be the kernel's), the one
// opened to list it left out. Nullopt where the table is not the kernel's
// or cannot be listed (no descriptor is free to list it with). Costs an
// open, a close and one getdents64 per 400 or so descriptors. Thread-safe.
std::optional<std::size_t> open_descriptor_count();

// True when the folder open at `folder` is the kernel's own record of this
// process's descriptors: its file system is procfs (fstatfs; no other file
// system reports that, a tmpfs or FUSE mount holding look-alike links
// included), and its entry for a pipe made for the check names that pipe
// by its inode ("pipe:[<inode>]": the folder of another process, bound in
// its place, cannot hold the pipe). Costs six calls, made once per process
// by held_folder_path. False on any failure.
bool is_own_descriptor_table(int folder);

// The object open at `fd` (an O_PATH descriptor included) opened again
// with `flags`, or its bits set to `mode`, through its entry in the table
// held_folder_path reads (the kernel's link to the object itself, never a
// name that another file can take meanwhile). The only ways the runtime
// reaches an object through /proc/self/fd: where /proc is not shown to be
// the kernel's, nothing is opened or changed and EOPNOTSUPP is given (the
// caller takes another way, or refuses). Otherwise the system's errno
// value. Thread-safe.
Result<UniqueFd, int> reopen_held(int fd, int flags);
int change_held_mode(int fd, mode_t mode);

// ---------------------------------------------------------------------------
// The place a write acts on, held

// Missing folders on the way of a path that a ".." climbed back out of
// ("nd" of "nd/../w.txt"): `mkdir -p` makes them all the same.
struct AsideFolders {
  // The existing folder they are to be made in, held, and its path.
  UniqueFd at;
  std::string at_path;
  // The folders, outermost first, joined by "/" ("nd", "a/b").
  std::string names;
};

// A file (or folder) a write will create or replace, resolved and held.
// Move-only (it holds a descriptor); one call acts on it.
struct FileTarget {
  // The path that was resolved, exactly as given to resolve_file_target (a
  // relative one was resolved against the process's directory): a tool
  // handed a target checks that it was resolved for its own call.
  std::filesystem::path given;
  // An O_PATH | O_DIRECTORY descriptor of the deepest folder on the way
  // that exists.
  UniqueFd folder;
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
  // The entry itself, where it was opened: by the resolution of a place a
  // tool only reads (resolve_entry_target), or by the tool from `folder`
  // and `name` (tools/files/reach.h). Opened O_RDONLY | O_NONBLOCK, a link
  // at its name not followed; `folder` is then not always held.
  UniqueFd entry;
  // True where `entry` was opened O_PATH: it names the entry and cannot
  // read it (reopen_held opens it for that).
  bool entry_only_names = false;
  // The entry's status as the resolution looked at it (the final name's,
  // where there was one), or as it was when `entry` was opened.
  std::optional<struct stat> entry_status;
  // Folders `mkdir -p` of the file's folder makes that the place does not
  // lie in: those a ".." climbed back out of (MissingFolders::kMade), in
  // the order the walk met them; made before `missing`.
  std::vector<AsideFolders> made_aside;

  // The place the write acts on: folder_path, then `missing`, then `name`,
  // joined by "/". This is what a judgement of the write judges.
  std::string path() const;
};

// How a resolution takes a folder on the way that is missing.
enum class MissingFolders {
  // As `mkdir -p` would: noted in FileTarget::missing, to be made, and a
  // ".." after it is the folder it would be made in, the folder climbed out
  // of still made (FileTarget::made_aside; for a tool that makes folders
  // before it writes), so the file lands where the kernel then finds the
  // path.
  kMade,
  // As the kernel would: nothing is there ("No such file or directory"),
  // whatever follows it, ".." included (for a tool that makes nothing).
  kNothingThere,
};

// Resolves `file` (a relative one against the process's directory, read
// once) as `mkdir -p` of its folder and then `open` would, touching
// nothing (with MissingFolders::kNothingThere, as `open` alone would: a
// missing folder on the way fails where it is found):
//   - the folder is first opened whole (the kernel resolves it: one call
//     where it exists) and its path read back (held_folder_path); where
//     that cannot be read, or the folder's text is too long to open whole,
//     or the open fails for any reason but a missing folder, the walk below
//     starts from "/", so a path is resolved however long it is, and a
//     failure is found where it happens;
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
// Any other failure (a file on the way, no search permission, a loop, a
// name too long) is the system's text for it; `stopped_at`, when given,
// then receives where the resolution stopped: the deepest folder it held
// joined with the name it could not pass ("/a/out/afile"), the whole place
// for EISDIR, "" where the process's directory could not be read. A judge
// that must not speak of what lies outside its bounds judges that place
// before it gives the system's text (core/tool_guard.h).
Result<FileTarget, std::string> resolve_file_target(const std::filesystem::path& file,
                                                    std::string* stopped_at = nullptr,
                                                    MissingFolders missing = MissingFolders::kMade);

// What a resolution of a place a tool only reads opens (resolve_entry_target).
enum class EntryKind {
  // Anything: a file or a folder, opened O_PATH (nothing a device or a
  // FIFO does on an open happens before the place is judged).
  kAny,
  // A folder, opened O_RDONLY | O_DIRECTORY (what is no folder is not
  // opened), ready to be listed.
  kFolder,
};

// Resolves a place a tool reads and changes nothing of as
// resolve_file_target does with MissingFolders::kNothingThere, the kernel
// doing the walk: the path is opened whole in one call (`kind`; a link as
// its last component is not followed there), its path read back
// (held_folder_path) and its status looked at; the target then holds the
// entry (FileTarget::entry, FileTarget::entry_status), `folder` is not
// held, and `folder_path` and `name` split the path read back. Where that
// open fails for any reason (a final link, nothing there, a path too
// long), or the path cannot be read back, resolve_file_target resolves it,
// with its answers and its `stopped_at`.
Result<FileTarget, std::string> resolve_entry_target(const std::filesystem::path& path,
                                                     EntryKind kind,
                                                     std::string* stopped_at = nullptr);

// The same for a folder: `name` stays empty and the whole path is walked.
Result<FileTarget, std::string> resolve_folder_target(
    const std::filesystem::path& dir, std::string* stopped_at = nullptr,
    MissingFolders missing = MissingFolders::kMade);

// ---------------------------------------------------------------------------
// Where a path leads as text

// The file system calls of resolve_physical, as a seam: tests derive from
// it to count the calls or to fix the current directory. Every member
// behaves like the POSIX call of the same name (-1 or nullptr and errno on
// failure); the defaults make that call.
class PathLookupOps {
 public:
  virtual ~PathLookupOps() = default;
  virtual ssize_t readlink(const char* path, char* buffer, std::size_t size);
  virtual char* getcwd(char* buffer, std::size_t size);
};

// The plain POSIX calls. Stateless and thread-safe.
PathLookupOps& posix_path_lookup_ops();

// Splits off the next component of `rest` (repeated "/" skipped) and
// advances `rest` past it; "" when no component is left.
std::string_view next_path_component(std::string_view& rest);

// More symbolic links than this in one resolution is taken for a loop (the
// kernel gives up at the same count).
inline constexpr int kMaxSymlinkFollows = 40;

// One resolution in progress, starting at the root. `walk` consumes the
// components of a path text in order:
//   - empty and "." components are skipped;
//   - ".." drops the last component reached (never above "/");
//   - any other name is appended and, while everything above it exists,
//     looked up with one readlink: a symbolic link is replaced by its target
//     (an absolute target restarts at "/", a relative one continues from the
//     link's directory), whether or not the target exists; a name that is
//     missing (or cannot be looked up) is kept, and so is everything
//     appended below it until ".." climbs back above it, without further
//     calls.
// A walk is a value: copying it after a common prefix lets two paths that
// share that prefix resolve it once.
class PhysicalWalk {
 public:
  // Consumes `path` (read as relative to the point reached, so a leading "/"
  // changes nothing). Returns false when more than kMaxSymlinkFollows links
  // were followed in this walk (a loop), a link's target was too long to
  // read, or a component holds a NUL byte; the walk is then unusable.
  bool walk(std::string_view path, PathLookupOps& ops);

  // The point reached: "/" or "/a/b" (no trailing "/", no "." or ".."
  // components, no repeated "/").
  std::string path() const { return resolved_.empty() ? std::string("/") : resolved_; }

 private:
  std::string resolved_;              // "" stands for the root
  std::size_t unresolved_depth_ = 0;  // trailing components that do not exist
  int links_followed_ = 0;
};

// `path` made absolute: unchanged when it begins with "/", else joined to the
// process's current directory (ops.getcwd). Fails when the current directory
// cannot be read, with the path as given.
Result<std::string, std::string> make_absolute(std::string_view path,
                                               PathLookupOps& ops = posix_path_lookup_ops());

// The lexical form of an absolute path: "." components skipped, ".." drops
// the last kept component and never climbs above "/", repeated "/" folded.
// Touches no file.
std::string lexically_normal_absolute(std::string_view absolute);

// Resolves `path` as `realpath -m` does, a relative one against the
// process's current directory. Fails when PhysicalWalk::walk does, with the
// lexical form of the absolute path, or when the current directory cannot be
// read, with `path` as given. Never throws (apart from std::bad_alloc).
Result<std::string, std::string> resolve_physical(std::string_view path,
                                                  PathLookupOps& ops = posix_path_lookup_ops());

// True when `path` and `root` both resolve (resolve_physical) and `path`
// then is `root` or lies below it, compared component by component as
// bytes. So a path through a link out of `root`, or one that climbs out
// with "..", is not within; neither is anything when either cannot be
// resolved (a link loop, a NUL byte).
bool resolves_within(std::string_view path, std::string_view root,
                     PathLookupOps& ops = posix_path_lookup_ops());

// The same check, giving `path` as it resolves (resolve_physical: absolute
// and canonical) when it is within `root`, and nullopt otherwise.
std::optional<std::string> resolve_within(std::string_view path, std::string_view root,
                                          PathLookupOps& ops = posix_path_lookup_ops());

}  // namespace tessaron::base
