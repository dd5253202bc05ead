/*
 * Turns the JSON arguments of a call into a text result holding compact JSON, or into an error
 * result, and keeps no state between calls. A media call passes a NUL check, anchors its path to
 * cwd_, takes a held target from call_target and looks at that target's status; only a regular
 * file whose extension stands in kMediaKinds is then described. No byte of the media is read here,
 * so the kind is told from the name alone. A render call checks that its three strings are there
 * and hands them back. In both, the order of the checks decides which error a call with several
 * faults gets.
 */
#include "tools/files/presentation_tools.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/never_destroyed.h"
#include "base/text.h"
#include "tools/files/file_args.h"
#include "tools/files/reach.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"

namespace tessaron::tools::files {

namespace {

// One row ties a file extension to what the answer reports for it. The extension is written
// without its dot and in lower case, because execute compares it with a lower-cased one; a row
// written otherwise would never match.
struct MediaKind {
  std::string_view extension;
  std::string_view media_type;
  std::string_view mime_type;
};

// Scanned from the top until a row matches. The extensions are distinct, so the order of the rows
// does not matter.
constexpr MediaKind kMediaKinds[] = {
    {"jpg", "image", "image/jpeg"},      {"jpeg", "image", "image/jpeg"},
    {"png", "image", "image/png"},       {"gif", "image", "image/gif"},
    {"webp", "image", "image/webp"},     {"bmp", "image", "image/bmp"},
    {"svg", "image", "image/svg+xml"},   {"mp3", "audio", "audio/mpeg"},
    {"wav", "audio", "audio/wav"},       {"ogg", "audio", "audio/ogg"},
    {"m4a", "audio", "audio/mp4"},       {"flac", "audio", "audio/flac"},
    {"aac", "audio", "audio/aac"},       {"mp4", "video", "video/mp4"},
    {"webm", "video", "video/webm"},     {"mov", "video", "video/quicktime"},
    {"avi", "video", "video/x-msvideo"}, {"mkv", "video", "video/x-matroska"},
};

}  // namespace

std::string PreviewMediaTool::name() const { return "preview_media"; }

std::string PreviewMediaTool::description() const {
  return "Preview media files (images, audio, video) inline in the chat. This tool ONLY works "
         "with media files. For text-based files (.md, .txt, .json, .csv, etc.), use the read "
         "tool instead. It does not extract text, perform OCR, or inspect image contents.";
}

nlohmann::json PreviewMediaTool::parameters() const {
  // nlohmann makes an object of a braced list whose elements are all pairs led by a string, and an
  // array of other lists: {"path"} after "required" becomes the one-element array ["path"].
  return {
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description", "The absolute path to the media file to preview."}}}}},
      {"required", {"path"}},
  };
}

std::optional<std::string> PreviewMediaTool::prompt_snippet() const {
  return "Use preview_media to show images, play audio, or play video from the local filesystem "
         "inline in the chat. Do NOT use it to inspect image contents or extract text; use "
         "tool_search to find ocr for image text.";
}

// The format list repeats the extensions of kMediaKinds by hand, "jpg" standing for "jpeg" too. A
// row added there is not announced to the model until this text names it.
std::optional<std::vector<std::string>> PreviewMediaTool::prompt_guidelines() const {
  return std::vector<std::string>{
      "Use preview_media ONLY when the user asks to see/view an image, listen to audio, or watch "
      "a video",
      "Do NOT use preview_media to answer questions about image text, screenshots, QR labels, "
      "document scans, or visual contents; use tool_search to find ocr when image text matters",
      "Always provide an absolute file path",
      "Supported formats: images (jpg, png, gif, webp, bmp, svg), audio (mp3, wav, ogg, m4a, "
      "flac, aac), video (mp4, webm, mov, avi, mkv)",
      "NEVER use this tool for text-based files such as .md, .txt, .json, .csv, .log, .html "
      "\u2014 use the read tool instead",
  };
}

const ToolPlaces& PreviewMediaTool::places() const {
  // Returned by reference, so it is a static, built once on the first call. The kind kFileRead
  // makes resolve_call_target look for an existing entry and make no folders. With the mismatch
  // prefix, a call whose path differs from the judged one answers "Error: path is not the path
  // that was checked".
  static const base::NeverDestroyed<ToolPlaces> places(ToolPlaces{
      .places = {{"path", PlaceKind::kFileRead}},
      .nul_prefix = "Error: ",
      .mismatch_prefix = "Error: ",
  });
  return *places;
}

// Reached from resolve_call_target when the path cannot be resolved and from execute when the look
// at the entry fails, so both give the same wording. With cwd_ "/w", the path "a.png" and the
// reason "No such file or directory" it reads "Error: file not found: /w/a.png (No such file or
// directory)". A call without a path shows an empty one.
ToolResult PreviewMediaTool::unreachable(const nlohmann::json& arguments,
                                         const std::string& reason) const {
  const auto path_arg = string_arg(arguments, "path");
  const std::string shown =
      base::decode_utf8_lossy(path_arg ? util::resolve_path(*path_arg, cwd_).string() : "");
  return ToolResult::error("Error: file not found: " + shown + " (" + reason + ")");
}

ToolResult PreviewMediaTool::execute(const nlohmann::json& arguments,
                                     const ToolContext& context) const {
  // Comes before any use of the path: the system calls take C strings, which end at the first NUL,
  // and would look at a shorter name than the one given.
  if (auto refusal = util::nul_path_refusal(places(), arguments, cwd_)) {
    return ToolResult::error(std::move(*refusal));
  }
  const auto path_arg = string_arg(arguments, "path");
  // call_target gives a null pointer for a call that names no place. Leaving here when there is no
  // path keeps the double dereference of `held` below from meeting one.
  if (!path_arg) return ToolResult::error("Error: path is required");
  const std::filesystem::path path = util::resolve_path(*path_arg, cwd_);
  // Decoded because dump() throws on a string that is not valid UTF-8, and this text goes into the
  // answer. The file itself is reached through the undecoded path.
  const std::string shown = base::decode_utf8_lossy(path.string());
  // The file is looked at where the path resolved (where a caller judged
  // the call, the place judged), through the folder that resolution holds.
  auto held = call_target(*this, arguments, cwd_, context);
  if (!held) return std::move(held).error();
  struct stat st {};
  // The value is an errno, 0 for success; a path with missing folders gives ENOENT here.
  if (const int failed = stat_entry(**held, st); failed != 0) {
    return unreachable(arguments, std::strerror(failed));
  }
  // Folders, devices and FIFOs end here, and so does a link that stat_entry sees, since it follows
  // none.
  if (!S_ISREG(st.st_mode)) return ToolResult::error("Error: not a file: " + shown);
  const std::string file_name = path.filename().string();
  // Taken from the path as the call names it, not from what a link leads to: "photo.png" linked to
  // "data.bin" counts as png.
  const std::string extension = util::file_name_extension(file_name);
  std::string lower;
  // Lowered into a second string so that the error below can show the extension as written:
  // "A.PNG" matches the png row, while "notes.TXT" is reported as ".TXT".
  for (char c : extension) lower += base::ascii_lower(c);
  for (const auto& kind : kMediaKinds) {
    if (kind.extension != lower) continue;
    // A name that is not valid UTF-8 would make dump() throw, so it is reported as "unknown";
    // "path" still shows its decoded form.
    const bool named = !file_name.empty() && base::is_valid_utf8(file_name);
    nlohmann::json result = {
        {"fileName", named ? file_name : "unknown"},
        {"mediaType", kind.media_type},
        {"mimeType", kind.mime_type},
        {"path", shown},
        {"size", static_cast<std::uint64_t>(st.st_size)},
    };
    return ToolResult::text(result.dump());
  }
  return ToolResult::error("Error: unsupported file type: ." + extension);
}

std::string RenderUiTool::name() const { return "render_ui"; }

std::string RenderUiTool::description() const {
  return "Render interactive visual content inline in the chat. Use this tool when a visual "
         "representation (chart, diagram, data visualization, interactive widget, styled card, "
         "etc.) would be more effective than plain text. The generated code will be rendered "
         "directly in the conversation.";
}

nlohmann::json RenderUiTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"type",
         {{"type", "string"},
          {"enum", {"html", "svg", "mermaid", "react"}},
          {"description",
           "The rendering type. \"html\" for complete HTML with inline CSS/JS (most common, use "
           "for charts, interactive widgets, styled cards, data tables). \"svg\" for vector "
           "graphics. \"mermaid\" for flowcharts, sequence diagrams, etc. \"react\" for React "
           "components with hooks."}}},
        {"title",
         {{"type", "string"},
          {"description", "A short descriptive title for the visual content."}}},
        {"code",
         {{"type", "string"},
          {"description",
           "The rendering code. For html: a complete HTML fragment (no DOCTYPE/html/body tags "
           "needed, include <style> and <script> inline). For svg: raw SVG markup. For mermaid: "
           "mermaid diagram syntax. For react: a React component using hooks."}}}}},
      {"required", {"type", "title", "code"}},
  };
}

