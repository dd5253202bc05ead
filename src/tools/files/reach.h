#pragma once

// How the file tools reach what a call's path names, however long the
// path is: the path is resolved as the kernel resolves it
// (base::resolve_file_target), the folder that holds the entry is held
// open, and the entry is looked at and opened by its name in that folder.
// Only a single name longer than the file system allows fails; the length
// of the whole path never matters.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/path_resolution.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/tool.h"

namespace tessaron::tools::files {

// The place a call of a tool acts on, as its arguments name it (the first
// of Tool::places): the argument's text anchored to `cwd`
// (util::resolve_path; the working directory itself where the place
// allows an absent argument), and for a glob its pattern's leading literal
// components but the last, joined as the walk joins them, so that what the
// pattern names through a link is judged where it leads. A relative
// result is made absolute by the resolution alone.
struct CallPlace {
  std::filesystem::path path;
  PlaceKind kind = PlaceKind::kFileRead;
  // How many of the pattern's components `path` holds.
  std::size_t pattern_components = 0;
};

// The call's place; nullopt for a tool without places, or a call that
// names none (a file tool's call without a string argument). Touches no
// file.
std::optional<CallPlace> call_place(const ToolPlaces& places, const nlohmann::json& arguments,
                                    const std::filesystem::path& cwd);

// The place a call of `tool` acts on, resolved once and held
// (base::resolve_file_target): a file made (PlaceKind::kFileMade) as
// `mkdir -p` and `open` would place it, every other kind as the kernel
// finds it (a missing folder on the way, `..` after it included, is
// nothing there). Whoever judges the call judges its path(); the tool,
// handed it in ToolContext::file_target, acts only through it
// (call_target). Null where the call names no place. A place the system
// cannot resolve fails with the tool's own answer (Tool::unreachable with
// the system's text), and `stopped_at`, when given, receives where the
// resolution stopped: a judge that must not tell what lies outside its
// bounds judges that place first.
base::Result<std::shared_ptr<base::FileTarget>, ToolResult> resolve_call_target(
    const Tool& tool, const nlohmann::json& arguments, const std::filesystem::path& cwd,
    std::string* stopped_at = nullptr);

// The held target a tool's call acts on: the one in `context` where a
// caller judged the call, else resolve_call_target now. A judged target
// resolved for another path than the call's own is refused, never
// resolved again: "<ToolPlaces::mismatch_prefix><argument> is not the path
// that was checked".
base::Result<std::shared_ptr<base::FileTarget>, ToolResult> call_target(
    const Tool& tool, const nlohmann::json& arguments, const std::filesystem::path& cwd,
    const ToolContext& context);

// True when `system_text` is the system's text for ENOENT or ENOTDIR: a
// resolution that found nothing there, as against one that could not look
// (no permission, a loop, an I/O error), which knows nothing about it.
bool names_nothing(std::string_view system_text);

// The path a glob walk shows for `name` in the folder it shows as `dir`.
std::string join_shown(const std::string& dir, std::string_view name);

// The status of the entry `target` names, a link there not followed (the
// resolution already followed a final link; one put there since is seen
// as a link). An empty name is the folder itself. Returns 0, or the errno
// of the failed look: ENOENT when folders on the way are missing.
int stat_entry(const base::FileTarget& target, struct stat& st);

// The entry `target` names opened for reading (O_RDONLY | O_NONBLOCK |
// O_NOCTTY: neither a FIFO nor a device holds the open), held in the
// target (FileTarget::entry) for the rest of the call: the one the
// resolution opened, or else its name opened now in the held folder
// without following a link, kept only while it is the entry the
// resolution looked at (same device and inode, else ENOENT, as a name
// whose entry went away). A tool hands this descriptor on (to a child, say)
// rather than the entry's name, which may lead elsewhere by then. Returns
// the descriptor, borrowed from the target, or the errno of the failure:
// ENOENT when folders on the way are missing.
base::Result<int, int> open_entry(base::FileTarget& target);

// A descriptor of the folder `target` names, held in the target
// (FileTarget::entry): the entry the resolution opened, or else its name
// opened now (O_PATH) in the held folder without following a link.
// Returns it, borrowed from the target, or the errno of the failure:
// ENOENT when folders on the way are missing, ENOTDIR when the entry is no
// folder.
base::Result<int, int> open_entry_folder(base::FileTarget& target);

}  // namespace tessaron::tools::files
