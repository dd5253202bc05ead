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

#include "base/directory_entries.h"
#include "base/glob.h"
#include "base/never_destroyed.h"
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

// The folder's entries, read with getdents64 on a descriptor opened for
// reading in it (no DIR stream: it costs calls of its own per folder); an
// entry's kind is taken from the listing, looked at only where the file
// system does not give it.
base::Result<std::vector<GlobDirEntry>, std::string> read_dir(int dir_fd, const std::string&) {
  base::UniqueFd reading(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reading.valid()) return base::Err(std::string(std::strerror(errno)));
  std::vector<GlobDirEntry> out;
  const int failed =
      base::for_each_directory_entry(reading.get(), [&](std::string_view name, unsigned char type) {
        bool directory = type == DT_DIR;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          directory =
              ::fstatat(reading.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
        }
        out.push_back({std::string(name), directory});
        return true;
      });
  if (failed != 0) return base::Err(std::string(std::strerror(failed)));
  return out;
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
// not reach. A folder is entered by its name in the folder above it, never
// through a link (whether a wildcard matched the name or the pattern spells
// it out), so the length of a path never matters, only that of a single
// name. The walk holds at most kHeldFolders folders open besides the base,
// fewer where the process has fewer descriptors free, spread along the
// way down (let_go_one); a folder let go is reached again from the nearest one
// still held, a name at a time, and must be the very folder it was, else
// the walk skips it as it skips an entry that vanished.
class Walk {
 public:
  Walk(const std::vector<base::GlobPattern::Component>& components, const GlobDirReader& reader)
      : components_(components), reader_(reader) {}

  // Walks below the folder `base_fd` (held by the caller), shown as `base`,
  // matching from component `index` (those before it lead to the base).
  void run(int base_fd, const std::string& base, std::size_t index) {
    levels_.clear();
    levels_.push_back(Level{.name = {}, .path = base, .fd = {}, .borrowed = base_fd});
    step(0, index);
  }

  bool done() const { return error.has_value() || found.size() >= kMaxResults; }

  std::vector<std::string> found;
  std::optional<std::string> error;

 private:
  static constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  static constexpr std::size_t kHeldFolders = 8;

  // A folder on the way from the base to where the walk stands.
  struct Level {
    std::string name;    // its name in the folder above
    std::string path;    // as shown
    base::UniqueFd fd;   // while the walk holds it
    int borrowed = -1;   // the base, held by the caller
    bool known = false;  // `id` was taken when it was let go
    std::pair<dev_t, ino_t> id{};
    bool gone = false;  // not the folder it was when reached again
  };

  // Nothing is there to enter or match: the name is missing, is no folder,
  // is a link, or is longer than any the system holds.
  static bool nothing_there(int e) {
    return e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG;
  }

  // Matches component `index` and those after it in the folder at `depth`
  // (the last of levels_).
  void step(std::size_t depth, std::size_t index) {
    if (done()) return;
    if (index == components_.size()) {
      found.push_back(levels_[depth].path);
      return;
    }
    const auto& component = components_[index];
    const bool last = index + 1 == components_.size();
    if (component.is_literal) {
      if (!last) {
        descend(depth, component.literal, index + 1);
        return;
      }
      // The last name is listed as a listed entry would be: a link as
      // itself, wherever it leads.
      const int dir_fd = folder(depth);
      if (dir_fd < 0) return;
      struct stat st {};
      if (::fstatat(dir_fd, component.literal.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (!nothing_there(errno)) {
          error =
              reach_error(join_shown(levels_[depth].path, component.literal), std::strerror(errno));
        }
        return;
      }
      found.push_back(join_shown(levels_[depth].path, component.literal));
      return;
    }
    auto entries = list(depth);
    if (!entries) return;
    if (component.recursive) {
      step(depth, index + 1);
      for (const auto& e : *entries) {
        if (done()) return;
        if (e.directory) descend(depth, e.name, index);
      }
      return;
    }
    for (const auto& e : *entries) {
      if (done()) return;
      if (!base::GlobPattern::match_component(component, e.name)) continue;
      if (last) {
        found.push_back(join_shown(levels_[depth].path, e.name));
      } else if (e.directory) {
        descend(depth, e.name, index + 1);
      }
    }
  }

  // Walks on in the folder `name` of the folder at `depth`, matching from
  // component `index`: a link there is not followed, and a name that is
  // missing or no folder (perhaps no longer) is no match.
  void descend(std::size_t depth, const std::string& name, std::size_t index) {
    const int dir_fd = folder(depth);
    if (dir_fd < 0) return;
    const std::string path = join_shown(levels_[depth].path, name);
    auto next = open_level(dir_fd, depth, name, path);
    if (!next.valid()) return;
    levels_.push_back(Level{.name = name, .path = path, .fd = std::move(next)});
    ++held_;
    step(depth + 1, index);
    if (levels_.back().fd.valid()) --held_;
    levels_.pop_back();
  }

  // Opens the folder `name` in `dir_fd` (the folder at `depth`, which is
  // kept), first letting go of one folder held when as many are held as
  // the walk may hold. Invalid when there is nothing to enter, or
  // on an error (then set).
  base::UniqueFd open_level(int dir_fd, std::size_t depth, const std::string& name,
                            const std::string& path) {
    for (;;) {
      while (held_ >= room_) {
        if (!let_go_one(depth, path)) return {};
      }
      base::UniqueFd next(::openat(dir_fd, name.c_str(), kFolderFlags));
      if (next.valid()) return next;
      const int why = errno;
      if (why == EMFILE || why == ENFILE) {
        if (!hold_fewer(path)) return {};
        continue;
      }
      if (!nothing_there(why)) error = reach_error(path, std::strerror(why));
      return {};
    }
  }

  // The process has no descriptor free while the walk holds `held_`
  // folders: from now on it holds one fewer at most, keeping one free for
  // a listing; false (with the error set) when that leaves too few to walk
  // on (two: the folder entered from and the one entered).
  bool hold_fewer(const std::string& path) {
    if (held_ < 3) {
      error = reach_error(path, std::strerror(EMFILE));
      return false;
    }
    room_ = std::min(room_, held_ - 1);
    return true;
  }

  // Lets go of one folder the walk holds of its own other than the one at
  // `keep`, noting what it is so that it is known again: the one whose
  // going leaves the shortest way between the folders held on either side
  // of it (the shallowest of those), so that the folders held thin out
  // toward the base and one let go is near one still held. False (with the
  // error set, naming `path`) when there is none.
  bool let_go_one(std::size_t keep, const std::string& path) {
    std::size_t chosen = 0;
    std::size_t shortest = 0;
    std::size_t below = 0;  // the deepest folder held so far (the base at first)
    for (std::size_t d = 1; d < levels_.size(); ++d) {
      if (!levels_[d].fd.valid()) continue;
      if (d != keep) {
        std::size_t above = d + 1;
        while (above < levels_.size() && !levels_[above].fd.valid()) ++above;
        if (chosen == 0 || above - below < shortest) {
          chosen = d;
          shortest = above - below;
        }
      }
      below = d;
    }
    if (chosen == 0) {
      error = reach_error(path, std::strerror(EMFILE));
      return false;
    }
    Level& level = levels_[chosen];
    if (!level.known) {
      struct stat st {};
      if (::fstat(level.fd.get(), &st) != 0) {
        error = reach_error(level.path, std::strerror(errno));
        return false;
      }
      level.id = {st.st_dev, st.st_ino};
      level.known = true;
    }
    level.fd.reset();
    --held_;
    return true;
  }

  // The folder at `depth`, reached again from the nearest folder held when
  // it was let go; -1 when it is gone or another folder now stands at one
  // of the names on the way (skipped as a vanished entry is: the walk does
  // not try it again), or on an error (set).
  int folder(std::size_t depth) {
    Level& here = levels_[depth];
    if (here.borrowed >= 0) return here.borrowed;
    if (here.fd.valid()) return here.fd.get();
    if (here.gone) return -1;
    std::size_t from = depth;
    while (!levels_[from - 1].fd.valid() && levels_[from - 1].borrowed < 0) --from;
    for (std::size_t d = from; d <= depth; ++d) {
      const Level& above = levels_[d - 1];
      const int above_fd = above.borrowed >= 0 ? above.borrowed : above.fd.get();
      auto fd = open_level(above_fd, d - 1, levels_[d].name, levels_[d].path);
      struct stat st {};
      if (fd.valid() && ::fstat(fd.get(), &st) != 0) {
        error = reach_error(levels_[d].path, std::strerror(errno));
      }
      if (!fd.valid() || error || levels_[d].id != std::pair{st.st_dev, st.st_ino}) {
        for (std::size_t gone = d; gone <= depth; ++gone) levels_[gone].gone = true;
        return -1;
      }
      levels_[d].fd = std::move(fd);
      ++held_;
    }
    return here.fd.get();
  }

  // The sorted entries of the folder at `depth`; the walk's error when it
  // cannot be read.
  std::optional<std::vector<GlobDirEntry>> list(std::size_t depth) {
    const std::string& path = levels_[depth].path;
    const int dir_fd = folder(depth);
    if (dir_fd < 0) return std::nullopt;
    auto entries = reader_(dir_fd, path);
    // Short of a descriptor to read it with: the walk holds fewer.
    while (!entries &&
           (entries.error() == std::strerror(EMFILE) || entries.error() == std::strerror(ENFILE))) {
      if (!hold_fewer(path)) return std::nullopt;
      while (held_ > room_) {
        if (!let_go_one(depth, path)) return std::nullopt;
      }
      entries = reader_(dir_fd, path);
    }
    if (!entries) {
      error = reach_error(path, entries.error());
      return std::nullopt;
    }
    std::sort(entries->begin(), entries->end(),
              [](const GlobDirEntry& a, const GlobDirEntry& b) { return a.name < b.name; });
    return std::move(*entries);
  }

  const std::vector<base::GlobPattern::Component>& components_;
  const GlobDirReader& reader_;
  std::vector<Level> levels_;  // from the base to where the walk stands
  std::size_t held_ = 0;       // levels the walk holds of its own
  std::size_t room_ = kHeldFolders;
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
  static const base::NeverDestroyed<ToolPlaces> places(ToolPlaces{
      .places = {{"path", PlaceKind::kFolderSearched, /*absent_is_cwd=*/true},
                 {"pattern", PlaceKind::kPatternRoot}},
      .nul_prefix = "Error: ",
      .mismatch_prefix = "Error: ",
  });
  return *places;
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
  walk.run(*opened, start, place->pattern_components);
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
