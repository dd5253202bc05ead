/*
 * Finds the user's previous or next prompt in the session logs on disk. A step takes the list of
 * logs, newest first, from a cache or a fresh directory scan, drops hidden sessions, places the
 * cursor and searches log after log until one yields a prompt. The backward search gets whole
 * lines through a callback, the forward search pulls them from a buffered reader, and both use the
 * same parser. The offset returned with a prompt is where the next step starts, so both searches
 * must report the first byte of the prompt's line.
 */
#include "session/prompt_history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/remove_tree.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "session/cache.h"
#include "session/layout.h"
#include "session/record.h"
#include "session/session_files.h"
#include "session/store.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::JsonValue;
using base::Result;

constexpr std::size_t kChunk = 8192;
// How long a cached list of logs is used before the directory is scanned again; a log created
// within that time may not be walked until the list expires.
constexpr auto kListFresh = std::chrono::seconds(5);

// The one-member struct `value` (an object, or an array of one element) as
// the value of its member `key`; nullopt (absent) for a missing member or
// null; false when the shape is wrong.
bool member_of(JsonValue value, std::string_view key, std::optional<JsonValue>& out) {
  // Cleared first, so that a caller's earlier value cannot pass for a member that is absent here.
  out.reset();
  if (value.is_array()) {
    if (value.size() != 1) return false;
    const JsonValue only = *value.elements().begin();
    if (!only.is_null()) out = only;
    return true;
  }
  if (!value.is_object()) return false;
  bool seen = false;
  for (const base::JsonMember& member : value.members()) {
    if (member.key != key) continue;
    // A repeated member makes the shape wrong even when the first one was null, which is why
    // `seen` is kept apart from `out`.
    if (seen) return false;
    seen = true;
    if (!member.value.is_null()) out = member.value;
  }
  return true;
}

// Reads until `size` bytes are in or the file ends, so a result below `size` means the end was
// reached. The file offset of `fd` does not move, which lets a warning count lines on the same
// descriptor in the middle of a search.
ssize_t pread_all(int fd, char* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ReverseLine decode_line(std::string bytes, std::uint64_t offset) {
  // The line feed is already gone here, so a line written as "x\r\n" arrives as "x\r" and becomes
  // "x". One "\r" is dropped; a second would stay in the text.
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  if (base::is_valid_utf8(bytes)) return {std::move(bytes), offset, true};
  return {base::decode_utf8_lossy(bytes), offset, false};
}

// The number (from 1) of the line of the open file `fd` that starts at
// `offset`; 0 when the file cannot be read.
std::uint64_t line_number_at(int fd, std::uint64_t offset) {
  std::uint64_t number = 1;
  char buffer[kChunk];
  for (std::uint64_t at = 0; at < offset;) {
    // The length is capped at what is left before `offset`, so line feeds from there on are not
    // counted.
    const ssize_t n = pread_all(
        fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, offset - at)), at);
    // A file that ends before `offset` gives 0 as well, since the count would be incomplete.
    if (n <= 0) return 0;
    number += static_cast<std::uint64_t>(std::count(buffer, buffer + n, '\n'));
    at += static_cast<std::uint64_t>(n);
  }
  return number;
}

// A line of a log that does not read is passed over, as every reader of
// logs does (a crash can cut the last one short); the warning names it.
void warn_unreadable(const std::filesystem::path& path, int fd, std::uint64_t offset,
                     const std::string& reason) {
  warn_passed_over("tessaron_session::prompt_history", path, line_number_at(fd, offset), reason);
}

using SessionList = std::vector<std::pair<std::string, std::filesystem::path>>;

SessionError log_too_large() {
  // The error is built by hand so that its message has the wording of a capped read, with the cap
  // that the log readers here apply.
  base::CappedReadError error;
  error.too_large = true;
  error.cap = kMaxLogFileBytes;
  return SessionError::io(error.message());
}

