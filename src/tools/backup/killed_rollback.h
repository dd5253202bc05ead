#pragma once

// What a killed rollback left, found by the next rollback, or by the next
// begin-turn before its turn records anything: its holding folders, the
// files it made at users' names, and its moved-aside folders, all known by
// the records it wrote before it acted (restore_temporaries.h).

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/atomic_file.h"
#include "base/beneath.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/backup_manager.h"
#include "tools/backup/moved_aside.h"
#include "tools/backup/restore_temporaries.h"
#include "tools/backup/rollback_workspace.h"
#include "tools/backup/take_out.h"

namespace tessaron::tools::backup {

// The file `below` the session directory `session` (this one or another of
// the workspace: a killed rollback's), opened to be read without following
// a link on the way or at it, or its folder and name (`parent`) to move it
// by; none where it is missing or cannot be opened.
base::UniqueFd open_in_session(const std::filesystem::path& session, const std::string& below,
                               std::optional<base::BeneathEntry>* parent = nullptr);

// The copies the sessions of a workspace hold, by the path each was saved
// from (as their turns' manifests record it: canonical and absolute), each
// session's manifests read once, at the first question about it. What a
// killed rollback left is judged against them: a file whose bytes are all
// in one of them holds nothing to keep.
class SessionCopies {
 public:
  using ByPath = std::unordered_map<std::string, std::vector<std::string>>;
  // The copies (below `session`) that `session` holds for `path`.
  const std::vector<std::string>& of(const std::filesystem::path& session, const std::string& path);
  // Every path `session`'s manifests name, with the copies it holds for
  // each (none for a file a turn created).
  const ByPath& all(const std::filesystem::path& session);

 private:
  std::map<std::filesystem::path, ByPath> sessions_;
};

// Whether the file open at `file` (`st`) holds the start of one of
// `copies` (below `session`), or all of it, and nothing else: no byte of
// it is missing from the store.
bool starts_a_copy(int file, const struct stat& st, const std::filesystem::path& session,
                   const std::vector<std::string>& copies);

// The records a rollback's holding and moved-aside folders are kept in.
// Their records are written through `temporaries`, which must outlive
// `aside`.
void record_folders(MovedAsideFolder& aside, const RestoreTemporaries& temporaries);

// Everything killed rollbacks left, found and listed before anything else
// changes: their holding folders emptied, the files they made and never
// finished taken away, their moved-aside folders listed, and, where
// `by_name` (once per server: it reads every session's manifests), the
// temporaries they left that no whole record names (remove_left_temporaries).
// What was moved aside or removed is listed in `result`, and what was taken
// away in its notices, each once. Fails at the first entry that could not
// be kept.
base::Result<void, BackupError> recover_what_was_left(const RestoreTemporaries& temporaries,
                                                      WorkspaceAccess& workspace, TakeOut& take_out,
                                                      base::FileOps& ops, RestoreResult& result,
                                                      bool by_name = false);

// The temporaries killed rollbacks of any build left beside the files the
// sessions of the workspace (the folder holding `session`) recorded, found
// by their names ("<name>[.<n>].tessaron-restore.<pid>.<16 hex
// digits>.tmp": an older build kept no record of them, and a record a
// crash cut short names only some) and judged by their bytes: a regular
// file of one name that holds the start of a copy a session holds for a
// file of its folder, or all of it, goes without a word; anything else is
// left as it is (a user's file named so). One a process still running may
// be writing (its pid runs, and started before the file was last written)
// is left alone.
void remove_left_temporaries(const std::filesystem::path& session, TakeOut& take_out,
                             SessionCopies& copies);

}  // namespace tessaron::tools::backup
