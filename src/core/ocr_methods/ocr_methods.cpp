/*
 * Answers an "ocr." request by running one tool call and turning its result back into a response.
 * handle() finds the action for the method name, refuses a recognition without a path, then
 * resolves the working directory, builds the arguments, makes a tool for that directory and runs
 * it on the calling thread. The result's text becomes either an error message or the parsed JSON
 * answer. Nothing is kept between requests but the default factory.
 */
#include "core/ocr_methods/ocr_methods.h"

#include <array>
#include <string>
#include <utility>

#include "base/strict_json.h"
#include "core/tool_methods/tool_methods.h"
#include "tools/ocr/ocr_tool.h"

namespace tessaron::core::ocr_methods {
namespace {

using base::Request;
using base::Response;
using nlohmann::json;

struct Method {
  std::string_view name;
  std::string_view action;
};

constexpr std::array<Method, 4> kMethods = {{
    {"ocr.check", "check"},
    {"ocr.status", "status"},
    {"ocr.install", "install"},
    {"ocr.recognize", "recognize"},
}};

}  // namespace

const OcrToolFactory& default_ocr_tool_factory() {
  static const OcrToolFactory factory = [](const std::filesystem::path& cwd) {
    return std::make_shared<const tools::ocr::OcrTool>(cwd,
                                                       tool_methods::default_tool_services().ocr);
  };
  return factory;
}

json action_params(const std::optional<json>& params, std::string_view action) {
  if (!params) return json{{"action", action}};
  if (!params->is_object()) return *params;
  json arguments = *params;
  // handle() reads "cwd" from the request itself and gives it to the factory. For "ocr.recognize",
  // {"path": "a.png", "cwd": "/w", "action": "x"} becomes {"path": "a.png", "action":
  // "recognize"}.
  arguments.erase("cwd");
  arguments["action"] = action;
  return arguments;
}

Response tool_result_to_response(const Request& request, const tools::ToolResult& result) {
  std::string text;
  bool first = true;
  for (const tools::ToolContent& block : result.content) {
    const auto* piece = std::get_if<tools::ToolContent::Text>(&block.value);
    if (!piece) continue;
    // A flag rather than a test for empty text, so an empty first block still gets its separator:
    // "" and "a" give "\na".
    if (!first) text += '\n';
    text += piece->text;
    first = false;
  }
  // Checked before parsing, so an error's text reaches the caller as it stands and need not be
  // JSON.
  if (result.is_error) return Response::err(request.id, base::kErrorFailed, std::move(text));
  auto parsed = base::parse_strict_json_value(text);
  if (!parsed) {
    return Response::err(request.id, base::kErrorFailed,
                         "failed to decode OCR response: " + parsed.error());
  }
  return Response::ok(request.id, std::move(*parsed));
}

Response handle(const Request& request, OptionalStopToken cancel, const OcrToolFactory& make_tool) {
  const Method* method = nullptr;
  for (const Method& candidate : kMethods) {
    if (candidate.name == request.method) method = &candidate;
  }
  if (!method) {
    return Response::err(request.id, base::kErrorUnknownMethod,
                         "unknown OCR method: " + request.method);
  }
  if (method->action == "recognize" &&
      !(request.params && request.params->is_object() && request.params->contains("path"))) {
    return Response::err(request.id, base::kErrorInvalidRequest, "missing params.path");
  }
  const std::filesystem::path cwd = tool_methods::resolve_cwd(request);
  const json arguments = action_params(request.params, method->action);
  const std::shared_ptr<const tools::Tool> tool = make_tool(cwd);
  tools::ToolContext context;
  context.cancel = std::move(cancel);
  return tool_result_to_response(request, tool->execute(arguments, context));
}

}  // namespace tessaron::core::ocr_methods