// The log at `path` opened for reading (open_stored_file); none when it is
// missing.
Result<std::optional<base::UniqueFd>, SessionError> open_log(const std::filesystem::path& path,
                                                             base::FileOps& ops) {
  auto fd = open_stored_file(path, ops);
  if (fd) return std::optional<base::UniqueFd>(std::move(*fd));
  // The list of logs can be some seconds old, so a log may be gone by the time it is opened. That
  // counts as a log without prompts and the walk goes on; other failures end the step.
  if (fd.error().error_number == ENOENT) return std::optional<base::UniqueFd>();
  return Err(SessionError::io(fd.error().message()));
}

// Lists the root's logs, newest first.
Result<SessionList, SessionError> scan_prompt_history_sessions(const std::filesystem::path& root,
                                                               base::FileOps& ops) {
  const int fd = ops.open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    // A root that does not exist yet holds no sessions, which is not an error.
    if (errno == ENOENT) return SessionList{};
    return Err(SessionError::io_errno(errno));
  }
  auto entries = base::list_open_dir(fd, ops);
  if (!entries) return Err(SessionError::io_errno(entries.error()));
  struct Found {
    std::string id;
    std::filesystem::path path;
    std::optional<struct timespec> mtime;
  };
  std::vector<Found> found;
  for (const auto& entry : *entries) {
    const std::string& raw = entry.first;
    // The decoded name serves for the suffix test and the id, while the path is built from the raw
    // bytes, since a name with replaced characters would no longer open the file.
    std::string name = base::decode_utf8_lossy(raw);
    // Every trailing suffix is taken off, not just one: with ".jsonl" as the suffix,
    // "a.jsonl.jsonl" is listed as "a". Cursors and hidden ids are compared with this form.
    if (!name.ends_with(kLogSuffix)) continue;
    while (name.ends_with(kLogSuffix)) name.resize(name.size() - kLogSuffix.size());
    const std::filesystem::path path = root / raw;
    struct stat st {};
    // The time is that of the directory entry itself, not of the target when the entry is a
    // symbolic link.
    if (ops.lstat(path.c_str(), &st) != 0) return Err(SessionError::io_errno(errno));
    found.push_back({std::move(name), path, st.st_mtim});
  }
  // Newest first, by seconds and then nanoseconds: (10 s, 5 ns) comes before (10 s, 3 ns), and
  // both before (9 s, 999 ns). Two entries without a time compare equal, as the sort requires, and
  // stability keeps equal entries in directory order.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (!a.mtime || !b.mtime) return a.mtime.has_value() && !b.mtime.has_value();
    if (a.mtime->tv_sec != b.mtime->tv_sec) return a.mtime->tv_sec > b.mtime->tv_sec;
    return a.mtime->tv_nsec > b.mtime->tv_nsec;
  });
  SessionList list;
  list.reserve(found.size());
  for (Found& f : found) list.emplace_back(std::move(f.id), std::move(f.path));
  return list;
}

// The first prompt met reading the log backwards from `position` (the end
// when none), the skip value passed over.
Result<std::optional<PromptHistoryEntry>, SessionError> find_older_prompt_in_session(
    const std::string& session_id, const std::filesystem::path& path,
    std::optional<std::uint64_t> position, const PromptHistorySupplements& supplements,
    const std::optional<std::string>& skip_value, base::FileOps& ops) {
  auto opened = open_log(path, ops);
  if (!opened) return Err(std::move(opened).error());
  if (!*opened) return std::optional<PromptHistoryEntry>();
  // The descriptor now belongs to this function and is closed on every return; the callback below
  // borrows it for its warnings.
  const base::UniqueFd fd = std::move(**opened);
  struct stat st {};
  if (ops.fstat(fd.get(), &st) != 0) return Err(SessionError::io_errno(errno));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // A sparse file may report any size, and a line without its end is held whole.
  if (size > kMaxLogFileBytes) return Err(log_too_large());
  // A cursor past the end, as when the log shrank after the cursor was made, is pulled back to the
  // end. Because reading stops at the cursor's offset, the cursor's own line is not met again.
  const std::uint64_t end = position ? std::min(*position, size) : size;
  std::optional<PromptHistoryEntry> result;
  // The callback returns true to go on to the line before and false to stop, so `result` holds at
  // most one prompt, the nearest one.
  auto read = read_lines_backwards(fd.get(), end, size, [&](ReverseLine& line) {
    // Read forwards or whole, such a line is passed over; read backwards it
    // must be too, or the same log would give other prompts.
    if (!line.utf8) {
      warn_unreadable(path, fd.get(), line.offset, std::string(kNotUtf8));
      return true;
    }
    auto prompt = parse_prompt_history_value(line.text, supplements);
    if (!prompt) {
      warn_unreadable(path, fd.get(), line.offset, prompt.error().text());
      return true;
    }
    // Blank lines, records of other roles and messages without text come back as no prompt and are
    // passed over without a warning. The skip value is compared with the final prompt text, after
    // trimming and after any supplement has replaced it.
    if (!*prompt || (skip_value && **prompt == *skip_value)) return true;
    result = PromptHistoryEntry{std::move(**prompt), {session_id, line.offset}};
    return false;
  });
  if (!read) return Err(SessionError::io_errno(read.error()));
  return result;
}

