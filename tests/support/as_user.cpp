#include "support/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace tessaron::test {

namespace fs = std::filesystem;

namespace {

// True when others may search every folder from "/" down to `dir`.
bool reachable_by_others(const fs::path& dir) {
  fs::path at = fs::absolute(dir);
  while (true) {
    struct stat st;
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (!at.has_relative_path()) return true;
    at = at.parent_path();
  }
}

fs::path shared_base() {
  const fs::path tmp = fs::temp_directory_path();
  return reachable_by_others(tmp) ? tmp : fs::path("/tmp");
}

}  // namespace

SharedTempDir::SharedTempDir(std::string_view prefix) : TempDir(prefix, shared_base()) {
  ::chmod(path().c_str(), 0777);
}

std::optional<std::string> run_as_user_65534(const std::function<std::string()>& body,
                                             std::string& why) {
  int out[2];
  if (::pipe(out) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(out[0]);
    // First byte: 'S' when the switch worked, 'F' and the reason when not.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUser65534) != 0 || ::setuid(kUser65534) != 0) {
      const std::string failed = std::string("F") + std::strerror(errno);
      (void)!::write(out[1], failed.data(), failed.size());
      ::_exit(3);
    }
    const std::string text = "S" + body();
    const bool written =
        ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!text.empty() && text.front() == 'F') {
    why = "cannot switch to uid/gid 65534: " + text.substr(1);
    return std::nullopt;
  }
  if (text.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child run as uid 65534 ended without answering (status " + std::to_string(status) +
           ")" + (text.size() > 1 ? ": " + text.substr(1) : "");
  }
  return text.substr(1);
}

std::optional<std::string> chown_refusal() {
  TempDir dir("chown-probe");
  const fs::path probe = dir / "probe";
  base::UniqueFd fd(::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::string("cannot make a scratch file: ") + std::strerror(errno);
  if (::fchown(fd.get(), 1000, 1000) != 0) {
    return std::string("giving a file to another user is refused (") + std::strerror(errno) +
           "): needs CAP_CHOWN";
  }
  return std::nullopt;
}

}  // namespace tessaron::test
