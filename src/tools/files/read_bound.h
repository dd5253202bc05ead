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

#include <functional>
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
  // errno of the step that failed.
  static base::Result<ReadBound, base::OsError> beneath(int folder, const std::string& program);

  // Starts `options` as base::Child::spawn does, the child confined to the
  // rule set from before its program starts (it cannot lift the bound, nor
  // gain privileges by its exec). The confinement is made on a thread of
  // its own that starts the child and ends, so this process is never bound.
  base::Result<base::Child, base::SpawnError> spawn(const base::SpawnOptions& options) const;

 private:
  explicit ReadBound(base::UniqueFd ruleset) : ruleset_(std::move(ruleset)) {}
  base::UniqueFd ruleset_;
};

// How a call gets its bound: ReadBound::beneath, or a stand-in that answers
// as a kernel without Landlock does.
using ReadBoundMaker =
    std::function<base::Result<ReadBound, base::OsError>(int folder, const std::string& program)>;

}  // namespace tessaron::tools::files