std::optional<std::string> RenderUiTool::prompt_snippet() const {
  return "Use render_ui to generate inline visual content (charts, diagrams, interactive "
         "widgets) in the chat.";
}

std::optional<std::vector<std::string>> RenderUiTool::prompt_guidelines() const {
  return std::vector<std::string>{
      "Prefer html type for most visualizations \u2014 it supports CSS, JS, and external "
      "libraries via CDN",
      "Structure html code as: <style> \u2192 content HTML \u2192 <script> (so content appears "
      "early during streaming)",
      "For charts, use Chart.js or D3.js loaded from CDN (cdn.jsdelivr.net or "
      "cdnjs.cloudflare.com)",
      "Keep visualizations self-contained \u2014 all styles and scripts inline, no external "
      "dependencies except CDN",
      "Use mermaid type only for flowcharts, sequence diagrams, and other mermaid-specific "
      "diagrams",
      "Use svg type for simple vector graphics that don't need interactivity",
      "Use react type only when the visualization needs React-specific features (hooks, state "
      "management)",
  };
}

// Stops at the first parameter missing in the order type, title, code, so a call with only a title
// hears about type. The context goes unused because no file is touched. The values are passed on
// as given, without a look at the type or the code.
ToolResult RenderUiTool::execute(const nlohmann::json& arguments, const ToolContext&) const {
  const auto type = string_arg(arguments, "type");
  if (!type) return ToolResult::error("Missing required parameter: type");
  const auto title = string_arg(arguments, "title");
  if (!title) return ToolResult::error("Missing required parameter: title");
  const auto code = string_arg(arguments, "code");
  if (!code) return ToolResult::error("Missing required parameter: code");
  // nlohmann keeps object keys sorted, so the text comes out in this order: {"code":"graph
  // TD","title":"Flow","type":"mermaid"}.
  nlohmann::json result = {{"code", *code}, {"title", *title}, {"type", *type}};
  return ToolResult::text(result.dump());
}

}  // namespace tessaron::tools::files
