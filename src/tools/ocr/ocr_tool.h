#pragma once

// The "ocr" tool: recognises the text of a local image through the OCR
// runner (tools/ocr/ocr_runtime.h), and reports on, installs or checks the
// OCR runtime. A deferred tool: found through tool search.

#include <filesystem>
#include <string>

#include "base/path_resolution.h"
#include "base/result.h"
#include "tools/ocr/ocr_runtime.h"
#include "tools/tool.h"

namespace tessaron::tools::ocr {

// The state of the OCR runtime, written with its members in this order.
struct OcrStatus {
  bool installed = false;
  bool ready = false;
  std::string owner_id;
  std::string engine;
  std::string runtime;
  std::string rapidocr_version;
  std::string onnxruntime_version;
  std::string ocr_version;
  std::string model_type;
  std::string runner_path;
  std::string venv_path;
  std::optional<std::string> error;
};

// The largest image the tool hands to the runner, in bytes.
inline constexpr std::uint64_t kMaxImageBytes = 26214400;

// Checks that `target` (the place `path` resolved to) is a regular file of
// at most kMaxImageBytes and `path` has an accepted image extension; the
// error text otherwise, which names `path`.
base::Result<void, std::string> validate_image_path(const std::filesystem::path& path,
                                                    const base::FileTarget& target);

// The status report: whether the manifest matches the OCR owner and whether
// the environment, runner file and shim are present. Reads only.
base::Result<OcrStatus, std::string> ocr_status(const OwnerRuntime& runtime);

// The report as two-space pretty JSON in member order, as a text result.
ToolResult json_result(const OcrStatus& status);

class OcrTool final : public Tool {
 public:
  // `cwd` anchors relative image paths. `services.runtime` must be set.
  OcrTool(std::filesystem::path cwd, OcrServices services);

  std::string name() const override;
  std::string description() const override;
  nlohmann::json parameters() const override;
  const ToolPlaces& places() const override;
  ToolResult unreachable(const nlohmann::json& arguments, const std::string& reason) const override;
  // A recognition or a check: within its "timeout", "OCR runner cancelled"
  // and "OCR runner timed out"; an installation: its cancel only.
  PlaceWait place_wait(const nlohmann::json& arguments) const override;
  bool deferred() const override { return true; }
  std::vector<std::string> tags() const override;
  std::optional<std::string> prompt_snippet() const override;
  ToolResult execute(const nlohmann::json& arguments, const ToolContext& context) const override;

 private:
  std::filesystem::path cwd_;
  OcrServices services_;
};

}  // namespace tessaron::tools::ocr
