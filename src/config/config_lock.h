#pragma once

#include <mutex>

namespace tessaron::config {

// The process-wide lock around read-change-save of the configuration file.
// Request handlers that load the configuration, change it and save it again
// (the configuration methods and the hook trust and enable methods) hold it
// for the whole sequence, so that two such requests cannot lose each other's
// update. Plain loads and `ConfigStore` itself do not take it.
//
// This is the only process-wide state in the configuration library.
std::mutex& config_mutex();

}  // namespace tessaron::config
