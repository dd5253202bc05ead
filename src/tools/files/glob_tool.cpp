#include "tools/files/glob_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "base/glob.h"
#include "base/path_resolution.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tools/files/file_args.h"
#include "tools/files/reach.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"

namespace tessaron::tools::files {

namespace {

constexpr std::size_t kMaxResults = 200;

// One record of getdents64.
struct LinuxDirent {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// The folder's entries, read with getdents64 on a descriptor opened for
// reading in it (no DIR stream: it costs two calls more per folder); an
// entry's kind is taken from the listing, looked at only where the file
// system does not give it.
base::Result<std::vector<GlobDirEntry>, std::string> read_dir(int dir_fd, const std::string&) {
  base::UniqueFd reading(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reading.valid()) return base::Err(std::string(std::strerror(errno)));
  std::vector<GlobDirEntry> out;
  alignas(std::max_align_t) std::array<char, 32768> buffer;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, reading.get(), buffer.data(), buffer.size());
    if (n < 0) return base::Err(std::string(std::strerror(errno)));
    if (n == 0) return out;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer.data() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool directory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        directory = ::fstatat(reading.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(name), directory});
    }
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += base::code_point_at(text, pos).length;
  return n;
}

std::string reach_error(const std::string& dir, std::string_view why) {
  return "attempting to read `" + base::decode_utf8_lossy(dir) +
         "` resulted in an error: " + std::string(why);
}

// One depth-first walk; stops at kMaxResults or the first folder it could
// not reach. Each folder is held open and the next one opened in it, so the
// length of a path never matters, only that of a single name.
class Walk {
 public:
  Walk(const std::vector<base::GlobPattern::Component>& components, const GlobDirReader& reader)
      : components_(components), reader_(reader) {}

  // `dir_fd` holds the folder whose path (as shown) is `dir`.
  void run(int dir_fd, const std::string& dir, std::size_t index) {
    if (done()) return;
    if (index == components_.size()) {
      found.push_back(dir);
      return;
    }
    const auto& component = components_[index];
    const bool last = index + 1 == components_.size();
    if (component.is_literal) {
      const std::string path = join_shown(dir, component.literal);
      // A literal name is looked at as `stat` would (a link followed).
      struct stat st {};
      if (::fstatat(dir_fd, component.literal.c_str(), &st, 0) != 0) {
        if (!nothing_there(errno)) error = reach_error(path, std::strerror(errno));
        return;
      }
      if (last) {
        found.push_back(path);
      } else if (S_ISDIR(st.st_mode)) {
        base::UniqueFd next(::openat(dir_fd, component.literal.c_str(), kFolderFlags));
        if (!next.valid()) {
          if (!nothing_there(errno)) error = reach_error(path, std::strerror(errno));
          return;
        }
        run(next.get(), path, index + 1);
      }
      return;
    }
    auto entries = list(dir_fd, dir);
    if (!entries) return;
    if (component.recursive) {
      run(dir_fd, dir, index + 1);
      for (const auto& e : *entries) {
        if (done()) return;
        if (e.directory) descend(dir_fd, dir, e.name, index);
      }
      return;
    }
    for (const auto& e : *entries) {
      if (done()) return;
      if (!base::GlobPattern::match_component(component, e.name)) continue;
      if (last) {
        found.push_back(join_shown(dir, e.name));
      } else if (e.directory) {
        descend(dir_fd, dir, e.name, index + 1);
      }
    }
  }

  bool done() const { return error.has_value() || found.size() >= kMaxResults; }

  std::vector<std::string> found;
  std::optional<std::string> error;

 private:
  static constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

  // Nothing is there to match: the name is missing, something on the way
  // is no folder, or the name is longer than any the system holds.
  static bool nothing_there(int e) { return e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG; }

  // Walks on in the folder entry `name` of `dir_fd`, a folder when it was
  // listed: a link put there since is not followed, and one taken away
  // since is no match.
  void descend(int dir_fd, const std::string& dir, const std::string& name, std::size_t index) {
    const std::string path = join_shown(dir, name);
    base::UniqueFd next(::openat(dir_fd, name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!next.valid()) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        error = reach_error(path, std::strerror(errno));
      }
      return;
    }
    run(next.get(), path, index);
  }

  // The sorted entries of the folder; the walk's error when it cannot be
  // read.
  std::optional<std::vector<GlobDirEntry>> list(int dir_fd, const std::string& dir) {
    auto entries = reader_(dir_fd, dir);
    if (!entries) {
      error = reach_error(dir, entries.error());
      return std::nullopt;
    }
    std::sort(entries->begin(), entries->end(),
              [](const GlobDirEntry& a, const GlobDirEntry& b) { return a.name < b.name; });
    return std::move(*entries);
  }

  const std::vector<base::GlobPattern::Component>& components_;
  const GlobDirReader& reader_;
};

}  // namespace