// Reads a file forwards, line by line (line feed included), through a buffer
// of 8192 bytes.
class ForwardLines {
 public:
  ForwardLines(int fd, std::uint64_t position) : fd_(fd), position_(position) {}

  // The offset of the first byte of the line that next() will return, which callers must take
  // before calling next().
  std::uint64_t position() const { return position_; }

  // The next line; empty at the end of the file; the errno of a failed
  // read, EFBIG once the line would reach past kMaxLogFileBytes.
  Result<std::string, int> next() {
    std::string line;
    for (;;) {
      // The buffer is refilled when all of it has been handed out. The next unread byte of the
      // file is then at `position_ + line.size()`, because `position_` stays at the line's start
      // until the line is complete.
      if (begin_ == end_) {
        const ssize_t n = pread_all(fd_, buffer_, sizeof buffer_, position_ + line.size());
        if (n < 0) return Err(errno);
        // At the end of the file whatever was gathered is returned, so a last line without a line
        // feed still counts. A blank line holds its "\n", so an empty result can mean nothing but
        // the end.
        if (n == 0) break;
        // The check covers the bytes just read into the buffer, before they are used, so a line
        // that never ends cannot grow `line` without bound.
        if (position_ + line.size() + static_cast<std::uint64_t>(n) > kMaxLogFileBytes) {
          return Err(EFBIG);
        }
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* start = buffer_ + begin_;
      const void* newline = std::memchr(start, '\n', end_ - begin_);
      // The line feed is taken along with the line, which keeps `position_` exact: "ab\n" at
      // offset 10 moves it to 13.
      const std::size_t take =
          newline == nullptr
              ? end_ - begin_
              : static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
      line.append(start, take);
      begin_ += take;
      if (newline != nullptr) break;
    }
    position_ += line.size();
    return line;
  }

 private:
  // Borrowed, not closed here; the descriptor must stay open as long as this reader is used.
  int fd_;
  std::uint64_t position_;
  char buffer_[kChunk];
  // The bytes read but not yet handed out are those of `buffer_` from `begin_` up to, but not
  // including, `end_`.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The first prompt met reading the log forwards, the skip value passed over. With a position,
// reading starts after the line there; without one, at the log's first line.
Result<std::optional<PromptHistoryEntry>, SessionError> find_newer_prompt_in_session(
    const std::string& session_id, const std::filesystem::path& path,
    std::optional<std::uint64_t> position, const PromptHistorySupplements& supplements,
    const std::optional<std::string>& skip_value, base::FileOps& ops) {
  auto opened = open_log(path, ops);
  if (!opened) return Err(std::move(opened).error());
  if (!*opened) return std::optional<PromptHistoryEntry>();
  const base::UniqueFd fd = std::move(**opened);
  // The reader carries its 8192-byte buffer inside itself, so it is put on the heap rather than
  // the stack.
  auto lines = std::make_unique<ForwardLines>(fd.get(), position.value_or(0));
  // The size a file reports says nothing of what one under /proc reads, so
  // the bytes read count.
  const auto failed = [](int error) {
    return error == EFBIG ? log_too_large() : SessionError::io_errno(error);
  };
  // What counts is whether there is a position, not its value: a cursor at offset 0 names the
  // first line, which must be skipped, while no position means that the first line is still to be
  // searched.
  if (position) {
    // The line of the prompt the cursor names.
    auto skipped = lines->next();
    if (!skipped) return Err(failed(skipped.error()));
  }
  for (;;) {
    // Taken before the line is read, since next() moves the position on to the following line.
    const std::uint64_t offset = lines->position();
    auto line = lines->next();
    if (!line) return Err(failed(line.error()));
    if (line->empty()) return std::optional<PromptHistoryEntry>();
    // Tested here on the raw bytes, so that the warning gives the same reason as in the backward
    // search, which learns it from `utf8`.
    if (!base::is_valid_utf8(*line)) {
      warn_unreadable(path, fd.get(), offset, std::string(kNotUtf8));
      continue;
    }
    auto prompt = parse_prompt_history_value(*line, supplements);
    if (!prompt) {
      warn_unreadable(path, fd.get(), offset, prompt.error().text());
      continue;
    }
    if (!*prompt || (skip_value && **prompt == *skip_value)) continue;
    return std::optional<PromptHistoryEntry>(
        PromptHistoryEntry{std::move(**prompt), {session_id, offset}});
  }
}

}  // namespace

Result<std::optional<std::string>, SessionError> parse_prompt_history_value(
    std::string_view line, const PromptHistorySupplements& supplements) {
  auto read = read_log_line(line);
  if (!read) return Err(SessionError::deserialize(std::move(read).error()));
  if (!*read) return std::optional<std::string>();
  const StoredSessionRecord& record = **read;
  const nlohmann::json& message = record.message;
  // A message of another shape is no user prompt, so it gives none rather than an error.
  if (!message.is_object()) return std::optional<std::string>();
  const auto role = message.find("role");
  if (role == message.end() || !role->is_string() || *role != "user") {
    return std::optional<std::string>();
  }
  if (record.record_id && !supplements.empty()) {
    // A supplement is looked up before the content is examined, so its text wins over the
    // message's own and also gives a prompt for a message that has no text at all.
    const auto found = supplements.find(std::string(base::trim_unicode(*record.record_id)));
    if (found != supplements.end() && found->second) {
      const std::string_view display = base::trim_unicode(*found->second);
      // A blank display text falls through to the message's content, as does an entry without one.
      if (!display.empty()) return std::optional<std::string>(std::string(display));
    }
  }
  const auto content = message.find("content");
  if (content == message.end()) return std::optional<std::string>();
  if (content->is_string()) {
    const std::string_view text = base::trim_unicode(content->get_ref<const std::string&>());
    if (text.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(text));
  }
  if (!content->is_array()) return std::optional<std::string>();
  std::string joined;
  bool any = false;
  for (const nlohmann::json& item : *content) {
    // Items that are not text, such as images, are left out without making the line fail.
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    const auto text = item.find("text");
    if (type == item.end() || *type != "text" || text == item.end() || !text->is_string()) {
      continue;
    }
    const std::string_view piece = base::trim_unicode(text->get_ref<const std::string&>());
    // Blank pieces add neither text nor separator: the texts " a ", "" and "b" give "a\nb".
    if (piece.empty()) continue;
    if (any) joined += '\n';
    joined += piece;
    any = true;
  }
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(joined));
}

