#include "support/as_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/privileges.h"

namespace tessaron::test {

SharedTempDir::SharedTempDir(std::string_view prefix)
    : TempDir(prefix, temp_root_for_other_users()) {
  ::chmod(path().c_str(), 0777);
}

std::optional<std::string> run_as_user_65534(const std::function<std::string()>& body,
                                             std::string& why) {
  // The body must meet files another user made: a switch is needed.
  if (::geteuid() == kUser65534) {
    why = "this process is uid 65534 already: the files it made are that user's own";
    return std::nullopt;
  }
  auto ran = run_as(OrdinaryUser{kUser65534, kUser65534}, body);
  if (ran) return std::move(*ran);
  // A child that could not switch is a reason to skip; one that switched
  // and then died is a failure of the body.
  if (ran.error().starts_with("cannot become")) {
    why = ran.error();
    return std::nullopt;
  }
  return ran.error();
}

std::optional<std::string> chown_refusal() {
  if (auto why = cannot_give_files_to(1000)) return *why + " (needs CAP_CHOWN)";
  return std::nullopt;
}

}  // namespace tessaron::test
