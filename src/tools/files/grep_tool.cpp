#include "tools/files/grep_tool.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "base/beneath.h"
#include "base/bounded_call.h"
#include "base/descriptor_budget.h"
#include "base/never_destroyed.h"
#include "base/oneshot.h"
#include "base/os_error.h"
#include "base/path_resolution.h"
#include "base/spawn.h"
#include "base/text.h"
#include "tools/files/file_args.h"
#include "tools/files/include_glob.h"
#include "tools/files/reach.h"
#include "tools/files/search_turns.h"
#include "tools/util/clip.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"

namespace tessaron::tools::files {

namespace {

// The folder at `path`, held for a moment (O_PATH): where no descriptor is
// free, waited for within `within` (base::RoomToOpen); invalid, errno
// set, where it cannot be had.
base::UniqueFd folder_for_a_moment(const std::string& path, const base::WaitBounds& within) {
  base::RoomToOpen room(within);
  int fd;
  while ((fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 && room.again(errno)) {
  }
  return base::UniqueFd(fd);
}

constexpr std::size_t kMaxLines = 100;
constexpr std::size_t kMaxBytes = 16384;
constexpr auto kSearchLimit = std::chrono::seconds(30);
// The most lines of a search program's errors a note quotes.
constexpr std::size_t kMaxNotedErrors = 5;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The longest file name of GNU grep's -Z output matched against an include
// glob; a line of a longer one is dropped.
constexpr std::size_t kMaxNamedPath = 1024 * 1024;

// Ends a run given up (time-out, cancel, a failed read or wait): its group
// is killed, so that nothing it started goes on, and the reaper reaps it
// as it exits. The pipes are closed.
void end_abandoned(base::Child& child) {
  static_cast<void>(child.signal_group(SIGKILL));
  static_cast<void>(child.signal_child(SIGKILL));
  child.detach();
}

// How one run of the search program ended.
struct PassEnd {
  bool stopped = false;  // abandoned (time-out or cancel): nothing more runs
  base::Result<base::ExitStatus, base::OsError> status = base::ExitStatus{};
  std::string err;  // its standard error
};

// Pumps `child` to its end: standard output to `out` as it comes, standard
// error collected (its first base::kCollectKeep bytes; past them a last
// line says that more was dropped). A stop, or a failed read or wait, ends
// the child (end_abandoned).
PassEnd pump_pass(base::Child& child, const std::stop_token& stop,
                  const std::function<void(std::string_view)>& out) {
  PassEnd end;
  bool dropped = false;
  base::ChildPump pump(child, stop);
  for (;;) {
    auto ev = pump.next(base::kNoDeadline);
    using Kind = base::PumpEvent::Kind;
    if (ev.kind == Kind::kStdout) {
      out(ev.data);
    } else if (ev.kind == Kind::kStderr) {
      if (dropped) continue;
      const std::size_t room = base::kCollectKeep - end.err.size();
      end.err.append(ev.data, 0, std::min(room, ev.data.size()));
      if (ev.data.size() > room) {
        dropped = true;
        // Whole lines only, then the note.
        const std::size_t last = end.err.rfind('\n');
        end.err.resize(last == std::string::npos ? 0 : last + 1);
        end.err += "more errors than could be kept\n";
      }
    } else if (ev.kind == Kind::kStopped) {
      end_abandoned(child);
      end.stopped = true;
      return end;
    } else if (ev.kind == Kind::kStdoutFailed || ev.kind == Kind::kStderrFailed ||
               ev.kind == Kind::kWaitFailed) {
      end_abandoned(child);
      end.status = base::Err(ev.error);
      return end;
    } else if (ev.kind == Kind::kDone) {
      end.status = child.wait(base::ChildWait(base::kNoDeadline, stop));
      return end;
    }
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// ripgrep walks a folder by the path of each entry from where it started,
// so an entry whose path is longer than the system takes is reported on
// its standard error with this text and not searched.
std::string too_long_suffix() {
  return ": " + std::string(std::strerror(ENAMETOOLONG)) + " (os error " +
         std::to_string(ENAMETOOLONG) + ")";
}

// Where a folder holds entries ripgrep could not reach by their paths: the
// search is run again from that folder, held open, and the paths it prints
// ("./<rest>") are given back from the first run's folder ("<folder>/<rest>").
struct DeepPass {
  std::string folder;              // "./a/b", as the first run wrote it
  std::vector<std::string> files;  // empty: the folder's whole tree
  std::vector<std::string> args;   // the program's, for that folder
};

// Splits "./a/b" into its names; none for a path not in that form.
std::optional<std::vector<std::string>> relative_names(std::string_view path) {
  if (!path.starts_with("./")) return std::nullopt;
  path.remove_prefix(2);
  std::vector<std::string> names;
  for (std::string_view rest = path; !rest.empty();) {
    const std::size_t cut = rest.find('/');
    const std::string_view name = rest.substr(0, cut);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.emplace_back(name);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// The globs that, given to ripgrep started in the folder `below` (names
// from the first run's folder), mean what `glob` means given to the first
// run, by gitignore's rules as ripgrep applies them: a glob with no "/"
// but a trailing one matches a name at any depth and means the same
// anywhere; any other is matched from the folder ripgrep started in, so
// the names of `below` are taken off its front, `**` standing for any
// number of folders and a wildcard for part of one name. None when the
// glob can match nothing below that folder; nullopt where the glob's
// syntax is one this does not follow (alternatives in braces, escapes, a
// `**` inside a name).
std::optional<std::vector<std::string>> glob_below(std::string_view glob,
                                                   std::span<const std::string> below) {
  const bool negated = glob.starts_with('!');
  std::string_view body = glob.substr(negated ? 1 : 0);
  const bool folders_only = body.size() > 1 && body.ends_with('/');
  if (folders_only) body.remove_suffix(1);
  if (below.empty() || body.find('/') == std::string_view::npos) {
    return std::vector<std::string>{std::string(glob)};
  }
  if (body.find_first_of("{}\\") != std::string_view::npos) return std::nullopt;
  if (body.starts_with('/')) body.remove_prefix(1);
  std::vector<std::string> parts;
  for (std::string_view rest = body;;) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    if (part.empty() || (part != "**" && part.find("**") != std::string_view::npos)) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // The places in `parts` the names taken so far may have led to, each
  // with those a `**` there may also stand for no folder at.
  const auto widened = [&](std::vector<std::size_t> at) {
    for (std::size_t i = 0; i < at.size(); ++i) {
      if (at[i] < parts.size() && parts[at[i]] == "**" &&
          std::find(at.begin(), at.end(), at[i] + 1) == at.end()) {
        at.push_back(at[i] + 1);
      }
    }
    return at;
  };
  std::vector<std::size_t> at = widened({0});
  for (const std::string& name : below) {
    std::vector<std::size_t> next;
    for (const std::size_t i : at) {
      if (i == parts.size()) continue;
      if (parts[i] == "**") {
        next.push_back(i);
      } else if (::fnmatch(parts[i].c_str(), name.c_str(), 0) == 0) {
        next.push_back(i + 1);
      }
    }
    at = widened(std::move(next));
  }
  std::sort(at.begin(), at.end());
  std::vector<std::string> globs;
  for (const std::size_t i : at) {
    // What a `**` just before may stand for no folder at adds nothing.
    if (i > 0 && parts[i - 1] == "**" && std::binary_search(at.begin(), at.end(), i - 1)) {
      continue;
    }
    // The folder itself matched the whole glob: a listed folder is not
    // what an include picks, and an exclusion would have kept the first
    // run out of it.
    if (i == parts.size()) {
      if (negated) return std::nullopt;
      continue;
    }
    std::string rest = negated ? "!/" : "/";
    for (std::size_t j = i; j < parts.size(); ++j) rest += (j > i ? "/" : "") + parts[j];
    if (folders_only) rest += '/';
    globs.push_back(std::move(rest));
  }
  return globs;
}

// What a further run in the folder `below` is given: `first`, a first
// run's arguments, each of its globs rewritten by glob_below. nullopt
// where a glob cannot be; an empty list where the include glob can match
// nothing there (the run would search nothing the first one would have).
std::optional<std::vector<std::string>> args_below(const std::vector<std::string>& first,
                                                   std::span<const std::string> below) {
  std::vector<std::string> args;
  bool picks = false;       // an include glob was given
  bool picks_some = false;  // and it can match something below
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] == "-e") {
      args.insert(args.end(), first.begin() + static_cast<std::ptrdiff_t>(i), first.end());
      break;
    }
    if (first[i] != "--glob" || i + 1 == first.size()) {
      args.push_back(first[i]);
      continue;
    }
    const std::string& glob = first[++i];
    auto globs = glob_below(glob, below);
    if (!globs) return std::nullopt;
    if (!glob.starts_with('!')) {
      picks = true;
      picks_some = picks_some || !globs->empty();
    }
    for (std::string& g : *globs) args.insert(args.end(), {"--glob", std::move(g)});
  }
  if (picks && !picks_some) return std::vector<std::string>{};
  return args;
}

// Takes the lines of `err` that report an entry too long to reach out of
// it, and adds the passes that search those entries to `passes`: a folder
// by a pass of its own tree (`tree_args`, the first run's arguments), files
// by a pass of their folder's own files (`own_files_args`), each with the
// globs rewritten for that folder. An entry the include glob cannot match
// needs no pass; one whose globs cannot be rewritten is left in `err`,
// and so named among what was not searched.
void take_too_long(std::string& err, int root_fd, std::vector<DeepPass>& passes,
                   const std::vector<std::string>& tree_args,
                   const std::vector<std::string>& own_files_args) {
  const std::string suffix = too_long_suffix();
  if (err.find(suffix) == std::string::npos) return;
  std::string kept;
  for (std::string_view line : lines_of(err)) {
    std::optional<std::vector<std::string>> names;
    if (line.ends_with(suffix)) names = relative_names(line.substr(0, line.size() - suffix.size()));
    base::UniqueFd parent;
    if (names) {
      auto opened = base::open_directory_beneath(
          root_fd, std::span<const std::string>(names->data(), names->size() - 1));
      if (opened) parent = std::move(*opened);
    }
    struct stat st {};
    if (!parent.valid() ||
        ::fstatat(parent.get(), names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      kept.append(line);
      kept += '\n';
      continue;
    }
    const bool tree = S_ISDIR(st.st_mode);
    const std::span<const std::string> below(names->data(), names->size() - (tree ? 0 : 1));
    auto args = args_below(tree ? tree_args : own_files_args, below);
    if (!args) {
      kept.append(line);
      kept += '\n';
      continue;
    }
    if (args->empty()) continue;
    std::string folder = ".";
    for (std::size_t i = 0; i + 1 < names->size(); ++i) folder += "/" + (*names)[i];
    if (tree) {
      passes.push_back({folder + "/" + names->back(), {}, std::move(*args)});
      continue;
    }
    auto same = std::find_if(passes.begin(), passes.end(), [&](const DeepPass& p) {
      return p.folder == folder && !p.files.empty();
    });
    if (same == passes.end()) {
      same = passes.insert(passes.end(), DeepPass{folder, {}, std::move(*args)});
    }
    same->files.push_back(names->back());
  }
  err = std::move(kept);
}

// The line of a deep pass as the first run would have printed it: "./rest"
// becomes "<folder>/rest". For a pass of a folder's own files, only lines
// about those files are kept (the others were the first run's).
std::optional<std::string> from_first_run(std::string_view line, const DeepPass& pass) {
  if (!line.starts_with("./")) return std::string(line);
  const std::string_view rest = line.substr(2);
  if (!pass.files.empty()) {
    const bool ours = std::any_of(pass.files.begin(), pass.files.end(), [&](const std::string& f) {
      return rest.starts_with(f) && rest.size() > f.size() && rest[f.size()] == ':';
    });
    if (!ours) return std::nullopt;
  }
  return pass.folder + "/" + std::string(rest);
}

// Feeds whole lines of a deep pass, given back from the first run's
// folder, to `sink`.
class DeepLines {
 public:
  DeepLines(const DeepPass& pass, SearchOutputFormatter& sink) : pass_(pass), sink_(sink) {}
  void feed(std::string_view bytes) {
    // ripgrep cuts its lines at --max-columns; one that still outgrows this
    // keeps its start (the path that is given back) and loses the rest.
    const std::size_t room = kMaxNamedPath - std::min(kMaxNamedPath, partial_.size());
    const std::size_t nl_at = bytes.find('\n');
    if (nl_at == std::string_view::npos && bytes.size() > room) {
      partial_.append(bytes.substr(0, room));
      return;
    }
    partial_.append(bytes);
    std::size_t from = 0;
    for (std::size_t nl = partial_.find('\n'); nl != std::string::npos;
         nl = partial_.find('\n', from)) {
      take(std::string_view(partial_).substr(from, nl - from));
      from = nl + 1;
    }
    partial_.erase(0, from);
  }
  void finish() {
    if (!partial_.empty()) take(partial_);
    partial_.clear();
  }

 private:
  void take(std::string_view line) {
    if (auto shown = from_first_run(line, pass_)) sink_.feed(*shown + "\n");
  }
  const DeepPass& pass_;
  SearchOutputFormatter& sink_;
  std::string partial_;
};

// The lines of GNU grep's -Z output ("{path}\0{rest}\n"), those of a file
// the include glob picks given on to `sink` as grep writes them without -Z
// ("{path}:{rest}\n"), the others dropped. Holds no more than one path.
class PickedLines {
 public:
  PickedLines(const IncludeGlob& glob, SearchOutputFormatter& sink) : glob_(glob), sink_(sink) {}
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      if (in_path_) {
        const std::size_t nul = bytes.find('\0');
        const std::string_view piece = bytes.substr(0, nul);
        const std::size_t room = kMaxNamedPath - path_.size();
        too_long_ = too_long_ || piece.size() > room;
        path_.append(piece.substr(0, room));
        if (nul == std::string_view::npos) return;
        bytes.remove_prefix(nul + 1);
        std::string_view relative = path_;
        if (relative.starts_with("./")) relative.remove_prefix(2);
        keep_ = !too_long_ && glob_.picks(relative);
        if (keep_) sink_.feed(path_ + ":");
        path_.clear();
        too_long_ = false;
        in_path_ = false;
      } else {
        const std::size_t nl = bytes.find('\n');
        const std::size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
        if (keep_) sink_.feed(bytes.substr(0, end));
        bytes.remove_prefix(end);
        if (nl != std::string_view::npos) in_path_ = true;
      }
    }
  }

 private:
  const IncludeGlob& glob_;
  SearchOutputFormatter& sink_;
  std::string path_;
  bool in_path_ = true;
  bool too_long_ = false;
  bool keep_ = false;
};

// The note of errors the search program met beside its matches.
std::string unsearched_note(std::string_view err) {
  std::vector<std::string> lines;
  for (std::string_view line : lines_of(err)) {
    const std::string decoded = base::decode_utf8_lossy(line);
    std::string text(base::trim_unicode(decoded));
    if (!text.empty()) lines.push_back(std::move(text));
  }
  // In one order whatever order a parallel search met them in.
  std::sort(lines.begin(), lines.end());
  std::string note = "not searched: ";
  for (std::size_t i = 0; i < lines.size() && i < kMaxNotedErrors; ++i) {
    if (i > 0) note += "; ";
    note += lines[i];
  }
  if (lines.size() > kMaxNotedErrors) {
    note += "; and " + std::to_string(lines.size() - kMaxNotedErrors) + " more";
  }
  return note;
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without PATH, where a program started by its bare name is looked for.
  // A PATH entry that never answers ends the search at the search's own
  // limit, as not found: the program is then started by its bare name,
  // whose start has its own bounds.
  auto found = base::find_executable(name, path != nullptr ? path : "/bin:/usr/bin",
                                     base::WaitBounds::within(kSearchLimit, {}));
  return found ? std::move(*found) : std::nullopt;
}

bool command_exists(const std::string& name) { return find_on_path(name).has_value(); }

std::vector<std::string> build_rg_args(const std::string& pattern, const std::string& target,
                                       const std::optional<std::string>& include, bool ignore_case,
                                       bool only_its_own_files) {
  std::vector<std::string> args = {
      "-n",   "--no-heading",         "--color", "never", "--max-count", "100", "--max-columns",
      "1000", "--max-columns-preview"};
  if (ignore_case) args.push_back("-i");
  if (target == ".") {
    for (const char* a : {"--glob", "!node_modules/**", "--glob", "!**/*.map"}) args.push_back(a);
  }
  if (include) {
    args.push_back("--glob");
    args.push_back(*include);
  }
  if (only_its_own_files) args.insert(args.end(), {"--max-depth", "1"});
  args.insert(args.end(), {"-e", pattern, "--", target});
  return args;
}

std::vector<std::string> build_grep_args(const std::string& pattern, const std::string& target,
                                         const std::optional<std::string>& include,
                                         bool ignore_case) {
  std::vector<std::string> args = {target == "." ? "-rn" : "-n", "--color=never", "-I", "-m",
                                   "100"};
  if (ignore_case) args.push_back("-i");
  if (target == ".") {
    // grep searches a file that no --include or --exclude matches unless
    // the first of them is an --include: the include globs come first, or
    // they would pick nothing out.
    if (include) {
      args.push_back("-Z");
      if (auto glob = IncludeGlob::parse(*include)) {
        for (const std::string& cut : glob->base_name_globs()) {
          args.push_back("--include");
          args.push_back(cut);
        }
      }
    }
    // With an include glob, the two exclusions are matched here with it
    // (IncludeGlob::picks), as ripgrep's later --glob overrides them.
    if (!include) {
      for (const char* a : {"--exclude-dir", "node_modules", "--exclude", "*.map"}) {
        args.push_back(a);
      }
    }
  }
  args.insert(args.end(), {"-e", pattern, "--", target});
  return args;
}

void SearchOutputFormatter::feed(std::string_view bytes) {
  std::size_t from = 0;
  for (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos;
       nl = bytes.find('\n', from)) {
    if (partial_.empty()) {
      take_line(bytes.substr(from, nl - from));
    } else {
      add_partial(bytes.substr(from, nl - from));
      end_partial();
    }
    from = nl + 1;
  }
  add_partial(bytes.substr(from));
}

void SearchOutputFormatter::add_partial(std::string_view bytes) {
  if (!cut_) {
    const std::size_t room = kLineHead - std::min(kLineHead, partial_.size());
    partial_.append(bytes.substr(0, std::min(room, bytes.size())));
    if (bytes.size() <= room) return;
    bytes.remove_prefix(room);
    cut_ = true;
  }
  if (bytes.size() >= kLineTail) {
    tail_.assign(bytes.substr(bytes.size() - kLineTail));
  } else {
    tail_.append(bytes);
    if (tail_.size() > 2 * kLineTail) tail_.erase(0, tail_.size() - kLineTail);
  }
}

void SearchOutputFormatter::end_partial() {
  // A line cut while it arrived is over 1000 characters whatever its bytes
  // (kLineHead holds more than 1000 of the widest): its clip takes the
  // first 700 from the head and the last 300 from the tail, as from the
  // whole line.
  if (cut_) partial_ += tail_;
  take_line(partial_);
  partial_.clear();
  tail_.clear();
  cut_ = false;
}

void SearchOutputFormatter::take_line(std::string_view raw) {
  if (raw.empty()) return;
  const std::string text = base::decode_utf8_lossy(raw);
  if (!base::trim_unicode(text).empty()) blank_ = false;
  ++total_;
  auto shown = util::clip_line_for_display(text);
  if (shown.clipped) ++clipped_;
  if (truncated_) return;
  if (edge_) {  // the edge line was not the last one after all
    edge_.reset();
    truncated_ = true;
    return;
  }
  if (kept_.size() == kMaxLines) {
    truncated_ = true;
    return;
  }
  const std::size_t before = kept_bytes_ + (kept_.empty() ? 0 : 1);  // with the joining line feed
  if (before + shown.text.size() + 1 <= kMaxBytes) {
    kept_bytes_ = before + shown.text.size();
    kept_.push_back(std::move(shown.text));
  } else if (before + shown.text.size() <= kMaxBytes) {
    edge_ = std::move(shown.text);
  } else {
    truncated_ = true;
  }
}

std::string SearchOutputFormatter::finish(const std::vector<std::string>& more_notes) {
  if (!partial_.empty()) end_partial();
  if (edge_) {
    kept_.push_back(std::move(*edge_));
    edge_.reset();
  }
  if (total_ == 0) return "";
  std::string text;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (i > 0) text += '\n';
    text += kept_[i];
  }
  std::vector<std::string> notes;
  if (total_ > kept_.size()) {
    notes.push_back("showing " + std::to_string(kept_.size()) + " of " + std::to_string(total_) +
                    " matches");
  }
  if (truncated_) notes.push_back("output capped at 16KB. Narrow path/include for more");
  if (clipped_ > 0) {
    notes.push_back(std::to_string(clipped_) + " long line(s) clipped to 1000 chars each");
  }
  notes.insert(notes.end(), more_notes.begin(), more_notes.end());
  return with_notes(std::move(text), notes);
}

std::string GrepTool::name() const { return "grep"; }

std::string GrepTool::description() const {
  return "Search file contents using regex patterns (powered by ripgrep if available, falling "
         "back to grep). Returns up to 100 matching lines with file paths and line numbers.";
}

nlohmann::json GrepTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"pattern", {{"type", "string"}, {"description", "Regex pattern to search for"}}},
        {"path",
         {{"type", "string"},
          {"description", "File or directory to search in (default: working directory)"}}},
        {"include",
         {{"type", "string"}, {"description", "Glob pattern to filter files (e.g. \"*.ts\")"}}},
        {"ignore_case",
         {{"type", "boolean"}, {"description", "Case insensitive search (default: false)"}}}}},
      {"required", {"pattern"}},
  };
}

