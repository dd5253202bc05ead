#pragma once

// Changes the process's working directory for a scope and restores it
// after, also when an assertion leaves the scope early.
//
//   test::ScopedCwd in_scratch(dir.path() / "scratch");

#include <filesystem>

namespace tessaron::test {

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace tessaron::test
