#pragma once

// A mount that never answers: a FUSE file system whose server never reads
// its requests, so every lookup, listing or open below it waits (killably)
// until the test lets it go, as on a network share that went away. Made
// only where this process may mount one (/dev/fuse usable, root or a user
// namespace's root); `why_not()` says why not otherwise, for a skip.
//
//   test::DeadMount dead(dir.path() / "dead");
//   if (!dead.mounted()) GTEST_SKIP() << dead.why_not();
//   ... dead.path() / "p" never answers ...
//   dead.release();  // waiting calls fail with ENOTCONN; also on destruction

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tessaron::test {

class DeadMount {
 public:
  explicit DeadMount(std::filesystem::path at) : path_(std::move(at)) {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      why_not_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string options = "fd=" + std::to_string(fd_) +
                                ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("tessaron-dead", path_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0) {
      why_not_ = std::string("mounting FUSE: ") + std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    mounted_ = true;
  }
  ~DeadMount() { release(); }
  DeadMount(const DeadMount&) = delete;
  DeadMount& operator=(const DeadMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }

  // Ends the connection (what waits on it fails with ENOTCONN) and unmounts.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace tessaron::test
