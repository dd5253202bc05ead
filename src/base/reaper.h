#pragma once

// Inside the spawner (base/spawn.h): the process-wide reaper of the
// children nobody waits for any more (Child::detach, a child the kill did
// not end within its grace).

#include <memory>
#include <vector>

#include "base/child_table.h"
#include "base/poll_thread.h"

namespace tessaron::base {

// Reaps detached children whenever they exit. Process-wide by nature: a
// child handed over may outlive every object of the code that started it.
class Reaper {
 public:
  // Takes the child, reaped once it exits. Where no thread can be had, the
  // child stays unreaped (a zombie until this process ends) rather than the
  // caller failing.
  void add(std::shared_ptr<LiveChild> child);

 private:
  // The descriptors to poll; the longest wait (-1: none) before ready().
  int collect(std::vector<pollfd>& fds) const;
  void ready(const std::vector<pollfd>& fds);

  std::vector<std::shared_ptr<LiveChild>> children_;
  // Last: it stops, and its thread ends, before the children go.
  PollThread thread_{[this](std::vector<pollfd>& fds) { return collect(fds); },
                     [this](const std::vector<pollfd>& fds) { ready(fds); }};
};

// The one reaper, ended after the process's background work.
Reaper& reaper();

}  // namespace tessaron::base
