// The OCR tool through the managed Python runtime and the real shim program:
// a fake uv makes a real virtual environment and "installs" the fake engine
// packages into it, so install, check and recognize run the embedded runner
// script end to end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "tools/ocr/managed_owner_runtime.h"
#include "tools/ocr/ocr_tool.h"
#include "tools/python_runtime/environment.h"
#include "tools/python_runtime/index_health.h"
#include "tools/python_runtime/owner_materialize.h"
#include "tools/tool_result_text.h"

namespace tessaron::tools::ocr {
namespace ocr_end_to_end_test {

using nlohmann::json;
namespace py = python_runtime;

const char* const kDebianPython = "/usr/bin/python3";

class OcrEndToEndTest : public ::testing::Test {
 protected:
  OcrEndToEndTest() {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    // venv: a real environment that also sees Debian's numpy; pip install:
    // the fake packages copied into its site-packages.
    uv_ = test::write_fake_executable(tools_.path(), "uv", R"(
echo "$*" >> ")" + (tools_ / "uv.log").string() + R"("
case "$1" in
  venv) exec )" + kDebianPython + R"( -m venv --without-pip --system-site-packages "$2" ;;
  pip) site=$("$4" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
       cp -r ")" + std::string(TESSARON_OCR_FAKES) + R"("/* "$site"/ ;;
esac)");
    py::OwnerMaterializeOptions options;
    const std::string uv = uv_.string();
    options.detect = [uv](const auto&) {
      process::DetectedRuntimes runtimes;
      runtimes.python = process::RuntimeInfo{.path = kDebianPython, .version = "3"};
      runtimes.uv = process::RuntimeInfo{.path = uv, .version = "0.5"};
      return runtimes;
    };
    const std::filesystem::path shim_dir =
        std::filesystem::path(TESSARON_PYTHON_SHIM).parent_path();
    options.bin_dir = [shim_dir] { return std::optional(shim_dir); };
    options.index.candidates = {{.id = "pypi", .index_url = "https://pypi.example/simple"}};
    options.index.fingerprint = "fp";
    options.index.health_path = home_ / "health.json";
    auto health = py::fresh_global_index_health_state(options.index.candidates, "fp");
    health.probed_at = py::now_unix_secs(base::real_clock()) + 100000;  // fresh: no probing
    EXPECT_TRUE(py::write_health_state_file(*options.index.health_path, health));
    runtime_ = managed_owner_runtime(std::move(options));
  }
  ~OcrEndToEndTest() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  ToolResult call(const json& arguments) const {
    return OcrTool(home_.path(), OcrServices{runtime_, &base::real_clock()}).execute(arguments, {});
  }

  json status() const { return json::parse(text_of(call({{"action", "status"}}))); }

  test::TempDir home_, tools_;
  std::filesystem::path uv_;
  std::optional<std::string> old_home_;
  std::shared_ptr<const OwnerRuntime> runtime_;
};

TEST_F(OcrEndToEndTest, CheckInstallsThenAnswersThroughTheShim) {
  if (!std::filesystem::exists(kDebianPython)) GTEST_SKIP() << "Debian's python3 is needed";
  const json before = status();
  EXPECT_FALSE(before.at("installed"));
  EXPECT_FALSE(before.at("ready"));
  EXPECT_EQ(before.at("venvPath"),
            (home_ / ".tessaron/python-tools/runtimes/tessaron-ocr/.venv").string());

  const auto checked = call({{"action", "check"}});
  ASSERT_FALSE(checked.is_error) << text_of(checked);
  EXPECT_EQ(text_of(checked), R"({"ok": true, "engine": "rapidocr", "runtime": "onnxruntime-cpu", )"
                              R"("rapidocrVersion": "3.8.1", "onnxruntimeVersion": "1.23.2", )"
                              R"("ocrVersion": "PP-OCRv5", "modelType": "mobile"})");
  EXPECT_NE(test::read_file(tools_ / "uv.log").find("rapidocr==3.8.1 onnxruntime==1.23.2"),
            std::string::npos);
  EXPECT_TRUE(status().at("installed"));
  EXPECT_TRUE(status().at("ready"));
  // Started through the shim, the runner built the engine under the lock
  // file of the runtime directory.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      home_ / ".tessaron/python-tools/runtimes/tessaron-ocr/rapidocr-engine.lock"));

  // Recognition of a real file, the engine's result taken from a scenario.
  test::write_file(home_ / "shot.png", "png");
  test::write_file(home_ / "scenario.json", R"({"txts": ["合计 1,234.56"], "scores": [0.5]})");
  ::setenv("FAKE_OCR_SCENARIO", (home_ / "scenario.json").c_str(), 1);
  const auto recognized = call({{"path", "shot.png"}});
  ::unsetenv("FAKE_OCR_SCENARIO");
  ASSERT_FALSE(recognized.is_error) << text_of(recognized);
  const json answer = json::parse(text_of(recognized));
  EXPECT_EQ(answer.at("text"), "合计 1,234.56");
  EXPECT_EQ(answer.at("review").at("amountLike").size(), 1u);

  // A hand-edited manifest no longer matches the owner until the next run.
  const auto manifest = home_ / ".tessaron/python-tools/runtimes/tessaron-ocr/manifest.json";
  json edited = json::parse(test::read_file(manifest));
  edited["label"] = "edited";
  test::write_file(manifest, edited.dump());
  EXPECT_FALSE(status().at("installed"));
  EXPECT_FALSE(status().at("ready"));
  ASSERT_FALSE(call({{"action", "install"}}).is_error);
  EXPECT_TRUE(status().at("ready"));
}

}  // namespace ocr_end_to_end_test
}  // namespace tessaron::tools::ocr
