#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/capped_read.h"
#include "base/fd_write.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"

namespace tessaron::test {

namespace fs = std::filesystem;

namespace {

std::string failure_text(std::string_view call, const fs::path& path, int error) {
  return std::string(call) + " " + path.string() + ": " + std::strerror(error);
}

// The failure is recorded as well as thrown: a test that hands a helper to
// code which turns every exception into an error value still fails, naming
// the call.
[[noreturn]] void fixture_failed(std::string_view call, const fs::path& path, int error) {
  const std::string text = failure_text(call, path, error);
  ADD_FAILURE() << "fixture: " << text;
  throw FixtureError(text);
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::string pattern = (parent / ("tessaron-" + std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Through the program's own walk: a tree of any depth goes with a few
  // descriptors, whatever the limit, and owner rights are given back to a
  // folder a test left without write or search bits before it is entered.
  base::TreeWalkOptions options;
  options.give_owner_rights = true;
  if (auto removed = base::remove_tree(path_, base::posix_file_ops(), options); !removed) {
    ADD_FAILURE() << "fixture: " << failure_text("remove_tree", path_, removed.error());
  }
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fixture_failed("create_directories", path.parent_path(), ec.value());
  }
  const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) fixture_failed("open for writing", path, errno);
  if (const int error = base::write_all(fd.get(), content)) fixture_failed("write", path, error);
}

std::string read_file(const fs::path& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file not made (yet) reads as empty: tests poll for logs that fakes
  // write as they are called.
  if (!fd.valid() && errno == ENOENT) return {};
  if (!fd.valid()) fixture_failed("open for reading", path, errno);
  // No cap: a fixture is whatever the test made it.
  auto content = base::read_capped(fd.get(), std::numeric_limits<std::size_t>::max());
  if (!content) fixture_failed("read", path, content.error().error_number);
  return std::move(*content);
}

fs::path write_fake_executable(const fs::path& dir, std::string_view name, std::string_view body) {
  const fs::path path = dir / std::string(name);
  write_file(path, "#!/bin/sh\n" + std::string(body) + (body.ends_with('\n') ? "" : "\n"));
  if (::chmod(path.c_str(), 0755) != 0) fixture_failed("chmod 0755", path, errno);
  return path;
}

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

}  // namespace tessaron::test
