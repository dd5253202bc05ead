#pragma once

// Reading and extending the manifest file of a turn directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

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

// Appends `changes` to turn_dir/manifest.json. Without a manifest (the file
// does not exist: ENOENT, ENOTDIR) a new one starts with `turn_id`, `now` in
// whole seconds (0 before the epoch) and `begun_order`; an existing one
// keeps its "turn_id", "started_at" and "begun_order". The file is replaced atomically (mode 0600),
// so a failure leaves it as it was. Fails with the error of reading the existing manifest (any
// failure other than its absence), with kInvalidData "invalid manifest: " + reader message, or with
// the operating-system error of the write (e.g. "Permission denied"). The turn directory must
// exist. Not synchronised: callers serialise appends to one manifest.
base::Result<void, BackupError> append_to_manifest(const std::filesystem::path& turn_dir,
                                                   const std::string& turn_id,
                                                   const std::vector<Change>& changes,
                                                   base::SystemTime now,
                                                   std::optional<std::uint64_t> begun_order);

}  // namespace tessaron::tools::backup
