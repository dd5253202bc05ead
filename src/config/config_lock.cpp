#include "config/config_lock.h"

namespace tessaron::config {

std::mutex& config_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace tessaron::config
