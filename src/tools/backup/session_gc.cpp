#include "tools/backup/session_gc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/descriptor_budget.h"
#include "base/home.h"
#include "base/log.h"
#include "base/remove_tree.h"
#include "base/uuid.h"
#include "tools/backup/backup_log.h"
#include "tools/backup/birth_time.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

struct Listed {
  std::string name;
  unsigned char type;  // DT_* as listed
};

// Lists `dir`. nullopt with `err` set when it cannot be opened; a failed
// read of an entry sets `err` and ends the listing.
std::optional<std::vector<Listed>> list(const std::filesystem::path& dir, int& err) {
  err = 0;
  DIR* handle = base::open_listing(dir.c_str());
  if (handle == nullptr) {
    err = errno;
    return std::nullopt;
  }
  std::vector<Listed> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Listed{std::string(name), entry->d_type});
  }
  ::closedir(handle);
  return entries;
}

// True when the entry is a directory; links are not followed.
std::optional<bool> is_directory(const std::filesystem::path& path, unsigned char listed_type) {
  if (listed_type != DT_UNKNOWN) return listed_type == DT_DIR;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

}  // namespace

namespace {

// The newest modification time of what a walk passes, the top folder's own
// left out. A folder that cannot be entered for its rights counts with its
// own time, what is below it unseen (as when it is listed by name).
class NewestTime : public base::TreeVisitor {
 public:
  int entry(int folder, const std::string& name, unsigned char /*type*/) override {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) note(st);
    return 0;
  }
  int entered(const std::string& /*name*/, int /*fd*/, const struct stat& st,
              std::size_t depth) override {
    if (depth > 0) note(st);
    return 0;
  }
  int passed_over(const std::string& /*name*/, const struct stat& st, int error) override {
    if (error != EACCES && error != EPERM) return error;
    note(st);
    return 0;
  }
  std::optional<base::SystemTime> newest;

 private:
  void note(const struct stat& st) {
    const base::SystemTime mtime = to_system_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!newest || mtime > *newest) newest = mtime;
  }
};

// The session folder the pass judged old is renamed to this prefix and a
// fresh UUID in its workspace folder, in one step, before anything in it
// is removed: a removal that stops half way leaves a folder that no longer
// looks like a session (nor new), and the next pass finishes it.
constexpr std::string_view kJudgedOldPrefix = ".gc-old-";

// Removes `folder` whole through the budget's walk (a tree of any depth at
// any limit); the error text, empty on success.
std::string remove_whole(const std::filesystem::path& folder, base::FileOps& ops) {
  base::TreeWalkOptions options;
  // A folder a user's tree kept read-only in the store is the program's own
  // to remove.
  options.give_owner_rights = true;
  try {
    if (auto removed = base::remove_tree(folder, ops, options); !removed) {
      return BackupError::from_errno(removed.error()).text;
    }
  } catch (const std::exception&) {
    return "background task failed";
  }
  return {};
}

}  // namespace

std::optional<base::SystemTime> newest_mtime_in_dir(const std::filesystem::path& dir) {
  NewestTime newest;
  // A walk that failed has not seen all there is: nothing is known.
  if (!base::walk_tree_at(AT_FDCWD, dir.native(), newest)) return std::nullopt;
  return newest.newest;
}

Result<std::size_t, BackupError> gc_old_sessions(std::chrono::seconds max_age,
                                                 const base::Clock& clock, base::FileOps& ops) {
  const std::optional<std::filesystem::path> root = base::tessaron_user_dir("checkpoints");
  if (!root) return std::size_t{0};
  struct stat st;
  if (::lstat(root->c_str(), &st) != 0) return std::size_t{0};
  // Never clean up wherever a planted link points.
  if (S_ISLNK(st.st_mode)) {
    return Err(BackupError::other("unsafe checkpoint directory " + root->string() +
                                  ": it is a symbolic link"));
  }

  const base::SystemTime now = clock.system_now();
  std::size_t removed = 0;
  int err = 0;
  const auto workspaces = list(*root, err);
  if (!workspaces || err != 0) return Err(BackupError::from_errno(err));
  for (const Listed& workspace_entry : *workspaces) {
    const std::filesystem::path workspace = *root / workspace_entry.name;
    const auto workspace_is_dir = is_directory(workspace, workspace_entry.type);
    if (!workspace_is_dir || !*workspace_is_dir) continue;
    const auto sessions = list(workspace, err);
    if (!sessions) continue;
    if (err != 0) return Err(BackupError::from_errno(err));
    for (const Listed& session_entry : *sessions) {
      const std::filesystem::path session = workspace / session_entry.name;
      const auto session_is_dir = is_directory(session, session_entry.type);
      if (!session_is_dir || !*session_is_dir) continue;
      std::filesystem::path judged = session;
      if (!session_entry.name.starts_with(kJudgedOldPrefix)) {
        const base::SystemTime newest = newest_mtime_in_dir(session).value_or(now);
        if (newest > now || now - newest <= max_age) continue;
        judged = workspace / (std::string(kJudgedOldPrefix) + base::new_uuid_v4());
        if (ops.rename(session.c_str(), judged.c_str()) != 0) {
          base::log::warn(
              kLogTarget,
              "GC: failed to remove old session: " + BackupError::from_errno(errno).text,
              {{"path", session.string()}});
          continue;
        }
      }
      // A session judged old by this pass or an earlier one.
      if (const std::string failure = remove_whole(judged, ops); !failure.empty()) {
        base::log::warn(kLogTarget, "GC: failed to remove old session: " + failure,
                        {{"path", session.string()}});
        continue;
      }
      base::log::info(kLogTarget, "GC: removed old session", {{"path", session.string()}});
      ++removed;
    }
    const auto left = list(workspace, err);
    if (left && err == 0 && left->empty()) ::rmdir(workspace.c_str());
  }
  return removed;
}

void run_gc_loop(const GcLoopOptions& options, std::stop_token stop) {
  const base::SteadyTime start = options.clock->now();
  for (std::int64_t tick = 0; !stop.stop_requested(); ++tick) {
    const base::SteadyTime due = start + tick * options.period;
    // A tick that is already due (the first, or one that fell due during a
    // long pass) runs at once.
    for (base::Duration wait = due - options.clock->now(); wait > base::Duration::zero();
         wait = due - options.clock->now()) {
      if (options.sleeper->sleep_for(wait, stop)) return;
    }
    if (stop.stop_requested()) return;

    base::log::debug(kLogTarget, "backup GC: starting scan");
    const auto removed = gc_old_sessions(options.max_age, *options.clock);
    if (!removed) {
      base::log::warn(kLogTarget, "backup GC: scan failed: " + removed.error().text);
    } else if (*removed == 0) {
      base::log::debug(kLogTarget, "backup GC: nothing to clean");
    } else {
      base::log::info(kLogTarget,
                      "backup GC: removed " + std::to_string(*removed) + " old session(s)");
    }
  }
}

std::jthread spawn_gc_task(GcLoopOptions options) {
  return std::jthread(
      [options = std::move(options)](std::stop_token stop) { run_gc_loop(options, stop); });
}

}  // namespace tessaron::tools::backup
