#pragma once

// The "ocr." request methods: the host drives the local OCR runtime
// directly, outside a chat, through the built-in ocr tool.
//
//   "ocr.check"     -> the runner's check answer
//   "ocr.status"    -> the runtime's status record
//   "ocr.install"   -> the status record after installing
//   "ocr.recognize" {"path", ...settings} -> the recognition output
//
// Each also reads "cwd" (the tool's working directory; a string, else the
// process's current directory, else "."); every other key of an object
// params goes to the tool unchanged, with "action" set by the method.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/protocol.h"
#include "core/dispatch.h"
#include "tools/tool.h"

namespace tessaron::core::ocr_methods {

// Makes the ocr tool of one call for a working directory. The seam through
// which tests put in a fake tool.
using OcrToolFactory =
    std::function<std::shared_ptr<const tools::Tool>(const std::filesystem::path& cwd)>;

// The process's ocr tool (tools::ocr::OcrTool over the OCR runtime).
const OcrToolFactory& default_ocr_tool_factory();

// The tool's arguments: an object params without "cwd" and with "action"
// set (replacing a caller's); {"action": action} without params; any other
// value unchanged, without an action.
nlohmann::json action_params(const std::optional<nlohmann::json>& params, std::string_view action);

// The text blocks of `result` joined with "\n": -3 with that text when it
// is an error; else the text parsed as JSON, or -3 "failed to decode OCR
// response: {error}".
base::Response tool_result_to_response(const base::Request& request,
                                       const tools::ToolResult& result);

// Answers one "ocr." request: the four names exactly (any other, the bare
// "ocr." included, is -1 "unknown OCR method: {method}"); "ocr.recognize"
// without the key "path" in its params (null counts as present) is -2
// "missing params.path" and runs nothing. The tool runs with `cancel` in
// its context. Blocks for the run; thread-safe.
base::Response handle(const base::Request& request, OptionalStopToken cancel,
                      const OcrToolFactory& make_tool = default_ocr_tool_factory());

}  // namespace tessaron::core::ocr_methods
