/*
 * Reads a slice of a text file and returns it as numbered lines, with notes on what was left out.
 * A call's arguments are checked and brought into range first, then its path is turned into a held
 * target, and read_file_content does the rest on that target. There the cheap refusals (directory,
 * size, file type) come from the entry's status before anything is opened, and the content is read
 * whole and checked before a slice is cut. Each failure comes back as an error result that the
 * caller can show.
 */
#include "tools/files/read_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/never_destroyed.h"
#include "base/text.h"
#include "tools/files/file_args.h"
#include "tools/files/file_io.h"
#include "tools/files/reach.h"
#include "tools/files/write_edit_tools.h"
#include "tools/util/clip.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"
#include "tools/util/truncate.h"

namespace tessaron::tools::files {

namespace {

// The default, the maximum and the output size are also written out as plain text in
// description(), parameters() and prompt_guidelines(), so a change here needs the same change
// there.
constexpr std::uint64_t kDefaultLimit = 200;
constexpr std::uint64_t kMaxLimit = 400;
constexpr std::size_t kMaxOutputBytes = 16384;
constexpr std::uint64_t kHintLimit = 200;

// Byte ranges of the lines of `text`: split at "\n", a final "\n" adds no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b": an
  // empty line in the middle counts, while the final newline leaves pos at the end and stops the
  // loop. A "\r" before the newline stays in its line.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

std::string ReadTool::name() const { return "read"; }

std::string ReadTool::description() const {
  return "Read a file's contents. Returns numbered lines. Start with a small slice and expand "
         "only as needed. Output is capped to 400 lines and 16KB.";
}

nlohmann::json ReadTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"file_path",
         {{"type", "string"}, {"description", "Absolute or relative path to the file"}}},
        {"offset",
         {{"type", "number"}, {"description", "Line number to start reading from (1-based)"}}},
        {"limit",
         {{"type", "number"}, {"description", "Max lines to read (default: 200, max: 400)"}}}}},
      {"required", {"file_path"}},
  };
}

std::optional<std::vector<std::string>> ReadTool::prompt_guidelines() const {
  return std::vector<std::string>{
      "Use read for targeted slices, not whole files.",
      "Start with a small range, usually limit <= 200, then expand around the relevant lines.",
      "Use ls, grep, or search results first so read stays focused on the exact file and range "
      "you need.",
      "When read output ends with a continuation hint, your next step should usually be another "
      "read using the suggested offset and limit.",
  };
}

const ToolPlaces& ReadTool::places() const {
  // Built once and handed out by reference, so it has to last as long as the process. The key
  // "file_path" must stay the same as the one in parameters() and the one execute() reads.
  static const base::NeverDestroyed<ToolPlaces> places(ToolPlaces{
      .places = {{"file_path", PlaceKind::kFileRead}},
      .nul_prefix = "Error reading file: ",
      .mismatch_prefix = "Error reading file: ",
  });
  return *places;
}

ToolResult ReadTool::unreachable(const nlohmann::json&, const std::string& reason) const {
  return ToolResult::error("Error reading file: " + reason);
}

ToolResult ReadTool::execute(const nlohmann::json& arguments, const ToolContext& context) const {
  // Comes before the path is used: system calls take a path as a C string, which ends at the first
  // NUL, so they would see a shorter name than the one given.
  if (auto refusal = util::nul_path_refusal(places(), arguments, cwd_)) {
    return ToolResult::error(std::move(*refusal));
  }
  const auto file_path = string_arg(arguments, "file_path");
  if (!file_path) return ToolResult::error("Missing required parameter: file_path");
  // An offset of 0 becomes 1, because read_file_content subtracts 1 from this unsigned value and 0
  // would wrap to a huge start.
  const std::uint64_t offset =
      std::max<std::uint64_t>(count_arg(arguments, "offset").value_or(1), 1);
  // A limit of 0 becomes 1 and one of 1000 becomes 400; a missing one is 200.
  const std::uint64_t limit = std::clamp<std::uint64_t>(
      count_arg(arguments, "limit").value_or(kDefaultLimit), 1, kMaxLimit);
  // Used for messages and for recognising a guidance document by name; the bytes come through
  // `target` below.
  const std::filesystem::path path = util::resolve_path(*file_path, cwd_);
  // The file is read where the path resolved, through the folder that
  // resolution holds (where a caller judged the call, the place judged),
  // however long the path.
  auto target = call_target(*this, arguments, cwd_, context);
  if (!target) return std::move(target).error();
  // A successful result may still hold no target, and this must be ruled out before the double
  // dereference.
  if (!*target) return ToolResult::error("Missing required parameter: file_path");
  return read_file_content(**target, path, offset, limit, reader_);
}

bool is_unbounded_guidance_doc(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A path ending in "/" has an empty file name. The comparison below takes the whole name, so
  // "AGENTS.md" matches and "my-agents.md" does not.
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return false;
  for (std::string_view doc : {"skill.md", "agents.md", "claude.md", "gemini.md"}) {
    if (base::ascii_iequals(name, doc)) return true;
  }
  return false;
}

