#include "tools/backup/restore_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/capped_read.h"
#include "base/descriptor_budget.h"
#include "base/directory_flush.h"
#include "base/fd_write.h"
#include "base/file_name_limit.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "tools/backup/private_dirs.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::Result;

constexpr std::string_view kRecordsDir = "restoring";
constexpr std::size_t kRandomDigits = 16;
// Far above a record of the largest batch a rollback writes.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;

// 16 random lower-case hexadecimal digits.
std::string random_part() {
  std::string random;
  for (const char c : base::new_uuid_v4()) {
    if (c != '-' && random.size() < kRandomDigits) random += c;
  }
  return random;
}

// ".tessaron-restore.<pid>.<random>.tmp": how every temporary's name ends.
std::string temporary_suffix(pid_t pid, const std::string& random) {
  return ".tessaron-restore." + std::to_string(pid) + "." + random + ".tmp";
}

// "<name>.<n>.tessaron-restore.<pid>.<random>.tmp", the name cut (at a
// UTF-8 character boundary) so the whole fits the folder's name limit
// (`limit`). `n`, the file's place in its batch, keeps two temporaries apart
// where their names differ only in what a file system folds (letter case).
// `suffix` is temporary_suffix for this process.
std::string temporary_name(const std::string& name, std::size_t n, const std::string& suffix,
                           std::size_t limit) {
  std::string ending(".");
  ending.append(std::to_string(n)).append(suffix);
  return base::name_within(name, ending, limit);
}

// One temporary a record names.
struct Entry {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  std::string copy;  // what it was written from, below its session; empty: not recorded
};

// The records of temporaries that name the copy each is written from.
constexpr std::string_view kTemporariesSuffix = ".temporaries";

struct Record {
  pid_t pid = 0;
  // When the process started (clock ticks since boot, /proc/<pid>/stat);
  // 0 when that could not be read.
  unsigned long long started = 0;
  std::vector<Entry> entries;
};

template <class T>
bool read_number(std::string_view& text, char end, T& out) {
  const std::size_t stop = text.find(end);
  if (stop == std::string_view::npos) return false;
  const auto [ptr, error] = std::from_chars(text.data(), text.data() + stop, out);
  if (error != std::errc() || ptr != text.data() + stop) return false;
  text.remove_prefix(stop + 1);
  return true;
}

// "<pid> <start time>\n" and per temporary "<dev> <ino> <name>\0", and,
// `with_copies` (a record named "<random>.temporaries"), "<copy>\0" after
// each name: the copy below the session directory it is written from. The
// records of older builds name one temporary each, "<pid> <start> <dev>
// <ino>\n<name>" or, older still, "<pid> <dev> <ino>\n<name>". The record
// file's random part is `random`, and every name has the form
// temporary_name gives for that pid and random part; nullopt for anything
// else, so a record can only ever name temporaries of its own.
std::optional<Record> parse_record(std::string_view text, const std::string& random,
                                   bool with_copies) {
  Record record;
  const std::size_t line = text.find('\n');
  if (line == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, line + 1);
  text.remove_prefix(line + 1);
  if (!read_number(head, ' ', record.pid)) return std::nullopt;
  const auto own_form = [&](const std::string& name) {
    const std::string suffix = temporary_suffix(record.pid, random);
    return name.size() > suffix.size() && name.ends_with(suffix) &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
  };
  if (std::count(head.begin(), head.end(), ' ') != 0) {
    // An older build's record of one temporary.
    if (with_copies) return std::nullopt;
    Entry entry;
    if (std::count(head.begin(), head.end(), ' ') == 2 && !read_number(head, ' ', record.started)) {
      return std::nullopt;
    }
    if (!read_number(head, ' ', entry.dev) || !read_number(head, '\n', entry.ino)) {
      return std::nullopt;
    }
    entry.name = std::string(text);
    if (!own_form(entry.name)) return std::nullopt;
    record.entries.push_back(std::move(entry));
    return record;
  }
  if (!read_number(head, '\n', record.started)) return std::nullopt;
  auto field = [&text](std::string& into) {
    const std::size_t stop = text.find('\0');
    if (stop == std::string_view::npos) return false;
    into = std::string(text.substr(0, stop));
    text.remove_prefix(stop + 1);
    return true;
  };
  // An entry a crash cut short ends the list: the temporaries before it
  // are named whole (what the cut one named is found by its name and
  // bytes, remove_left_temporaries). A whole name of another form is no record
  // of this runtime's.
  while (!text.empty()) {
    Entry entry;
    if (!read_number(text, ' ', entry.dev) || !read_number(text, ' ', entry.ino) ||
        !field(entry.name)) {
      break;
    }
    if (!own_form(entry.name)) return std::nullopt;
    if (with_copies && !field(entry.copy)) break;
    record.entries.push_back(std::move(entry));
  }
  if (record.entries.empty()) return std::nullopt;
  return record;
}

