#pragma once

// The user's home directory and the per-user ".tessaron" directory under it.
// There are two rules, and each caller keeps the one it has always used:
//
// - home_directory(): HOME, else the home that the account database records
//   for the user. The configuration file, the sessions and images, the
//   skills and the single-instance lock file use it (through
//   tessaron_dir_or_tmp()), and so does any new code that needs a home.
// - home_directory_from_env(): HOME, else USERPROFILE, never the account
//   database. The checkpoints and the tool caches (uv cache, Python tools,
//   package-index health file) use it through tessaron_user_dir(), and "~"
//   in permission rules expands to it.
//
// In both an empty variable counts as unset, so an empty HOME never turns
// the per-user directory into a relative path inside the working directory.
// The functions read the environment on every call and are not safe against
// a concurrent setenv().

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaron::base {

// The choice behind home_directory(): `home_env` (the value of HOME, empty
// when unset) when it is not empty, else `account_home` when that is not
// empty, else none. Pure.
std::optional<std::string> choose_home_directory(std::string_view home_env,
                                                 const std::optional<std::string>& account_home);

// The home directory that the account database records for the real user
// id, or none.
std::optional<std::string> account_database_home();

// HOME when set and not empty, else the account database's home, else none.
// The database is only consulted when HOME gives nothing.
std::optional<std::filesystem::path> home_directory();

// home_directory() (or "/tmp" when there is none) joined with ".tessaron" and
// `sub`, for example "/home/u/.tessaron/sessions".
std::filesystem::path tessaron_dir_or_tmp(const std::filesystem::path& sub);

// The runtime's scratch root, tessaron_dir_or_tmp("scratch"): its direct
// children are the host application's per-session scratch directories, the
// only directories a session deletion may remove when no caller-named root is
// allowed, and the only "scratch" directories the Python runtime treats as
// its own without its mark.
std::filesystem::path default_scratch_root();

// HOME when set and not empty, else USERPROFILE when set and not empty,
// else none.
std::optional<std::filesystem::path> home_directory_from_env();

// home_directory_from_env() joined with ".tessaron" and then `sub` (a
// relative path such as "checkpoints"); none without a home directory.
// Touches nothing on disk.
std::optional<std::filesystem::path> tessaron_user_dir(const std::filesystem::path& sub);

}  // namespace tessaron::base
