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
  const auto user = ordinary_user();
  if (!user) return {std::nullopt, user.error()};
  auto ran = run_as(*user, [&]() -> std::string {
    if (::fchdir(held.get()) != 0)
      return std::string("cannot enter the folder: ") + std::strerror(errno);
    return body();
  });
  // Only a switch that was refused is a reason to skip; a body that threw
  // or a child that died is the test's failure, and its text says so.
  if (!ran && ran.error().starts_with("cannot become")) return {std::nullopt, ran.error()};
  return {ran ? std::move(*ran) : ran.error(), ""};
}

}  // namespace tessaron::test