const ToolPlaces& GrepTool::places() const {
  static const base::NeverDestroyed<ToolPlaces> places(ToolPlaces{
      .places = {{"path", PlaceKind::kFolderSearched, /*absent_is_cwd=*/true}},
      .texts = {"pattern", "include"},
      .nul_prefix = "Error: ",
      .mismatch_prefix = "Error: ",
  });
  return *places;
}

PlaceWait GrepTool::place_wait(const nlohmann::json&) const {
  return {.time_out_secs = std::chrono::duration<double>(kSearchLimit).count(),
          .cancelled = ToolResult::error("Search cancelled"),
          .timed_out = ToolResult::error("Search timed out after 30s")};
}

ToolResult GrepTool::unreachable(const nlohmann::json&, const std::string& reason) const {
  return ToolResult::error("Error: " + reason);
}

// Where the search runs, held from the judgement to the search: the
// program is started in `folder` and handed ".", or for a file, the file
// itself opened as its standard input ("-"), never a path again.
struct GrepTool::Place {
  std::shared_ptr<base::UniqueFd> folder;
  int file = -1;
  std::string target = ".";
  // The folder's path is longer than the kernel names: a program started
  // there learns where it is by listing each folder above (getcwd's climb).
  bool past_path_max = false;
};

// The program a search runs, and the bound on what it may read (none where
// the bound cannot be added to it).
struct GrepTool::Program {
  bool rg = false;
  std::string program;  // as started
  std::string file;     // the file found, whose bound it is
  std::shared_ptr<const ReadBound> bound;
  // The bound lets it read the whole workspace besides (kBoundWithWorkspace).
  bool workspace_readable = false;
  // It fails under the bound here, for what the repository's links lead
  // to outside: its failure is answered with kRefusedHereNote.
  bool refused_here = false;
  // No room was free for its verdict or its bound within the search's
  // bounds (EMFILE, ENFILE, ENOMEM, EAGAIN): answered naming that, never
  // run unbound.
  int short_of = 0;
};

