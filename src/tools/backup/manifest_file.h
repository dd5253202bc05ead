#pragma once

// Reading and extending the manifest file of a turn directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/result.h"
#include "tools/backup/backup_error.h"
#include "tools/backup/manifest.h"

namespace tessaron::tools::backup {

// "manifest.json"
inline constexpr const char* kManifestFileName = "manifest.json";

// Reads turn_dir/manifest.json. Fails with the operating-system error when
// the file cannot be read (also when it is missing), or with kInvalidData
// "invalid manifest: " + the reader's message.
base::Result<Manifest, BackupError> read_manifest(const std::filesystem::path& turn_dir);

// What one append adds to a manifest.
struct ManifestAppend {
  std::vector<Change> changes;
  // Added only where the manifest holds no record of that path yet: the
  // first record of a directory in a turn wins.
  std::vector<DirectoryRecord> directories;
};

// Appends to turn_dir/manifest.json. Without a manifest (the file does not
// exist: ENOENT, ENOTDIR) a new one starts with `turn_id`, `now` in whole
// seconds (0 before the epoch), `begun_order` and `begun_at` (as
// "begun_at_ns", nanoseconds since the epoch; left out before it); an
// existing one keeps its "turn_id", "started_at", "begun_order" and
// "begun_at_ns". The file is replaced atomically (mode 0600), so a
// failure leaves it as it was. Fails with the error of reading the
// existing manifest (any failure other than its absence), with
// kInvalidData "invalid manifest: " + reader message, or with the
// operating-system error of the write (e.g. "Permission denied", "No space
// left on device"). The turn directory must exist. The write goes through
// `ops`. Not synchronised: callers serialise appends to one manifest.
base::Result<void, BackupError> append_to_manifest(
    const std::filesystem::path& turn_dir, const std::string& turn_id, const ManifestAppend& append,
    base::SystemTime now, std::optional<std::uint64_t> begun_order,
    std::optional<base::SystemTime> begun_at = {}, base::FileOps& ops = base::posix_file_ops());

}  // namespace tessaron::tools::backup
