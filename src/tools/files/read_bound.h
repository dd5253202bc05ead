#pragma once

// What a search program may read, bounded by the kernel (Landlock): only
// what lies beneath the folder the call judged, held open, besides what the
// program needs to start and the ignore files it honours. A program that
// opens each entry by its name from where it started (ripgrep does) then
// cannot be led outside by an entry exchanged for a link meanwhile: the
// rule is on the folder and the files themselves, not on their names, so
// nothing is resolved again.
//
// What it may read, besides the folder (files and folders beneath it):
//   - the program's own file and, beneath them, the system's programs and
//     shared libraries (/usr/bin, /bin, /usr/lib*, /lib*, /usr/local/lib,
//     each folder of LD_LIBRARY_PATH), /etc/ld.so.cache, /etc/ld.so.preload
//     and /dev/null;
//   - the ignore sources of the folder searched and of each folder above
//     it, opened by their names (".gitignore", ".ignore", ".rgignore",
//     ".git"), never by listing a folder. Two kinds, told apart by where
//     the folder stands, not by a name:
//       * what the repository holds (the workspace and every folder below
//         it): a file there is read as it stands; a link there only where
//         it leads to a file inside the workspace (one that leads outside
//         is not followed, and its target is never readable);
//       * what the user keeps above the workspace: followed wherever it
//         leads.
//     Whose folder it is, is told by device and inode (the workspace's and
//     those of the folders above it), whatever path reached it (a link, a
//     bind mount, a path longer than the kernel names).
//     A ".git" folder, file ("gitdir: …") or link is followed only to the
//     files git reads there by name ("commondir", "info/exclude", and the
//     common folder's "info/exclude"), never to a folder beneath. What a
//     ".git" file or a "commondir" says is only a name of a folder, reached
//     one name at a time from the folder that holds it (a link on the way
//     followed as above), never a path handed whole to the kernel: a line
//     holding a NUL or another control character names nothing, and only a
//     regular file "exclude" in that folder's "info" is let in;
//   - the user's configuration, followed wherever it leads: the git
//     configuration ($HOME/.gitconfig, then $XDG_CONFIG_HOME/git/config,
//     with ~/.config for an unset XDG_CONFIG_HOME), the global ignore file
//     (the first core.excludesFile those name, as ripgrep reads it, else
//     $XDG_CONFIG_HOME/git/ignore), the file RIPGREP_CONFIG_PATH names and
//     every file that configuration names (rg_configuration).
// Nothing below the folder searched is walked: a link below it that leads
// outside the folder leads to nothing readable.
// Only reading is bounded: what the program may write or run is left as
// it is (a search program writes nothing but its pipes).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/result.h"
#include "base/spawn.h"
#include "base/unique_fd.h"

namespace tessaron::tools::files {

// Folders seen holding none of the ignore sources (".gitignore",
// ".ignore", ".rgignore", ".git"), kept while each stands unchanged: a
// search whose folders above were seen so before looks at each with one
// status instead of four look-ups by name. A folder is known by its device
// and inode and kept with its change and modification times; any entry
// made, removed or renamed in it, or a change of its own status, moves
// those times on, and it is looked at again. Only a folder whose times lie
// at least the file system's own step before the clock read before its
// status was taken is kept (settled): a change within one step of the file
// system's clock leaves the times as they were. The rule per file system:
//   - ext4 with large inodes, XFS, Btrfs, F2FS, tmpfs: times in
//     nanoseconds, from the clock the kernel reads (its tick): a time
//     before the clock;
//   - ext2, ext3 and ext4 with 128-byte inodes (one type to statfs), an
//     overlay over one of them: whole seconds. A time whose fraction is
//     zero is taken as such, on every file system (on one that keeps
//     nanoseconds a zero fraction is a coincidence, and waiting costs only
//     a look-up): it must lie two seconds before the clock, which also
//     covers a two-second step (FAT, exFAT);
//   - any other file system (kept_on): never kept, as its folders' times
//     cannot be told to move on (FUSE, network file systems, FAT, exFAT).
// Being kept only ever makes a search read less (no rule is added for a
// folder kept), never more.
class FoldersWithoutIgnoreSources {
 public:
  FoldersWithoutIgnoreSources() = default;
  virtual ~FoldersWithoutIgnoreSources() = default;
  FoldersWithoutIgnoreSources(const FoldersWithoutIgnoreSources&) = delete;
  FoldersWithoutIgnoreSources& operator=(const FoldersWithoutIgnoreSources&) = delete;

  // The one the process's searches share.
  static FoldersWithoutIgnoreSources& process_wide();

