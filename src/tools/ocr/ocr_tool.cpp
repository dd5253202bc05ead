/*
 * Answers one tool call by its action: reporting on the OCR runtime, installing it, checking it,
 * or recognising the text of an image. A call is first refused if its path holds a NUL, then its
 * action is settled, and each action ends in a status report, a runner launch or an error result.
 * Recognition resolves the path to a held place, validates that place, opens it, and passes the
 * open descriptor to the runner. The wait limits and messages offered to a caller are derived from
 * the same arguments by the same defaults as the execution itself, so the two have to change
 * together.
 */
#include "tools/ocr/ocr_tool.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/json_write.h"
#include "base/never_destroyed.h"
#include "base/text.h"
#include "tools/files/file_args.h"
#include "tools/files/reach.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"

namespace tessaron::tools::ocr {

namespace {

constexpr std::uint64_t kDefaultMaxTextChars = 12000;
constexpr std::uint64_t kDefaultTimeoutSecs = 120;

// Lower case and without the dot, because the file's extension is lower-cased before it is
// compared with these.
constexpr std::string_view kImageExtensions[] = {"jpg", "jpeg", "png", "webp",
                                                 "bmp", "tif",  "tiff"};

// Lossy decoding keeps a path that is not valid UTF-8 usable in JSON and error texts; the result
// is for display and may no longer name the file.
std::string shown_path(const std::filesystem::path& path) {
  return base::decode_utf8_lossy(path.string());
}

// Follows symbolic links, so a dangling link counts as absent, as does a path whose stat fails for
// some other reason, such as a directory that may not be searched.
bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A count from 1 up; 0 and anything that is no count give `fallback`.
std::uint64_t positive_count(const nlohmann::json& arguments, std::string_view key,
                             std::uint64_t fallback) {
  // A "timeout" of 0 therefore gives the default of 120, not a limit of no seconds.
  const auto count = files::count_arg(arguments, key);
  return count && *count > 0 ? *count : fallback;
}

}  // namespace

// File type and size are taken from `target`, the place already resolved; `path` supplies just the
// extension and the name shown in errors. The first failing check decides the message, so a
// directory called "scan.png" is reported as not a file.
base::Result<void, std::string> validate_image_path(const std::filesystem::path& path,
                                                    const base::FileTarget& target) {
  struct stat st {};
  // `failed` is an errno value, zero on success, which is why strerror can describe it.
  if (const int failed = files::stat_entry(target, st); failed != 0) {
    return base::Err("Error: file not found: " + shown_path(path) + " (" + std::strerror(failed) +
                     ")");
  }
  if (!S_ISREG(st.st_mode)) return base::Err("Error: not a file: " + shown_path(path));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The limit is inclusive: 26214400 bytes pass, 26214401 are refused.
  if (size > kMaxImageBytes) {
    return base::Err("Error: image is too large for OCR (" + std::to_string(size) + " bytes, max " +
                     std::to_string(kMaxImageBytes) + ")");
  }
  // "Scan.PNG" yields "png" after the loop and is accepted. The contents are not looked at here.
  std::string extension = util::file_name_extension(path.filename().string());
  for (char& c : extension) c = base::ascii_lower(c);
  for (const std::string_view accepted : kImageExtensions) {
    if (extension == accepted) return {};
  }
  return base::Err("Error: unsupported OCR image type: ." + extension);
}

// Fails only when the environment cannot be described; a missing or outdated installation is a
// successful report with `installed` or `ready` false.
base::Result<OcrStatus, std::string> ocr_status(const OwnerRuntime& runtime) {
  auto environment = runtime.environment(std::string(kOcrOwnerId));
  if (!environment) return base::Err(environment.error());
  // The expected record is built with the environment's own root as its source root, so the
  // comparison depends on where the runtime lives.
  const bool installed = runtime.manifest_matches(*environment, ocr_owner(environment->root));
  const std::filesystem::path runner = environment->root / kRunnerFileName;
  const std::filesystem::path shim = environment->bin / kRunnerShimName;
  OcrStatus status;
  status.installed = installed;
  // `ready` implies `installed`: with a manifest that does not match, the three files are not even
  // looked for.
  status.ready = installed && present(environment->venv) && present(runner) && present(shim);
  status.owner_id = std::string(kOcrOwnerId);
  status.engine = "rapidocr";
  status.runtime = "onnxruntime-cpu";
  status.rapidocr_version = std::string(kRapidocrVersion);
  status.onnxruntime_version = std::string(kOnnxruntimeVersion);
  // This and the engine, runtime and version members are fixed texts, not values read from the
  // installed environment.
  status.ocr_version = "PP-OCRv5";
  status.model_type = "mobile";
  status.runner_path = shown_path(runner);
  status.venv_path = shown_path(environment->venv);
  return status;
}

ToolResult json_result(const OcrStatus& status) {
  base::OrderedJsonWriter out(base::OrderedJsonWriter::Layout::kPretty);
  out.member("installed", status.installed);
  out.member("ready", status.ready);
  out.member("ownerId", status.owner_id);
  out.member("engine", status.engine);
  out.member("runtime", status.runtime);
  out.member("rapidocrVersion", status.rapidocr_version);
  out.member("onnxruntimeVersion", status.onnxruntime_version);
  out.member("ocrVersion", status.ocr_version);
  out.member("modelType", status.model_type);
  out.member("runnerPath", status.runner_path);
  out.member("venvPath", status.venv_path);
  // An absent error is written as null, so the report has the same keys in every case.
  out.member("error", status.error ? nlohmann::json(*status.error) : nlohmann::json(nullptr));
  return ToolResult::text(out.finish());
}

OcrTool::OcrTool(std::filesystem::path cwd, OcrServices services)
    : cwd_(std::move(cwd)), services_(std::move(services)) {}

std::string OcrTool::name() const { return "ocr"; }

std::string OcrTool::description() const {
  return "Extract and recognize text from a local image file using Tessaron local OCR / image "
         "text recognition. Use this when the user provides an image or screenshot and the "
         "current model cannot directly inspect images.";
}

nlohmann::json OcrTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"action",
         {{"type", "string"},
          {"enum", {"recognize", "status", "install", "check"}},
          {"description",
           "OCR action. Defaults to recognize when path is present, otherwise status."}}},
        {"path",
         {{"type", "string"},
          {"description", "Path to the local image file. Required for recognize."}}},
        {"include_boxes",
         {{"type", "boolean"},
          {"description",
           "Whether to include OCR text boxes in the JSON output. Defaults to false."}}},
        {"table",
         {{"type", "boolean"},
          {"description",
           "Whether to include a heuristic Markdown table reconstruction from OCR boxes. "
           "Defaults to false."}}},
        {"max_text_chars",
         {{"type", "number"},
          {"description", "Maximum recognized text characters to return. Defaults to 12000."}}},
        {"timeout",
         {{"type", "number"},
          {"description", "Timeout in seconds for OCR/check execution. Defaults to 120."}}}}},
  };
}

