#include "base/reaper.h"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/background_threads.h"

namespace tessaron::base {

void Reaper::add(std::shared_ptr<LiveChild> child) {
  (void)thread_.change([&] { children_.push_back(std::move(child)); });
}

void Reaper::collect(std::vector<pollfd>& fds) const {
  for (const auto& child : children_) fds.push_back({child->pidfd.get(), POLLIN, 0});
}

void Reaper::ready(const std::vector<pollfd>& fds) {
  std::lock_guard lock(thread_.mutex());
  for (const pollfd& fd : fds) {
    if (fd.revents == 0) continue;
    auto it = std::find_if(children_.begin(), children_.end(),
                           [&](const auto& c) { return c->pidfd.get() == fd.fd; });
    if (it == children_.end()) continue;
    {
      LiveChild& child = **it;
      std::lock_guard child_lock(child.mu);
      if (!child.gone) {
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.retire();
      }
    }
    children_.erase(it);
  }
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