unsigned long long own_start_time() {
  static const unsigned long long started = process_start_time("self");
  return started;
}

// "<pid> <start>\n": the head of every record.
std::string record_head() {
  return std::to_string(::getpid()) + " " + std::to_string(own_start_time()) + "\n";
}

// Flushes the record open at `fd` (its data: the name is flushed with its
// folder); a flush the file system does not offer counts as done. 0 or the
// errno value.
int flush_file(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    return base::directory_flush_not_offered(errno) ? 0 : errno;
  }
  return 0;
}

// How the name of a record being written ends: it is renamed to its own
// name only once whole and flushed, so that a record is never seen cut
// short or empty while its writer runs (its head names the writer). A file
// by this name names nothing made yet (what a record names is made only
// once it has its own name), so readers pass over it by its name without
// opening it (load); a kill leaves it unread.
constexpr std::string_view kWritingSuffix = ".writing";

RestoreTemporaries::WritingHook& writing_hook() {
  static RestoreTemporaries::WritingHook hook;
  return hook;
}

// Makes the record `record` in the records folder open at `records`,
// holding `text`, by `flags` (O_APPEND, for one added to later): written
// whole under its writing name, flushed, renamed to its own and flushed
// with the folder that names it, before anything it names is made. A crash
// leaves no record or the whole of it. Its descriptor, open for writing.
Result<base::UniqueFd, BackupError> place_record(int records, const std::string& record,
                                                 const std::string& text, int flags = 0) {
  const std::string writing = record + std::string(kWritingSuffix);
  base::UniqueFd out(base::open_at(records, writing.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags,
                                   0600));
  if (!out.valid()) return Err(BackupError::from_errno(errno));
  if (writing_hook()) writing_hook()(record);
  int error = base::write_all(out.get(), text);
  if (error == 0) error = flush_file(out.get());
  if (error == 0 && ::renameat(records, writing.c_str(), records, record.c_str()) != 0) {
    error = errno;
  }
  if (error == 0) error = base::flush_directory(base::posix_file_ops(), records);
  if (error != 0) {
    ::unlinkat(records, writing.c_str(), 0);
    ::unlinkat(records, record.c_str(), 0);
    return Err(BackupError::from_errno(error));
  }
  return out;
}

// Writes a new record "<random><suffix>" holding `text` (place_record);
// its name.
Result<std::string, BackupError> write_record(int records, std::string_view suffix,
                                              const std::string& text) {
  const std::string record = random_part() + std::string(suffix);
  auto placed = place_record(records, record, text);
  if (!placed) return Err(std::move(placed).error());
  if (placed->close() != 0) {
    const int error = errno;
    ::unlinkat(records, record.c_str(), 0);
    return Err(BackupError::from_errno(error));
  }
  return record;
}

