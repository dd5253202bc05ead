#pragma once

// The grep tool's `include` glob, read as ripgrep reads a --glob, so that a
// search by GNU grep picks the same files: the program searches the tree
// and the files it names are kept or dropped here.
//
// The rules: an empty glob decides nothing (every file the two exclusions
// leave is searched, as with no glob). A leading "!" excludes what
// the rest matches instead of picking it, and excludes everything below a
// folder it matches. A trailing "/" matches folders only (so a glob that
// picks can then pick no file). A glob with a "/" anywhere else is matched
// against the whole path from the folder searched (a leading "/" only
// anchors it); one without is matched against the base name of each entry.
// Alternatives in braces ("*.{ts,py}", one level, any number of groups)
// stand for each of their forms; a backslash makes the next character
// stand for itself; the rest is base/glob.h's syntax.

#include <string>
#include <string_view>
#include <vector>

#include "base/glob.h"
#include "base/result.h"

namespace tessaron::tools::files {

class IncludeGlob {
 public:
  // Fails with ripgrep's text for the ill-formed glob: "error parsing glob
  // '{glob}': {reason}".
  static base::Result<IncludeGlob, std::string> parse(std::string_view glob);

  // Whether the file at `path` ("/"-separated names from the folder
  // searched, no leading "./") is searched, as ripgrep searches it given
  // the folder search's two exclusions ("!node_modules/**", "!**/*.map")
  // and then this glob: for each folder above the file and for the file,
  // the glob decides where it matches (it was given last), else an
  // exclusion that matches excludes; a folder excluded is not entered; a
  // file nothing decides is searched only where the glob excludes.
  bool picks(std::string_view path) const;

  // Base-name globs in the syntax of GNU grep's --include, one of which the
  // base name of every file picks() takes matches: a first cut the program
  // makes itself. Empty where no such list is known (then every file is
  // looked at here).
  std::vector<std::string> base_name_globs() const;

 private:
  bool matches(std::string_view path) const;
  bool matches_entry(std::string_view path, bool folder) const;

  bool empty_ = false;
  bool excludes_ = false;
  bool folders_only_ = false;
  bool anchored_ = false;
  std::vector<std::string> forms_;  // the braces expanded, escapes as given
  std::vector<base::GlobPattern> patterns_;
};

}  // namespace tessaron::tools::files
