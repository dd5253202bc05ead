/*
 * Classifies an errno value passed in, without reading errno itself; EINVAL counts only for a
 * missing call, not for a refused link.
 */
#include "base/missing_calls.h"

#include <cerrno>

namespace tessaron::base {

bool call_not_offered(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

bool hard_link_refused(int error) {
  return error == EPERM || error == EACCES || error == EMLINK || error == EXDEV ||
         error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace tessaron::base