// What the runs of a search ended with.
struct GrepTool::Outcome {
  base::Result<base::ExitStatus, base::OsError> status = base::ExitStatus{};
  std::string formatted;
  std::string err;
  // Every run ended with 1 ("nothing found") and printed only blanks.
  bool none_found = false;
  // A run ended with an error (neither 0 nor 1).
  bool failed = false;
  // The program was bound where it fails so (Program::refused_here).
  bool refused_here = false;
};

namespace {

ToolResult stopped_result(bool timed_out) {
  return ToolResult::error(timed_out ? "Search timed out after 30s" : "Search cancelled");
}

// Whether the kernel cannot name the folder open at `fd` by its path (a
// path longer than a page): what getcwd then climbs to learn.
bool past_path_max(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char path[64];
  return ::readlink(link.c_str(), path, sizeof path) < 0 && errno == ENAMETOOLONG;
}

// A line of a search program's errors about an ignore file names the file
// and the line ("<file>: line <n>: <what>"); what it quotes of that line
// (a glob as read, the character it stumbled on) is left out, so that no
// answer shows the lines of a file the call did not judge.
std::string without_quoted(std::string_view line) {
  static constexpr std::string_view kLine = ": line ";
  for (std::size_t at = line.find(kLine); at != std::string_view::npos;
       at = line.find(kLine, at + 1)) {
    std::size_t digits = at + kLine.size();
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == at + kLine.size() || !line.substr(digits).starts_with(": ")) continue;
    const std::size_t what = digits + 2;
    std::string_view said = line.substr(what);
    said = said.substr(0, said.find_first_of("'\"`"));
    while (!said.empty() && (said.back() == ' ' || said.back() == ':')) said.remove_suffix(1);
    return std::string(line.substr(0, what)) + std::string(said);
  }
  return std::string(line);
}

