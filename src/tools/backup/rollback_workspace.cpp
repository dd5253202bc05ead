#include "tools/backup/rollback_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/path_resolution.h"
#include "tools/backup/backup_log.h"
#include "tools/backup/birth_time.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/path_key.h"
#include "tools/backup/workspace_walk.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

void WorkspaceAccess::finish_root_as(const DirectoryRecord& record) {
  base::UniqueFd fd(::openat(root_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat target;
  if (!fd.valid() || ::fstat(fd.get(), &target) != 0) return;
  target.st_mode = record.mode;
  target.st_uid = record.uid;
  target.st_gid = record.gid;
  made_.insert(made_.begin(), MadeDirectory{std::move(fd), target});
}

Result<base::BeneathEntry, WorkspaceAccess::Failure> WorkspaceAccess::parent_of(
    const std::filesystem::path& path, bool create) {
  auto held = held_parent_of(path, create);
  if (!held) return Err(std::move(held).error());
  // A copy of the held descriptor: "." of a directory that may not be
  // searched cannot be opened again.
  base::UniqueFd dir(::fcntl(held->dir, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return Err(Failure{errno_at(path, errno)});
  return base::BeneathEntry{std::move(dir), std::move(held->name)};
}

Result<WorkspaceAccess::HeldParent, WorkspaceAccess::Failure> WorkspaceAccess::held_parent_of(
    const std::filesystem::path& path, bool create) {
  const std::optional<std::string> relative = root_.relative(path);
  if (!relative) {
    return Err(Failure{BackupError::invalid_input(path_text(path) + " is outside the workspace " +
                                                  path_text(root_.workspace()))});
  }
  auto components = base::beneath_components(*relative);
  if (!components) return Err(Failure{beneath_error(root_.canonical(), components.error())});
  std::string name = std::move(components->back());
  components->pop_back();
  std::size_t keep = 0;
  while (keep < chain_.size() && keep < components->size() &&
         chain_[keep].name == (*components)[keep]) {
    ++keep;
  }
  chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(keep), chain_.end());
  // The nearest directory on the way that this rollback did not make, read
  // when one is to be made below it (the workspace directory's now).
  std::optional<struct stat> existing;
  std::string walked;
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) walked.push_back('/');
    walked.append(chain_[i].name);
    if (chain_[i].made) continue;
    existing = chain_[i].st;
    if (create && !chain_[i].noted) {
      note_recorded(i == 0 ? root_.fd() : chain_[i - 1].fd.get(), chain_[i].name, walked,
                    chain_[i].fd, chain_[i].st);
      chain_[i].noted = true;
    }
  }
  // One step at a time, so that each directory is judged before anything
  // is made or looked up inside it.
  for (std::size_t i = keep; i < components->size(); ++i) {
    if (i > 0) walked.push_back('/');
    walked.append((*components)[i]);
    const std::string& component = (*components)[i];
    const int dir = chain_.empty() ? root_.fd() : chain_.back().fd.get();
    const bool made_above = !chain_.empty() && chain_.back().made;
    auto next = base::open_directory_beneath(dir, std::span(&component, 1));
    if (!next && create && next.error().kind == base::BeneathError::Kind::kMissing) {
      if (!existing) {
        existing.emplace();
        if (::fstat(root_.fd(), &*existing) != 0) {
          return Err(Failure{errno_at(root_.canonical(), errno)});
        }
      }
      auto made = make_directory(dir, component, walked, *existing);
      if (!made) {
        return Err(Failure{beneath_error(
            root_.canonical(),
            base::BeneathError{base::BeneathError::Kind::kSystem, walked, made.error()})});
      }
      if (*made) {
        struct stat st;
        if (::fstat((*made)->get(), &st) != 0) return Err(Failure{errno_at(path, errno)});
        chain_.push_back(Step{component, std::move(**made), st, true, true});
        continue;
      }
      // Made by someone else meanwhile: judged like any other.
      next = base::open_directory_beneath(dir, std::span(&component, 1));
    }
    if (!next) {
      base::BeneathError why = next.error();
      why.at = walked;
      Failure failure{beneath_error(root_.canonical(), why)};
      failure.absent = is_absent_beneath(why);
      failure.missing = why.kind == base::BeneathError::Kind::kMissing;
      failure.unreadable = why.kind == base::BeneathError::Kind::kSystem;
      failure.kind = why.kind;
      failure.at = walked;
      return Err(std::move(failure));
    }
    struct stat st;
    if (::fstat(next->get(), &st) != 0) return Err(Failure{errno_at(path, errno)});
    if (is_own(st)) {
      Failure failure{
          BackupError::invalid_input(path_text(path) + " lies inside the runtime's own folders")};
      failure.own = true;
      return Err(std::move(failure));
    }
    bool noted = false;
    if (!made_above) {
      existing = st;
      if (create) {
        note_recorded(dir, component, walked, *next, st);
        noted = true;
      }
    }
    chain_.push_back(Step{component, std::move(*next), st, made_above, noted});
  }
  if (!chain_.empty()) {
    const Step& last = chain_.back();
    return HeldParent{last.fd.get(), std::move(name), file_id(last.st)};
  }
  if (!root_id_) {
    struct stat st;
    if (::fstat(root_.fd(), &st) != 0) return Err(Failure{errno_at(root_.canonical(), errno)});
    root_id_ = file_id(st);
  }
  return HeldParent{root_.fd(), std::move(name), *root_id_};
}

int WorkspaceAccess::finish_directory(int fd, const struct stat& target) {
  base::UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.valid()) return keep_owner_and_mode(readable.get(), target, base::posix_file_ops());
  // A folder this user may not read: its bits set through the kernel's own
  // link to it, or, where /proc is not shown to be the kernel's, not at all
  // (never through a name another folder can take meanwhile).
  const mode_t mode = target.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return base::change_held_mode(fd, mode);
}

