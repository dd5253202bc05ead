#pragma once

// What the permission policy reads from one tool call: its policy subject,
// the command text it would run and the file it would touch.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tool.h"

namespace tessaron::tools::policy {

inline constexpr std::string_view kSubjectTerminal = "run_process_terminal";
inline constexpr std::string_view kSubjectDirect = "run_process_direct";
inline constexpr std::string_view kSubjectPython = "run_process_python";

// The program's base name, ASCII lower-cased, without a final ".exe". Only
// ".exe" is dropped: this is the policy's own view of a name, not the one
// the process runner uses. A text ending in a separator is kept whole. None
// for blank text; the result may be empty.
std::optional<std::string> normalize_program_name(std::string_view program);

// `cmd` arguments: "/c" or "/k" (either case) first, then the command.
std::optional<std::string> unwrap_cmd_shell_command(const std::vector<std::string>& args);
// `pwsh` arguments: the text after "-c"/"-command"; none after "-f"/"-file".
std::optional<std::string> unwrap_powershell_command(const std::vector<std::string>& args);

// The program and arguments of a direct run_process call, with "uv run"
// of a Python target and "uv -c" seen as python. None when "args" is not an
// array or the program cannot be inferred.
std::optional<std::pair<std::string, std::vector<std::string>>>
infer_run_process_direct_program_and_args(const nlohmann::json& arguments);

std::string derive_policy_subject(std::string_view tool_name, const nlohmann::json& arguments);
std::optional<std::string> extract_command(std::string_view tool_name,
                                           const nlohmann::json& arguments);

// The place a tool acts on when it names a file (a kFileRead,
// kFileRewritten or kFileMade place: read, write, edit, preview_media, ocr); null otherwise.
const ToolPlace* file_place(const ToolPlaces& places);

// The place a tool acts on when it is a folder the tool itself looks into
// (a kFolderListed or kFolderSearched place: ls, glob, grep); null
// otherwise. The folder a process runs in (kProcessFolder) is none: the
// process is judged by its command, not by where it stands.
const ToolPlace* searched_place(const ToolPlaces& places);

// The argument naming that file as the call gives it (a view into
// `arguments`); none for a tool without a file place, or when it is
// missing or no string. Touches no file.
std::optional<std::string_view> file_path_argument(const ToolPlaces& places,
                                                   const nlohmann::json& arguments);

// That file as the kernel will open it: absolute, every symbolic link on
// the way followed (up to 40, a relative target read against the link's
// directory), a final link whose target does not exist yet included, so a
// write through it is judged where it lands; below the longest existing
// prefix the names are kept as written, "." and ".." folded
// (base::resolve_physical; its lexical form after a link loop or a NUL
// byte). Lower-cased. Where the call was resolved and held
// (files::resolve_call_target), the place held is judged instead.
std::optional<std::string> extract_file_path(const ToolPlaces& places,
                                             const nlohmann::json& arguments,
                                             const std::filesystem::path& cwd);

// The same path before lower-casing; case-exact matching uses it.
std::optional<std::string> extract_file_path_exact(const ToolPlaces& places,
                                                   const nlohmann::json& arguments,
                                                   const std::filesystem::path& cwd);

// `given` made absolute against `cwd` and resolved as extract_file_path
// does, not lower-cased.
std::string resolve_call_path(const std::filesystem::path& given, const std::filesystem::path& cwd);

// The folder (or file) a tool whose place is a folder (ls, glob, grep)
// looks at: that argument, else the working directory where the place
// allows it, resolved as above. None for a tool without a searched_place.
std::optional<std::string> extract_search_root(const ToolPlaces& places,
                                               const nlohmann::json& arguments,
                                               const std::filesystem::path& cwd);

}  // namespace tessaron::tools::policy