  // Whether folders on the file system of `folder` (a descriptor; O_PATH
  // is enough) may be kept: the local ones whose every entry made, removed
  // or renamed moves the folder's times on (ext2/3/4, XFS, Btrfs, F2FS,
  // tmpfs, overlayfs). Any other, or one that cannot be told: no.
  static bool kept_on(int folder);

  // Whether the folder whose status is `folder` was seen holding none,
  // and stands as it was then.
  bool holds_none(const struct stat& folder) const;
  // Keeps the folder whose status is `folder`, seen holding none, where
  // it is settled against `read_before` (the clock, read before that
  // status was taken).
  void remember(const struct stat& folder, const struct timespec& read_before);
  // Whether the times of the folder whose status is `folder` lie at least
  // the file system's step before `read_before` (the rule above), so that
  // it may be kept.
  static bool settled(const struct stat& folder, const struct timespec& read_before);

  // The seam for the clock and a folder's times, as a file system with
  // another step gives them. The clock: CLOCK_REALTIME_COARSE, which the
  // kernel stamps times from.
  virtual struct timespec now() const;
  // `folder`, a status as the kernel gave it, with its times as the file
  // system keeps them: as given.
  virtual void as_kept(struct stat& /*folder*/) const {}

 private:
  struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Times {
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    bool operator==(const Times&) const = default;
  };
  static Times times_of(const struct stat& folder);
  mutable std::mutex mutex_;
  std::map<Key, Times> kept_;
};

class ReadBound {
 public:
  // The rule set for a search of `folder` (a descriptor; O_PATH is enough)
  // by `program` (the path of the file that will be started), in the
  // workspace `workspace` (a descriptor of a folder at or above `folder`;
  // -1: the folder is its own workspace). A `folder` of -1 lets it read no
  // folder at all (a program that reads only what it is handed open, as
  // its standard input). Fails with ENOSYS or EOPNOTSUPP where the kernel
  // offers no Landlock, or with the errno of the step that failed; with
  // ECANCELED where `stop` fires while it looks for the ignore files
  // above (one folder at a time); with EMFILE or ENFILE where a file or
  // folder it looks at could not be opened for want of a descriptor after
  // waiting for room, and ENOMEM where the kernel had no memory for a rule
  // (never a rule set that leaves out what it could not look at). `seen`, when given, spares the
  // look-ups in folders it holds and keeps those found holding none.
  static base::Result<ReadBound, base::OsError> beneath(
      int folder, const std::string& program, const std::stop_token& stop = {}, int workspace = -1,
      FoldersWithoutIgnoreSources* seen = nullptr);

  // Lets the program list every folder (never read a file) besides: what a
  // program started in a folder whose path is longer than the system takes
  // needs to learn where it is (getcwd then climbs the folders above,
  // listing each). Fails with the errno of the step that failed.
  base::Result<void, base::OsError> list_every_folder();

  // Lets the program read what `fd` is besides (O_PATH is enough): a
  // folder and everything beneath it, or a file. Fails with the errno of
  // the step that failed.
  base::Result<void, base::OsError> read_besides(int fd);

  // Starts `options` as base::Child::spawn does, the child confined to the
  // rule set from before its program starts (it cannot lift the bound, nor
  // gain privileges by its exec). The confinement is made on a thread of
  // its own that starts the child and ends, so this process is never bound.
  // Where the kernel refuses the confinement itself (no_new_privs or
  // landlock_restrict_self: a filter that answers ENOSYS or EPERM), nothing
  // is started and `*refused` is set. The start waits for the exec within
  // `start` (base::Child::spawn).
  base::Result<base::Child, base::SpawnError> spawn(const base::SpawnOptions& options,
                                                    const base::WaitBounds& start,
                                                    bool* refused = nullptr) const;