// It is all or nothing: a single entry of the wrong shape discards the supplements of every
// record, and prompts then show the text of their messages.
PromptHistorySupplements prompt_history_supplements_from_text(std::string_view text) {
  auto document = base::parse_strict_json(text);
  if (!document) return {};
  std::optional<JsonValue> messages;
  if (!member_of(document->root(), "messages", messages) || !messages) return {};
  if (!messages->is_object()) return {};
  PromptHistorySupplements out;
  for (const base::JsonMember& entry : messages->members()) {
    std::optional<JsonValue> display;
    if (!member_of(entry.value, "displayText", display)) return {};
    std::optional<std::string> text;
    // An absent or null display text is still stored, as an empty optional. A later entry for the
    // same id therefore clears the text an earlier one gave.
    if (display) {
      if (!display->is_string()) return {};
      text = std::string(display->as_string());
    }
    // Of a repeated record id the last entry counts.
    out[std::string(entry.key)] = std::move(text);
  }
  return out;
}

Result<void, int> read_lines_backwards(int fd, std::uint64_t end, std::uint64_t size,
                                       const std::function<bool(ReverseLine&)>& visit) {
  // A cursor inside a line (a log rewritten since it was made): the bytes
  // before it are no whole line.
  bool skip_first = false;
  // With `end` equal to the file's size there is no check, so a last line still without its line
  // feed is visited like any other.
  if (end > 0 && end < size) {
    char before = 0;
    if (pread_all(fd, &before, 1, end - 1) != 1) return Err(errno != 0 ? errno : EIO);
    skip_first = before != '\n';
  }
  // Pieces of the line being assembled, newest piece first.
  std::vector<std::string> pieces;
  // Joins the pieces into one line and passes it to `visit`, returning whether to go on. The
  // pieces were gathered from the line's end towards its start, hence the reversed join. Decoding
  // waits until then because a chunk border may fall inside a UTF-8 character.
  auto emit = [&](std::uint64_t offset) {
    std::string bytes;
    std::size_t total = 0;
    for (const std::string& piece : pieces) total += piece.size();
    bytes.reserve(total);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) bytes += *it;
    pieces.clear();
    // Applies to the first line met, the one cut by `end`; it is dropped without being decoded.
    if (skip_first) {
      skip_first = false;
      return true;
    }
    ReverseLine line = decode_line(std::move(bytes), offset);
    return visit(line);
  };
  std::string chunk;
  std::uint64_t chunk_start = end;
  while (chunk_start > 0) {
    // The chunks run back from `end`, and the last one is what remains: for an `end` of 10000 they
    // are bytes 1808 to 9999 and then 0 to 1807.
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, chunk_start));
    chunk_start -= length;
    chunk.resize(length);
    const ssize_t n = pread_all(fd, chunk.data(), length, chunk_start);
    if (n < 0) return Err(errno);
    // A file that shrank meanwhile reads as ending here.
    chunk.resize(static_cast<std::size_t>(n));
    std::size_t scan_end = chunk.size();
    // Takes the chunk's lines from the back. For "a\nb\n" read from offset 4 it emits the empty
    // text at 4, then "b" at 2, and keeps "a" as a piece.
    while (scan_end > 0) {
      const void* found = ::memrchr(chunk.data(), '\n', scan_end);
      if (found == nullptr) {
        // No line feed is left in this chunk, so the rest belongs to a line that starts in an
        // earlier chunk, or at the start of the file.
        pieces.emplace_back(chunk.data(), scan_end);
        break;
      }
      const std::size_t newline =
          static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
      pieces.emplace_back(chunk.data() + newline + 1, scan_end - newline - 1);
      if (!emit(chunk_start + newline + 1)) return {};
      scan_end = newline;
    }
  }
  // The file's first line has no line feed before it, so the loop cannot emit it. The answer of
  // `visit` no longer matters here, as nothing is left to read.
  emit(0);
  return {};
}

