#include "support/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace tessaron::test {
namespace {

namespace fs = std::filesystem;

// The exit status of a child that could not become the user asked for, and
// of one whose body threw.
constexpr int kCannotBecome = 3;
constexpr int kThrew = 4;

std::string error_text(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// A file of mode 0400 is made and opened for writing: only a process that
// permission bits do not bind (root, CAP_DAC_OVERRIDE) gets it open.
bool permission_bits_apply() {
  TempDir scratch("privileges");
  const fs::path probe = scratch / "read-only";
  const base::UniqueFd made(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400));
  if (!made.valid()) return true;  // nothing to tell by: the test runs and shows what it meets
  const base::UniqueFd again(::open(probe.c_str(), O_WRONLY | O_CLOEXEC));
  return !again.valid();
}

// Empty when this process is `user` now, else why it could not become it.
std::optional<std::string> become(const OrdinaryUser& user) {
  if (user.uid == ::geteuid() && user.gid == ::getegid()) return std::nullopt;
  const std::string who = "cannot become uid " + std::to_string(user.uid);
  if (::setgroups(0, nullptr) != 0) return error_text(who + ": setgroups", errno);
  if (::setgid(user.gid) != 0) return error_text(who + ": setgid", errno);
  if (::setuid(user.uid) != 0) return error_text(who + ": setuid", errno);
  return std::nullopt;
}

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool searchable_by_others(const fs::path& dir) {
  for (fs::path p = dir;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.parent_path()) return true;
  }
}

}  // namespace

std::optional<std::string> cannot_give_files_to(uid_t id) {
  const std::string who = "cannot hand a file to uid " + std::to_string(id);
  if (id == ::geteuid()) return who + ": it is this process's own user";
  TempDir scratch("privileges");
  const fs::path probe = scratch / "given";
  const base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return error_text(who + ": making " + probe.string(), errno);
  if (::fchown(fd.get(), id, id) != 0) return error_text(who, errno);
  return std::nullopt;
}

base::Result<OrdinaryUser, std::string> ordinary_user() {
  if (permission_bits_apply()) return OrdinaryUser{::geteuid(), ::getegid()};
  const std::string privileged =
      "permission bits do not apply to this process (it may write a file of mode 0400), and it ";
  if (auto why = cannot_give_files_to(kNobody)) return base::Err(privileged + *why);
  const OrdinaryUser nobody{kNobody, kNobody};
  if (auto became = run_as(nobody, [] { return std::string(); }); !became) {
    return base::Err(privileged + became.error());
  }
  return nobody;
}

base::Result<std::string, std::string> run_as(const OrdinaryUser& user,
                                              const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Err(error_text("pipe", errno));
  std::fflush(nullptr);  // what the parent buffered is not written twice
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(out[0]);
    ::close(out[1]);
    return base::Err(error_text("fork", error));
  }
  if (child == 0) {
    ::close(out[0]);
    if (const std::optional<std::string> refused = become(user)) {
      write_all(out[1], *refused);
      ::_exit(kCannotBecome);
    }
    // An exception must not unwind into the copy of the test program: a
    // fixture the body could not make is its answer.
    try {
      write_all(out[1], body());
    } catch (const std::exception& e) {
      write_all(out[1], e.what());
      ::_exit(kThrew);
    } catch (...) {
      write_all(out[1], "an exception that is no std::exception");
      ::_exit(kThrew);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotBecome) return base::Err(text);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kThrew) {
    return base::Err("the child running as uid " + std::to_string(user.uid) + " threw: " + text);
  }
  const std::string how = WIFSIGNALED(status)
                              ? "was killed by signal " + std::to_string(WTERMSIG(status))
                              : "exited with " + std::to_string(WEXITSTATUS(status));
  return base::Err("the child running as uid " + std::to_string(user.uid) + " " + how);
}

fs::path temp_root_for_other_users() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (!ec && searchable_by_others(temp)) return temp;
  return "/tmp";
}

}  // namespace tessaron::test
