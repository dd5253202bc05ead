/*
 * Builds, fills and removes folder chains whose full path may be too long for a system call. Each
 * operation first walks to its folder from "/" with one openat per component, then acts on a
 * single name relative to that descriptor. Failures are recorded in gtest and thrown as
 * FixtureError.
 */
#include "support/deep_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace tessaron::test {

namespace fs = std::filesystem;

namespace {

// Takes the error as a value, since building the text may change errno. The failure is recorded
// before the throw, so it stands even if a caller catches the exception.
[[noreturn]] void failed(std::string_view call, const fs::path& path, int error) {
  const std::string text = std::string(call) + " " + path.string() + ": " + std::strerror(error);
  ADD_FAILURE() << "fixture: " << text;
  throw FixtureError(text);
}

// The folder `dir` opened one component at a time (no link followed).
base::UniqueFd open_folder(const fs::path& dir) {
  // The walk starts at the root, so `dir` must be absolute; a relative path would be looked up
  // below "/".
  base::UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const fs::path& part : dir.relative_path()) {
    // A trailing slash yields an empty last part, which openat would refuse with ENOENT.
    if (part.empty()) continue;
    base::UniqueFd next(
        ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return next;
    at = std::move(next);
  }
  return at;
}

}  // namespace

fs::path make_deep_folders(const fs::path& base, int count, std::size_t name_length) {
  base::UniqueFd at = open_folder(base);
  if (!at.valid()) failed("open", base, errno);
  fs::path path = base;
  for (int i = 0; i < count; ++i) {
    const std::string name(name_length, static_cast<char>('a' + i % 26));
    // An existing folder is reused; anything else at that name fails in the openat below.
    if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      failed("mkdirat", path / name, errno);
    }
    base::UniqueFd next(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) failed("openat", path / name, errno);
    at = std::move(next);
    path /= name;
  }
  return path;
}

void make_link_in(const fs::path& dir, const std::string& name, const std::string& target) {
  base::UniqueFd at = open_folder(dir);
  if (!at.valid()) failed("open", dir, errno);
  if (::symlinkat(target.c_str(), at.get(), name.c_str()) != 0)
    failed("symlinkat", dir / name, errno);
}

void write_file_in(const fs::path& dir, const std::string& name, std::string_view content) {
  base::UniqueFd at = open_folder(dir);
  if (!at.valid()) failed("open", dir, errno);
  base::UniqueFd file(::openat(at.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) failed("openat", dir / name, errno);
  // A write may take only part of the content, so the loop resumes at `done`; empty content leaves
  // an empty file.
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
    if (n < 0) failed("write", dir / name, errno);
    done += static_cast<std::size_t>(n);
  }
}

void remove_tree(const fs::path& dir) {
  // Removal goes by name from the parent, so `dir` must not end in a slash: its filename() would
  // be empty.
  base::UniqueFd parent = open_folder(dir.parent_path());
  if (!parent.valid()) {
    if (errno == ENOENT) return;
    failed("open", dir.parent_path(), errno);
  }
  base::TreeWalkOptions options;
  options.give_owner_rights = true;
  if (auto removed =
          base::remove_tree_at(parent.get(), dir.filename(), base::posix_file_ops(), options);
      !removed) {
    failed("remove_tree", dir, removed.error());
  }
}

}  // namespace tessaron::test
