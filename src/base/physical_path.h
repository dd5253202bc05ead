#pragma once

// Where a path really leads: every symbolic link on the way is followed, a
// dangling one too, and the part below the longest existing prefix is kept
// as written, with "." and ".." folded. This is what GNU `realpath -m`
// prints, so a file that does not exist yet is placed where creating it
// would put it.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaron::base {

// The file system calls of path resolution, as a seam: tests derive from it
// to count the calls or to fix the current directory. Every member behaves
// like the POSIX call of the same name (-1 or nullptr and errno on failure);
// the defaults make that call.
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
