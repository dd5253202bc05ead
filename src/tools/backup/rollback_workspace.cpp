#include "tools/backup/rollback_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/descriptor_budget.h"
#include "base/log.h"
#include "base/path_resolution.h"
#include "tools/backup/backup_log.h"
#include "tools/backup/birth_time.h"
#include "tools/backup/file_copy.h"
#include "tools/backup/path_key.h"
#include "tools/backup/room_to_open.h"
#include "tools/backup/workspace_walk.h"

namespace tessaron::tools::backup {

using base::Err;
using base::Result;

namespace {

// "0755": permission bits as chmod takes them.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

void WorkspaceAccess::finish_root_as(const DirectoryRecord& record) {
  struct stat target;
  if (::fstat(root_.fd(), &target) != 0) return;
  const dev_t dev = target.st_dev;
  const ino_t ino = target.st_ino;
  target.st_mode = record.mode;
  target.st_uid = record.uid;
  target.st_gid = record.gid;
  // Reached by the descriptor the session holds: nothing of its own.
  made_.insert(made_.begin(), MadeDirectory{{}, {}, dev, ino, target});
  // Holds nothing: what stood before the first held stands one further.
  ++first_held_;
}

void WorkspaceAccess::keep_for_the_end(MadeDirectory made) {
  made_.push_back(std::move(made));
  base::DescriptorBudget& budget = base::DescriptorBudget::process();
  // The first kept let go first: the farthest from where the rollback works.
  // Those let go before are not looked at again, so each one kept costs a
  // look or two at the budget whatever the rollback makes.
  while (first_held_ < made_.size() && budget.over()) made_[first_held_++].fd.reset();
}

WorkspaceAccess::Failure WorkspaceAccess::level_failure(const std::filesystem::path& path,
                                                        const std::string& walked,
                                                        int error) const {
  if (error == ESTALE) {
    // A folder let go is not the one it was: the way moved meanwhile.
    Failure failure{BackupError::other(path_text(canonical_walk_path(root_.canonical(), walked)) +
                                       " changed while the rollback went through it (" +
                                       path_text(path) + ")")};
    failure.kind = base::BeneathError::Kind::kSystem;
    failure.at = walked;
    return failure;
  }
  Failure failure{beneath_error(
      root_.canonical(), base::BeneathError{base::BeneathError::Kind::kSystem, walked, error})};
  failure.unreadable = true;
  failure.at = walked;
  return failure;
}

Result<base::BeneathEntry, WorkspaceAccess::Failure> WorkspaceAccess::parent_of(
    const std::filesystem::path& path, bool create) {
  auto held = held_parent_of(path, create);
  if (!held) return Err(std::move(held).error());
  // A copy of the held descriptor: "." of a directory that may not be
  // searched cannot be opened again.
  base::UniqueFd dir(base::dup_descriptor(held->dir));
  if (!dir.valid()) return Err(Failure{errno_at(path, errno)});
  return base::BeneathEntry{std::move(dir), std::move(held->name)};
}

bool WorkspaceAccess::let_go_one() {
  while (first_held_ < made_.size()) {
    MadeDirectory& kept = made_[first_held_++];
    if (kept.fd.valid()) {
      kept.fd.reset();
      return true;
    }
  }
  return false;
}

bool WorkspaceAccess::let_go_kept() {
  bool any = false;
  while (let_go_one()) any = true;
  return any;
}

Result<WorkspaceAccess::HeldParent, WorkspaceAccess::Failure> WorkspaceAccess::held_parent_of(
    const std::filesystem::path& path, bool create) {
  // The levels reached, and the directories made, stay: another try goes
  // on from where the last one stopped.
  base::RoomToOpen room;
  for (;;) {
    auto held = reach_parent(path, create);
    if (held || !room.again(os_error_of(held.error().error), [this] { return let_go_one(); })) {
      return held;
    }
  }
}

Result<WorkspaceAccess::HeldParent, WorkspaceAccess::Failure> WorkspaceAccess::reach_parent(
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
         chain_.name(keep + 1) == (*components)[keep]) {
    ++keep;
  }
  chain_.truncate(keep);
  steps_.resize(keep);
  // The nearest directory on the way that this rollback did not make, read
  // when one is to be made below it (the workspace directory's now).
  std::optional<struct stat> existing;
  std::string walked;
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) walked.push_back('/');
    walked.append(chain_.name(i + 1));
    if (steps_[i].made) continue;
    existing = chain_.st(i + 1);
    if (create && !steps_[i].noted) {
      auto above = chain_.at(i);
      if (!above) return Err(level_failure(path, walked, above.error()));
      const int above_fd = *above;
      auto here = chain_.at(i + 1);
      if (!here) return Err(level_failure(path, walked, here.error()));
      // Held again from here on: at() of the level below keeps the one above.
      note_recorded(above_fd, chain_.name(i + 1), walked, *here, chain_.st(i + 1));
      steps_[i].noted = true;
    }
  }
  // One step at a time, so that each directory is judged before anything
  // is made or looked up inside it.
  for (std::size_t i = keep; i < components->size(); ++i) {
    if (i > 0) walked.push_back('/');
    walked.append((*components)[i]);
    const std::string& component = (*components)[i];
    auto deepest = chain_.deepest();
    if (!deepest) return Err(level_failure(path, walked, deepest.error()));
    const int dir = *deepest;
    const bool made_above = !steps_.empty() && steps_.back().made;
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
        chain_.push(component, std::move(**made), st);
        steps_.push_back(Step{true, true});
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
        note_recorded(dir, component, walked, next->get(), st);
        noted = true;
      }
    }
    chain_.push(component, std::move(*next), st);
    steps_.push_back(Step{made_above, noted});
  }
  if (!chain_.empty()) {
    auto deepest = chain_.deepest();
    if (!deepest) return Err(level_failure(path, walked, deepest.error()));
    return HeldParent{*deepest, std::move(name), file_id(chain_.st(chain_.size()))};
  }
  if (!root_id_) {
    struct stat st;
    if (::fstat(root_.fd(), &st) != 0) return Err(Failure{errno_at(root_.canonical(), errno)});
    root_id_ = file_id(st);
  }
  return HeldParent{root_.fd(), std::move(name), *root_id_};
}

