#pragma once

// A fake managed Python runtime for the OCR tests: the owner environment
// lives in a temporary directory, "materializing" makes the venv and bin
// directories, writes a manifest naming the owner record and, when the test
// gave one, writes the runner shim as a shell script.

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"
#include "tools/ocr/ocr_runtime.h"

namespace tessaron::tools::ocr::test_support {

class FakeOwnerRuntime final : public OwnerRuntime {
 public:
  explicit FakeOwnerRuntime(std::filesystem::path root) : root_(std::move(root)) {}

  // The manifest text this fake writes for `owner`.
  static std::string manifest_text(const OwnerRecord& owner) {
    std::string text = owner.id + "|" + owner.label + "|" + owner.source + "|" + owner.source_root;
    for (const auto& entry : owner.scripts) {
      text += "|" + entry.name + ":" + entry.script;
      for (const auto& requirement : entry.requirements) text += ":" + requirement;
    }
    return text;
  }

  base::Result<OwnerEnvironment, std::string> environment(
      const std::string& owner_id) const override {
    if (environment_error) return base::Err(*environment_error);
    return OwnerEnvironment{owner_id, root_, root_ / ".venv", root_ / "bin",
                            root_ / "manifest.json"};
  }

  bool manifest_matches(const OwnerEnvironment& environment,
                        const OwnerRecord& owner) const override {
    struct stat st {};
    if (::stat(environment.manifest.c_str(), &st) != 0) return false;
    return test::read_file(environment.manifest) == manifest_text(owner);
  }

  base::Result<void, std::string> materialize(const OwnerRecord& owner,
                                              const base::WaitBounds& bounds) const override {
    ++materialized;
    {
      std::lock_guard guard(mu_);
      last_owner = owner;
    }
    if (throw_text) throw std::runtime_error(*throw_text);
    if (hang) {
      // A preparation that never ends by itself: only its bounds end it.
      std::mutex mu;
      std::condition_variable_any never;
      std::unique_lock lock(mu);
      hanging = true;
      base::real_clock().wait_until(never, lock, bounds.deadline(), bounds.stop(),
                                    [] { return false; });
      hanging = false;
      return base::Err(std::string(kHangCut));
    }
    if (materialize_error) return base::Err(*materialize_error);
    std::filesystem::create_directories(root_ / ".venv");
    std::filesystem::create_directories(root_ / "bin");
    test::write_file(root_ / "manifest.json", manifest_text(owner));
    if (shim_body) test::write_fake_executable(root_ / "bin", "tessaron-ocr", *shim_body);
    return {};
  }

  std::optional<std::string> environment_error;
  std::optional<std::string> materialize_error;
  std::optional<std::string> throw_text;
  std::optional<std::string> shim_body;
  // Materialising waits until its bounds end it, then answers kHangCut.
  bool hang = false;
  mutable std::atomic<bool> hanging{false};
  static constexpr std::string_view kHangCut = "the preparation was cut";
  mutable std::atomic<int> materialized{0};
  mutable std::optional<OwnerRecord> last_owner;

 private:
  std::filesystem::path root_;
  mutable std::mutex mu_;
};

}  // namespace tessaron::tools::ocr::test_support
