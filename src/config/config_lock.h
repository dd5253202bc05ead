#pragma once

#include <mutex>
#include <optional>

#include "base/wait_bounds.h"

namespace tessaron::config {

// The process-wide lock around read-change-save of the configuration file.
// Request handlers that load the configuration, change it and save it again
// (the configuration methods and the hook trust and enable methods) hold it
// for the whole sequence, so that two such requests cannot lose each other's
// update. Plain loads and `ConfigStore` itself do not take it.
//
// A plain mutex, taken and let go by lock()/try_lock()/unlock() only, so
// that every tool that checks threads sees each take and each release.
//
// This is the only process-wide state in the configuration library.
std::mutex& config_mutex();

// config_mutex(), waited for within `bounds` (its holder may itself be
// waiting for another process's lock on the file); nullopt when the
// deadline passes or the stop comes first (a stop is seen at once). The
// wait tries the lock again at short intervals (at most a few
// milliseconds apart). A holder keeps it only for a load and a save, each
// bounded.
std::optional<std::unique_lock<std::mutex>> lock_config_within(const base::WaitBounds& bounds);

}  // namespace tessaron::config
