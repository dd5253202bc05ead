#include "tools/files/write_edit_tools.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/never_destroyed.h"
#include "base/stuck_steps.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tools/files/file_args.h"
#include "tools/files/file_io.h"
#include "tools/files/reach.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"
#include "tools/util/scratch_folders.h"

namespace tessaron::tools::files {

namespace {

constexpr std::string_view kWriteTarget = "tessaron_tools::write";
constexpr std::string_view kEditTarget = "tessaron_tools::edit";

nlohmann::json path_property() {
  return {{"type", "string"}, {"description", "Absolute or relative path to the file"}};
}

// Saves the prior state of the place the call acts on (`place`, every link
// already followed), logged under the call's own `path` when it fails.
void save_prior_state(const std::shared_ptr<backup::BackupManager>& backup,
                      const std::filesystem::path& path, const std::string& place,
                      std::string_view log_target) {
  if (!backup) return;
  auto saved = backup->save_before_write(place);
  if (!saved) {
    base::log::warn(log_target, "backup failed for " + path.string() + ": " + saved.error().text);
  }
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += base::code_point_at(text, pos).length;
  return n;
}

// Byte offsets of the non-overlapping matches of `needle` from the left. An
// empty needle matches at every character boundary, the end included.
std::vector<std::size_t> find_matches(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> at;
  if (needle.empty()) {
    for (std::size_t pos = 0; pos < text.size();) {
      at.push_back(pos);
      pos += base::code_point_at(text, pos).length;
    }
    at.push_back(text.size());
    return at;
  }
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    at.push_back(pos);
  }
  return at;
}

std::string replace_at(std::string_view text, const std::vector<std::size_t>& at,
                       std::size_t old_size, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + at.size() * replacement.size());
  std::size_t from = 0;
  for (std::size_t pos : at) {
    out.append(text.substr(from, pos - from));
    out.append(replacement);
    from = pos + old_size;
  }
  out.append(text.substr(from));
  return out;
}

// A failed step's answer: its text after `prefix`, or, where the call's
// cancel was answered first and nothing was changed, the cancel's.
ToolResult failed(std::string_view prefix, const std::string& error) {
  if (error == kRefusedByCancel) return ToolResult::error(std::string(kRefusedByCancel));
  return ToolResult::error(std::string(prefix) + error);
}

constexpr std::string_view kFoldersFailed = "Error creating directories: ";
constexpr std::string_view kWriteFailed = "Error writing file: ";
constexpr std::string_view kEditFailed = "Error editing file: ";

}  // namespace

const ToolPlaces& WriteTool::places() const {
  static const base::NeverDestroyed<ToolPlaces> places(ToolPlaces{
      .places = {{"file_path", PlaceKind::kFileMade}},
      .nul_prefix = kWriteFailed,
      .mismatch_prefix = kWriteFailed,
  });
  return *places;
}

ToolResult WriteTool::unreachable(const nlohmann::json&, const std::string& reason) const {
  return ToolResult::error(std::string(kFoldersFailed) + reason);
}

const ToolPlaces& EditTool::places() const {
  static const base::NeverDestroyed<ToolPlaces> places(ToolPlaces{
      .places = {{"file_path", PlaceKind::kFileRewritten}},
      .nul_prefix = kEditFailed,
      .mismatch_prefix = kEditFailed,
  });
  return *places;
}

ToolResult EditTool::unreachable(const nlohmann::json&, const std::string& reason) const {
  return ToolResult::error(std::string(kEditFailed) + reason);
}

std::string WriteTool::name() const { return "write"; }

std::string WriteTool::description() const {
  return "Write content to a file. Creates the file and parent directories if they do not exist. "
         "Overwrites existing content.";
}

nlohmann::json WriteTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"file_path", path_property()},
        {"content", {{"type", "string"}, {"description", "The content to write"}}}}},
      {"required", {"file_path", "content"}},
  };
}

