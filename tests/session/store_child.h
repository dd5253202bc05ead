#pragma once

// A real second process for tests of what two processes sharing a
// sessions root do: forked before the test takes any lock, it runs its
// work once told to go and reports what the work said.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace tessaron::session::test {

// A child process, forked at once (before the test takes any lock), that
// runs `work` with a store of its own once told to go, and reports the
// text `work` returns. `work` may wait for the next go (`next`).
class StoreChild {
 public:
  using Work = std::function<std::string(const std::function<void()>& next)>;

  explicit StoreChild(Work work) {
    if (::pipe(go_) != 0 || ::pipe(done_) != 0 || ::pipe(paused_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go_[1]);
      ::close(done_[0]);
      ::close(paused_[0]);
      const auto wait_for_go = [this] {
        char c = 0;
        if (::read(go_[0], &c, 1) != 1) ::_exit(1);
      };
      // The work's own pauses say so first (see paused()).
      const auto next = [this, &wait_for_go] {
        if (::write(paused_[1], "p", 1) != 1) ::_exit(1);
        wait_for_go();
      };
      wait_for_go();
      const std::string said = work(next);
      (void)::write(done_[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(go_[0]);
    ::close(done_[1]);
    ::close(paused_[1]);
  }
  ~StoreChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(go_[1]);
    ::close(done_[0]);
    ::close(paused_[0]);
  }

  bool started() const { return pid_ > 0; }
  void go() { (void)::write(go_[1], "g", 1); }

  // Waits until the work has come to its next pause (`next`), all it did
  // before done. False when the child ended instead, or after a minute, a
  // margin no machine reaches.
  bool paused() const {
    pollfd p{paused_[0], POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    char c = 0;
    return ::read(paused_[0], &c, 1) == 1;
  }

  // Waits until the child has `path` open on `count` descriptors (the last
  // one opened to wait for, or hold, that file's lock). False after a
  // minute, a margin no machine reaches.
  bool has_open(const std::filesystem::path& path, int count = 1) const {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (int i = 0; i < 60'000; ++i) {
      int open = 0;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) == path) ++open;
      }
      if (open >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // What the child's work said, once it has ended.
  std::string said() {
    std::string out;
    char buffer[512];
    for (;;) {
      const ssize_t n = ::read(done_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return out;
  }

 private:
  pid_t pid_ = -1;
  int go_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  int paused_[2] = {-1, -1};
};

}  // namespace tessaron::session::test
