#pragma once

// How long a name a directory takes, and names made to fit it: a name
// built from another (a temporary beside a file) must fit however long the
// name it is built from already is.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaron::base {

// What most file systems take, and the limit assumed where a directory
// does not say.
inline constexpr std::size_t kDefaultNameLimit = 255;

// The longest name, in bytes, that the directory at `dir` (or the one open
// at `dir_fd`) takes: pathconf / fpathconf _PC_NAME_MAX (143 on an eCryptfs
// home, for instance); kDefaultNameLimit where it gives none.
std::size_t file_name_limit(const std::filesystem::path& dir);
std::size_t file_name_limit_at(int dir_fd);

// file_name_limit(dir), asked once per folder (by its path) and process, so
// that a name made again and again (a session's temporaries, the
// configuration's before-save copy) costs no system call for it. A folder
// that gives none (not there yet) is taken to take kDefaultNameLimit and
// asked again next time. Thread-safe.
std::size_t known_file_name_limit(const std::filesystem::path& dir);

// `name` followed by `suffix`, `name` cut (at the start of a UTF-8
// character) so that the whole is at most `limit` bytes. `suffix` is kept
// whole; a suffix of `limit` bytes or more is returned alone.
std::string name_within(std::string_view name, std::string_view suffix, std::size_t limit);

// 16 lower-case hex digits of a 64-bit digest (FNV-1a) of `name`, the same
// in every build and process: what a name cut to fit carries so that two
// long names that begin alike still give names of their own.
std::string name_digest(std::string_view name);

}  // namespace tessaron::base