WorkspaceAccess::MadeDirectory WorkspaceAccess::made_for_the_end(int fd, const std::string& walked,
                                                                 const struct stat& st,
                                                                 const struct stat& target) {
  MadeDirectory made{{}, walked, st.st_dev, st.st_ino, target};
  // Held where a copy can be had; where it cannot (no descriptor free), it
  // is reached again at the end like one let go.
  base::UniqueFd copy(base::dup_descriptor(fd));
  if (copy.valid()) {
    made.fd = base::DescriptorBudget::process().hold(std::move(copy));
  } else {
    (void)base::short_of_descriptors(errno);
  }
  return made;
}

int WorkspaceAccess::finish_directory(int fd, const struct stat& target) {
  base::UniqueFd readable(base::open_at(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  // Made: opened whatever the descriptors free, so that it is noted.
  base::RoomToOpen room;
  base::UniqueFd fd;
  for (;;) {
    fd.reset(base::open_at(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() || !room.again(errno, [this] { return let_go_one(); })) break;
  }
  if (!fd.valid()) return Err(errno);
  struct stat target = parent;
  if (const RecordedDirectory* recorded = recorded_at(walked)) {
    target.st_mode = recorded->record.mode;
    target.st_uid = recorded->record.uid;
    target.st_gid = recorded->record.gid;
  } else {
    target.st_mode = parent.st_mode & 0700;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(errno);
  keep_for_the_end(made_for_the_end(fd.get(), walked, st, target));
  return std::optional<base::UniqueFd>(std::move(fd));
}

void WorkspaceAccess::note_recorded(int parent_fd, const std::string& name,
                                    const std::string& walked, int dir, const struct stat& st) {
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
  keep_for_the_end(made_for_the_end(dir, walked, st, target));
}

std::vector<std::string> WorkspaceAccess::finish() {
  std::vector<std::string> kept;
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    int error = 0;
    base::UniqueFd reached;
    // The mode of another folder found at its path, where one stands there.
    std::optional<mode_t> standing;
    int fd = made->fd.valid() ? made->fd.get() : -1;
    if (fd < 0 && made->walked.empty()) fd = root_.fd();
    if (fd < 0) {
      // Let go for want of room: reached again from the workspace by its
      // path, a name at a time, never through a link.
      auto components = base::beneath_components(made->walked);
      auto dir = components ? base::open_directory_beneath(root_.fd(), *components)
                            : Result<base::UniqueFd, base::BeneathError>(Err(components.error()));
      struct stat st;
      if (!dir) {
        error = dir.error().error != 0 ? dir.error().error : ENOENT;
      } else if (::fstat(dir->get(), &st) != 0) {
        error = errno;
      } else if (st.st_dev != made->dev || st.st_ino != made->ino) {
        error = ESTALE;
        standing = st.st_mode;
      } else {
        reached = std::move(*dir);
        fd = reached.get();
      }
    }
    if (error == 0) error = finish_directory(fd, made->target);
    if (error == 0) continue;
    // Named with what stands at its path as the notice is written: the
    // folder reached there, or the other folder found there now (the one
    // made may have moved on with its mode); where nothing could be
    // reached, no mode is claimed for it.
    const std::string shown = path_text(canonical_walk_path(root_.canonical(), made->walked));
    const std::string recorded = mode_text(made->target.st_mode);
    struct stat now;
    if (standing) {
      kept.push_back(shown + " keeps mode " + mode_text(*standing) + ", not the recorded " +
                     recorded + ": another folder stands there now");
    } else if (fd >= 0 && ::fstat(fd, &now) == 0) {
      kept.push_back(shown + " keeps mode " + mode_text(now.st_mode) + ", not the recorded " +
                     recorded + ": " + std::error_code(error, std::system_category()).message());
    } else {
      kept.push_back(shown + " was not given the recorded mode " + recorded + ": " +
                     std::error_code(error, std::system_category()).message());
    }
    base::log::warn(kLogTarget, "backup: a directory keeps its mode, not the recorded one",
                    {{"error", kept.back()}});
  }
  made_.clear();
  first_held_ = 0;
  return kept;
}

}  // namespace tessaron::tools::backup
