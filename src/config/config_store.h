#pragma once

// The one place that touches the configuration file: where it lives, reading
// it, creating it from the commented template, writing it back.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/wait_bounds.h"
#include "config/app_config.h"
#include "config/config_error.h"
#include "config/config_file_ops.h"

namespace tessaron::config {

// The most a load reads of the file, counted by the bytes read: far above
// any configuration, far below what would take the process's memory.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// The longest a load or a save of a caller with no limit of its own (a
// chat's set-up, a request) waits for another process that holds the
// file's lock: a save in place ends within it, and a holder that keeps the
// lock longer (a process stopped in the middle, a user's `flock -x`) is
// answered with an error rather than waited for.
inline constexpr std::chrono::seconds kConfigLockWait{10};

// A configuration file. A store is a plain value: cheap to build, holding no
// open file and no state between calls; every load reads the file again and
// every save replaces it whole. Calls may come from any thread. The store
// takes no lock: callers that load, change and save hold `config_mutex()`.
class ConfigStore {
 public:
  // The file at `path`, used unchanged (no "~" expansion; a relative path is
  // relative to the working directory when the file is opened). File system
  // calls go through `ops`, which must outlive the store.
  explicit ConfigStore(std::filesystem::path path, ConfigFileOps& ops = posix_config_file_ops());

  // The default file: "<home>/.tessaron/config.toml", the home directory
  // being base::home_directory(): HOME, else the account database (of the
  // real user id).
  static ConfigStore open_default(ConfigFileOps& ops = posix_config_file_ops());

  // The default file for a given home directory. Without one the path is
  // "/tmp/.tessaron/config.toml"; since /tmp is shared, every load and save
  // then first makes sure that "/tmp/.tessaron" is a real directory (not a
  // symbolic link) owned by the effective user with no group or other write
  // permission, creating it with mode 0700 when missing, and fails with an
  // IO error otherwise.
  static ConfigStore for_home(const std::optional<std::string>& home,
                              ConfigFileOps& ops = posix_config_file_ops());

  const std::filesystem::path& path() const { return path_; }

  // The configuration held in the file.
  // - When the file does not exist, its missing directories are created
  //   (mode 0700) and the commented template is put in place without ever
  //   replacing a file: written to a private temporary file, flushed, and
  //   hard-linked to the path (where the file system has no hard links,
  //   EPERM, ENOTSUP or EXDEV, it is written straight to the path, created
  //   with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600). Then the default
  //   configuration is returned. When another process or thread created the
  //   file first, that file is loaded instead.
  // - A symbolic link at the path (or a chain of them) that ends at nothing
  //   is kIo "<path> is a symbolic link to <end>, which does not exist";
  //   nothing is created. More than 40 links in a chain: kIo with ELOOP.
  // - When a save in place (below) was cut short, its copy of the old text
  //   is put back over the file first, while the file still holds what that
  //   save (or a put-back cut short) left; a copy marked written is only
  //   removed; a copy that is not provably the file's is set aside with a
  //   WARN (recover_interrupted_save). The directory is listed for the
  //   copy's leftover temporaries only when a copy is there. Where the copy cannot be put back (a
  //   read-only file), its text is loaded instead and the copy stays. A
  //   copy left beside a file that is gone is set aside before the template
  //   is written.
  // - The text is read under a shared advisory lock (base/file_lock.h), so
  //   a save in place in another process ends first. The lock is waited for
  //   within `bounds` (as is the exclusive one a recovery takes): when
  //   another process holds it past them, kIo "lock <path>: timed out
  //   waiting for another process that holds the lock" (or "cancelled
  //   while waiting for the lock") and nothing is read or changed. A file
  //   system without file locks is read without one.
  // - Any other failure to look at the path, a file that cannot be read, is
  //   a directory or is not valid UTF-8: kIo. Text that is not TOML or does
  //   not fit AppConfig: kParse. The file is never changed in these cases.
  base::Result<AppConfig, ConfigError> load(const base::WaitBounds& bounds) const;

  // Replaces the file by `config` written as TOML (see write_config_toml).
  // Missing directories are created first (mode 0700; kIo on failure). A
  // configuration that cannot be written fails with kSerialize before the
  // file is touched. The new text is written atomically (temporary file,
  // flush, rename), so the file holds either the old or the whole new text;
  // its mode is 0600, or the old file's mode when that is stricter. When the
  // path is a symbolic link, the file at the end of its chain of links (up
  // to 40) is replaced instead, inside that file's own directory; a chain
  // that ends at nothing or is too long fails as in load. A failed write is
  // kIo.
  // An existing file keeps its identity where replacing it would change
  // what others see:
  // - one that the process may not open for reading and writing (its
  //   permission bits, a read-only file system) is kIo "open <file>: <errno
  //   text>", and nothing is written;
  // - one with more than one hard link is written in place (write_in_place:
  //   space reserved first, the old text kept in "<file>.before-save" until
  //   the new text is flushed), so every name sees the new text and the
  //   file keeps its mode and owner; the file holds either the old or the
  //   whole new text, and a save cut short before its new text was whole
  //   is undone by the next load or save.
  // A save cut short earlier is settled before anything else is written,
  // as in load. The locks of a save in place and of that settling are
  // waited for within `bounds`, as in load.
  base::Result<void, ConfigError> save(const AppConfig& config,
                                       const base::WaitBounds& bounds) const;

 private:
  ConfigStore(std::filesystem::path path, ConfigFileOps& ops, bool shared_directory);

  base::Result<void, ConfigError> check_shared_directory() const;
  base::Result<void, ConfigError> create_directories(const std::filesystem::path& dir) const;
  // The file that path_ names: path_ itself, or the end of its chain of
  // symbolic links (relative links resolved against their own directory).
  // kIo for a chain that ends at nothing or is longer than 40 links.
  base::Result<std::filesystem::path, ConfigError> resolve_links() const;
  // A step of putting the template in place that failed: its errno value
  // and the path it failed on (the temporary's, or path_).
  struct CreateFailure {
    int error = 0;
    std::filesystem::path path;
  };
  // Nothing when the template was linked into place.
  std::optional<CreateFailure> create_from_template() const;
  // Nothing when the template was written to a new file at path_; never
  // replaces a file.
  std::optional<CreateFailure> create_in_place() const;
  // The whole file: a regular file (a FIFO never holds the open) of at
  // most kMaxConfigFileBytes, counted by the bytes read.
  base::Result<std::string, ConfigError> read_file(const base::WaitBounds& bounds) const;

  std::filesystem::path path_;
  ConfigFileOps* ops_;
  // The path lies in the shared /tmp fallback directory.
  bool shared_directory_ = false;
};

}  // namespace tessaron::config
