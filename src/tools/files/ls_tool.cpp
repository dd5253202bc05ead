/*
 * Answers a request to list one folder with its sorted entry names, one per line, and notes on
 * what was cut. A call resolves and opens the folder first, so path errors are answered before a
 * thread is started. The listing itself runs on a background thread, which hands its outcome to
 * the waiting call through a shared one-shot. The call waits for a fixed budget at most, so the
 * thread may outlive it and must own what it uses. The entry limit is applied while listing, the
 * byte limit only to the joined text.
 */
#include "tools/files/ls_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "base/background_threads.h"
#include "base/cancel.h"
#include "base/directory_entries.h"
#include "base/never_destroyed.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "tools/files/file_args.h"
#include "tools/files/reach.h"
#include "tools/files/write_edit_tools.h"
#include "tools/util/nul_check.h"
#include "tools/util/path.h"
#include "tools/util/truncate.h"

namespace tessaron::tools::files {

namespace {

// The figures of these limits are also written out in description(), parameters() and the messages
// of execute(), so they have to change together.
constexpr std::uint64_t kDefaultEntryLimit = 500;
constexpr std::size_t kMaxListingBytes = 51200;
constexpr auto kListBudget = std::chrono::seconds(5);
// Doubles as a marker: execute() compares the listing's error with this text to tell a cancelled
// listing from a system error.
constexpr std::string_view kAborted = "Aborted";

// A call without a token can't be cancelled this way.
bool cancelled(const std::optional<std::stop_token>& cancel) {
  return cancel && cancel->stop_requested();
}

// Different byte names can decode to the same lossy text, so the raw bytes are kept to settle
// their order.
struct Entry {
  std::string raw;    // the name's bytes
  std::string name;   // lossy text
  std::string lower;  // sort key
  bool directory = false;
};

}  // namespace

// Reads and sorts the whole folder before applying `limit`, so the entries returned are the first
// in sort order, not the first the system happens to give.
base::Result<LsOutput, std::string> list_directory(int dir_fd, std::uint64_t limit,
                                                   std::optional<std::stop_token> cancel) {
  std::vector<Entry> entries;
  bool aborted = false;
  const int failed =
      base::for_each_directory_entry(dir_fd, [&](std::string_view raw, unsigned char) {
        if (cancelled(cancel)) {
          aborted = true;
          return false;
        }
        struct stat st {};
        const std::string name(raw);
        // An entry that can't be examined, such as one removed since it was read, is left out
        // without failing the listing. Links are not followed, so a link to a folder is listed
        // without the "/".
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        Entry e;
        e.raw = name;
        e.name = base::decode_utf8_lossy(raw);
        e.lower = base::to_lower_unicode(e.name);
        e.directory = S_ISDIR(st.st_mode);
        entries.push_back(std::move(e));
        return true;
      });
  if (aborted) return base::Err(std::string(kAborted));
  // A folder that cannot be read at all is the system's text; one whose
  // reading fails part-way gives what was read.
  if (failed != 0 && entries.empty()) return base::Err(std::string(std::strerror(failed)));
  // Case is ignored first, then raw bytes decide: "b", "a", "B" become "a", "B", "b", as "B" is
  // the smaller byte. The order thus doesn't depend on how the folder was read.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.raw < b.raw;
  });
  LsOutput out;
  for (const Entry& e : entries) {
    if (cancelled(cancel)) return base::Err(std::string(kAborted));
    // Tested before adding, so truncation is reported only when a further entry exists: with a
    // limit of 2, two entries are complete and three are truncated.
    if (out.entries.size() == limit) {
      out.truncated = true;
      break;
    }
    out.entries.push_back(e.directory ? e.name + "/" : e.name);
  }
  return out;
}

std::string LsTool::name() const { return "ls"; }

std::string LsTool::description() const {
  return "List directory contents. Returns entries sorted alphabetically, with '/' suffix for "
         "directories. Includes dotfiles. Output is truncated to 500 entries or 50KB (whichever "
         "is hit first).";
}

nlohmann::json LsTool::parameters() const {
  return {
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"},
          {"description", "Directory to list (default: current working directory)"}}},
        {"limit",
         {{"type", "integer"},
          {"description", "Maximum number of entries to return (default: 500)"}}}}},
  };
}

std::optional<std::vector<std::string>> LsTool::prompt_guidelines() const {
  return std::vector<std::string>{"Use ls to view directory contents instead of bash ls."};
}

const ToolPlaces& LsTool::places() const {
  static const base::NeverDestroyed<ToolPlaces> places(ToolPlaces{
      .places = {{"path", PlaceKind::kFolderListed, /*absent_is_cwd=*/true}},
      .nul_prefix = "List directory failed: ",
      .mismatch_prefix = "Cannot read directory: ",
  });
  return *places;
}

ToolResult LsTool::unreachable(const nlohmann::json& arguments, const std::string& reason) const {
  // Nothing there is "not found"; a place that could not be looked at is
  // not said to be missing.
  if (names_nothing(reason)) {
    // Resolved the same way as in execute(), so both name the same path in their "not found" text.
    const auto dir = string_arg(arguments, "path");
    return ToolResult::error("Path not found: " +
                             (dir ? util::resolve_path(*dir, cwd_) : cwd_).string());
  }
  return ToolResult::error("Cannot read directory: " + reason);
}