ToolResult WriteTool::execute(const nlohmann::json& arguments, const ToolContext& context) const {
  if (auto refusal = util::nul_path_refusal(places(), arguments, cwd_)) {
    return ToolResult::error(std::move(*refusal));
  }
  const auto file_path = string_arg(arguments, "file_path");
  if (!file_path) return ToolResult::error("Missing required parameter: file_path");
  const std::filesystem::path path = util::resolve_path(*file_path, cwd_);
  const std::string* const content = string_arg_in_place(arguments, "content");
  if (!content) return ToolResult::error("Missing required parameter: content");

  // The file is written where the call's path resolved, through the
  // folder that resolution holds: where a caller judged the call, the place
  // it judged. Its missing folders are made only now, below that folder;
  // a deleted session's scratch folder is not made again by that session's
  // calls, and nothing is written.
  auto held = call_target(*this, arguments, cwd_, context);
  if (!held) return std::move(held).error();
  const std::shared_ptr<base::FileTarget> target = std::move(*held);
  const std::string place = path.string();
  const Change change{*context.commit, place, ops_};
  if (auto made = make_folders_for(*target, context.session.get(), change); !made) {
    return failed(kFoldersFailed, made.error());
  }
  save_prior_state(backup_, path, target->path(), kWriteTarget);
  // Where folders were missing nothing stood at the name when it was
  // resolved, as the resolution's status says.
  auto written = write_regular_file_at(target->folder.get(), target->name, *content, change,
                                       OpenFinal::kNoFollow, {true, target->entry_status});
  if (!written) return failed(kWriteFailed, written.error());
  return ToolResult::text("Successfully wrote " + std::to_string(count_scalars(*content)) +
                          " characters to " + path.string());
}

std::string EditTool::name() const { return "edit"; }

std::string EditTool::description() const {
  return "Edit a file by replacing an exact string match. The old_string must appear exactly once "
         "in the file (unless replace_all is true). Provide enough context to make the match "
         "unique.";
}

nlohmann::json EditTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"file_path", path_property()},
        {"old_string",
         {{"type", "string"}, {"description", "The exact string to find and replace"}}},
        {"new_string", {{"type", "string"}, {"description", "The replacement string"}}},
        {"replace_all",
         {{"type", "boolean"}, {"description", "Replace all occurrences (default: false)"}}}}},
      {"required", {"file_path", "old_string", "new_string"}},
  };
}

ToolResult EditTool::execute(const nlohmann::json& arguments, const ToolContext& context) const {
  if (auto refusal = util::nul_path_refusal(places(), arguments, cwd_)) {
    return ToolResult::error(std::move(*refusal));
  }
  const auto file_path = string_arg(arguments, "file_path");
  if (!file_path) return ToolResult::error("Missing required parameter: file_path");
  const std::filesystem::path path = util::resolve_path(*file_path, cwd_);
  const std::string* const old_string = string_arg_in_place(arguments, "old_string");
  if (!old_string) return ToolResult::error("Missing required parameter: old_string");
  const std::string* const new_string = string_arg_in_place(arguments, "new_string");
  if (!new_string) return ToolResult::error("Missing required parameter: new_string");
  const bool replace_all = flag_arg(arguments, "replace_all");

  // The file is read and rewritten as the one object the call's path
  // resolved to, where a caller judged the call the place it judged: a link
  // put at its name meanwhile is not followed, and a file put there in its
  // place is not written.
  auto held_target = call_target(*this, arguments, cwd_, context);
  if (!held_target) return std::move(held_target).error();
  const std::shared_ptr<base::FileTarget> target = std::move(*held_target);
  if (!target->missing.empty()) {
    return ToolResult::error(std::string(kEditFailed) + std::strerror(ENOENT));
  }
  auto file = HeldRegularFile::open_at(target->folder.get(), target->name);
  if (!file) return ToolResult::error(std::string(kEditFailed) + file.error());
  auto text = file->read();
  if (!text) return ToolResult::error(std::string(kEditFailed) + text.error());
  // What the step holds of the file, counted with it: a step left running
  // holds it until it ends.
  const base::HeldByStep held_text(text->size());
  if (!base::is_valid_utf8(*text)) {
    return ToolResult::error("Error editing file: stream did not contain valid UTF-8");
  }
  if (*old_string == *new_string) {
    return ToolResult::error("Error: old_string and new_string are identical");
  }
  auto matches = find_matches(*text, *old_string);
  if (matches.empty()) {
    return ToolResult::error("Error: old_string not found in " + path.string());
  }
  if (matches.size() > 1 && !replace_all) {
    return ToolResult::error("Error: old_string found " + std::to_string(matches.size()) +
                             " times. Use replace_all: true or provide more context to make the "
                             "match unique.");
  }
  const base::HeldByStep held_updated(text->size() - matches.size() * old_string->size() +
                                      matches.size() * new_string->size());
  const std::string updated = replace_at(*text, matches, old_string->size(), *new_string);
  // The old text stays: it goes back where the write cannot finish.
  const std::size_t reported = replace_all ? matches.size() : 1;
  std::vector<std::size_t>().swap(matches);
  save_prior_state(backup_, path, target->path(), kEditTarget);
  const std::string place = path.string();
  if (auto written = file->rewrite(updated, *text, Change{*context.commit, place, ops_});
      !written) {
    return failed(kEditFailed, written.error());
  }
  return ToolResult::text("Replaced " + std::to_string(reported) + " occurrence(s) in " +
                          path.string());
}

}  // namespace tessaron::tools::files