// Whether `path` ("./a/b", as a run in `folder` names an entry) stands
// beneath `folder` now, reached without following a link.
bool stands_beneath(int folder, std::string_view path) {
  if (path == ".") return true;
  auto names = relative_names(path);
  if (!names) return false;
  auto parent = base::open_directory_beneath(
      folder, std::span<const std::string>(names->data(), names->size() - 1));
  struct stat st {};
  return parent && ::fstatat(parent->get(), names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A run's errors as an answer may show them: ignore files by file and line
// (without_quoted); where the run could list folders outside `folder`, an
// entry named ("./…: …") only where it stands beneath it now, never a
// name it met through an entry exchanged for a link meanwhile.
std::string shown_errors(std::string_view err, int folder, bool lists_outside) {
  std::string shown;
  for (std::string_view line : lines_of(err)) {
    std::string kept = without_quoted(line);
    if (lists_outside && kept.starts_with("./")) {
      bool stands = false;
      for (std::size_t colon = kept.find(": "); colon != std::string::npos && !stands;
           colon = kept.find(": ", colon + 1)) {
        stands = stands_beneath(folder, std::string_view(kept).substr(0, colon));
      }
      if (!stands) kept = "an entry below the folder changed while it was searched";
    }
    shown += kept;
    shown += '\n';
  }
  // As the program ended it: untrimmed.
  if (!err.ends_with('\n') && !shown.empty()) shown.pop_back();
  return shown;
}

using Starter =
    std::function<base::Result<base::Child, base::SpawnError>(const base::SpawnOptions&)>;

}  // namespace

base::Result<GrepTool::Place, ToolResult> GrepTool::place(const nlohmann::json& arguments,
                                                          const ToolContext& context) const {
  const auto held = call_target(*this, arguments, cwd_, context);
  if (!held) return base::Err(held.error());
  base::FileTarget& reached = **held;
  Place place;
  struct stat st {};
  if (stat_entry(reached, st) == 0 && S_ISREG(st.st_mode)) {
    auto opened = open_entry(reached);
    if (!opened) {
      return base::Err(ToolResult::error("Error: " + base::OsError{opened.error()}.message()));
    }
    place.file = *opened;
    place.target = "-";
    place.folder = std::shared_ptr<base::UniqueFd>(*held, &reached.folder);
    return place;
  }
  auto opened = open_entry_folder(reached);
  if (!opened) {
    return base::Err(ToolResult::error("Error: " + base::OsError{opened.error()}.message()));
  }
  place.folder = std::shared_ptr<base::UniqueFd>(*held, &reached.entry);
  place.past_path_max = past_path_max(place.folder->get());
  return place;
}

base::Result<GrepTool::Program, ToolResult> GrepTool::program(const Place& place,
                                                              base::SteadyTime deadline,
                                                              const std::stop_token& cancel) const {
  // ripgrep (a companion beside the executable, else one on PATH), else
  // GNU grep; each bound by the kernel where the bound can be added to it
  // (BoundVerdicts), and run as it is where it cannot. A search of one
  // file reads only its standard input and walks nothing: it needs no
  // bound. A ripgrep whose configuration runs programs of its own choice
  // (--pre) cannot be held by a bound on reading: it runs unbound.
  const bool walks = place.target == ".";
  auto planned = base::call_bounded<Program>(
      base::WaitBounds(deadline, cancel),
      [companion = bin_dir_ ? std::optional(*bin_dir_ / "rg") : std::nullopt, probe = probe_,
       make = bound_, verdicts = verdicts_, folder = place.folder, walks, deadline,
       workspace = workspace_.value_or(cwd_), lists = place.past_path_max](std::stop_token stop) {
        Program chosen;
        struct stat companion_st {};
        if (companion && ::stat(companion->c_str(), &companion_st) == 0 &&
            S_ISREG(companion_st.st_mode)) {
          chosen.rg = true;
          chosen.program = chosen.file = companion->string();
        } else if (probe("rg")) {
          chosen.rg = true;
          chosen.program = "rg";
          chosen.file = find_on_path("rg").value_or("rg");
        } else {
          // Started by its bare name, as its messages name it.
          chosen.program = "grep";
          chosen.file = find_on_path("grep").value_or("grep");
        }
        if (!walks || (chosen.rg && rg_configuration(folder->get()).runs_programs)) return chosen;
        const ReadBoundMaker bound = make ? make : workspace_bound(workspace);
        // A descriptor wanted for a moment here is waited for within the
        // search's own bounds where none is free, never taken for a bound
        // the kernel refuses.
        const base::WaitBounds within(deadline, stop);
        const auto open_workspace = [&workspace, &within] {
          return folder_for_a_moment(workspace.string(), within);
        };
        // Where the verdict or the bound lacks room (a descriptor, memory,
        // a process slot), both are tried again within the search's bounds
        // (base::RoomToOpen); past them the search is answered naming what
        // it lacked: no verdict is kept from it, and no search runs unbound
        // or under a bound that left out what it could not open.
        base::RoomToOpen room(within);
        auto verdict = verdicts->bounded(chosen.file, folder->get(), open_workspace, bound, stop);
        while (!verdict && room_lacked(verdict.error().code) && room.again(verdict.error().code)) {
          verdict = verdicts->bounded(chosen.file, folder->get(), open_workspace, bound, stop);
        }
        if (!verdict && room_lacked(verdict.error().code)) {
          chosen.short_of = verdict.error().code;
          return chosen;
        }
        // The stop came first: what runs next is not started.
        const Bounding bounding = verdict ? *verdict : Bounding::kUnbound;
        if (bounding == Bounding::kUnbound) return chosen;
        chosen.workspace_readable = bounding == Bounding::kBoundWithWorkspace;
        chosen.refused_here = bounding == Bounding::kBoundRefusedHere;
        // The whole bound: a step that lacked room fails with that, any other
        // failure with EPERM (the kernel refuses the bound).
        const auto whole_bound = [&]() -> base::Result<ReadBound, base::OsError> {
          auto made = bound(folder->get(), chosen.file, stop);
          const auto refused = [&](const base::OsError& error) {
            return room_lacked(error.code) ? error : base::OsError{EPERM};
          };
          if (!made) return made;
          if (lists) {
            if (auto listed = made->list_every_folder(); !listed) {
              return base::Err(refused(listed.error()));
            }
          }
          if (chosen.workspace_readable) {
            const base::UniqueFd held = open_workspace();
            if (!held.valid()) return base::Err(base::OsError{errno});
            if (auto added = made->read_besides(held.get()); !added) {
              return base::Err(refused(added.error()));
            }
          }
          return made;
        };
        auto made = whole_bound();
        while (!made && room.again(made.error().code)) made = whole_bound();
        if (made) {
          chosen.bound = std::make_shared<const ReadBound>(std::move(*made));
        } else if (room_lacked(made.error().code)) {
          // Short of room past the search's bounds: no verdict on the
          // bound, and no search unbound.
          chosen.short_of = made.error().code;
        } else if (!stop.stop_requested()) {
          verdicts->unbind(chosen.file);
        }
        return chosen;
      },
      clock_);
  if (planned && planned->short_of != 0) {
    return base::Err(ToolResult::error("Error: " + base::OsError{planned->short_of}.message()));
  }
  if (!planned) {
    if (planned.error() == base::StepEnd::NotStarted) {
      return base::Err(ToolResult::error("Error: " + base::OsError{EAGAIN}.message()));
    }
    return base::Err(stopped_result(planned.error() == base::StepEnd::TimedOut));
  }
  return std::move(*planned);
}

ReadBoundMaker GrepTool::workspace_bound(const std::filesystem::path& workspace_path) {
  return [workspace_path](int folder, const std::string& program,
                          const std::stop_token& stop) -> base::Result<ReadBound, base::OsError> {
    base::UniqueFd workspace =
        folder_for_a_moment(workspace_path.string(), base::WaitBounds(base::kNoDeadline, stop));
    // A workspace not opened for want of a descriptor is not one that
    // cannot be told: whose each folder above is would be judged wrongly.
    if (!workspace.valid() && (errno == EMFILE || errno == ENFILE)) {
      return base::Err(base::OsError{errno});
    }
    return ReadBound::beneath(folder, program, stop, workspace.valid() ? workspace.get() : -1,
                              &FoldersWithoutIgnoreSources::process_wide());
  };
}

ToolResult GrepTool::runs(const Place& place, const Program& chosen, const Search& search,
                          base::SteadyTime deadline, const std::stop_token& cancel,
                          const std::function<void()>& started) const {
  const bool rg = chosen.rg;
  base::SpawnOptions options;
  options.ops = &child_ops_;
  options.cwd_fd = place.folder->get();
  options.stdin_mode = place.file >= 0 ? base::StdinMode::kDescriptor : base::StdinMode::kNull;
  options.stdin_fd = place.file;
  options.new_process_group = true;
  options.program = chosen.program;
  // GNU grep's include glob is matched here against each file's path.
  const std::optional<std::string>& include = search.include;
  std::shared_ptr<const IncludeGlob> picked;
  if (!rg && include && place.target == ".") {
    auto glob = IncludeGlob::parse(*include);
    if (!glob) return ToolResult::error("Error: " + glob.error());
    picked = std::make_shared<const IncludeGlob>(std::move(*glob));
  }
  const auto arguments_for = [&](const std::string& at) {
    return rg ? build_rg_args(search.pattern, at, include, search.ignore_case)
              : build_grep_args(search.pattern, at, include, search.ignore_case);
  };
  options.args = arguments_for(place.target);
  // Every run of the search program starts here: bound where the bound was
  // added; where the kernel now refuses it, unbound from then on.
  // Each start waits for its exec within the search's limit and cancel.
  const base::WaitBounds start_bounds = base::WaitBounds::within(kSearchLimit, cancel);
  const Starter start = [bound = chosen.bound, file = chosen.file, verdicts = verdicts_,
                         start_bounds](const base::SpawnOptions& run) {
    if (bound) {
      bool refused = false;
      auto child = bound->spawn(run, start_bounds, &refused);
      if (!refused) return child;
      verdicts->unbind(file);
    }
    return base::Child::spawn(run, start_bounds);
  };

  auto child = start(options);
  started();
  if (!child && child.error().code == ECANCELED && cancel.stop_requested()) {
    return ToolResult::error("Search cancelled");
  }
  if (!child && child.error().code == ETIMEDOUT) {
    return ToolResult::error("Search timed out after 30s");
  }
  if (!child) return ToolResult::error("Error: " + child.error().message());

  auto done = std::make_shared<base::OneShot<Outcome>>();
  std::stop_source abandon;
  // A directory search with ripgrep goes on below the entries it could not
  // reach by their paths (ripgrep opens each by its path from the folder
  // it started in): each is searched by a run of its own started in the
  // folder that holds it, held open from the first run's folder.
  const bool deep_passes = rg && place.target == ".";
  // A further run starts in a folder whose path may be longer than the
  // system takes, where ripgrep learns where it is by listing each folder
  // above (getcwd's own climb): its bound lets it list every folder too,
  // and read no more files than the first run's. Made, where a further
  // run is needed, within the search's limit and cancel.
  const ReadBoundMaker make = bound_ ? bound_ : workspace_bound(workspace_.value_or(cwd_));
  const auto deep_start =
      [bound = chosen.bound, file = chosen.file, make, folder = place.folder, verdicts = verdicts_,
       &clock = clock_, deadline, start,
       workspace = chosen.workspace_readable
                       ? std::optional(workspace_.value_or(cwd_))
                       : std::nullopt](const std::stop_token& stop) -> std::optional<Starter> {
    if (!bound) return start;
    using Listing = base::Result<std::shared_ptr<const ReadBound>, base::OsError>;
    auto made = base::call_bounded<Listing>(
        base::WaitBounds(deadline, stop),
        [make, folder, file, workspace, deadline](std::stop_token made_stop) -> Listing {
          const auto listing_bound = [&]() -> Listing {
            auto listing = make(folder->get(), file, made_stop);
            if (!listing) return base::Err(listing.error());
            if (auto listed = listing->list_every_folder(); !listed) {
              return base::Err(listed.error());
            }
            if (workspace) {
              const base::UniqueFd held = folder_for_a_moment(
                  workspace->string(), base::WaitBounds(base::kNoDeadline, made_stop));
              if (!held.valid()) return base::Err(base::OsError{errno});
              if (auto added = listing->read_besides(held.get()); !added) {
                return base::Err(added.error());
              }
            }
            return std::make_shared<const ReadBound>(std::move(*listing));
          };
          // Short of descriptors: tried again within the search's bounds.
          base::RoomToOpen room(base::WaitBounds(deadline, made_stop));
          auto listing = listing_bound();
          while (!listing && room.again(listing.error().code)) listing = listing_bound();
          return listing;
        },
        clock);
    // A bound left unmade by the cancel is no reason to start unbound.
    if (!made || stop.stop_requested()) return std::nullopt;
    if (!*made) {
      const int error = made->error().code;
      // Still short of room: each further run answers that it lacked it,
      // never started under a bound without what it needs.
      if (room_lacked(error)) {
        return Starter(
            [error](const base::SpawnOptions&) -> base::Result<base::Child, base::SpawnError> {
              return base::Err(base::SpawnError{error});
            });
      }
      return start;
    }
    return Starter([listing = **made, file, verdicts, stop](const base::SpawnOptions& run) {
      // Within the collector's stop, which the search's limit and cancel fire.
      const base::WaitBounds within(base::kNoDeadline, stop);
      bool refused = false;
      auto child = listing->spawn(run, within, &refused);
      if (!refused) return child;
      verdicts->unbind(file);
      return base::Child::spawn(run, within);
    });
  };
  // Whether the first run may list folders outside its own (its bound
  // lets it, to learn where it is; unbound, nothing keeps it in).
  const bool first_lists = place.past_path_max;
  std::jthread collector(
      [done, child = std::move(*child), stop = abandon.get_token(), options, folder = place.folder,
       refused_here = chosen.refused_here, deep_passes, deep_start, picked, first_lists,
       deep_args = arguments_for("."),
       own_files_args = build_rg_args(search.pattern, ".", include, search.ignore_case,
                                      /*only_its_own_files=*/true)]() mutable {
        SearchOutputFormatter out;
        std::optional<PickedLines> picked_lines;
        if (picked) picked_lines.emplace(*picked, out);
        PassEnd first = pump_pass(child, stop, [&](std::string_view bytes) {
          if (picked_lines) {
            picked_lines->feed(bytes);
          } else {
            out.feed(bytes);
          }
        });
        if (first.stopped) return;
        if (!first.status) {
          done->set(Outcome{base::Err(first.status.error()), {}, {}, false, true});
          return;
        }
        const auto ended_in_error = [](const base::ExitStatus& status) {
          return status.code() != 0 && status.code() != 1;
        };
        Outcome outcome;
        outcome.refused_here = refused_here;
        outcome.status = first.status;
        outcome.failed = ended_in_error(*first.status);
        bool none_found = first.status->code() == 1 && out.blank();
        std::string err = shown_errors(first.err, folder->get(), first_lists);
        std::vector<DeepPass> passes;
        if (deep_passes) take_too_long(err, folder->get(), passes, deep_args, own_files_args);
        std::optional<Starter> start;
        if (!passes.empty()) {
          start = deep_start(stop);
          if (!start) return;  // the limit or the cancel came first
        }
        for (std::size_t i = 0; i < passes.size(); ++i) {
          const DeepPass pass = passes[i];
          base::SpawnOptions deep = options;
          deep.args = pass.args;
          auto names = relative_names(pass.folder);
          auto held = names ? base::open_directory_beneath(folder->get(), *names)
                            : base::open_directory_beneath(folder->get(), {});
          if (!held) {
            err += base::beneath_error_text(".", held.error()) + "\n";
            outcome.failed = true;
            continue;
          }
          deep.cwd_fd = held->get();
          auto deep_child = (*start)(deep);
          if (!deep_child) {
            err += pass.folder + ": " + deep_child.error().message() + "\n";
            outcome.failed = true;
            continue;
          }
          DeepLines lines(pass, out);
          PassEnd end =
              pump_pass(*deep_child, stop, [&lines](std::string_view bytes) { lines.feed(bytes); });
          if (end.stopped) return;
          lines.finish();
          if (!end.status) {
            done->set(Outcome{base::Err(end.status.error()), {}, {}, false, true});
            return;
          }
          if (end.status->code() != 1) none_found = false;
          if (ended_in_error(*end.status)) outcome.failed = true;
          std::string deep_err;
          for (std::string_view line : lines_of(end.err)) {
            if (auto shown = from_first_run(line, pass)) deep_err += *shown + "\n";
          }
          // A further run may list every folder: what it names is shown only
          // where it stands beneath the folder searched.
          deep_err = shown_errors(deep_err, folder->get(), /*lists_outside=*/true);
          take_too_long(deep_err, folder->get(), passes, deep_args, own_files_args);
          err += deep_err;
        }
        outcome.none_found = none_found && out.blank();
        std::vector<std::string> notes;
        // Matches found beside parts it could not search: said in a note.
        if (outcome.failed && !base::trim_unicode(base::decode_utf8_lossy(err)).empty()) {
          notes.push_back(unsearched_note(err));
        }
        outcome.formatted = out.finish(notes);
        outcome.err = std::move(err);
        done->set(std::move(outcome));
      });

  const auto waited = done->wait_until(clock_, deadline, cancel);
  if (waited != base::WaitStatus::Ready) {
    abandon.request_stop();
    collector.join();
    return stopped_result(waited == base::WaitStatus::TimedOut);
  }
  collector.join();
  return answer(done->take());
}

ToolResult GrepTool::answer(Outcome outcome) {
  if (!outcome.status) return ToolResult::error("Error: " + outcome.status.error().message());
  // Failed under the bound where the repository's links lead it outside:
  // its own error, and why it was not run unbound.
  if (outcome.refused_here && outcome.failed && outcome.formatted.empty()) {
    std::string said = base::decode_utf8_lossy(outcome.err);
    if (!said.empty() && !said.ends_with('\n')) said += '\n';
    return ToolResult::error("Error: " + said + kRefusedHereNote);
  }
  if (outcome.none_found) return ToolResult::text("No matches found.");
  if (!outcome.formatted.empty()) return ToolResult::text(std::move(outcome.formatted));
  if (outcome.err.empty()) return ToolResult::text("No matches found.");
  return ToolResult::error("Error: " + base::decode_utf8_lossy(outcome.err));
}

ToolResult GrepTool::execute(const nlohmann::json& arguments, const ToolContext& context) const {
  if (auto refusal = util::nul_path_refusal(places(), arguments, cwd_)) {
    return ToolResult::error(std::move(*refusal));
  }
  const auto pattern = string_arg(arguments, "pattern");
  if (!pattern) return ToolResult::error("Missing required parameter: pattern");
  const Search search{*pattern, string_arg(arguments, "include"),
                      flag_arg(arguments, "ignore_case")};
  // Every step from here is within the search's limit and its cancel:
  // its turn among the searches running, finding the program, deciding its
  // bound, reading what the bound lets it read, and the search itself.
  const auto deadline = clock_.now() + kSearchLimit;
  const std::stop_token cancel = context.cancel.value_or(std::stop_token{});
  // A turn is waited for only where descriptors are short: at the limit
  // with none free for it, the search answers naming that. It is held
  // while the search starts, where it holds some descriptors and waits for
  // more; once its program has started, what it holds goes at the
  // program's end, which waits for nothing of this process's.
  auto turn = SearchTurns::process().enter(clock_, deadline, cancel);
  if (!turn) {
    if (cancel.stop_requested()) return stopped_result(false);
    return ToolResult::error("Error: " + base::OsError{EMFILE}.message());
  }
  // The call is answered at its cancel, whatever this thread waits on
  // then: its turn goes with the answer.
  const std::stop_callback answered(cancel, [&turn]() noexcept { turn->give_back(); });
  auto held = place(arguments, context);
  if (!held) return std::move(held.error());
  auto chosen = program(*held, deadline, cancel);
  if (!chosen) return std::move(chosen.error());
  return runs(*held, *chosen, search, deadline, cancel, [&turn] { turn->give_back(); });
}

}  // namespace tessaron::tools::files