std::optional<Record> read_record(const std::filesystem::path& path) {
  base::UniqueFd fd(
      base::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto text = base::read_capped(fd.get(), kMaxRecordBytes);
  if (!text) return std::nullopt;
  const std::string file = path.filename().native();
  const bool with_copies = file.ends_with(kTemporariesSuffix);
  return parse_record(*text,
                      with_copies ? file.substr(0, file.size() - kTemporariesSuffix.size()) : file,
                      with_copies);
}

// A pid alone repeats (a server restarted as pid 1 of a container): the
// process must also have started when the recorded one did. One whose start
// cannot be read is taken to run.
bool process_runs(const Record& record) {
  if (record.pid <= 0 || (::kill(record.pid, 0) != 0 && errno != EPERM)) return false;
  if (record.started == 0) return true;
  const unsigned long long started = process_start_time(std::to_string(record.pid));
  return started == 0 || started == record.started;
}

// The plain names in `dir`; empty when it cannot be listed.
std::vector<std::string> list_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  DIR* listing = base::open_listing(dir.c_str());
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

constexpr std::string_view kHoldingSuffix = ".held";

// After the head ("<pid> <start>\n", read_body): "<dev> <ino> <relative
// dir>\0<name>\0<token>\0" (older builds wrote no token), the name of the
// form ".tessaron-held.<36 characters>" and the folder below the workspace
// holding no "..".
std::optional<RestoreTemporaries::Holding> parse_holding(std::string_view text) {
  RestoreTemporaries::Holding holding;
  if (!read_number(text, ' ', holding.dev) || !read_number(text, ' ', holding.ino)) {
    return std::nullopt;
  }
  const std::size_t stop = text.find('\0');
  if (stop == std::string_view::npos) return std::nullopt;
  holding.relative_dir = std::string(text.substr(0, stop));
  text.remove_prefix(stop + 1);
  // What a crash cut short is read as far as it goes (a build that did not
  // flush the record before making the folder): the start of the name, or
  // of the token.
  const std::size_t end = text.find('\0');
  holding.name = std::string(text.substr(0, end));
  holding.name_cut = end == std::string_view::npos;
  text.remove_prefix(holding.name_cut ? text.size() : end + 1);
  if (!text.empty()) {
    const std::size_t token_end = text.find('\0');
    if (token_end == 0 || (token_end != std::string_view::npos && token_end + 1 != text.size())) {
      return std::nullopt;
    }
    holding.token = std::string(text.substr(0, token_end));
    holding.token_cut = token_end == std::string_view::npos;
  }
  constexpr std::string_view kPrefix = ".tessaron-held.";
  constexpr std::size_t kWhole = kPrefix.size() + 36;
  const bool named =
      holding.name_cut
          ? (holding.name.size() < kPrefix.size() ? kPrefix.starts_with(holding.name)
                                                  : holding.name.starts_with(kPrefix)) &&
                holding.name.size() <= kWhole
          : holding.name.starts_with(kPrefix) && holding.name.size() == kWhole;
  if (!named || holding.name.find('/') != std::string::npos ||
      (holding.relative_dir.empty() ? false : holding.relative_dir.front() == '/')) {
    return std::nullopt;
  }
  for (const auto& part : std::filesystem::path(holding.relative_dir)) {
    if (part == "..") return std::nullopt;
  }
  return holding;
}

constexpr std::string_view kMadeSuffix = ".made";
constexpr std::string_view kAsideSuffix = ".aside";

// What a record holds after its head ("<pid> <start>\n"), read whole.
// `runs` where its writer still runs (it is another session's, its process
// runs); `headless` where a crash cut it short within its head (written in
// one write with the rest, by a build that did not flush it first: this
// build's records are seen only whole), so its writer is not known from
// it. A copy of its own: a view into the text read would not survive the
// text's move out of here (a short one lies inside the string object
// itself). None where it cannot be read.
struct RecordBody {
  std::string text;
  bool runs = false;
  bool headless = false;
};
std::optional<RecordBody> read_body(const std::filesystem::path& path, bool own) {
  base::UniqueFd fd(
      base::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto text = base::read_capped(fd.get(), kMaxRecordBytes);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  pid_t pid = 0;
  unsigned long long started = 0;
  RecordBody body;
  if (rest.find('\n') == std::string_view::npos) {
    body.headless = true;
    body.text = std::string(rest);
    return body;
  }
  if (!read_number(rest, ' ', pid) || !read_number(rest, '\n', started)) return std::nullopt;
  body.runs = !own && process_runs(Record{pid, started, {}});
  body.text = std::string(rest);
  return body;
}

// "<folder>\0<token>\0" (older builds wrote no token): a moved-aside
// folder's plain name, never "." or ".." or one of the runtime's own. A
// token a crash cut short is read as far as it goes; a folder's name cut
// short gives none (the folder is then found by when it was made,
// torn_asides).
std::optional<RestoreTemporaries::LeftAside> parse_aside(std::string_view body) {
  const std::size_t end = body.find('\0');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  RestoreTemporaries::LeftAside aside;
  aside.folder = std::string(body.substr(0, end));
  body.remove_prefix(end + 1);
  if (!body.empty()) {
    const std::size_t token_end = body.find('\0');
    if (token_end == 0 || (token_end != std::string_view::npos && token_end + 1 != body.size())) {
      return std::nullopt;
    }
    aside.token = std::string(body.substr(0, token_end));
    aside.token_cut = token_end == std::string_view::npos;
  }
  aside.older = aside.token.empty() && !aside.token_cut;
  if (aside.folder.find('/') != std::string::npos || aside.folder.front() == '.') {
    return std::nullopt;
  }
  return aside;
}

// A path below the workspace or a session: relative, without "..".
bool plain_below(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

// An entry a kill or crash cut short after its path: the name may have
// been made (RestoreTemporaries::Made::cut). `source` is kept where it is
// whole.
std::optional<RestoreTemporaries::Made> cut_entry(std::string relative,
                                                  std::optional<std::string> source) {
  if (!plain_below(relative) || (source && !source->empty() && !plain_below(*source))) {
    return std::nullopt;
  }
  RestoreTemporaries::Made made;
  made.relative = std::move(relative);
  made.source = source.value_or(std::string());
  made.bits_of_copy = true;
  made.cut = true;
  return made;
}

// An older build's record: "<dir dev> <dir ino> <dev> <ino> <relative>\0
// <source>\0" per file, written once the name was made and before its
// fill (the numbers are no proof of anything and are passed over); an
// entry cut short by a kill or crash ends the list, and is read as far as
// it names a file (cut_entry): that build made the name first.
std::vector<RestoreTemporaries::Made> parse_older_made(std::string_view text) {
  std::vector<RestoreTemporaries::Made> out;
  while (!text.empty()) {
    RestoreTemporaries::Made made;
    std::uint64_t number = 0;
    if (!read_number(text, ' ', number) || !read_number(text, ' ', number) ||
        !read_number(text, ' ', number) || !read_number(text, ' ', number)) {
      break;
    }
    const std::size_t relative_end = text.find('\0');
    if (relative_end == std::string_view::npos) break;
    made.relative = std::string(text.substr(0, relative_end));
    text.remove_prefix(relative_end + 1);
    const std::size_t source_end = text.find('\0');
    if (source_end == std::string_view::npos) {
      if (auto cut = cut_entry(std::move(made.relative), std::nullopt))
        out.push_back(std::move(*cut));
      break;
    }
    made.source = std::string(text.substr(0, source_end));
    text.remove_prefix(source_end + 1);
    if (!plain_below(made.relative) || (!made.source.empty() && !plain_below(made.source))) break;
    made.bits_of_copy = true;
    out.push_back(std::move(made));
  }
  return out;
}

// "<relative>\0<source>\0<mode> <uid> <gid>\0<replaced>\0\n" per file; an
// entry cut short by a kill or a crash (no "\0\n" at its end) ends the list.
// Its name is made only after the entry is flushed, but an older build did
// not flush, and an entry that adds where the replaced version is kept goes
// unflushed: one cut after its path is read as far as it goes (cut_entry).
// A record none of whose entries is whole in this form is an older build's
// where that form reads (parse_older_made).
std::vector<RestoreTemporaries::Made> parse_made(std::string_view text) {
  const std::string_view whole = text;
  std::vector<RestoreTemporaries::Made> out;
  auto field = [&text](std::string& into) {
    const std::size_t end = text.find('\0');
    if (end == std::string_view::npos) return false;
    into = std::string(text.substr(0, end));
    text.remove_prefix(end + 1);
    return true;
  };
  bool any_whole = false;
  while (!text.empty()) {
    RestoreTemporaries::Made made;
    if (!field(made.relative)) break;
    if (!field(made.source)) {
      if (auto cut = cut_entry(std::move(made.relative), std::nullopt))
        out.push_back(std::move(*cut));
      break;
    }
    std::uint64_t mode = 0;
    if (!read_number(text, ' ', mode) || !read_number(text, ' ', made.uid) ||
        !read_number(text, '\0', made.gid) || !field(made.replaced) || text.empty() ||
        text.front() != '\n') {
      if (auto cut = cut_entry(std::move(made.relative), std::move(made.source))) {
        out.push_back(std::move(*cut));
      }
      break;
    }
    text.remove_prefix(1);
    made.mode = static_cast<mode_t>(mode & 07777);
    if (!plain_below(made.relative) || !plain_below(made.source) ||
        (!made.replaced.empty() &&
         (!plain_below(made.replaced) || !made.replaced.starts_with("moved-aside/")))) {
      break;
    }
    out.push_back(std::move(made));
    any_whole = true;
  }
  if (!any_whole) {
    std::vector<RestoreTemporaries::Made> older = parse_older_made(whole);
    if (!older.empty()) return older;
  }
  return out;
}

// The moved-aside folders of records a crash left without a whole folder
// name (`torn`: each record and when it was written), in `session`: each
// folder there that no record of the session names (those from
// `named_from` on in `asides`) and that was changed at or after the
// record was written: a rollback's folder is made after its record, and
// the folders of the rollbacks before it were left before it. They are
// listed by their names; their placeholders are not known (no token).
void torn_asides(const std::filesystem::path& session,
                 const std::vector<std::pair<std::string, struct timespec>>& torn,
                 std::size_t named_from, std::vector<RestoreTemporaries::LeftAside>& asides) {
  if (torn.empty()) return;
  struct timespec earliest = torn.front().second;
  for (const auto& [record, at] : torn) {
    if (at.tv_sec < earliest.tv_sec ||
        (at.tv_sec == earliest.tv_sec && at.tv_nsec < earliest.tv_nsec)) {
      earliest = at;
    }
  }
  const std::size_t named_to = asides.size();
  const std::filesystem::path folders = session / "moved-aside";
  for (const std::string& folder : list_names(folders)) {
    if (folder.front() == '.' ||
        std::any_of(
            asides.begin() + static_cast<std::ptrdiff_t>(named_from),
            asides.begin() + static_cast<std::ptrdiff_t>(named_to),
            [&](const RestoreTemporaries::LeftAside& named) { return named.folder == folder; })) {
      continue;
    }
    struct stat st;
    if (::lstat((folders / folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_ctim.tv_sec < earliest.tv_sec ||
        (st.st_ctim.tv_sec == earliest.tv_sec && st.st_ctim.tv_nsec < earliest.tv_nsec)) {
      continue;
    }
    RestoreTemporaries::LeftAside aside;
    aside.record = torn.front().first;
    aside.session = session;
    aside.folder = folder;
    aside.token_cut = true;
    aside.older = true;
    asides.push_back(std::move(aside));
  }
  // Each record goes once its folders are listed (or where none is left):
  // an entry without a folder names a record and nothing to list.
  const bool first_named = asides.size() > named_to;
  for (const auto& [record, at] : torn) {
    if (first_named && record == torn.front().first) continue;
    RestoreTemporaries::LeftAside none;
    none.record = record;
    none.session = session;
    asides.push_back(std::move(none));
  }
}

}  // namespace

unsigned long long process_start_time(const std::string& pid) {
  base::UniqueFd fd(
      base::open_at(AT_FDCWD, ("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  auto text = base::read_capped(fd.get(), 4096);
  if (!text) return 0;
  // The command name in parentheses may hold spaces: count after it.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return 0;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    const std::size_t space = rest.find(' ', 1);
    if (space == std::string_view::npos) return 0;
    rest.remove_prefix(space);
  }
  rest.remove_prefix(1);
  unsigned long long started = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), started);
  return error == std::errc() ? started : 0;
}

void RestoreTemporaries::set_writing_hook(WritingHook hook) { writing_hook() = std::move(hook); }

RestoreTemporaries::RestoreTemporaries(std::filesystem::path session_dir, int session_fd)
    : session_dir_(std::move(session_dir)), session_fd_(session_fd) {}

// The records of ended restores, read once: by the directory each
// temporary goes into, and how many temporaries of each record are left.
struct RestoreTemporaries::Loaded {
  struct Named {
    std::string name;
    std::size_t record;  // index into `records`
    std::string copy;    // what it was written from (Entry::copy)
  };
  std::multimap<std::pair<dev_t, ino_t>, Named> by_dir;
  std::vector<std::pair<std::filesystem::path, std::size_t>> records;  // path, left
  std::vector<Holding> holdings;  // recorded holding folders left behind
  std::vector<LeftMade> made;
  std::vector<LeftAside> asides;
  // The holding folders named by records whose writer still runs.
  std::vector<std::string> live_holdings;
};

const RestoreTemporaries::Loaded& RestoreTemporaries::load() const {
  if (loaded_ != nullptr) return *loaded_;
  loaded_ = std::make_shared<Loaded>();
  const std::filesystem::path workspace_dir = session_dir_.parent_path();
  for (const std::string& session : list_names(workspace_dir)) {
    const bool own = session == session_dir_.filename().native();
    const std::filesystem::path records = workspace_dir / session / kRecordsDir;
    const std::size_t asides_before = loaded_->asides.size();
    std::vector<std::pair<std::string, struct timespec>> torn;  // .aside records without a folder
    // Whether a record of the session names a writer that still runs; the
    // records a crash cut short before they name their writer (or, for a
    // holding folder, where it lies), read as ended only where none does:
    // a session has one writer, its server.
    bool writer_runs = false;
    struct Headless {
      std::string named;
      std::string file;
      std::string text;
      struct timespec written;
    };
    std::vector<Headless> headless;
    for (const std::string& file : list_names(records)) {
      // A record still being written, or whose writer a kill stopped
      // before it had its name: nothing it would name was made.
      if (file.ends_with(kWritingSuffix)) continue;
      const std::filesystem::path path = records / file;
      // Another session's record is named by its path from this one's.
      const std::string named =
          own ? file : "../../" + session + "/" + std::string(kRecordsDir) + "/" + file;
      const bool held = file.ends_with(kHoldingSuffix);
      if (held || file.ends_with(kMadeSuffix) || file.ends_with(kAsideSuffix)) {
        std::optional<RecordBody> body = read_body(path, own);
        if (!body) continue;
        if (body->runs) {
          writer_runs = true;
          if (held) {
            if (std::optional<Holding> live = parse_holding(body->text)) {
              loaded_->live_holdings.push_back(live->name);
            }
          }
          continue;
        }
        // A holding folder's record cut before its folder's name starts
        // names no place: it is found by its name (empty_left_holdings).
        if (body->headless || (held && body->text.find('\0') == std::string::npos)) {
          if (struct stat st; ::stat(path.c_str(), &st) == 0) {
            headless.push_back(Headless{named, file, std::move(body->text), st.st_mtim});
          }
          continue;
        }
        if (held) {
          if (std::optional<Holding> holding = parse_holding(body->text)) {
            holding->record = named;
            holding->session = workspace_dir / session;
            loaded_->holdings.push_back(std::move(*holding));
          }
        } else if (file.ends_with(kMadeSuffix)) {
          loaded_->made.push_back(LeftMade{named, workspace_dir / session, parse_made(body->text)});
        } else if (std::optional<LeftAside> aside = parse_aside(body->text)) {
          aside->record = named;
          aside->session = workspace_dir / session;
          loaded_->asides.push_back(std::move(*aside));
        } else if (struct stat st; ::stat(path.c_str(), &st) == 0) {
          torn.emplace_back(named, st.st_mtim);
        }
        continue;
      }
      std::optional<Record> record = read_record(path);
      if (!record) continue;
      if (!own && process_runs(*record)) {
        writer_runs = true;
        continue;
      }
      const std::size_t index = loaded_->records.size();
      loaded_->records.emplace_back(path, record->entries.size());
      for (Entry& entry : record->entries) {
        loaded_->by_dir.emplace(std::pair(entry.dev, entry.ino),
                                Loaded::Named{std::move(entry.name), index, std::move(entry.copy)});
      }
    }
    if (writer_runs) headless.clear();
    for (Headless& left : headless) {
      if (left.file.ends_with(kMadeSuffix)) {
        loaded_->made.push_back(LeftMade{left.named, workspace_dir / session, {}});
      } else if (left.file.ends_with(kAsideSuffix)) {
        torn.emplace_back(left.named, left.written);
      } else {
        Holding holding;
        holding.record = left.named;
        holding.session = workspace_dir / session;
        holding.unplaced = true;
        holding.written = left.written;
        loaded_->holdings.push_back(std::move(holding));
      }
    }
    torn_asides(workspace_dir / session, torn, asides_before, loaded_->asides);
  }
  return *loaded_;
}

Result<RestoreTemporaries::Pending, BackupError> RestoreTemporaries::prepare(
    int dir_fd, const std::string& name) const {
  auto batch = prepare_all({{dir_fd, name}});
  if (!batch) return Err(std::move(batch).error());
  return Pending{std::move(batch->names.front()), std::move(batch->record)};
}

Result<RestoreTemporaries::PendingBatch, BackupError> RestoreTemporaries::prepare_all(
    const std::vector<std::pair<int, std::string>>& files,
    const std::vector<std::string>& copies) const {
  const std::filesystem::path records = session_dir_ / kRecordsDir;
  if (session_fd_ >= 0) {
    if (records_ == nullptr) {
      auto opened = open_private_dir_at(session_fd_, std::string(kRecordsDir), session_dir_);
      if (!opened) return Err(std::move(opened).error());
      records_ = std::make_shared<base::UniqueFd>(std::move(*opened));
    }
  } else if (auto made = create_private_dirs(records); !made) {
    return Err(std::move(made).error());
  }
  const std::string random = random_part();
  const std::string record_name = random + std::string(kTemporariesSuffix);
  PendingBatch batch{{}, records / record_name};
  std::string text = record_head();
  const std::string suffix = temporary_suffix(::getpid(), random);
  // Each folder, asked once: how it is recorded ("<dev> <ino> ") and the
  // longest name it takes. A batch names one descriptor per folder.
  struct Folder {
    std::string recorded;
    std::size_t limit;
  };
  std::map<int, Folder> folders;
  for (const auto& [dir_fd, name] : files) {
    auto folder = folders.find(dir_fd);
    if (folder == folders.end()) {
      struct stat dir;
      if (::fstat(dir_fd, &dir) != 0) return Err(BackupError::from_errno(errno));
      folder = folders
                   .emplace(dir_fd, Folder{std::to_string(dir.st_dev) + " " +
                                               std::to_string(dir.st_ino) + " ",
                                           base::file_name_limit_at(dir_fd)})
                   .first;
    }
    const std::size_t n = batch.names.size();
    batch.names.push_back(temporary_name(name, n, suffix, folder->second.limit));
    text += folder->second.recorded + batch.names.back();
    text.push_back('\0');
    if (n < copies.size()) text += copies[n];
    text.push_back('\0');
  }
  // Flushed, with the folder that names it, before any temporary is made:
  // once per batch.
  base::UniqueFd by_path;
  if (records_ == nullptr) {
    by_path.reset(
        base::open_at(AT_FDCWD, records.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!by_path.valid()) return Err(BackupError::from_errno(errno));
  }
  const int records_fd = records_ != nullptr ? records_->get() : by_path.get();
  auto placed = place_record(records_fd, record_name, text);
  if (!placed) return Err(std::move(placed).error());
  if (placed->close() != 0) {
    const int error = errno;
    remove_record(batch.record);
    return Err(BackupError::from_errno(error));
  }
  return batch;
}

void RestoreTemporaries::remove_record(const std::filesystem::path& record) const {
  if (records_ != nullptr) {
    ::unlinkat(records_->get(), record.filename().c_str(), 0);
  } else {
    ::unlink(record.c_str());
  }
}

void RestoreTemporaries::done(const Pending& pending) const { remove_record(pending.record); }

void RestoreTemporaries::done(const PendingBatch& batch) const { remove_record(batch.record); }

base::UniqueFd* RestoreTemporaries::records_dir(bool make) const {
  if (records_ != nullptr) return records_.get();
  if (session_fd_ < 0) return nullptr;
  if (make) {
    auto opened = open_private_dir_at(session_fd_, std::string(kRecordsDir), session_dir_);
    if (!opened) return nullptr;
    records_ = std::make_shared<base::UniqueFd>(std::move(*opened));
    return records_.get();
  }
  base::UniqueFd fd(base::open_at(session_fd_, std::string(kRecordsDir).c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  records_ = std::make_shared<base::UniqueFd>(std::move(fd));
  return records_.get();
}

Result<std::string, BackupError> RestoreTemporaries::record_holding(
    int dir_fd, const std::string& relative_dir, const std::string& name,
    const std::string& token) const {
  base::UniqueFd* records = records_dir(/*make=*/true);
  if (records == nullptr) return Err(BackupError::from_errno(errno != 0 ? errno : EIO));
  struct stat dir;
  if (::fstat(dir_fd, &dir) != 0) return Err(BackupError::from_errno(errno));
  std::string text = record_head() + std::to_string(dir.st_dev) + " " + std::to_string(dir.st_ino) +
                     " " + relative_dir;
  text.push_back('\0');
  text += name;
  text.push_back('\0');
  text += token;
  text.push_back('\0');
  return write_record(records->get(), kHoldingSuffix, text);
}

void RestoreTemporaries::forget_holding(const std::string& record) const {
  // Made when missing: another session's record is reached from here.
  if (base::UniqueFd* records = records_dir(/*make=*/true)) {
    ::unlinkat(records->get(), record.c_str(), 0);
  }
}

std::vector<RestoreTemporaries::Holding> RestoreTemporaries::left_holdings() const {
  return load().holdings;
}

std::vector<std::string> RestoreTemporaries::live_holdings() const { return load().live_holdings; }

std::vector<RestoreTemporaries::LeftMade> RestoreTemporaries::left_made() const {
  return load().made;
}

std::vector<RestoreTemporaries::LeftAside> RestoreTemporaries::left_asides() const {
  return load().asides;
}

bool RestoreTemporaries::anything_left() const {
  const std::filesystem::path workspace_dir = session_dir_.parent_path();
  for (const std::string& session : list_names(workspace_dir)) {
    for (const std::string& file : list_names(workspace_dir / session / kRecordsDir)) {
      if (file.ends_with(kMadeSuffix) || file.ends_with(kAsideSuffix) ||
          file.ends_with(kHoldingSuffix)) {
        return true;
      }
    }
  }
  return false;
}

Result<RestoreTemporaries::MadeRecord, BackupError> RestoreTemporaries::begin_made() const {
  base::UniqueFd* records = records_dir(/*make=*/true);
  if (records == nullptr) return Err(BackupError::from_errno(errno != 0 ? errno : EIO));
  MadeRecord record;
  record.name_ = random_part() + std::string(kMadeSuffix);
  // The record's name is on disk, whole from its head, before any name it
  // covers is made.
  auto placed = place_record(records->get(), record.name_, record_head(), O_APPEND);
  if (!placed) return Err(std::move(placed).error());
  record.fd_ = std::move(*placed);
  return record;
}

Result<void, BackupError> RestoreTemporaries::add_made(MadeRecord& record,
                                                       const std::vector<Made>& made,
                                                       bool flush) const {
  std::string entries;
  for (const Made& one : made) {
    entries += one.relative;
    entries.push_back('\0');
    entries += one.source;
    entries.push_back('\0');
    entries += std::to_string(one.mode & 07777) + " " + std::to_string(one.uid) + " " +
               std::to_string(one.gid);
    entries.push_back('\0');
    entries += one.replaced;
    entries.push_back('\0');
    entries.push_back('\n');
  }
  // One write, flushed before any of the names is made: a kill or a crash
  // cuts at most one entry, which the reader passes over (nothing was made
  // for it yet).
  int error = base::write_all(record.fd_.get(), entries);
  if (error == 0 && flush) error = flush_file(record.fd_.get());
  if (error != 0) return Err(BackupError::from_errno(error));
  return {};
}

void RestoreTemporaries::done(MadeRecord& record) const {
  if (!record.fd_.valid()) return;
  record.fd_.reset();
  if (base::UniqueFd* records = records_dir(/*make=*/false)) {
    ::unlinkat(records->get(), record.name_.c_str(), 0);
  }
}

Result<std::string, BackupError> RestoreTemporaries::record_aside(const std::string& folder,
                                                                  const std::string& token) const {
  base::UniqueFd* records = records_dir(/*make=*/true);
  if (records == nullptr) return Err(BackupError::from_errno(errno != 0 ? errno : EIO));
  std::string text = record_head() + folder;
  text.push_back('\0');
  text += token;
  text.push_back('\0');
  return write_record(records->get(), kAsideSuffix, text);
}

std::string RestoreTemporaries::file_name_of(const std::string& temporary) {
  const std::size_t mark = temporary.rfind(".tessaron-restore.");
  if (mark == std::string::npos) return {};
  const std::size_t dot = temporary.rfind('.', mark == 0 ? 0 : mark - 1);
  if (dot == std::string::npos || dot == 0 || dot + 1 == mark) return {};
  for (std::size_t i = dot + 1; i < mark; ++i) {
    if (temporary[i] < '0' || temporary[i] > '9') return {};
  }
  return temporary.substr(0, dot);
}

void RestoreTemporaries::sweep(int dir_fd, const Dispose& dispose) const {
  struct stat dir;
  if (::fstat(dir_fd, &dir) != 0) return;
  load();
  const auto [first, last] = loaded_->by_dir.equal_range(std::pair(dir.st_dev, dir.st_ino));
  for (auto it = first; it != last;) {
    const std::string& name = it->second.name;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Anything but a regular file took the name since: not ours.
      const WrittenFrom from{loaded_->records[it->second.record].first.parent_path().parent_path(),
                             it->second.copy};
      const bool gone = !S_ISREG(st.st_mode) ||
                        (dispose && st.st_nlink == 1
                             ? dispose(name, from)
                             : (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT));
      if (!gone) {
        ++it;
        continue;
      }
    } else if (errno != ENOENT) {
      ++it;
      continue;
    }
    auto& [path, left] = loaded_->records[it->second.record];
    if (--left == 0) ::unlink(path.c_str());
    it = loaded_->by_dir.erase(it);
  }
}

}  // namespace tessaron::tools::backup