const RecordedDirectory* WorkspaceAccess::recorded_at(std::string_view walked) const {
  const auto found = records_.find(canonical_walk_path(root_.canonical(), walked).native());
  return found == records_.end() ? nullptr : &found->second;
}

Result<std::optional<base::UniqueFd>, int> WorkspaceAccess::make_directory(
    int dir_fd, const std::string& name, const std::string& walked, const struct stat& parent) {
  if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::optional<base::UniqueFd>();
    return Err(errno);
  }
  base::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Err(errno);
  struct stat target = parent;
  if (const RecordedDirectory* recorded = recorded_at(walked)) {
    target.st_mode = recorded->record.mode;
    target.st_uid = recorded->record.uid;
    target.st_gid = recorded->record.gid;
  } else {
    target.st_mode = parent.st_mode & 0700;
  }
  base::UniqueFd held(::dup(fd.get()));
  if (held.valid()) made_.push_back(MadeDirectory{std::move(held), target});
  return std::optional<base::UniqueFd>(std::move(fd));
}

void WorkspaceAccess::note_recorded(int parent_fd, const std::string& name,
                                    const std::string& walked, const base::UniqueFd& dir,
                                    const struct stat& st) {
  const RecordedDirectory* recorded = recorded_at(walked);
  if (recorded == nullptr || !finished_.insert(file_id(st)).second) return;
  struct stat target = st;
  target.st_mode = born_after(parent_fd, name, recorded->began)
                       ? recorded->record.mode
                       : (st.st_mode & 07777 & recorded->record.mode);
  target.st_uid = recorded->record.uid;
  target.st_gid = recorded->record.gid;
  if (target.st_mode == (st.st_mode & 07777) && target.st_uid == st.st_uid &&
      target.st_gid == st.st_gid) {
    return;
  }
  base::UniqueFd held(::dup(dir.get()));
  if (held.valid()) made_.push_back(MadeDirectory{std::move(held), target});
}

void WorkspaceAccess::finish_made_directories() {
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    if (const int error = finish_directory(made->fd.get(), made->target)) {
      base::log::warn(kLogTarget, "backup: a directory keeps its mode, not the recorded one",
                      {{"error", std::error_code(error, std::system_category()).message()}});
    }
  }
  made_.clear();
}

}  // namespace tessaron::tools::backup