GlobTool::GlobTool(std::filesystem::path cwd, GlobDirReader reader)
    : cwd_(std::move(cwd)), reader_(reader ? std::move(reader) : GlobDirReader(read_dir)) {}

std::string GlobTool::name() const { return "glob"; }

std::string GlobTool::description() const {
  return "Find files matching a glob pattern (e.g. \"**/*.ts\", \"src/**/*.tsx\"). Returns up to "
         "200 matching file paths.";
}

nlohmann::json GlobTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"pattern",
         {{"type", "string"}, {"description", "Glob pattern to match (e.g. \"**/*.ts\")"}}},
        {"path",
         {{"type", "string"},
          {"description", "Directory to search in (default: working directory)"}}}}},
      {"required", {"pattern"}},
  };
}

const ToolPlaces& GlobTool::places() const {
  static const ToolPlaces places{
      .places = {{"path", PlaceKind::kFolderSearched, /*absent_is_cwd=*/true},
                 {"pattern", PlaceKind::kPatternRoot}},
      .nul_prefix = "Error: ",
      .mismatch_prefix = "Error: ",
  };
  return places;
}

ToolResult GlobTool::unreachable(const nlohmann::json& arguments, const std::string& reason) const {
  // A folder that is not there, or a name longer than any the system
  // holds, matches nothing.
  if (names_nothing(reason) || reason == std::strerror(ENAMETOOLONG)) {
    return ToolResult::text("No files matched the pattern.");
  }
  const auto place = call_place(places(), arguments, cwd_);
  return ToolResult::error("Error: " +
                           reach_error(place ? place->path.string() : cwd_.string(), reason));
}

ToolResult GlobTool::execute(const nlohmann::json& arguments, const ToolContext& context) const {
  if (auto refusal = util::nul_path_refusal(places(), arguments, cwd_)) {
    return ToolResult::error(std::move(*refusal));
  }
  const auto pattern = string_arg(arguments, "pattern");
  if (!pattern) return ToolResult::error("Missing required parameter: pattern");
  const auto path_arg = string_arg(arguments, "path");
  const std::filesystem::path base_dir = path_arg ? util::resolve_path(*path_arg, cwd_) : cwd_;

  // An absolute pattern stands alone; otherwise it follows the literal base.
  const bool absolute = !pattern->empty() && pattern->front() == '/';
  const std::string joined = util::resolve_path(*pattern, base_dir).string();
  const std::string prefix =
      absolute ? std::string() : joined.substr(0, joined.size() - pattern->size());
  auto parsed = base::GlobPattern::parse(absolute ? pattern->substr(1) : *pattern);
  if (!parsed) {
    const std::size_t position =
        char_count(base::decode_utf8_lossy(prefix)) + (absolute ? 1 : 0) + parsed.error().position;
    return ToolResult::error("Error: Pattern syntax error near position " +
                             std::to_string(position) + ": " + parsed.error().reason);
  }

  // The walk starts in the folder the call's place resolved to: the base
  // folder and the pattern's leading literal folders (call_place), held
  // from the judgement (where a caller judged the call) to the walk, so a
  // link on the way is judged where it leads.
  const auto place = call_place(places(), arguments, cwd_);
  if (!place) return ToolResult::error("Missing required parameter: pattern");
  auto held = call_target(*this, arguments, cwd_, context);
  if (!held) return std::move(held).error();
  auto opened = open_entry_folder(**held);
  if (!opened) return unreachable(arguments, std::strerror(opened.error()));
  const std::string start = place->path.string();
  Walk walk(parsed->components(), reader_);
  walk.run(opened->get(), start, place->pattern_components);
  if (walk.error) return ToolResult::error("Error: " + *walk.error);
  if (walk.found.empty()) return ToolResult::text("No files matched the pattern.");
  std::vector<std::string> paths;
  paths.reserve(walk.found.size());
  for (const auto& p : walk.found) paths.push_back(base::decode_utf8_lossy(p));
  std::stable_sort(paths.begin(), paths.end());
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += '\n';
    text += paths[i];
  }
  if (paths.size() >= kMaxResults) {
    text += "\n\n[Results truncated at " + std::to_string(kMaxResults) + " files]";
  }
  return ToolResult::text(std::move(text));
}

}  // namespace tessaron::tools::files
