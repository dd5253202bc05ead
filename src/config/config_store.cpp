#include "config/config_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/capped_read.h"
#include "base/fd_write.h"
#include "base/file_lock.h"
#include "base/file_name_limit.h"
#include "base/home.h"
#include "base/text.h"
#include "config/config_template.h"
#include "config/in_place_write.h"
#include "config/toml_reader.h"
#include "config/toml_writer.h"

namespace tessaron::config {
namespace {

namespace fs = std::filesystem;
using base::Err;
using base::Result;

constexpr const char* kSharedDirectory = "/tmp/.tessaron";
// Symbolic links followed from the configuration path to the file, as the
// kernel allows in one path lookup.
constexpr int kMaxLinks = 40;

Err<ConfigError> io_error(std::string cause) {
  return Err(ConfigError{ConfigErrorKind::kIo, std::move(cause)});
}

Err<ConfigError> io_error(std::string_view operation, const fs::path& path, int error) {
  return Err(io_error_of(operation, path, error));
}

// A name in `target`'s directory that no other writer picks at the same time.
fs::path temporary_path(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t bits = (random() & 0xFFFFFFFFFFULL) ^ (counter.fetch_add(1) << 40);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%012llx.new", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFULL));
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // However long the file's own name, the temporary's fits the directory.
  return dir /
         base::name_within("." + target.filename().string(), suffix, base::file_name_limit(dir));
}

// Writes the whole template to `fd` and flushes it to disk; 0 or an errno
// value.
int write_template(ConfigFileOps& ops, int fd) {
  if (const int error = base::write_all(fd, config_template(), ops)) return error;
  return ops.fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

ConfigStore::ConfigStore(fs::path path, ConfigFileOps& ops)
    : ConfigStore(std::move(path), ops, false) {}

ConfigStore::ConfigStore(fs::path path, ConfigFileOps& ops, bool shared_directory)
    : path_(std::move(path)), ops_(&ops), shared_directory_(shared_directory) {}

ConfigStore ConfigStore::open_default(ConfigFileOps& ops) {
  const std::optional<fs::path> home = base::home_directory();
  return for_home(home ? std::optional<std::string>(home->string()) : std::nullopt, ops);
}

ConfigStore ConfigStore::for_home(const std::optional<std::string>& home, ConfigFileOps& ops) {
  if (!home) return ConfigStore(fs::path(kSharedDirectory) / "config.toml", ops, true);
  return ConfigStore(fs::path(*home) / ".tessaron" / "config.toml", ops, false);
}

// In /tmp anyone may create "/tmp/.tessaron" first and plant a configuration
// that sends API keys elsewhere, so the directory must be ours alone.
Result<void, ConfigError> ConfigStore::check_shared_directory() const {
  if (ops_->mkdir(kSharedDirectory, 0700) != 0 && errno != EEXIST) {
    return io_error("create directory", kSharedDirectory, errno);
  }
  struct stat st {};
  if (ops_->lstat(kSharedDirectory, &st) != 0) {
    return io_error("inspect", kSharedDirectory, errno);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return io_error(std::string(kSharedDirectory) +
                    " is not a directory of the current user closed to other users");
  }
  return {};
}

Result<void, ConfigError> ConfigStore::create_directories(const fs::path& dir) const {
  if (dir.empty()) return {};
  struct stat st {};
  if (ops_->stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return io_error("create directory", dir, ENOTDIR);
  }
  if (errno != ENOENT) return io_error("inspect", dir, errno);
  fs::path parent = dir.parent_path();
  if (parent != dir) {
    if (auto made = create_directories(parent); !made) return made;
  }
  if (ops_->mkdir(dir.c_str(), 0700) == 0) return {};
  int error = errno;
  // Made by someone else in the meantime.
  if (error == EEXIST && ops_->stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return io_error("create directory", dir, error);
}

Result<fs::path, ConfigError> ConfigStore::resolve_links() const {
  fs::path current = path_;
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (ops_->lstat(current.c_str(), &st) != 0) {
      const int error = errno;
      if (error != ENOENT && error != ENOTDIR) return io_error("inspect", current, error);
      if (followed == 0) return current;  // no file yet
      return io_error(path_.string() + " is a symbolic link to " + current.string() +
                      ", which does not exist");
    }
    if (!S_ISLNK(st.st_mode)) return current;
    if (followed == kMaxLinks) return io_error("resolve link", path_, ELOOP);
    std::vector<char> buffer(4096);
    while (true) {
      const ssize_t n = ops_->readlink(current.c_str(), buffer.data(), buffer.size());
      if (n < 0) return io_error("read link", current, errno);
      if (static_cast<std::size_t>(n) < buffer.size()) {
        const fs::path link(std::string(buffer.data(), static_cast<std::size_t>(n)));
        // A relative link is relative to the directory of the link itself.
        current = link.is_absolute() ? link : current.parent_path() / link;
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
  }
}

Result<std::string, ConfigError> ConfigStore::read_file(const base::WaitBounds& bounds) const {
  // Never waits for a FIFO's writer, and reads only a regular file.
  auto fd = base::open_regular_file(
      path_, 0, [this](const char* path, int flags) { return ops_->open(path, flags, 0); });
  const auto failed = [this](std::string_view operation, const base::CappedReadError& error) {
    return io_error(std::string(operation) + " " + path_.string() + ": " + error.message());
  };
  if (!fd) {
    const bool opened = fd.error().not_regular || fd.error().error_number == EISDIR;
    return failed(opened ? "read" : "open", fd.error());
  }
  // A save in place in another process ends before the text is read; a
  // file system without locks is read as it is.
  if (auto locked = base::lock_file(fd->get(), base::FileLockMode::kShared, bounds, *ops_);
      !locked && locked.error().end != base::FileLockEnd::kRefused) {
    return Err(lock_error_of(path_, locked.error()));
  }
  auto bytes = base::read_capped(
      fd->get(), kMaxConfigFileBytes,
      [this](int f, void* data, std::size_t size) { return ops_->read(f, data, size); });
  if (!bytes) return failed("read", bytes.error());
  if (!base::is_valid_utf8(*bytes)) {
    return io_error("read " + path_.string() + ": stream did not contain valid UTF-8");
  }
  return std::move(*bytes);
}

// Never replaces a file: the complete template appears at the path at once
// through link(), which fails with EEXIST when anything (a symbolic link
// included, which it does not follow) is there already.
std::optional<ConfigStore::CreateFailure> ConfigStore::create_from_template() const {
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = temporary_path(path_);
    fd = ops_->open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 15)) return CreateFailure{errno, temp};
  }
  auto abandon = [&](int error) {
    if (fd >= 0) ops_->close(fd);
    ops_->unlink(temp.c_str());
    return CreateFailure{error, temp};
  };

  if (const int error = write_template(*ops_, fd)) return abandon(error);
  int rc = ops_->close(fd);
  fd = -1;
  if (rc != 0) return abandon(errno);

  int linked = ops_->link(temp.c_str(), path_.c_str());
  int error = linked == 0 ? 0 : errno;
  ops_->unlink(temp.c_str());
  if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EXDEV) {
    return create_in_place();  // file systems without hard links
  }
  if (error != 0) return CreateFailure{error, path_};
  return std::nullopt;
}

// The template written straight to the path, created exclusively: it still
// never replaces a file, but a crash can leave it cut short.
std::optional<ConfigStore::CreateFailure> ConfigStore::create_in_place() const {
  const int fd =
      ops_->open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return CreateFailure{errno, path_};
  auto abandon = [&](int error) {
    ops_->close(fd);
    ops_->unlink(path_.c_str());
    return CreateFailure{error, path_};
  };
  if (const int error = write_template(*ops_, fd)) return abandon(error);
  if (ops_->close(fd) != 0) {
    const int error = errno;
    ops_->unlink(path_.c_str());
    return CreateFailure{error, path_};
  }
  return std::nullopt;
}

Result<AppConfig, ConfigError> ConfigStore::load(const base::WaitBounds& bounds) const {
  if (shared_directory_) {
    if (auto ok = check_shared_directory(); !ok) return Err(std::move(ok).error());
  }
  // A link that leads nowhere is reported, never followed to create a file.
  auto resolved = resolve_links();
  if (!resolved) return Err(std::move(resolved).error());
  struct stat st {};
  if (ops_->stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return io_error("inspect", path_, errno);
    if (auto made = create_directories(path_.parent_path()); !made) {
      return Err(std::move(made).error());
    }
    // A copy left by a save of a file deleted since is set aside, never put
    // back over the new file.
    if (auto settled = recover_interrupted_save(*ops_, path_, SettleFor::kLoad, bounds); !settled) {
      return Err(std::move(settled).error());
    }
    const auto failed = create_from_template();
    if (!failed) return AppConfig{};
    // The path that failed: a temporary beside a path near the system's
    // limit is what is too long, not the configuration's own.
    if (failed->error != EEXIST || failed->path != path_) {
      return io_error("create", failed->path, failed->error);
    }
    // Another loader created it first: read theirs.
  }

  // A save in place that was cut short is undone first; where the old text
  // cannot be put back (a read-only file), it is read from its copy.
  auto text = [&]() -> Result<std::string, ConfigError> {
    auto recovered = recover_interrupted_save(*ops_, *resolved, SettleFor::kLoad, bounds);
    if (!recovered) return Err(std::move(recovered).error());
    if (!*recovered) return read_file(bounds);
    if (!base::is_valid_utf8(**recovered)) {
      return io_error("read " + before_save_copy(*resolved).string() +
                      ": stream did not contain valid UTF-8");
    }
    return std::move(**recovered);
  }();
  if (!text) return Err(std::move(text).error());
  auto config = read_config_toml(*text);
  if (!config) return Err(ConfigError{ConfigErrorKind::kParse, std::move(config).error()});
  return std::move(*config);
}

Result<void, ConfigError> ConfigStore::save(const AppConfig& config,
                                            const base::WaitBounds& bounds) const {
  if (shared_directory_) {
    if (auto ok = check_shared_directory(); !ok) return ok;
  }
  if (auto made = create_directories(path_.parent_path()); !made) return made;

  auto text = write_config_toml(config);
  if (!text) return Err(ConfigError{ConfigErrorKind::kSerialize, std::move(text).error()});

  // A linked configuration file (dotfile managers do this) stays a link: the
  // file at the end of the chain of links is replaced, inside its own
  // directory.
  auto resolved = resolve_links();
  if (!resolved) return Err(std::move(resolved).error());
  const fs::path& target = *resolved;

  struct stat st {};
  mode_t mode = 0600;
  if (ops_->stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 0600;  // keep a stricter mode, drop any wider bit
    if (S_ISREG(st.st_mode)) {
      // A save in place that was cut short is undone before this one
      // starts, so its copy cannot later undo this save.
      if (auto recovered = recover_interrupted_save(*ops_, target, SettleFor::kSave, bounds);
          !recovered) {
        return Err(std::move(recovered).error());
      }
      // A rename needs only the directory's permission: the file's own
      // decides whether it may be changed, as a write to it would. It is
      // opened for reading too, to keep its old text during a save in
      // place.
      const int fd = ops_->open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
      if (fd < 0) return io_error("open", target, errno);
      struct stat opened {};
      if (ops_->fstat(fd, &opened) != 0) {
        const int error = errno;
        ops_->close(fd);
        return io_error("inspect", target, error);
      }
      if (S_ISREG(opened.st_mode) && opened.st_nlink > 1) {
        return write_in_place(*ops_, fd, target, *text, bounds);
      }
      ops_->close(fd);
    }
  } else if (errno != ENOENT) {
    return io_error("inspect", target, errno);
  } else if (auto settled = recover_interrupted_save(*ops_, target, SettleFor::kSave, bounds);
             !settled) {
    return Err(std::move(settled).error());
  }

  auto written = base::write_file_atomically(target, *text, mode, *ops_);
  if (!written) return io_error(written.error().message());
  return {};
}

}  // namespace tessaron::config