 private:
  explicit ReadBound(base::UniqueFd ruleset) : ruleset_(std::move(ruleset)) {}
  base::UniqueFd ruleset_;
};

// How a call gets its bound: ReadBound::beneath, or a stand-in that answers
// as a kernel without Landlock does.
using ReadBoundMaker = std::function<base::Result<ReadBound, base::OsError>(
    int folder, const std::string& program, const std::stop_token& stop)>;

// Whether `error` says the system lacked room (a descriptor, memory, a
// process slot), not that a program or its bound cannot be: such a try is
// made again within its bounds, or answered naming the lack, and decides
// nothing.
bool room_lacked(int error);

// A program file as found: where, and which file stood there (a file
// replaced, rebuilt or touched is another program).
struct ProgramIdentity {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  auto operator<=>(const ProgramIdentity&) const = default;
};
// What stands at `path` (links followed); none where nothing can be read
// of it.
std::optional<ProgramIdentity> identify_program(const std::string& path);

// What ripgrep's configuration (the file RIPGREP_CONFIG_PATH names, one
// argument a line) asks of a search: the files it names (--ignore-file,
// --file, -f), and whether it runs a program of its own choosing on what
// it searches (--pre), which no bound on reading can hold. A relative
// RIPGREP_CONFIG_PATH is ripgrep's, from the folder it runs in: the one
// open at `at`.
struct RgConfiguration {
  std::vector<std::string> files;  // as named (relative: from the folder searched)
  bool runs_programs = false;
};
RgConfiguration rg_configuration(int at = AT_FDCWD);

// How a program is run for a search of a folder.
enum class Bounding {
  kUnbound,  // as it would run without this runtime
  kBound,    // bound to what ReadBound::beneath lets it read
  // Bound, and let read the whole workspace besides: what it needs in the
  // folders of the project above the one searched.
  kBoundWithWorkspace,
  // Bound, though it fails so here: what it needs is what a link of the
  // repository leads to outside the workspace. Its failure is answered as
  // its own, with a sentence naming the bound (kRefusedHereNote).
  kBoundRefusedHere,
};

// The sentence a search whose program failed under the bound only where
// the repository's links lead it outside is answered with, after the
// program's own error.
inline constexpr const char* kRefusedHereNote =
    "[the search program failed under the bound on what it may read: it needs what a link "
    "in this project leads to outside the workspace, which the search does not read]";

// Whether the bound can be added to a program: decided once for each
// program identity, and kept. A program that is not a binary (a script: a
// wrapper, a version manager's shim, whose choice of what to run may hang
// on the folder it runs in) is decided once in a folder no repository
// controls (the root), then in each folder it searches.
//
// The bound is an addition: a program is bound where the kernel makes the
// rule set and takes it, and the program, started under it with the
// single argument "--version", answers as it does unbound (how it ends and
// what it writes). It runs unbound only for what the repository cannot
// cause:
//   - the kernel offers no Landlock or refuses any step of it (ENOSYS,
//     EOPNOTSUPP, EPERM from a container's filter, landlock_restrict_self
//     alone refused);
//   - it cannot start or answer under the bound in the root, where no
//     repository holds anything (a loader and libraries of its own outside
//     the system's folders, a wrapper script that runs another file): it
//     needs what the bound refuses wherever it runs, the user's install;
//   - a script that answers bound in the root but not in the folder
//     searched, where neither the workspace nor what the repository's
//     links lead to outside it is what it lacks: what it lacks is the
//     user's own (a version manager's shim running the install a regular
//     file of the project names, from outside the system's folders).
// A script that answers bound in the root and fails bound in the folder
// searched runs bound all the same: with the workspace readable where that
// is what it lacks (kBoundWithWorkspace); failing where what it lacks is
// what a link of the repository leads to outside (kBoundRefusedHere).
// `--pre` in the user's own configuration is decided by the search
// (rg_configuration), not here. A program whose identity cannot be read is
// not bound either (its start will say why it fails).
class BoundVerdicts {
 public:
  // The one kept for the whole process, for ReadBound::beneath; a tool
  // built for a test is handed one of its own instead (GrepTool).
  static const std::shared_ptr<BoundVerdicts>& process_wide();

  // How `program` runs for a search of `folder` (a descriptor) in the
  // workspace `open_workspace` opens (a folder's descriptor, O_PATH is
  // enough; asked only where a script's verdict in a folder needs it;
  // invalid, errno set: none known), with bounds made by `make`; decided
  // now when it was not before. Fails, and keeps nothing, with ECANCELED
  // where `stop` came first, and with the errno of a lack of room (EMFILE,
  // ENFILE, ENOMEM, EAGAIN) where a look-up, a bound or a start of the
  // program still found none after its waits: a verdict is never made from
  // a run that could not start or a rule left out for want of room.
  // Blocks: run it where its caller's deadline and cancel are kept
  // (base/bounded_call.h), which stop it.
  base::Result<Bounding, base::OsError> bounded(
      const std::string& program, int folder, const std::function<base::UniqueFd()>& open_workspace,
      const ReadBoundMaker& make, const std::stop_token& stop);
  // Kept from now on: `program` is run unbound (the kernel refused a bound
  // that it had taken before).
  void unbind(const std::string& program);

 private:
  // A program decided in each folder: its identity and the folder's.
  struct Key {
    ProgramIdentity program;
    dev_t folder_dev = 0;
    ino_t folder_ino = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Kept {
    Bounding bounding = Bounding::kUnbound;
    bool per_folder = false;  // a script: decided again in each folder
  };
  std::mutex mutex_;
  std::map<Key, Kept> kept_;
};

}  // namespace tessaron::tools::files
