/*
 * Gives tests a folder opened to all by a chmod, which the umask does not narrow, and words the
 * chown probe's refusal.
 */
#include "support/as_user.h"

#include <sys/stat.h>

#include "support/privileges.h"

namespace tessaron::test {

SharedTempDir::SharedTempDir(std::string_view prefix)
    : TempDir(prefix, temp_root_for_other_users()) {
  ::chmod(path().c_str(), 0777);
}

std::optional<std::string> chown_refusal() {
  if (auto why = cannot_give_files_to(1000)) return *why + " (needs CAP_CHOWN)";
  return std::nullopt;
}

}  // namespace tessaron::test
