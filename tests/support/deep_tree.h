#pragma once

// Folders nested deeper than PATH_MAX, which no call that takes a whole
// path can make, reach or remove: made and removed here one component at
// a time from a held descriptor.

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaron::test {

// Makes `count` folders, each in the one before, below `base` (which
// exists), each named by `name_length` copies of a letter ('a' for the
// first, 'b' for the next...), and gives the deepest one's path (longer
// than PATH_MAX once count * (name_length + 1) is). Throws FixtureError
// (temp_dir.h) when a step fails.
std::filesystem::path make_deep_folders(const std::filesystem::path& base, int count,
                                        std::size_t name_length);

// Makes the link `name` with the text `target` in the folder `dir`,
// however long `dir` is. Throws FixtureError when it fails.
void make_link_in(const std::filesystem::path& dir, const std::string& name,
                  const std::string& target);

// Writes `content` to the file `name` (made with mode 0644 where missing) in
// the folder `dir`, however long `dir` is. Throws FixtureError when it
// fails.
void write_file_in(const std::filesystem::path& dir, const std::string& name,
                   std::string_view content);

// Removes `dir` and everything below it, however deep, without following
// a link. A missing `dir` is no failure. Throws FixtureError when a step
// fails.
void remove_tree(const std::filesystem::path& dir);

}  // namespace tessaron::test