ToolResult read_file_content(base::FileTarget& target, const std::filesystem::path& path,
                             std::uint64_t offset, std::uint64_t limit,
                             const ReadTool::Reader& reader) {
  const bool guidance = is_unbounded_guidance_doc(path);
  struct stat st {};
  if (const int failed = stat_entry(target, st); failed != 0) {
    return ToolResult::error("Error reading file: " + std::string(std::strerror(failed)));
  }
  if (S_ISDIR(st.st_mode)) {
    return ToolResult::error("Error: " + path.string() + " is a directory, not a file.");
  }
  const std::uint64_t cap = guidance ? kMaxGuidanceDocBytes : kMaxReadFileBytes;
  // Both figures are whole kilobytes, rounded down: a cap of 8388608 bytes is shown as 8192KB.
  const auto too_large = [cap](std::uint64_t size) {
    return ToolResult::error("Error: File too large (" + std::to_string(size / 1024) +
                             "KB). Max: " + std::to_string(cap / 1024) + "KB.");
  };
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) return too_large(size);
  // Neither a FIFO nor a device is opened to be read.
  if (!S_ISREG(st.st_mode)) {
    return ToolResult::error("Error reading file: " + std::string(kNotRegularFile));
  }
  auto opened = open_entry(target);
  if (!opened) {
    return ToolResult::error("Error reading file: " + std::string(std::strerror(opened.error())));
  }
  // The size looked at ends the read where the file ends there; a file
  // that reports less than it holds (one under /proc reports 0) reads on,
  // up to the cap.
  auto content = reader(*opened, static_cast<std::size_t>(cap), static_cast<std::size_t>(size));
  if (!content && content.error().too_large) {
    // The size reported understated the file: all that is known is that it
    // holds more than the cap.
    return too_large(std::max(size, cap + 1));
  }
  if (!content) return ToolResult::error("Error reading file: " + content.error().text);
  const std::string& text = *content;
  // The whole file is checked, not the slice, so one invalid byte near the end refuses a read of
  // the first lines too.
  if (!base::is_valid_utf8(text)) {
    return ToolResult::error("Error reading file: stream did not contain valid UTF-8");
  }
  // Handled apart because an empty file has no lines: the range check below would refuse even
  // offset 1, the default.
  if (text.empty()) {
    if (offset == 1) return ToolResult::text("");
    return ToolResult::error("Error: offset " + std::to_string(offset) + " exceeds file length 0.");
  }

  const auto lines = split_lines(text);
  const std::uint64_t total = lines.size();
  const std::uint64_t start = offset - 1;
  // With start below total and limit at most 400, the sum in the next step cannot overflow.
  if (start >= total) {
    return ToolResult::error("Error: offset " + std::to_string(offset) + " exceeds file length " +
                             std::to_string(total) + ".");
  }
  const std::uint64_t end = std::min(total, start + limit);

  std::string numbered;
  std::size_t clipped = 0;
  for (std::uint64_t i = start; i < end; ++i) {
    auto shown = util::clip_line_for_display(lines[i]);
    if (shown.clipped) ++clipped;
    if (i > start) numbered += '\n';
    const std::string number = std::to_string(i + 1);
    // Numbers are right-aligned to six columns, so 42 gets four spaces before it; one of seven
    // digits or more is written in full and widens its row.
    if (number.size() < 6) numbered.append(6 - number.size(), ' ');
    numbered += number;
    numbered += '\t';
    numbered += shown.text;
  }

  // The loop joined no more than `limit` lines, so it is the byte cap that can shorten the text
  // here.
  auto cut = util::truncate_head(numbered, static_cast<std::size_t>(limit), kMaxOutputBytes);
  const std::uint64_t shown = cut.output_lines;
  std::vector<std::string> notes;
  // Counted from the lines left after the cut, so the next read resumes at the first line dropped.
  // With offset 201, limit 400, 1000 lines in all and 150 shown, the note says 201-350 and
  // suggests offset=351 limit=200. The max keeps the range from ending before it starts.
  if (start + shown < total && !guidance) {
    notes.push_back("showing lines " + std::to_string(offset) + "-" +
                    std::to_string(std::max(offset, start + shown)) + " of " +
                    std::to_string(total) + ". Use offset=" + std::to_string(start + shown + 1) +
                    " limit=" + std::to_string(std::min(limit, kHintLimit)) + " to continue");
  }
  // Separate from the hint above, so a guidance document cut by the byte cap still says so.
  if (cut.truncated) {
    notes.push_back("output capped at " + util::format_size(kMaxOutputBytes) +
                    ". Narrow the range or read the next slice");
  }
  if (clipped > 0) {
    // The 1000 is plain text here, while the clipping itself is done by clip_line_for_display; the
    // two have to be changed together.
    notes.push_back(std::to_string(clipped) + " long line(s) clipped to 1000 chars each");
  }
  return ToolResult::text(with_notes(std::move(cut.content), notes));
}

}  // namespace tessaron::tools::files
