#include "base/reaper.h"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/background_threads.h"
#include "base/child_ops.h"

namespace tessaron::base {

void Reaper::add(std::shared_ptr<LiveChild> child) {
  (void)thread_.change([&] { children_.push_back(std::move(child)); });
}

int Reaper::collect(std::vector<pollfd>& fds) const {
  bool by_id = false;
  for (const auto& child : children_) {
    if (child->exit.has_descriptor()) {
      fds.push_back({child->exit.descriptor(), POLLIN, 0});
    } else {
      by_id = true;
    }
  }
  // A child the kernel gives no descriptor for is looked at by its id.
  return by_id ? static_cast<int>(ExitWatch::kLongestLook.count()) : -1;
}

void Reaper::ready(const std::vector<pollfd>& fds) {
  std::lock_guard lock(thread_.mutex());
  std::erase_if(children_, [&](const std::shared_ptr<LiveChild>& child) {
    const bool ended =
        child->exit.has_descriptor()
            ? std::any_of(fds.begin(), fds.end(),
                          [&](const pollfd& fd) {
                            return fd.revents != 0 && fd.fd == child->exit.descriptor();
                          })
            : child->exit.ended_by_id(posix_child_ops());
    if (!ended) return false;
    std::lock_guard child_lock(child->mu);
    if (!child->gone) {
      int status = 0;
      while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
      }
      child->retire();
    }
    return true;
  });
}

Reaper& reaper() {
  static Reaper instance;
  // Background work hands its children to the reaper: the process's end
  // stops that work before the reaper goes.
  static const bool ended_before = (BackgroundThreads::end_process_before_this_point(), true);
  (void)ended_before;
  return instance;
}

}  // namespace tessaron::base
