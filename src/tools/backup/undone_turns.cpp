#include "tools/backup/undone_turns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "base/background_threads.h"
#include "base/descriptor_budget.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "base/uuid.h"

namespace tessaron::tools::backup {

bool remove_tree_until_stopped(int dir_fd, const std::string& name, std::stop_token stop) {
  base::TreeWalkOptions options;
  options.stop = std::move(stop);
  // The session's own folders: a user's read-only folder kept in them goes too.
  options.give_owner_rights = true;
  return static_cast<bool>(base::remove_tree_at(dir_fd, name, base::posix_file_ops(), options));
}

void remove_undone_turns(int session_fd, std::stop_token stop) {
  const int listing = base::open_at(session_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  auto entries = base::list_open_dir(listing);
  if (!entries) return;
  for (const auto& [name, type] : *entries) {
    if (stop.stop_requested()) return;
    if (name.starts_with(kUndonePrefix)) remove_tree_until_stopped(session_fd, name, stop);
  }
}

UndoneTurns::UndoneTurns(int session_fd, base::FileOps& ops) : session_fd_(session_fd), ops_(ops) {}

base::Result<void, int> UndoneTurns::set_aside(const std::string& turn_dir_name) {
  const std::string aside = std::string(kUndonePrefix) + base::new_uuid_v4();
  if (ops_.renameat(session_fd_, turn_dir_name.c_str(), session_fd_, aside.c_str()) == 0 ||
      errno == ENOENT) {
    return {};
  }
  return base::Err(errno);
}

base::Result<base::UniqueFd, int> UndoneTurns::make_folder() {
  const std::string name = std::string(kUndonePrefix) + base::new_uuid_v4();
  if (ops_.mkdirat(session_fd_, name.c_str(), 0700) != 0) return base::Err(errno);
  base::UniqueFd fd(
      base::open_at(session_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Err(errno);
  return fd;
}

void UndoneTurns::remove_in_background() noexcept {
  // The removal still running is stopped and waited for; the new one takes
  // over what it left.
  end_removal();
  std::shared_ptr<Removal> removal;
  try {
    removal = std::make_shared<Removal>();
  } catch (const std::bad_alloc&) {
    // Left for the next removal, as what a stop leaves.
    return;
  }
  removal_ = removal;
  const int fd = session_fd_;
  auto task = [fd, removal](std::stop_token process_end) {
    // The process's end asks it to stop as well as its owner.
    const std::stop_callback at_end(process_end, [removal] { removal->stop.request_stop(); });
    remove_undone_turns(fd, removal->stop.get_token());
    removal->finish();
  };
  bool started = false;
  bool here = false;
  try {
    started = start_ ? start_(task) : base::BackgroundThreads::process_wide().start(task);
  } catch (const std::exception&) {
    here = true;
  }
  if (here) {
    // No thread to be had (or no memory to hand the task over): removed
    // here, which needs neither; what a failed step leaves goes with the
    // next removal.
    try {
      remove_undone_turns(fd, removal->stop.get_token());
    } catch (const std::exception&) {
    }
  }
  if (!started) removal->finish();
}

void UndoneTurns::wait() {
  if (removal_) removal_->wait();
}

void UndoneTurns::end_removal() {
  if (!removal_) return;
  removal_->stop.request_stop();
  removal_->wait();
  removal_.reset();
}

void UndoneTurns::Removal::finish() {
  {
    std::lock_guard lock(mu);
    done = true;
  }
  ended.notify_all();
}

void UndoneTurns::Removal::wait() {
  std::unique_lock lock(mu);
  // Bounded by the removal: it looks at its stop between two entries.
  ended.wait(lock, [this] { return done; });
}

}  // namespace tessaron::tools::backup
