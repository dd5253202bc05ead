#include "support/as_nobody.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaron::test {

namespace {

constexpr int kSwitchRefused = 3;
constexpr int kWriteFailed = 4;

}  // namespace

AsNobody run_as_nobody(const std::filesystem::path& dir,
                       const std::function<std::string()>& body) {
  if (::chmod(dir.c_str(), 0777) != 0) {
    return {std::nullopt, "cannot open " + dir.string() + " to all: " + std::strerror(errno)};
  }
  int out[2];
  if (::pipe(out) != 0) return {std::nullopt, std::string("pipe: ") + std::strerror(errno)};
  const pid_t child = ::fork();
  if (child < 0) return {std::nullopt, std::string("fork: ") + std::strerror(errno)};
  if (child == 0) {
    ::close(out[0]);
    if (::chdir(dir.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      ::_exit(kSwitchRefused);
    }
    const std::string text = body();
    const bool written =
        ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : kWriteFailed);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {text, ""};
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSwitchRefused) {
    return {std::nullopt, "cannot switch to user 65534 here (needs CAP_SETUID and CAP_SETGID "
                          "with 65534 mapped)"};
  }
  return {std::nullopt, "the child running as user 65534 did not finish"};
}

}  // namespace tessaron::test