std::vector<std::string> OcrTool::tags() const {
  return {"ocr",      "image", "screenshot", "text",     "recognize", "recognition",
          "rapidocr", "local", "识别",       "文字识别", "图片识别"};
}

std::optional<std::string> OcrTool::prompt_snippet() const {
  return "Use ocr to extract text from local images and screenshots before answering text-only "
         "questions about their contents.";
}

// Built on the first call and shared by all instances, so the returned reference stays valid;
// execute reads it for its NUL check.
const ToolPlaces& OcrTool::places() const {
  static const base::NeverDestroyed<ToolPlaces> places(ToolPlaces{
      .places = {{"path", PlaceKind::kFileRead}},
      .nul_prefix = "Error: ",
      .mismatch_prefix = "Error: ",
  });
  return *places;
}

// Repeats the way execute picks the action, default included, so that a wait for the place ends
// with the messages the run itself would give. A check without a "timeout" gives 120.0 seconds
// here.
PlaceWait OcrTool::place_wait(const nlohmann::json& arguments) const {
  std::string action = arguments.is_object() && arguments.contains("path") ? "recognize" : "status";
  if (const auto given = files::string_arg(arguments, "action")) action = *given;
  if (action == "install") return {.cancelled = ToolResult::error(std::string(kInstallCancelled))};
  // A status call or an unknown action gets the default wait, with no limit or message set here.
  if (action != "check" && action != "recognize") return {};
  return {.time_out_secs =
              static_cast<double>(positive_count(arguments, "timeout", kDefaultTimeoutSecs)),
          .cancelled = ToolResult::error(std::string(kRunnerCancelled)),
          .timed_out = ToolResult::error(std::string(kRunnerTimedOut))};
}

