#pragma once

// One thread that waits on a set of descriptors which other threads
// change, for the process-wide helpers whose work outlives the code that
// handed it over (reaping children, draining the output stand-ins). An
// eventfd wakes it when the set changes and when its owner goes; the
// destructor stops and joins it.

#include <poll.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace tessaron::base {

class PollThread {
 public:
  // `collect` appends the descriptors to wait on (called with mutex()
  // held) and answers how long the poll may wait at most (milliseconds;
  // -1: until a descriptor is ready); `ready` is given what poll answered,
  // the wake descriptor left out, and is called without the lock (it takes
  // mutex() where it changes the set), also when the wait ran out.
  PollThread(std::function<int(std::vector<pollfd>&)> collect,
             std::function<void(const std::vector<pollfd>&)> ready);
  ~PollThread();

  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

  // Runs `change` with mutex() held (it adds to the set), starts the
  // thread when it does not run yet, and wakes it. 0, or the errno of what
  // could not be set up (then `change` has not run).
  int change(const std::function<void()>& change);

  std::mutex& mutex() { return mutex_; }

 private:
  void wake();
  void loop();

  std::function<int(std::vector<pollfd>&)> collect_;
  std::function<void(const std::vector<pollfd>&)> ready_;
  std::mutex mutex_;
  UniqueFd wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessaron::base
