#pragma once

// Saving the full text of an oversize tool result to a private file, so that
// the history can carry a preview and the file's path instead.
//
// Files go into "tessaron-tool-results-<uid>" (uid: the effective user id)
// under the temporary directory. Tool output can hold secrets and the
// temporary directory is shared, so the directory is created with mode 0700,
// opened without following a symbolic link and accepted only when it is a
// directory owned by the effective user with mode 0700; each file is created
// new (never replacing or following anything) with mode 0600. Files are never
// deleted by the system.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/run_environment.h"
#include "base/result.h"

namespace tessaron::agent {

// `temp_root`/"tessaron-tool-results-<euid>".
std::filesystem::path tool_result_spill_dir(const std::filesystem::path& temp_root);

// `tool_use_id` with every character other than an ASCII letter, digit or "-"
// replaced by one "_" ("ét中" gives "_t_"; ill-formed bytes count as the
// characters lossy decoding makes of them); "tool-result" for an empty id.
std::string tool_use_id_slug(std::string_view tool_use_id);

// "{pid}-{slug}-{nanos}-{counter}.txt".
std::string tool_result_file_name(std::uint64_t pid, std::string_view tool_use_id,
                                  std::uint64_t nanos, std::uint64_t counter);

// Writes `text` completely into a new file of the spill directory under
// `env.temp_dir` (the platform's temporary directory when empty; made with
// its missing parents when it does not exist), named with
// the process id, the id's slug, the nanoseconds since the Unix epoch of
// `env.clock` (0 before the epoch) and the next value of a process-wide
// counter. Returns the file's full path, or the system's error text when the
// directory is not usable or the file cannot be created or written (a partly
// written file is removed). Thread-safe.
base::Result<std::filesystem::path> save_tool_result_text(const RunEnvironment& env,
                                                          std::string_view tool_use_id,
                                                          std::string_view text);

}  // namespace tessaron::agent