ToolResult LsTool::execute(const nlohmann::json& arguments, const ToolContext& context) const {
  if (auto refusal = util::nul_path_refusal(places(), arguments, cwd_)) {
    return ToolResult::error(std::move(*refusal));
  }
  const auto path_arg = string_arg(arguments, "path");
  const std::filesystem::path path = path_arg ? util::resolve_path(*path_arg, cwd_) : cwd_;
  // A limit of 0 is raised to 1; with 0 nothing would be kept and a full folder would be answered
  // as "(empty directory)".
  const std::uint64_t limit =
      std::max<std::uint64_t>(count_arg(arguments, "limit").value_or(kDefaultEntryLimit), 1);

  // The folder is reached where the path resolved, through the folder that
  // resolution holds (where a caller judged the call, the place judged),
  // however long the path. Only where nothing is there is it "not found":
  // a place that could not be looked at is not said to be missing.
  auto target = call_target(*this, arguments, cwd_, context);
  if (!target) return std::move(target).error();
  if (!*target) return ToolResult::error("Path not found: " + path.string());
  struct stat st {};
  if (const int failed = stat_entry(**target, st); failed != 0) {
    if (failed == ENOENT || failed == ENOTDIR) {
      return ToolResult::error("Path not found: " + path.string());
    }
    return ToolResult::error("Cannot read directory: " + std::string(std::strerror(failed)));
  }
  if (!S_ISDIR(st.st_mode)) return ToolResult::error("Not a directory: " + path.string());
  auto opened = open_entry(**target);
  if (!opened) {
    return ToolResult::error("Cannot read directory: " +
                             std::string(std::strerror(opened.error())));
  }
  // Held by the listing, which may outlive the call.
  const std::shared_ptr<base::FileTarget> folder = *target;
  const int listed = *opened;

  // The listing's answer, or the text of a listing thread that failed.
  struct Outcome {
    std::optional<base::Result<LsOutput, std::string>> listing;
    std::string failure;
  };
  auto done = std::make_shared<base::OneShot<Outcome>>();
  // Taken before the thread is started, so the time to start it counts against the budget.
  const auto deadline = clock_.now() + kListBudget;
  try {
    // A listing that outlives its budget runs to its end on its own; it
    // only touches what it owns and the shared one-shot. The process's end
    // stops it as the call's cancel does.
    const bool started = base::BackgroundThreads::process_wide().start(
        [done, folder, listed, limit, cancel = context.cancel, hook = before_listing_,
         lister = lister_](std::stop_token end) {
          base::ChildStopSource stop(cancel.value_or(std::stop_token{}));
          // Declared after `stop` and so destroyed before it: the callback can't run on a stop
          // source that is gone.
          std::stop_callback ending(end, [&stop]() noexcept { stop.request_stop(); });
          try {
            if (hook) hook();
            done->set(Outcome{lister(listed, limit, stop.get_token()), {}});
          } catch (const std::exception& e) {
            // Setting the one-shot here too lets the call report the failure instead of waiting
            // out its budget.
            done->set(Outcome{std::nullopt, e.what()});
          }
        });
    if (!started) return ToolResult::error(std::string(kAborted));
  } catch (const std::exception& e) {
    return ToolResult::error(std::string("List directory failed: ") + e.what());
  }
  // The wait itself doesn't look at the cancel token. A cancel ends it early only once the listing
  // notices and hands back its "Aborted".
  if (done->wait_until(clock_, deadline) != base::WaitStatus::Ready) {
    return ToolResult::error("List directory timed out (5s limit). Try a smaller directory.");
  }
  Outcome outcome = done->take();
  // Two levels of failure: no listing at all means the thread threw, while a listing holding an
  // error means the folder couldn't be read or the call was cancelled.
  if (!outcome.listing) return ToolResult::error("List directory failed: " + outcome.failure);
  const auto& listing = *outcome.listing;
  if (!listing) {
    if (listing.error() == kAborted) return ToolResult::error(std::string(kAborted));
    return ToolResult::error("Cannot read directory: " + listing.error());
  }
  if (listing->entries.empty()) return ToolResult::text("(empty directory)");

  std::string joined;
  for (std::size_t i = 0; i < listing->entries.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += listing->entries[i];
  }
  // The line limit is switched off with the largest value because the entries were already
  // counted; only bytes can cut here.
  auto cut = util::truncate_head(joined, std::numeric_limits<std::size_t>::max(), kMaxListingBytes);
  std::vector<std::string> notes;
  if (listing->truncated) {
    // Suggests double the limit, 500 becoming 1000, and stays at the largest value where doubling
    // would wrap round to a small number.
    const std::uint64_t more = limit > std::numeric_limits<std::uint64_t>::max() / 2
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : limit * 2;
    notes.push_back(std::to_string(limit) +
                    " entries limit reached. Use limit=" + std::to_string(more) + " for more");
  }
  if (cut.truncated) notes.push_back("50KB limit reached");
  return ToolResult::text(with_notes(std::move(cut.content), notes));
}

}  // namespace tessaron::tools::files
