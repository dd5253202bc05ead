#include "tools/backup/manifest_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "base/atomic_file.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

// The whole file as bytes; the errno value of a failure otherwise.
Result<std::string, int> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(errno);
  std::string text;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<Manifest, BackupError> parse(const std::string& text) {
  auto manifest = parse_manifest(text);
  if (!manifest) return Err(BackupError::invalid_data("invalid manifest: " + manifest.error()));
  return std::move(*manifest);
}

std::string whole_seconds(base::SystemTime now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

}  // namespace

Result<Manifest, BackupError> read_manifest(const std::filesystem::path& turn_dir) {
  auto text = read_file(turn_dir / kManifestFileName);
  if (!text) return Err(BackupError::from_errno(text.error()));
  return parse(*text);
}

Result<void, BackupError> append_to_manifest(const std::filesystem::path& turn_dir,
                                             const std::string& turn_id,
                                             const ManifestAppend& append, base::SystemTime now,
                                             std::optional<std::uint64_t> begun_order,
                                             base::FileOps& ops) {
  const std::filesystem::path path = turn_dir / kManifestFileName;
  Manifest manifest;
  auto text = read_file(path);
  if (text) {
    auto parsed = parse(*text);
    if (!parsed) return Err(std::move(parsed).error());
    manifest = std::move(*parsed);
  } else if (is_absent_errno(text.error())) {
    manifest.turn_id = turn_id;
    manifest.started_at = whole_seconds(now);
    manifest.begun_order = begun_order;
  } else {
    // Anything but absence: the manifest may well be there.
    return Err(BackupError::from_errno(text.error()));
  }
  manifest.changes.insert(manifest.changes.end(), append.changes.begin(), append.changes.end());
  for (const DirectoryRecord& directory : append.directories) {
    const bool known =
        std::any_of(manifest.directories.begin(), manifest.directories.end(),
                    [&](const DirectoryRecord& held) { return held.path == directory.path; });
    if (!known) manifest.directories.push_back(directory);
  }
  auto text_out = write_manifest(manifest);
  if (!text_out) return Err(BackupError::other(std::move(text_out).error()));
  auto written = base::write_file_atomically(path, *text_out, 0600, ops);
  // The operating-system error, as for every other file operation here.
  if (!written) return Err(BackupError::from_errno(written.error().code.value()));
  return {};
}

}  // namespace tessaron::tools::backup
