#include "core/stdio/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file_lock.h"
#include "base/home.h"
#include "base/json_write.h"
#include "base/standard_descriptors.h"
#include "base/text.h"

namespace tessaron::core::stdio {
namespace {

StartupError create_failed(const std::string& path, std::string_view reason) {
  const std::string shown = base::decode_utf8_lossy(path);
  return StartupError{kExitLockFileCreateFailed,
                      "lock_file_create_failed",
                      "cannot create lock file " + shown + ": " + std::string(reason),
                      {{"lock_path", shown}}};
}

// Makes each missing ancestor of `path` with mode 0700, outermost first.
// Errors are left for the open to report.
void make_parent_directories(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::filesystem::path partial;
  for (const auto& part : parent) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
}

}  // namespace

std::string lock_path(std::string_view env_var, std::string_view file_name) {
  const std::string name(env_var);
  if (const char* value = std::getenv(name.c_str()); value && base::is_valid_utf8(value)) {
    return value;
  }
  return base::tessaron_dir_or_tmp(std::filesystem::path(file_name)).string();
}

std::string startup_error_line(const StartupError& error) {
  const nlohmann::json object = {
      {"details", error.details}, {"kind", error.kind}, {"message", error.message}};
  return "TESSARON_STARTUP_ERROR " + base::dump_lossy(object) + "\n";
}

base::Result<base::UniqueFd, StartupError> try_acquire_lock(const std::string& path) {
  make_parent_directories(path);
  // No O_TRUNC: a start that does not get the lock must leave the file as
  // it is, and whatever the path names is only touched once it is known to
  // be our own regular file. Nor does a FIFO there hold the open.
  base::UniqueFd fd(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) return base::Err(create_failed(path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Err(create_failed(path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Err(create_failed(path, "not a regular file owned by the current user"));
  }
  // Tried once, never waited for: a running instance keeps it for good.
  if (!base::try_lock_file(fd.get(), base::FileLockMode::kExclusive)) {
    return base::Err(StartupError{kExitLockConflict,
                                  "lock_conflict",
                                  "another tessaron stdio instance is already running",
                                  {{"lock_path", base::decode_utf8_lossy(path)}}});
  }
  // Emptying is best effort: nothing is ever written into the file.
  (void)::ftruncate(fd.get(), 0);
  return fd;
}

void emit_startup_error_and_exit(const StartupError& error) {
  (void)base::write_standard(STDERR_FILENO, startup_error_line(error));
  ::_exit(error.status);
}

base::UniqueFd acquire_stdio_lock(std::string_view env_var, std::string_view file_name) {
  auto locked = try_acquire_lock(lock_path(env_var, file_name));
  if (!locked) emit_startup_error_and_exit(locked.error());
  return std::move(locked).value();
}

}  // namespace tessaron::core::stdio
