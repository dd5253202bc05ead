#include "support/as_nobody.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "support/privileges.h"

namespace tessaron::test {

AsNobody run_as_nobody(const std::filesystem::path& dir, const std::function<std::string()>& body) {
  if (::chmod(dir.c_str(), 0777) != 0) {
    return {std::nullopt, "cannot open " + dir.string() + " to all: " + std::strerror(errno)};
  }
  // Held before the switch and entered after it: the folders above `dir`
  // need not be searchable by that user.
  const base::UniqueFd held(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.valid())
    return {std::nullopt, "cannot open " + dir.string() + ": " + std::strerror(errno)};
  if (::geteuid() == kNobody) return {std::nullopt, "this process is uid 65534 already"};
  auto ran = run_as(OrdinaryUser{kNobody, kNobody}, [&]() -> std::string {
    if (::fchdir(held.get()) != 0)
      return std::string("cannot enter the folder: ") + std::strerror(errno);
    return body();
  });
  if (!ran) return {std::nullopt, ran.error()};
  return {std::move(*ran), ""};
}

}  // namespace tessaron::test
