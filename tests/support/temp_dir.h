#pragma once

// A private temporary directory for one test, removed with everything below
// it when the object goes (read-only directories inside are made writable
// first, so a test that drops write bits still cleans up).
//
//   test::TempDir dir;
//   write_file(dir.path() / "a.txt", "x");

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::test {

class TempDir {
 public:
  // Creates "<tmp>/tessaron-<prefix>-XXXXXX" with mode 0700; aborts the test
  // program when that fails (no test can run without it).
  explicit TempDir(std::string_view prefix = "test");
  // The same below `parent` instead of the temporary directory.
  TempDir(std::string_view prefix, const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path` (parents created), replacing what was there.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Every entry below `root`, links not followed: relative path -> the file's
// content, "<dir>" for a directory, "-> {target}" for a link. Compared
// before and after a call, it shows byte for byte that nothing was created,
// removed or changed.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

// Writes an executable shell script `dir/name` ("#!/bin/sh\n" + body, mode
// 0755) and returns its path. Put `dir` first on a PATH given to the code
// under test to make it the program found by that name.
std::filesystem::path write_fake_executable(const std::filesystem::path& dir, std::string_view name,
                                            std::string_view body);

}  // namespace tessaron::test
