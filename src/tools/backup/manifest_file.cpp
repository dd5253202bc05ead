#include "tools/backup/manifest_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "base/capped_read.h"
#include "base/descriptor_budget.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

// The most a manifest is read to: far above the changes of any turn.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;

// The whole file, a regular file (a FIFO never holds the open) of at most
// kMaxManifestBytes.
Result<std::string, base::CappedReadError> read_file(const std::filesystem::path& path) {
  return base::read_regular_file_capped(path, kMaxManifestBytes, [](const char* at, int flags) {
    return base::open_at(AT_FDCWD, at, flags);
  });
}

// An operating-system error as every other file operation here gives it; a
// file that is no manifest's as invalid data.
BackupError read_failure(const base::CappedReadError& error) {
  if (error.too_large || error.not_regular) {
    return BackupError::invalid_data("invalid manifest: " + error.message());
  }
  return BackupError::from_errno(error.error_number);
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
  if (!text) return Err(read_failure(text.error()));
  return parse(*text);
}

Result<void, BackupError> append_to_manifest(const std::filesystem::path& turn_dir,
                                             const std::string& turn_id,
                                             const ManifestAppend& append, base::SystemTime now,
                                             std::optional<std::uint64_t> begun_order,
                                             std::optional<base::SystemTime> begun_at,
                                             base::FileOps& ops) {
  const std::filesystem::path path = turn_dir / kManifestFileName;
  Manifest manifest;
  auto text = read_file(path);
  if (text) {
    auto parsed = parse(*text);
    if (!parsed) return Err(std::move(parsed).error());
    manifest = std::move(*parsed);
  } else if (is_absent_errno(text.error().error_number)) {
    manifest.turn_id = turn_id;
    manifest.started_at = whole_seconds(now);
    manifest.begun_order = begun_order;
    if (begun_at && *begun_at >= base::SystemTime()) {
      manifest.begun_at_ns = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(begun_at->time_since_epoch())
              .count());
    }
  } else {
    // Anything but absence: the manifest may well be there.
    return Err(read_failure(text.error()));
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
