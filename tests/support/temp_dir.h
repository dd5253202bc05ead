#pragma once

// A private temporary directory for one test, removed with everything below
// it when the object goes (read-only directories inside are made writable
// first, so a test that drops write bits still cleans up), and the helpers
// that write and read its fixtures.
//
//   test::TempDir dir;
//   write_file(dir.path() / "a.txt", "x");
//
// A fixture that cannot be written, read or removed stops the test where
// that happened, naming the call, the path and errno: a permission the test
// did not expect shows as that, not as a wrong value later. The helpers
// record a test failure and throw FixtureError, which GoogleTest reports
// and which ends the test (run_as, privileges.h, passes it back from a
// child).

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::test {

// What a fixture helper throws when its operation fails; what() is
// "<call> <path>: <strerror(errno)>".
class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TempDir {
 public:
  // Creates "<tmp>/tessaron-<prefix>-XXXXXX" with mode 0700; aborts the test
  // program when that fails (no test can run without it).
  explicit TempDir(std::string_view prefix = "test");
  // The same below `parent` instead of the temporary directory.
  TempDir(std::string_view prefix, const std::filesystem::path& parent);
  // Removes the directory; a removal that fails is a test failure (it
  // cannot stop the test: destructors do not throw).
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (parents created), replacing what was there;
// a new file gets mode 0666 less the umask. Throws FixtureError when any
// step fails.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of `path`; empty when no file has that name (ENOENT).
// Throws FixtureError when it cannot be read for another reason (a
// permission, a directory, a component that is no directory).
std::string read_file(const std::filesystem::path& path);

// Every entry below `root`, links not followed: relative path -> the file's
// content, "<dir>" for a directory, "-> {target}" for a link. Compared
// before and after a call, it shows byte for byte that nothing was created,
// removed or changed. Throws when an entry cannot be read.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

// Writes an executable shell script `dir/name` ("#!/bin/sh\n" + body, mode
// 0755) and returns its path; throws FixtureError when it cannot. Put `dir` first on a PATH given
// to the code under test to make it the program found by that name.
std::filesystem::path write_fake_executable(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view body);

}  // namespace tessaron::test
