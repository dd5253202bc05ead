#pragma once

// Test fixtures for the checkpoint tests: a private temporary directory that
// also serves as HOME, file helpers and a log collector.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/remove_tree.h"
#include "support/privileges.h"
#include "support/temp_dir.h"
#include "tools/backup/backup_log.h"
#include "tools/backup/backup_manager.h"

namespace tessaron::tools::backup::backup_test {

namespace fs = std::filesystem;

// A fixture that cannot be written or read stops the test, saying why
// (support/temp_dir.h).
using test::read_file;
using test::write_file;

// Sets the modification time of `path` (links not followed).
inline void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  times[0].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The snapshot a run takes: nullopt when none was taken, a test failure
// (with the reason) when taking it failed.
inline std::optional<WorkspaceSnapshot> snapshot_of(BackupManager& manager) {
  auto taken = manager.snapshot_workspace();
  if (!taken) {
    ADD_FAILURE() << "snapshot failed: " << taken.error().text;
    return std::nullopt;
  }
  return std::move(*taken);
}

// A fresh directory below the system temporary directory (one that other
// users can reach: some tests run parts as another user), removed at the
// end; HOME points at its "home" subdirectory meanwhile (USERPROFILE unset).
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (test::temp_root_for_other_users() / "tessaron-backup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    fs::create_directories(home_);
    if (const char* old = ::getenv("HOME")) old_home_ = old;
    if (const char* old = ::getenv("USERPROFILE")) old_profile_ = old;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }

  void TearDown() override {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    if (old_profile_) ::setenv("USERPROFILE", old_profile_->c_str(), 1);
    // Copies may be read-only and trees deeper than the descriptors; the
    // directories are ours: removed through the program's walk, owner
    // rights given back.
    base::TreeWalkOptions options;
    options.give_owner_rights = true;
    (void)base::remove_tree(root_, base::posix_file_ops(), options);
  }

  fs::path checkpoints() const { return home_ / ".tessaron" / "checkpoints"; }

  fs::path root_;
  fs::path home_;

 private:
  std::optional<std::string> old_home_;
  std::optional<std::string> old_profile_;
};

// Collects the checkpoint code's log lines, from any thread, for as long as
// it lives (it is the process-wide sink meanwhile). `on_line`, when given,
// is called with each line as it arrives, without locks held.
class LogCollector {
 public:
  explicit LogCollector(std::function<void(const base::log::Line&)> on_line = {})
      : sink_(std::make_shared<Sink>(std::move(on_line))), scope_(sink_) {}

  std::vector<base::log::Line> events() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }

 private:
  struct Sink final : base::log::Sink {
    explicit Sink(std::function<void(const base::log::Line&)> callback)
        : on_line(std::move(callback)) {}
    bool enabled(base::log::Level, std::string_view target) const override {
      return target == kLogTarget;
    }
    void write(const base::log::Line& line) override {
      {
        std::lock_guard lock(mu);
        lines.push_back(line);
      }
      if (on_line) on_line(line);
    }
    std::function<void(const base::log::Line&)> on_line;
    std::mutex mu;
    std::vector<base::log::Line> lines;
  };

  std::shared_ptr<Sink> sink_;
  base::log::ScopedSink scope_;
};

}  // namespace tessaron::tools::backup::backup_test
