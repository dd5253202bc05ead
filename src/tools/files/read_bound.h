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
//   - in each folder above the folder searched, up to the root, the files
//     ".gitignore", ".ignore", ".rgignore", a ".git" file and
//     ".git/info/exclude", each as it stands when the call starts and only
//     where it is a file there (a link is not followed);
//   - the user's git configuration and global ignore file ($HOME/.gitconfig,
//     $XDG_CONFIG_HOME/git/config and git/ignore, with ~/.config for an
//     unset XDG_CONFIG_HOME, and the file a core.excludesFile line names)
//     and the file RIPGREP_CONFIG_PATH names.
// Only reading is bounded: what the program may write or run is left as
// it is (a search program writes nothing but its pipes).

#include <sys/types.h>

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/os_error.h"
#include "base/result.h"
#include "base/spawn.h"
#include "base/unique_fd.h"

namespace tessaron::tools::files {

class ReadBound {
 public:
  // The rule set for a search of `folder` (a descriptor; O_PATH is enough)
  // by `program` (the path of the file that will be started). A `folder`
  // of -1 lets it read no folder at all (a program that reads only what
  // it is handed open, as its standard input). Fails with
  // ENOSYS or EOPNOTSUPP where the kernel offers no Landlock, or with the
  // errno of the step that failed; with ECANCELED where `stop` fires
  // while it walks the folder for the ignore files that lead outside it
  // (one folder at a time: a large tree is left at once).
  static base::Result<ReadBound, base::OsError> beneath(int folder, const std::string& program,
                                                        const std::stop_token& stop = {});

  // Lets the program list every folder (never read a file) besides: what a
  // program started in a folder whose path is longer than the system takes
  // needs to learn where it is (getcwd then climbs the folders above,
  // listing each). Fails with the errno of the step that failed.
  base::Result<void, base::OsError> list_every_folder();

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

// Whether the bound can be added to a program: decided once for each
// program identity, and kept.
//
// The bound is an addition: a program is bound only where the kernel makes
// the rule set and takes it, and the program, started under it with the
// single argument "--version", answers as it does unbound (how it ends and
// what it writes). Where the kernel offers no Landlock
// or refuses any step of it (ENOSYS, EOPNOTSUPP, EPERM from a container's
// filter, landlock_restrict_self alone refused), or the program cannot
// start or answer under it (a loader and libraries of its own outside the
// system's folders, a wrapper script that runs another file), the program
// runs unbound, as it would without this runtime. A program whose identity
// cannot be read is not bound either (its start will say why it fails).
class BoundVerdicts {
 public:
  // The one kept for the whole process, for ReadBound::beneath.
  static const std::shared_ptr<BoundVerdicts>& process_wide();

  // Whether `program` is bound, with bounds made by `make`; decided now
  // when it was not before (nullopt: `stop` came first, and nothing is
  // kept). Blocks: run it where its caller's deadline and cancel are kept
  // (base/bounded_call.h), which stop it.
  std::optional<bool> bounded(const std::string& program, const ReadBoundMaker& make,
                              const std::stop_token& stop);
  // Kept from now on: `program` is run unbound (the kernel refused a bound
  // that it had taken before).
  void unbind(const std::string& program);

 private:
  std::mutex mutex_;
  std::map<ProgramIdentity, bool> kept_;
};

}  // namespace tessaron::tools::files