// Uses the wording of a failed lookup in execute, with `reason` where the system's error text
// would stand. Without a "path" argument the working directory is named instead.
ToolResult OcrTool::unreachable(const nlohmann::json& arguments, const std::string& reason) const {
  const auto path_arg = files::string_arg(arguments, "path");
  return ToolResult::error("Error: file not found: " +
                           shown_path(path_arg ? util::resolve_path(*path_arg, cwd_) : cwd_) +
                           " (" + reason + ")");
}

ToolResult OcrTool::execute(const nlohmann::json& arguments, const ToolContext& context) const {
  // Comes before the path is resolved or the runtime touched, so a refused call has no effects.
  if (auto refusal = util::nul_path_refusal(places(), arguments, cwd_)) {
    return ToolResult::error(std::move(*refusal));
  }
  if (!services_.runtime) return ToolResult::error("OCR runtime is not available");
  const OwnerRuntime& runtime = *services_.runtime;
  // The presence of the key counts, whatever its value; an explicit action overrides it. A call
  // with neither reports the status.
  std::string action = arguments.is_object() && arguments.contains("path") ? "recognize" : "status";
  if (const auto given = files::string_arg(arguments, "action")) action = *given;

  // A default stop_token can never be stopped, so a call without a cancel simply runs on.
  const std::stop_token cancel = context.cancel.value_or(std::stop_token{});
  if (action == "status" || action == "install") {
    if (action == "install") {
      // An installation downloads: it has no time-out of its own (each uv
      // run ends at its own limit), only the call's cancel.
      if (auto ready = ensure_ocr_runtime(runtime, base::WaitBounds(base::kNoDeadline, cancel));
          !ready) {
        // A cancel wins over the preparation's own error, which may be no more than its
        // consequence.
        if (cancel.stop_requested()) return ToolResult::error(std::string(kInstallCancelled));
        return ToolResult::error(ready.error());
      }
    }
    // A successful installation goes on to here and answers with the fresh status report.
    auto status = ocr_status(runtime);
    if (!status) return ToolResult::error(status.error());
    return json_result(*status);
  }
  if (action != "check" && action != "recognize") {
    return ToolResult::error("Invalid action: " + action +
                             ". Expected recognize, status, install, or check");
  }
  const std::uint64_t timeout = positive_count(arguments, "timeout", kDefaultTimeoutSecs);
  if (action == "check") {
    // A check names no image: its path becomes null and `image_fd` keeps its default of -1.
    return run_runner(RunnerRequest{"check", std::nullopt, false, 0, false}, timeout, services_,
                      cancel);
  }
  const auto path_arg = files::string_arg(arguments, "path");
  if (!path_arg) return ToolResult::error("Missing required parameter: path");
  const std::filesystem::path path = util::resolve_path(*path_arg, cwd_);
  // The image is looked at where the path resolved (where a caller judged
  // the call, the place judged), opened there, and handed to the runner as
  // that open file: no name is resolved again.
  auto held = files::call_target(*this, arguments, cwd_, context);
  // The error is already a complete tool result and is passed on as it is.
  if (!held) return std::move(held).error();
  // Validation precedes the open, so a directory, a FIFO or an oversized file is turned away
  // before it is opened.
  if (auto valid = validate_image_path(path, **held); !valid) {
    return ToolResult::error(valid.error());
  }
  auto image = files::open_entry(**held);
  if (!image) {
    return ToolResult::error("Error: file not found: " + shown_path(path) + " (" +
                             std::strerror(image.error()) + ")");
  }
  RunnerRequest request;
  request.action = "recognize";
  // The runner is told the descriptor's path, not the user's; the user's path appears in this
  // method's own error texts.
  request.path = std::string(kImageDescriptorPath);
  // The request only borrows the descriptor, so `image` has to stay in scope until run_runner has
  // returned.
  request.image_fd = *image;
  request.include_boxes = files::flag_arg(arguments, "include_boxes");
  request.table = files::flag_arg(arguments, "table");
  request.max_text_chars = positive_count(arguments, "max_text_chars", kDefaultMaxTextChars);
  return run_runner(request, timeout, services_, cancel);
}

}  // namespace tessaron::tools::ocr
