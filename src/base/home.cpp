/*
 * Finds the user's home directory and builds `.tessaron` paths beneath it, along two separate
 * chains. One tries HOME, then the account database, and its path builder falls back to /tmp; the
 * other tries HOME, then USERPROFILE, and hands a missing home on to the caller. Results are owned
 * copies, and no state is kept between calls.
 */
#include "base/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tessaron::base {
namespace {

// The variable's value when it is set and not empty.
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> choose_home_directory(std::string_view home_env,
                                                 const std::optional<std::string>& account_home) {
  if (!home_env.empty()) return std::string(home_env);
  if (account_home && !account_home->empty()) return *account_home;
  return std::nullopt;
}

std::optional<std::string> account_database_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure to suggest, hence the fixed starting size.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Starting from 4096, eight doublings reach 1 MiB; ERANGE at that size falls through and
    // yields none.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 with `found` null, so both are tested.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // `pw_dir` points into `buffer`, so the text is copied before that is freed.
    return std::string(found->pw_dir);
  }
}

std::optional<std::filesystem::path> home_directory() {
  const std::optional<std::string> home = non_empty_env("HOME");
  auto chosen =
      choose_home_directory(home.value_or(""), home ? std::nullopt : account_database_home());
  if (!chosen) return std::nullopt;
  return std::filesystem::path(*chosen);
}

std::filesystem::path tessaron_dir_or_tmp(const std::filesystem::path& sub) {
  return home_directory().value_or("/tmp") / ".tessaron" / sub;
}

std::filesystem::path default_scratch_root() { return tessaron_dir_or_tmp("scratch"); }

std::optional<std::filesystem::path> home_directory_from_env() {
  std::optional<std::string> home = non_empty_env("HOME");
  if (!home) home = non_empty_env("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home);
}

std::optional<std::filesystem::path> tessaron_user_dir(const std::filesystem::path& sub) {
  auto home = home_directory_from_env();
  if (!home) return std::nullopt;
  // An absolute `sub` would replace everything to its left.
  return *home / ".tessaron" / sub;
}

}  // namespace tessaron::base