// The display texts stored for one session. A meta file that is missing or cannot be read gives an
// empty map, so it does not stop the walk through the logs.
PromptHistorySupplements SessionStore::read_prompt_history_meta(
    const std::string& session_id) const {
  const std::filesystem::path path = meta_path(session_id);
  auto text = read_whole_file(path, *services_.file_ops, kMaxSideFileBytes);
  // Another session's meta file under another spelling (a folder that
  // folds letter case) supplements nothing of this one.
  if (!text || !entry_spelled_as(path, *services_.file_ops)) return {};
  return prompt_history_supplements_from_text(*text);
}

// One step of the walk. It returns no prompt when the walk runs out of sessions, and fails as soon
// as one of the visited logs fails to read, without trying the ones after it.
Result<std::optional<PromptHistoryEntry>, SessionError> SessionStore::prompt_history_step(
    PromptHistoryDirection direction, const std::optional<PromptHistoryCursor>& cursor,
    const std::optional<std::string>& start_session_id,
    const std::optional<std::string>& stop_session_id,
    const std::optional<std::string>& skip_value) const {
  auto hidden = hidden_session_ids();
  if (!hidden) return Err(std::move(hidden).error());
  const base::Clock& clock = *services_.clock;
  SessionList sessions;
  std::optional<PromptHistorySessions> cached = global_cache().prompt_history(root_);
  if (cached && clock.now() - cached->stored_at < kListFresh) {
    sessions = std::move(cached->sessions);
  } else {
    auto scanned = scan_prompt_history_sessions(root_, *services_.file_ops);
    if (!scanned) return Err(std::move(scanned).error());
    sessions = std::move(*scanned);
    // The list is cached before hidden sessions are removed, and the removal below runs on every
    // step. A session that becomes hidden thus disappears at once, not when the cached list
    // expires.
    global_cache().store_prompt_history(root_, PromptHistorySessions{sessions, clock.now()});
  }
  if (!hidden->empty()) {
    std::erase_if(sessions, [&](const auto& session) { return hidden->contains(session.first); });
  }
  const std::size_t n = sessions.size();
  if (n == 0) return std::optional<PromptHistoryEntry>();
  const bool older = direction == PromptHistoryDirection::kOlder;
  // Without a cursor the walk is at its beginning, and there is nothing newer to come back to.
  if (!older && !cursor) return std::optional<PromptHistoryEntry>();
  // Index 0 is the newest session, so older steps count up and newer steps count down. An id that
  // is not listed, or is hidden, has no index.
  auto index_of = [&](const std::optional<std::string>& id) -> std::optional<std::size_t> {
    if (!id) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
      if (sessions[i].first == *id) return i;
    }
    return std::nullopt;
  };
  std::size_t start = 0;
  std::optional<std::uint64_t> first_position;
  if (cursor) {
    // The offset belongs to the cursor's own log; it means nothing in
    // another one.
    if (auto at = index_of(cursor->session_id)) {
      start = *at;
      first_position = cursor->offset;
    }
  } else if (auto at = index_of(start_session_id)) {
    start = *at;
  }
  // Limits the newer direction alone. A stop session that is not listed sets no limit.
  const std::optional<std::size_t> stop = index_of(stop_session_id);
  // With four sessions and a start of 1, older visits 1, 2 and 3, while newer visits 1 and 0.
  for (std::size_t count = 0; count < n; ++count) {
    std::size_t index = 0;
    if (older) {
      index = start + count;
      if (index >= n) break;
    } else {
      // Tested before the subtraction, which is unsigned: a start of 0 and a count of 1 would wrap
      // round to a huge index.
      if (start < count) break;
      index = start - count;
      // The stop session itself is still searched: a start of 3 and a stop of 1 visit 3, 2 and 1.
      if (stop && index < *stop) break;
    }
    // The cursor's offset holds for the first log visited; each later one is read from its end
    // when going older, or from its start when going newer.
    const std::optional<std::uint64_t> position =
        count == 0 ? first_position : std::optional<std::uint64_t>();
    const auto& [session_id, path] = sessions[index];
    const PromptHistorySupplements supplements = read_prompt_history_meta(session_id);
    auto found = older ? find_older_prompt_in_session(session_id, path, position, supplements,
                                                      skip_value, *services_.file_ops)
                       : find_newer_prompt_in_session(session_id, path, position, supplements,
                                                      skip_value, *services_.file_ops);
    if (!found) return Err(std::move(found).error());
    if (*found) return found;
  }
  return std::optional<PromptHistoryEntry>();
}

}  // namespace tessaron::session
