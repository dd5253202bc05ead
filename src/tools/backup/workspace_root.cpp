/*
 * Binds a session to one directory by descriptor and by device and inode, so that a path which
 * later leads elsewhere is noticed instead of followed. fix() resolves the path, opens the
 * directory, refuses unsuitable ones and records its mode and owner. Later calls start from the
 * held descriptor or compare the path with it through check_current. take_over_again can add a
 * binding when the directory has gone; the bindings are the state shared between threads, with a
 * mutex around additions and an atomic pointer for readers.
 */
#include "tools/backup/workspace_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "base/descriptor_budget.h"
#include "base/path_key.h"
#include "base/remove_tree.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// Puts the path in front of the system's text and leaves the rest of the error as from_errno made
// it.
BackupError os_error_at(const std::string& where, int error) {
  BackupError out = BackupError::from_errno(error);
  out.text = where + ": " + out.text;
  return out;
}

// True when the directory open at `fd`, or one above it, is in `own`. The
// way up follows ".." to "/", which is its own parent; it needs only the
// right to search each directory (O_PATH).
Result<bool, int> lies_inside(int fd, const FileIdSet& own) {
  // Opens "." anew so that the walk owns the descriptor it replaces at each step; the caller's
  // `fd` stays open.
  base::UniqueFd dir(base::open_at(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Err(errno);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return Err(errno);
  while (true) {
    if (own.contains(file_id(st))) return true;
    base::UniqueFd parent(base::open_at(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return Err(errno);
    struct stat up;
    if (::fstat(parent.get(), &up) != 0) return Err(errno);
    // Only "/" has itself as parent, so equal ids end the walk. The test comes after the lookup in
    // `own`, so "/" itself has been looked up by then.
    if (file_id(up) == file_id(st)) return false;
    dir = std::move(parent);
    st = up;
  }
}

// "0755": permission bits as chmod takes them.
std::string octal_mode(std::uint32_t mode) {
  // The mask leaves at most four octal digits, so eight bytes are enough with the terminator.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Result<WorkspaceRoot, BackupError> WorkspaceRoot::fix(const std::filesystem::path& workspace,
                                                      const FileIdSet& own) {
  const std::string shown = path_text(workspace);
  // realpath allocates the result with malloc, hence the deleter.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(workspace.c_str(), nullptr),
                                                             &std::free);
  if (resolved == nullptr) return Err(os_error_at(shown, errno));
  std::string canonical = resolved.get();
  struct stat st;
  // This first look gives a file its own message; the walk below would report it as a failed step
  // instead. What it reads into `st` is replaced once the directory is open.
  if (::stat(canonical.c_str(), &st) != 0) return Err(os_error_at(shown, errno));
  if (!S_ISDIR(st.st_mode)) return Err(BackupError::invalid_input(shown + " is not a directory"));

  base::UniqueFd top(base::open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return Err(os_error_at(shown, errno));
  const base::PathKey root{std::filesystem::path(canonical)};
  auto dir = base::open_directory_beneath(top.get(), root.components());
  // The walk began at "/", so an empty root makes the text start with "/" and the component it
  // stopped at.
  if (!dir) return Err(beneath_error("", dir.error()));
  // Read from the descriptor, so that the id and the record describe the directory held open, even
  // if the path was changed since the stat above.
  if (::fstat(dir->get(), &st) != 0) return Err(os_error_at(shown, errno));
  // Every snapshot reads its entries: a directory that may not be read
  // could never be recorded, which the host must hear now.
  if (base::UniqueFd readable(base::open_at(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      !readable.valid()) {
    return Err(os_error_at(shown, errno));
  }
  // Asked of the open directory and its real parents by id, so another spelling of the path makes
  // no difference.
  auto inside = lies_inside(dir->get(), own);
  if (!inside) return Err(os_error_at(shown, inside.error()));
  if (*inside) {
    return Err(BackupError::invalid_input(shown + " lies inside the runtime's own folders"));
  }
  // Filled before `canonical` is moved into the new root below.
  DirectoryRecord record{canonical, static_cast<std::uint32_t>(st.st_mode & 07777),
                         static_cast<std::uint32_t>(st.st_uid),
                         static_cast<std::uint32_t>(st.st_gid)};
  return WorkspaceRoot(workspace, std::move(canonical), std::move(*dir), file_id(st),
                       std::move(record));
}

WorkspaceRoot::WorkspaceRoot(std::filesystem::path workspace, std::string canonical,
                             base::UniqueFd fd, FileId id, DirectoryRecord record)
    : workspace_(std::move(workspace)),
      canonical_(std::move(canonical)),
      bindings_(std::make_unique<Bindings>()),
      record_(std::move(record)) {
  // Each Bound has an allocation of its own, so `current` and pointers loaded from it stay valid
  // when the vector grows.
  bindings_->all.push_back(std::make_unique<Bound>(Bound{std::move(fd), id}));
  bindings_->current = bindings_->all.back().get();
}

Result<void, BackupError> WorkspaceRoot::provably_ours(int fd, const struct stat& st) const {
  const std::string shown = path_text(workspace_);
  const std::string refused = ": it is not taken over as the workspace";
  // The order matters: the ownership call is tried only on a folder of another user that matches
  // the recorded owner. A group of -1 leaves the group alone, and AT_EMPTY_PATH makes the call act
  // on the descriptor itself.
  const bool owner = st.st_uid == ::geteuid() ||
                     // The recorded owner's folder, where this server may
                     // give folders to that owner (a change to what it is
                     // already: nothing but the probe).
                     (st.st_uid == record_.uid &&
                      ::fchownat(fd, "", record_.uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0);
  if (!owner) {
    return Err(BackupError::invalid_input(shown + " stands empty but belongs to uid " +
                                          std::to_string(st.st_uid) +
                                          ", not to this server's user" + refused));
  }
  // Fewer rights than recorded are accepted, more are not. With 0775 and group 100 recorded, a
  // folder of 0700 passes, and so does 0775 with group 100, but 0775 with group 200 is refused.
  // With 0755 recorded, 0775 is refused whatever its group.
  const mode_t mode = st.st_mode & 07777;
  const bool group_allowed =
      (mode & S_IWGRP) == 0 || ((record_.mode & S_IWGRP) != 0 && st.st_gid == record_.gid);
  const bool others_allowed = (mode & S_IWOTH) == 0 || (record_.mode & S_IWOTH) != 0;
  if (!group_allowed || !others_allowed) {
    return Err(BackupError::invalid_input(
        shown + " stands empty but users the workspace did not allow may write in it (mode " +
        octal_mode(mode) + ", group " + std::to_string(st.st_gid) + "; the workspace had " +
        octal_mode(record_.mode) + ", group " + std::to_string(record_.gid) + ")" + refused));
  }
  return {};
}

Result<bool, BackupError> WorkspaceRoot::take_over_again() const {
  auto current = check_current();
  if (current) return false;
  // Kept because most failures below answer with this first reason, which tells the caller what is
  // wrong with the workspace, not which step of the repair failed.
  const BackupError refusal = std::move(current).error();
  const base::PathKey root{std::filesystem::path(canonical_)};
  std::vector<std::string> components = root.components();
  // The root directory has no name to make in a parent.
  if (components.empty()) return Err(refusal);
  const std::string name = components.back();
  components.pop_back();
  base::UniqueFd top(base::open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return Err(refusal);
  auto parent = base::open_directory_beneath(top.get(), components);
  if (!parent) return Err(refusal);
  // `made` decides the rest: a folder made here needs no check of its content or owner but must be
  // removed on failure, while one that stood there is checked and left in place.
  const bool made = ::mkdirat(parent->get(), name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return Err(refusal);
  // AT_REMOVEDIR removes an empty directory only, so anything put into the new folder meanwhile is
  // kept.
  auto undo = [&] {
    if (made) ::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR);
    return Err(refusal);
  };
  // Opened without following a link, so a link or a plain file that caused EEXIST ends here with
  // the first refusal.
  auto dir = base::open_directory_beneath(parent->get(), std::span(&name, 1));
  struct stat st;
  if (!dir || ::fstat(dir->get(), &st) != 0) return undo();
  if (!made) {
    // Only a folder that holds nothing is taken: nothing of anyone's is
    // then in the way of what the rollback puts back.
    const int listing = base::open_at(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
      // A folder this server may not list may well stand empty; its owner
      // and mode can be read all the same, and the refusal names them.
      if (auto ours = provably_ours(dir->get(), st); !ours) return Err(std::move(ours).error());
      return Err(refusal);
    }
    auto entries = base::list_open_dir(listing);
    if (!entries || !entries->empty()) return Err(refusal);
    // Empty is not enough: the folder must be one the workspace's own
    // could have made, or what the rollback puts back (".env" too) lands
    // where another user may read it, or change it under the rollback.
    if (auto ours = provably_ours(dir->get(), st); !ours) return Err(std::move(ours).error());
  }
  // The canonical path was repaired, but the host uses the path it gave. If that is a link which
  // now points elsewhere, check_current would still fail, so the folder is given up.
  struct stat via;
  if (::stat(workspace_.c_str(), &via) != 0 || file_id(via) != file_id(st)) return undo();
  // The lock orders additions to the list. Readers of fd() and id() do not take it: they load
  // `current`, which is stored last, when the Bound is complete. The old binding remains in the
  // list, and its descriptor open. `record_` keeps the values of the first directory.
  std::lock_guard lock(bindings_->mu);
  bindings_->all.push_back(std::make_unique<Bound>(Bound{std::move(*dir), file_id(st)}));
  bindings_->current = bindings_->all.back().get();
  return true;
}

// Works on the text alone. With the root "/w", "/w/a/b" has three components to the root's one, so
// the loop joins the last two to "a/b"; "/w" itself has none left and gives nullopt.
std::optional<std::string> WorkspaceRoot::relative(const std::filesystem::path& path) const {
  const base::PathKey root{std::filesystem::path(canonical_)};
  const base::PathKey key(path);
  if (!key.is_within(root) || key.components().size() == root.components().size()) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = root.components().size(); i < key.components().size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(key.components()[i]);
  }
  return out;
}

std::vector<DirectoryRecord> WorkspaceRoot::directories_on_the_way(
    std::string_view relative) const {
  std::vector<DirectoryRecord> out;
  auto components = base::beneath_components(relative);
  if (!components) return out;
  // Drops the file's own name: for "a/b/c.txt" under "/w" the records are those of "/w/a" and
  // "/w/a/b", outermost first.
  components->pop_back();
  // A descriptor of its own, since the loop closes each directory as it moves to the next and the
  // root's must stay open.
  base::UniqueFd dir(base::open_at(fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string path = canonical_;
  for (const std::string& component : *components) {
    if (!dir.valid()) break;
    auto next = base::open_directory_beneath(dir.get(), std::span(&component, 1));
    struct stat st;
    // What was reached so far is still returned, so a short list is the sign of a stop.
    if (!next || ::fstat(next->get(), &st) != 0) break;
    // A canonical path of "/" already ends in the separator; adding another would give "//a".
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(component);
    out.push_back(DirectoryRecord{path, static_cast<std::uint32_t>(st.st_mode & 07777),
                                  static_cast<std::uint32_t>(st.st_uid),
                                  static_cast<std::uint32_t>(st.st_gid)});
    dir = std::move(*next);
  }
  return out;
}

Result<void, BackupError> WorkspaceRoot::check_current() const {
  const std::string shown = path_text(workspace_);
  struct stat now;
  if (::stat(workspace_.c_str(), &now) != 0) return Err(os_error_at(shown, errno));
  // The fixed directory is held open, which keeps its inode in use even after it is deleted, so a
  // directory made again at the same path does not pass for it.
  if (file_id(now) != id()) {
    return Err(BackupError::invalid_input(shown +
                                          " is no longer the directory its checkpoints were "
                                          "recorded in"));
  }
  return {};
}

BackupError beneath_error(const std::string& root, const base::BeneathError& why) {
  return BackupError{BackupErrorKind::kOs, base::beneath_error_text(root, why), why.error};
}

// A link is left out because something does exist there, and what lies behind it was not looked
// at.
bool is_absent_beneath(const base::BeneathError& why) {
  return why.kind == base::BeneathError::Kind::kMissing ||
         why.kind == base::BeneathError::Kind::kNotDirectory;
}

}  // namespace tessaron::tools::backup
