#include "session/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "base/capped_read.h"
#include "base/file_lock.h"
#include "base/log.h"
#include "base/text.h"
#include "session/cache.h"
#include "session/layout.h"
#include "session/log_summaries.h"
#include "session/record_line_reader.h"
#include "session/run_mark.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::Result;
using nlohmann::json;

constexpr std::string_view kStoreLogTarget = "tessaron_session::store";

// The most bytes an append hands to one write; the caller's cancellation is
// looked at between them.
constexpr std::size_t kAppendChunk = std::size_t{1} << 20;

// Reads the whole log open at `fd` from its start, whatever its position.
// `held_size` is the size fstat gave once the log's locks were held, when
// they are: no writer adds to a log held, so the plain read costs one call.
Result<std::string, SessionError> read_log_text(int fd, std::optional<off_t> held_size = {}) {
  off_t at = 0;
  std::optional<std::size_t> known;
  if (held_size && *held_size >= 0) known = static_cast<std::size_t>(*held_size);
  auto text = base::read_capped(
      fd, kMaxLogFileBytes,
      [&at](int from, void* data, std::size_t size) {
        const ssize_t n = ::pread(from, data, size, at);
        if (n > 0) at += n;
        return n;
      },
      known);
  if (!text) return Err(SessionError::io(text.error().message()));
  return std::move(*text);
}

// True the first time this process meets `ref` missing.
bool first_miss_of(const std::string& ref) {
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  return seen.insert(ref).second;
}

// Re-attaches the images of one stored message (see ImageStore::read_ref).
// An image whose file cannot be read (removed, unreadable, or named by a
// reference the image store refuses) costs only itself: its block becomes a
// text block saying so, and the rest of the session still loads.
Result<void, SessionError> hydrate_image_refs(json& value, const ImageStore& images) {
  return for_each_stored_image(
      value, [&](json& block, json& source, json& ref) -> Result<void, SessionError> {
        const std::string& ref_text = ref.get_ref<const std::string&>();
        auto bytes = images.read_ref(ref_text);
        if (!bytes) {
          if (first_miss_of(ref_text)) {
            base::log::warn(kStoreLogTarget, "an image of a session is no longer available",
                            {{"ref", ref_text}, {"error", bytes.error().text()}});
          }
          block = unavailable_image_block();
          return {};
        }
        auto encoded = base::base64_encode(*bytes);
        if (!encoded) return Err(SessionError::io(std::move(encoded).error()));
        source["type"] = "base64";
        source["data"] = std::move(*encoded);
        return {};
      });
}

// Points every stored image of `value` that names a file of the image store
// at a file of conversation `conversation_id` (ImageStore::adopt), adding
// the files and the directories it creates to `created` and `made_dirs`.
Result<void, SessionError> adopt_image_refs(json& value, const ImageStore& images,
                                            const std::string& conversation_id,
                                            std::vector<std::filesystem::path>& created,
                                            std::vector<std::filesystem::path>& made_dirs) {
  return for_each_stored_image(value, [&](json&, json&, json& ref) -> Result<void, SessionError> {
    auto adopted = images.adopt(ref.get_ref<const std::string&>(), conversation_id, &made_dirs);
    if (!adopted) return Err(SessionError::image(adopted.error()));
    if (!*adopted) return {};
    if ((*adopted)->created) created.push_back(*(*adopted)->created);
    ref = std::move((*adopted)->ref);
    return {};
  });
}

// The session id of a directory entry name, or nullopt when the entry is not
// a log.
std::optional<std::string> session_id_of_name(std::string name) {
  if (name.size() < kLogSuffix.size() || !name.ends_with(kLogSuffix)) return std::nullopt;
  while (name.ends_with(kLogSuffix)) name.resize(name.size() - kLogSuffix.size());
  return name;
}

// What one listing's reading of logs reuses from log to log: the buffer,
// allocated once, and the scanner that knows the shapes of lines met.
struct LogReading {
  static constexpr std::size_t kChunk = 256 * 1024;
  // Not zeroed: clearing it would cost more than the reads into it.
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  RecordLineScanner lines;
};

// Counts the records of an open log as every reader of logs reads them
// (check_log_line, read_log_line's verdict: a line that does not read
// counts for nothing, so the count is the number of messages a load
// gives) and takes the first one's time. EFBIG once more than
// kMaxLogFileBytes were read, whatever size the file reports (one under
// /proc reads on without end). `bytes_read` receives how many bytes the
// summary stands for. A read that comes short exactly at `size`, what the
// file reported, is taken as its end: the read that would only confirm it
// costs each log a system call.
Result<LogSummary, int> summarise_log(int fd, off_t size, std::uint64_t& bytes_read,
                                      LogReading& reading) {
  LogSummary summary;
  std::string carry;
  auto take_line = [&](std::string_view line) {
    if (summary.records > 0) {
      auto record = check_log_line(line, nullptr, &reading.lines);
      if (record && *record) ++summary.records;
      return;
    }
    std::string ts;
    auto record = check_log_line(line, &ts);
    if (!record || !*record) return;
    summary.header_ts = std::move(ts);
    ++summary.records;
  };
  char* const buffer = reading.buffer.get();
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, LogReading::kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxLogFileBytes) return Err(EFBIG);
    const bool at_end = static_cast<std::size_t>(n) < LogReading::kChunk && size > 0 &&
                        total == static_cast<std::uint64_t>(size);
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const void* found = std::memchr(chunk.data(), '\n', chunk.size());
      if (found == nullptr) {
        carry.append(chunk);
        break;
      }
      const std::size_t end =
          static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
      if (carry.empty()) {
        take_line(chunk.substr(0, end));
      } else {
        carry.append(chunk.substr(0, end));
        take_line(carry);
        carry.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    if (at_end) break;
  }
  if (!carry.empty()) take_line(carry);
  bytes_read = total;
  return summary;
}

SessionError read_error(int error_number) {
  if (error_number == EILSEQ) return SessionError::io(std::string(kNotUtf8));
  if (error_number == EFBIG) {
    base::CappedReadError too_large;
    too_large.too_large = true;
    too_large.cap = kMaxLogFileBytes;
    return SessionError::io(too_large.message());
  }
  return SessionError::io_errno(error_number);
}

}  // namespace

Result<void, SessionError> DeletionSeam::check_held(const std::string& session_id) {
  return ensure_session_not_deleted(session_id);
}

Result<SessionDeleteStatus, SessionError> DeletionSeam::delete_intent(
    const SessionDeleteIntentInput&) {
  return Err(SessionError::deletion("session deletion is not available"));
}

Result<std::vector<SessionDeleteStatus>, SessionError> DeletionSeam::list_delete_states(
    const std::optional<std::vector<std::string>>&) {
  return Err(SessionError::deletion("session deletion is not available"));
}

Result<std::vector<std::filesystem::path>, SessionError> DeletionSeam::deleted_scratch_folders(
    const std::string&) {
  return std::vector<std::filesystem::path>{};
}

SessionStore SessionStore::open(const std::optional<std::filesystem::path>& sessions_root,
                                const std::optional<std::filesystem::path>& images_root,
                                const StoreServices& services) {
  std::filesystem::path root = sessions_root_or_default(sessions_root);
  ImageStoreOptions image_options;
  image_options.allow_plain_paths = services.allow_plain_image_paths;
  image_options.file_ops = services.file_ops;
  ImageStore images = ImageStore::open(images_root, image_options);
  std::shared_ptr<DeletionSeam> deletion = services.deletion(root, images.root());
  if (services.executor != nullptr && deletion != nullptr) {
    services.executor->run([deletion](std::stop_token stop) { deletion->reconcile_all(stop); });
  }
  return SessionStore(std::move(root), std::move(images), std::move(deletion), services);
}

std::filesystem::path SessionStore::file_path(std::string_view session_id) const {
  return session_file_names(root_, images_.root(), session_id).log;
}

std::filesystem::path SessionStore::compaction_path(std::string_view session_id) const {
  return session_file_names(root_, images_.root(), session_id).compaction;
}

std::filesystem::path SessionStore::meta_path(std::string_view session_id) const {
  return session_file_names(root_, images_.root(), session_id).meta;
}

Result<void, SessionError> SessionStore::ensure_not_deleted(const std::string& session_id) const {
  return deletion_->ensure_session_not_deleted(session_id);
}

Result<void, SessionError> SessionStore::ensure_dir() const {
  if (auto made = make_directories(root_, *services_.file_ops); !made)
    return Err(SessionError::io_errno(made.error()));
  return {};
}

void SessionStore::invalidate_cache() const { global_cache().invalidate(root_); }

Result<SessionDeleteStatus, SessionError> SessionStore::delete_intent(
    const SessionDeleteIntentInput& input) const {
  return deletion_->delete_intent(input);
}

Result<std::vector<SessionDeleteStatus>, SessionError> SessionStore::list_delete_states(
    const std::optional<std::vector<std::string>>& filter) const {
  return deletion_->list_delete_states(filter);
}

Result<std::set<std::string>, SessionError> SessionStore::hidden_session_ids() const {
  return deletion_->hidden_session_ids();
}

Result<void, SessionError> SessionStore::ensure_session_not_deleted(
    const std::string& session_id) const {
  return deletion_->ensure_session_not_deleted(session_id);
}

Result<std::vector<std::filesystem::path>, SessionError> SessionStore::deleted_scratch_folders(
    const std::string& session_id) const {
  return deletion_->deleted_scratch_folders(session_id);
}

class SessionStore::StepWait {
 public:
  StepWait(const SessionStore& store, std::stop_token stop)
      : budget_(*store.lock_budget_),
        began_(store.services_.clock->now()),
        wait_{*store.services_.clock, *store.services_.sleeper,
              base::deadline_after(*store.services_.clock, budget_.left()), std::move(stop)} {}
  StepWait(const StepWait&) = delete;
  StepWait& operator=(const StepWait&) = delete;
  ~StepWait() { budget_.spend(wait_.clock.now() - began_); }

  operator const LockWait&() const { return wait_; }

 private:
  LockBudget& budget_;
  base::SteadyTime began_;
  LockWait wait_;
};

SessionStore::StepWait SessionStore::lock_wait(std::stop_token stop) const {
  return StepWait(*this, std::move(stop));
}

Result<HeldSession, SessionError> SessionStore::hold(const std::string& session_id,
                                                     DoorPurpose purpose, const LockWait& wait,
                                                     const RunMark* mark) const {
  const SessionFiles files(root_, images_.root(), session_id);
  return files.hold(
      purpose, wait,
      [this, &session_id, mark]() -> Result<void, SessionError> {
        if (auto ok = deletion_->check_held(session_id); !ok) return ok;
        if (mark != nullptr && mark->deletions()) return Err(SessionError::deleted(session_id));
        return {};
      },
      *services_.file_ops, services_.on_held);
}

Result<std::shared_ptr<const RunMark>, SessionError> SessionStore::begin_run(
    const std::string& session_id) const {
  // The run's own bookkeeping, not the session's files: made through the
  // system itself, so that the store's seam sees only what the session's
  // writers do.
  // The record's lock is held by another only while a deletion looks at it.
  auto mark = RunMark::make(root_, session_id, base::WaitBounds::within(kLogLockWait, {}));
  if (!mark) return Err(std::move(mark).error());
  // Read only once the record stands and is locked: a deletion that did
  // not see it wrote its intent before this reading (session/run_mark.h).
  if (auto standing = deletion_->check_held(session_id); !standing) {
    if (standing.error().kind != SessionErrorKind::kPendingDeletion) {
      return Err(std::move(standing).error());
    }
    auto folders = deletion_->deleted_scratch_folders(session_id);
    if (!folders) return Err(std::move(folders).error());
    if (auto noted = (*mark)->note_deleted(*folders); !noted) return Err(std::move(noted).error());
  }
  return std::shared_ptr<const RunMark>(std::move(*mark));
}

bool SessionStore::is_bound_log(int fd, const struct stat& st, const LogBinding& binding) const {
  const std::optional<LogBinding::Target> target = binding.target();
  if (!target) return false;
  if (FileIdentity{st.st_dev, st.st_ino} == target->file) return true;
  // Not a rewrite of this process (those move the binding along): one of
  // another process keeps the leading records and their ids, and a new
  // session's first record has an id never given before.
  if (!target->first_record_id) return false;
  const std::optional<std::string> first = first_record_id_of_file(fd);
  return first && *first == *target->first_record_id;
}

Result<void, SessionError> SessionStore::act_while_standing(const std::string& session_id,
                                                            const LogBinding& binding,
                                                            const std::function<void()>& act,
                                                            std::stop_token stop) const {
  if (!binding.bound()) {
    if (binding.run_mark() == nullptr) {
      if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
      act();
      return {};
    }
    // Held as the deletion holds it, so that its marking of the record and
    // its removals come wholly before the check or wholly after `act`.
    auto held =
        hold(session_id, DoorPurpose::kRead, lock_wait(std::move(stop)), binding.run_mark());
    if (!held) return Err(std::move(held).error());
    act();
    return {};
  }
  // The door checks the intents once both locks are held; a deletion that
  // removed the log, or another session's log at its name, is seen here.
  auto held = hold(session_id, DoorPurpose::kBind, lock_wait(std::move(stop)));
  if (!held) return Err(std::move(held).error());
  if (!held->fd.valid() || !is_bound_log(held->fd.get(), held->st, binding)) {
    return Err(SessionError::deleted(session_id));
  }
  act();
  return {};
}

Result<LogBinding, SessionError> SessionStore::bind_log(const std::string& session_id,
                                                        std::stop_token stop,
                                                        LoadedHistory* history) const {
  if (history != nullptr) {
    if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  }
  const std::filesystem::path path = file_path(session_id);
  // Under both locks of the log, as every writer: no append of another
  // process is half written in what is read, and no rewrite of this one
  // replaces the file between its opening here and the binding's joining
  // the rewrites' hand-over.
  auto held = hold(session_id, DoorPurpose::kBind, lock_wait(std::move(stop)));
  if (!held) return Err(std::move(held).error());
  if (!held->fd.valid()) return LogBinding();
  const int fd = held->fd.get();
  std::optional<std::string> first;
  if (history != nullptr) {
    // The history and the binding's first record are read in one pass of
    // the file bound.
    auto text = read_log_text(fd, held->st.st_size);
    if (!text) return Err(std::move(text).error());
    first = first_record_id_of_text(*text);
    auto loaded = loaded_records(log_records(*text, path), &history->fingerprints);
    if (!loaded) return Err(std::move(loaded).error());
    history->messages.clear();
    history->messages.reserve(loaded->size());
    for (SessionRecord& record : *loaded) history->messages.push_back(std::move(record.message));
  } else {
    first = first_record_id_of_file(fd);
  }
  // The binding keeps the descriptor, not its file lock; the in-process
  // lock goes with `held`, once the binding is in the hand-over.
  (void)base::unlock_file(fd);
  LogBinding binding;
  binding.bind(std::move(held->fd),
               {FileIdentity{held->st.st_dev, held->st.st_ino}, std::move(first)});
  return binding;
}

Result<void, SessionError> SessionStore::append_text(const std::string& session_id,
                                                     const std::string& text, std::stop_token stop,
                                                     LogBinding* binding) const {
  const std::filesystem::path path = file_path(session_id);
  base::FileOps& ops = *services_.file_ops;
  const bool bound = binding != nullptr && binding->bound();
  // Other processes append to this log too: while we hold the file's lock
  // the length measured there is where our bytes start, so cutting the log
  // back to it removes ours only.
  // A run that began without a log makes it only while no deletion wrote
  // into its record.
  auto held = hold(session_id, bound ? DoorPurpose::kAppendBound : DoorPurpose::kAppend,
                   lock_wait(stop), !bound && binding != nullptr ? binding->run_mark() : nullptr);
  if (!held) return Err(std::move(held).error());
  if (stop.stop_requested()) return Err(SessionError::cancelled());
  const int fd = held->fd.get();
  const struct stat& st = held->st;
  // Checked on the descriptor written to, under both locks: what is
  // written lands in the bound log or nowhere.
  if (bound && !is_bound_log(fd, st, *binding)) return Err(SessionError::deleted(session_id));
  const off_t before = st.st_size;
  std::string_view rest = text;
  std::string joined;
  if (held->readable && !text.empty() && before > 0) {
    // A torn last line (a crash mid-append) must not swallow this record.
    char last = '\n';
    if (::pread(fd, &last, 1, before - 1) == 1 && last != '\n') {
      joined.reserve(text.size() + 1);
      joined += '\n';
      joined += text;
      rest = joined;
    }
  }
  // A write lands whole or not at all: whatever stops it part way (an
  // error, a full disk, the caller's cancellation) cuts the log back to the
  // length it had, so no partial line stays behind.
  auto roll_back = [&](SessionError error) -> Result<void, SessionError> {
    if (ops.ftruncate(fd, before) != 0) {
      base::log::warn(kStoreLogTarget, "failed to cut a failed append back",
                      {{"path", path_display(path)}, {"error", os_error_text(errno)}});
    }
    return Err(std::move(error));
  };
  while (!rest.empty()) {
    const ssize_t n = ops.write(fd, rest.data(), std::min(rest.size(), kAppendChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return roll_back(SessionError::io_errno(errno));
    }
    if (n == 0) return roll_back(SessionError::io_errno(EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
    if (!rest.empty() && stop.stop_requested()) return roll_back(SessionError::cancelled());
  }
  const std::optional<LogBinding::Target> target =
      binding != nullptr ? binding->target() : std::nullopt;
  if (binding != nullptr &&
      (!target || target->file != FileIdentity{st.st_dev, st.st_ino} || !target->first_record_id)) {
    // The log this write created, or another process's rewrite it follows:
    // later writes are bound to it. The lock stays with `fd`, not with the
    // copy kept.
    (void)base::unlock_file(fd);
    base::UniqueFd kept(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!kept.valid()) return Err(SessionError::io_errno(errno));
    std::optional<std::string> first = held->readable
                                           ? first_record_id_of_file(fd)
                                           : (target ? target->first_record_id : std::nullopt);
    binding->bind(std::move(kept), {FileIdentity{st.st_dev, st.st_ino}, std::move(first)});
  }
  if (ops.close(held->fd.release()) != 0) return Err(SessionError::io_errno(errno));
  return {};
}

Result<std::string, SessionError> SessionStore::append(const std::string& session_id,
                                                       const ai::Message& message,
                                                       std::stop_token stop) const {
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  if (stop.stop_requested()) return Err(SessionError::cancelled());
  if (auto fits = check_names_fit(root_, session_id); !fits) return Err(std::move(fits).error());
  if (auto ok = ensure_dir(); !ok) return Err(std::move(ok).error());
  StoredSessionRecord record{new_record_id(), now_iso(*services_.clock),
                             message_to_storage_value(message)};
  std::string text;
  append_stored_record_line(text, record);
  if (auto ok = append_text(session_id, text, stop); !ok) return Err(std::move(ok).error());
  invalidate_cache();
  return std::move(*record.record_id);
}

Result<std::vector<std::string>, SessionError> SessionStore::append_all(
    const std::string& session_id, std::span<const ai::Message> messages,
    std::stop_token stop) const {
  return append_records(session_id, messages, stop, nullptr, nullptr);
}

Result<std::vector<std::string>, SessionError> SessionStore::append_all_bound(
    const std::string& session_id, LogBinding& binding, std::span<const ai::Message> messages,
    std::stop_token stop, std::vector<MessageFingerprint>* fingerprints) const {
  return append_records(session_id, messages, stop, &binding, fingerprints);
}

Result<std::vector<std::string>, SessionError> SessionStore::append_records(
    const std::string& session_id, std::span<const ai::Message> messages, std::stop_token stop,
    LogBinding* binding, std::vector<MessageFingerprint>* fingerprints) const {
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  if (stop.stop_requested()) return Err(SessionError::cancelled());
  if (auto fits = check_names_fit(root_, session_id); !fits) return Err(std::move(fits).error());
  if (binding == nullptr || !binding->bound()) {
    if (auto ok = ensure_dir(); !ok) return Err(std::move(ok).error());
  }
  std::vector<std::string> ids;
  std::vector<MessageFingerprint> prints;
  std::string text;
  ids.reserve(messages.size());
  if (fingerprints != nullptr) prints.reserve(messages.size());
  for (const ai::Message& message : messages) {
    // The stored value lives only until its line is in `text`.
    StoredSessionRecord record{new_record_id(), now_iso(*services_.clock),
                               message_to_storage_value(message)};
    const std::size_t start = text.size();
    append_stored_record_line(text, record);
    if (fingerprints != nullptr) {
      prints.push_back(
          record_line_fingerprint(std::string_view(text).substr(start, text.size() - start - 1)));
    }
    ids.push_back(std::move(*record.record_id));
  }
  if (auto ok = append_text(session_id, text, stop, binding); !ok)
    return Err(std::move(ok).error());
  invalidate_cache();
  if (fingerprints != nullptr)
    fingerprints->insert(fingerprints->end(), prints.begin(), prints.end());
  return ids;
}

LogRecords SessionStore::log_records(std::string_view text,
                                     const std::filesystem::path& path) const {
  LogRecords log = stored_records_from_text(text);
  for (const UnreadableLine& skipped : log.unreadable) {
    warn_passed_over(kStoreLogTarget, path, skipped.line, skipped.reason);
  }
  return log;
}

Result<LogRecords, SessionError> SessionStore::read_log(const std::filesystem::path& path) const {
  auto text = read_whole_file(path, *services_.file_ops, kMaxLogFileBytes);
  if (!text) {
    // A name too long for the folder names no file.
    const int error = text.error().error_number;
    if (error == ENOENT || error == ENAMETOOLONG) return LogRecords{};
    return Err(SessionError::io(text.error().message()));
  }
  // Another session's log under another spelling (a folder that folds
  // letter case) holds nothing of this one.
  if (!entry_spelled_as(path, *services_.file_ops)) return LogRecords{};
  return log_records(*text, path);
}

Result<LogRecords, SessionError> SessionStore::read_held_log(
    const HeldSession& held, const std::filesystem::path& path) const {
  if (!held.fd.valid()) return LogRecords{};
  auto text = read_log_text(held.fd.get(), held.st.st_size);
  if (!text) return Err(std::move(text).error());
  return log_records(*text, path);
}

Result<std::vector<StoredSessionRecord>, SessionError> SessionStore::read_records(
    const std::filesystem::path& path) const {
  auto log = read_log(path);
  if (!log) return Err(std::move(log).error());
  return std::move(log->records);
}

Result<std::vector<StoredSessionRecord>, SessionError> SessionStore::load_stored_records(
    const std::string& session_id) const {
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  return read_records(file_path(session_id));
}

Result<std::vector<SessionRecord>, SessionError> SessionStore::loaded_records(
    LogRecords log, std::vector<MessageFingerprint>* fingerprints) const {
  std::vector<SessionRecord> records;
  records.reserve(log.records.size());
  if (fingerprints != nullptr) {
    fingerprints->clear();
    fingerprints->reserve(log.records.size());
  }
  for (std::size_t i = 0; i < log.records.size(); ++i) {
    StoredSessionRecord& record = log.records[i];
    if (auto ok = hydrate_image_refs(record.message, images_); !ok)
      return Err(std::move(ok).error());
    auto message = ai::message_from_json(std::move(record.message));
    if (!message) {
      // The readers took the line as a message whether its images are
      // there or not (check_stored_message), so this cannot happen short
      // of a fault: the whole load fails rather than give indices that no
      // other reader gives.
      return Err(SessionError::deserialize(std::move(message).error()));
    }
    records.push_back(
        SessionRecord{std::move(record.record_id), std::move(record.ts), std::move(*message)});
    if (fingerprints != nullptr) fingerprints->push_back(log.fingerprints[i]);
  }
  return records;
}

Result<std::vector<SessionRecord>, SessionError> SessionStore::load_ui_records(
    const std::string& session_id) const {
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  const std::filesystem::path path = file_path(session_id);
  auto log = read_log(path);
  if (!log) return Err(std::move(log).error());
  return loaded_records(std::move(*log), nullptr);
}

Result<std::vector<ai::Message>, SessionError> SessionStore::load(
    const std::string& session_id) const {
  auto records = load_ui_records(session_id);
  if (!records) return Err(std::move(records).error());
  std::vector<ai::Message> messages;
  messages.reserve(records->size());
  for (SessionRecord& record : *records) messages.push_back(std::move(record.message));
  return messages;
}

bool SessionStore::exists(const std::string& session_id) const {
  if (!ensure_not_deleted(session_id)) return false;
  struct stat st {};
  const std::filesystem::path path = file_path(session_id);
  return ::stat(path.c_str(), &st) == 0 && entry_spelled_as(path, *services_.file_ops);
}

Result<void, SessionError> SessionStore::rewrite_locked(
    const std::filesystem::path& path, const HeldSession& held,
    const std::vector<StoredSessionRecord>& records, std::stop_token stop,
    const std::vector<UnreadableLine>& kept, bool keeps_session) const {
  if (stop.stop_requested()) return Err(SessionError::cancelled());
  if (auto ok = ensure_dir(); !ok) return Err(std::move(ok).error());
  const std::string text = log_text(records, kept);
  if (stop.stop_requested()) return Err(SessionError::cancelled());
  // The file replaced: held under both locks, it is the one at the path
  // until the rename.
  const bool replaces = keeps_session && held.fd.valid();
  base::UniqueFd made;
  if (auto written = replace_whole_file(path, text, *services_.file_ops, replaces ? &made : nullptr,
                                        session_temporary(path).filename().native());
      !written) {
    return Err(SessionError::io(written.error().code.message()));
  }
  invalidate_cache();
  struct stat now {};
  if (replaces && made.valid() && services_.file_ops->fstat(made.get(), &now) == 0) {
    follow_rewrite(FileIdentity{held.st.st_dev, held.st.st_ino}, made.get(),
                   {FileIdentity{now.st_dev, now.st_ino}, first_record_id_of_text(text)});
  }
  return {};
}

Result<void, SessionError> SessionStore::rewrite(const std::string& session_id,
                                                 const std::vector<StoredSessionRecord>& records,
                                                 std::stop_token stop) const {
  auto held = hold(session_id, DoorPurpose::kWrite, lock_wait(stop));
  if (!held) return Err(std::move(held).error());
  auto written = rewrite_locked(held->names().log, *held, records, stop, {}, false);
  if (!written) held->unmake_created(*services_.file_ops);
  return written;
}

Result<void, SessionError> SessionStore::edit_message(const std::string& session_id,
                                                      std::uint64_t index,
                                                      const ai::Message& message,
                                                      std::stop_token stop) const {
  invalidate_cache();
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  auto held = hold(session_id, DoorPurpose::kRead, lock_wait(stop));
  if (!held) return Err(std::move(held).error());
  const std::filesystem::path& path = held->names().log;
  auto log = read_held_log(*held, path);
  if (!log) return Err(std::move(log).error());
  std::vector<StoredSessionRecord>* records = &log->records;
  if (index >= records->size())
    return Err(SessionError::index_out_of_bounds(index, records->size()));
  if (auto ok = drop_compaction_from(*held, index); !ok) return Err(std::move(ok).error());
  std::optional<std::string> id = (*records)[index].record_id;
  if (!id) id = new_record_id();
  records->resize(index);
  records->push_back(StoredSessionRecord{std::move(id), now_iso(*services_.clock),
                                         message_to_storage_value(message)});
  fill_missing_record_ids(*records);
  return rewrite_locked(path, *held, *records, stop, log->unreadable, true);
}

Result<void, SessionError> SessionStore::delete_message(const std::string& session_id,
                                                        std::uint64_t index,
                                                        std::stop_token stop) const {
  invalidate_cache();
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  auto held = hold(session_id, DoorPurpose::kRead, lock_wait(stop));
  if (!held) return Err(std::move(held).error());
  const std::filesystem::path& path = held->names().log;
  auto log = read_held_log(*held, path);
  if (!log) return Err(std::move(log).error());
  std::vector<StoredSessionRecord>* records = &log->records;
  if (index >= records->size())
    return Err(SessionError::index_out_of_bounds(index, records->size()));
  if (auto ok = drop_compaction_from(*held, index); !ok) return Err(std::move(ok).error());
  records->resize(index);
  fill_missing_record_ids(*records);
  return rewrite_locked(path, *held, *records, stop, log->unreadable, true);
}

Result<void, SessionError> SessionStore::drop_compaction_from(const HeldSession& held,
                                                              std::uint64_t index) const {
  const std::filesystem::path& path = held.names().compaction;
  auto stored = read_compaction(path);
  // A summary whose coverage cannot be read may cover anything.
  if (stored && (!*stored || (*stored)->covered_message_count <= index)) return {};
  if (services_.file_ops->unlink(path.c_str()) != 0 && errno != ENOENT)
    return Err(SessionError::io_errno(errno));
  return {};
}

Result<void, SessionError> SessionStore::fork(const std::string& source_id,
                                              const std::string& new_id,
                                              std::uint64_t from_index) const {
  invalidate_cache();
  if (auto ok = ensure_not_deleted(source_id); !ok) return Err(std::move(ok).error());
  if (auto ok = ensure_not_deleted(new_id); !ok) return Err(std::move(ok).error());
  if (auto fits = check_names_fit(root_, new_id); !fits) return Err(std::move(fits).error());
  // The source is read under its locks (no append of another process half
  // written), which are let go before the new log's are taken.
  std::optional<LogRecords> source;
  {
    auto held = hold(source_id, DoorPurpose::kRead, lock_wait({}));
    if (!held) return Err(std::move(held).error());
    auto log = read_held_log(*held, held->names().log);
    if (!log) return Err(std::move(log).error());
    source = std::move(*log);
  }
  std::vector<StoredSessionRecord>* records = &source->records;
  if (from_index < records->size()) records->resize(from_index);
  fill_missing_record_ids(*records);
  // The fork names images of its own: deleting the source removes the
  // source's images, and the fork must stay whole.
  std::vector<std::filesystem::path> created;
  std::vector<std::filesystem::path> made_dirs;
  // The new session's files, its images included, are made under its own
  // hold: a deletion of it cannot come between.
  std::optional<HeldSession> held;
  // A failed fork leaves nothing it made: its log, its files, then its
  // directories, deepest first. A directory that is no longer empty holds
  // what someone else put there since, and stays.
  auto undo = [&](SessionError error) -> Result<void, SessionError> {
    if (held) held->unmake_created(*services_.file_ops);
    for (const std::filesystem::path& file : created) services_.file_ops->unlink(file.c_str());
    for (auto dir = made_dirs.rbegin(); dir != made_dirs.rend(); ++dir) (void)::rmdir(dir->c_str());
    return Err(std::move(error));
  };
  if (auto made = make_directories(root_, *services_.file_ops, &made_dirs); !made) {
    return undo(SessionError::io_errno(made.error()));
  }
  auto holding = hold(new_id, DoorPurpose::kWrite, lock_wait({}));
  if (!holding) return undo(std::move(holding).error());
  held.emplace(std::move(*holding));
  for (StoredSessionRecord& record : *records) {
    if (auto ok = adopt_image_refs(record.message, images_, new_id, created, made_dirs); !ok)
      return undo(std::move(ok).error());
  }
  if (auto ok = rewrite_locked(held->names().log, *held, *records, {}, {}, false); !ok) {
    return undo(std::move(ok).error());
  }
  return {};
}

Result<std::uint64_t, SessionError> SessionStore::backfill_record_ids(const std::string& session_id,
                                                                      std::stop_token stop) const {
  invalidate_cache();
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  auto held = hold(session_id, DoorPurpose::kRead, lock_wait(stop));
  if (!held) return Err(std::move(held).error());
  const std::filesystem::path& path = held->names().log;
  auto log = read_held_log(*held, path);
  if (!log) return Err(std::move(log).error());
  std::vector<StoredSessionRecord>* records = &log->records;
  const std::uint64_t filled = fill_missing_record_ids(*records);
  if (filled > 0) {
    if (auto ok = rewrite_locked(path, *held, *records, stop, log->unreadable, true); !ok)
      return Err(std::move(ok).error());
  }
  return filled;
}

Result<std::optional<CompactionData>, SessionError> SessionStore::read_compaction(
    const std::filesystem::path& path) const {
  auto text = read_whole_file(path, *services_.file_ops, kMaxSideFileBytes);
  if (!text) {
    // A name too long for the folder names no file.
    const int error = text.error().error_number;
    if (error == ENOENT || error == ENAMETOOLONG) return std::optional<CompactionData>();
    return Err(SessionError::io(text.error().message()));
  }
  // Another session's summary under another spelling is none of this one.
  if (!entry_spelled_as(path, *services_.file_ops)) return std::optional<CompactionData>();
  if (!base::is_valid_utf8(*text)) return Err(read_error(EILSEQ));
  auto data = compaction_data_from_text(*text);
  if (!data) return Err(SessionError::deserialize(std::move(data).error()));
  if (base::trim_unicode(data->summary).empty()) return std::optional<CompactionData>();
  return std::optional<CompactionData>(std::move(*data));
}

Result<std::optional<CompactionData>, SessionError> SessionStore::load_compaction(
    const std::string& session_id) const {
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  return read_compaction(compaction_path(session_id));
}

Result<void, SessionError> SessionStore::write_compaction(const HeldSession& held,
                                                          const CompactionData& data,
                                                          std::stop_token stop) const {
  if (stop.stop_requested()) return Err(SessionError::cancelled());
  if (auto ok = ensure_dir(); !ok) return Err(std::move(ok).error());
  CompactionData stamped = data;
  stamped.updated_at = now_iso(*services_.clock);
  const std::string text = compaction_file_text(stamped);
  if (stop.stop_requested()) return Err(SessionError::cancelled());
  // Another session's summary under another spelling (a folder that folds
  // letter case) is never written over.
  if (!entry_spelled_as(held.names().compaction, *services_.file_ops)) {
    return Err(
        SessionError::io("the file name of this session's summary is another session's on "
                         "this folder, which ignores letter case"));
  }
  const std::filesystem::path& path = held.names().compaction;
  if (auto written = replace_whole_file(path, text, *services_.file_ops, nullptr,
                                        session_temporary(path).filename().native());
      !written) {
    return Err(SessionError::io(written.error().code.message()));
  }
  return {};
}

Result<void, SessionError> SessionStore::save_compaction(const std::string& session_id,
                                                         const CompactionData& data,
                                                         std::stop_token stop) const {
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  if (stop.stop_requested()) return Err(SessionError::cancelled());
  // Held whether or not the log exists (by its lock file when it does
  // not): no deletion of any process removes the session's files between
  // the check of its intents and this write.
  auto held = hold(session_id, DoorPurpose::kRead, lock_wait(stop));
  if (!held) return Err(std::move(held).error());
  return write_compaction(*held, data, stop);
}

Result<bool, SessionError> SessionStore::save_compaction_bound(
    const std::string& session_id, const LogBinding& binding, const CompactionData& data,
    std::span<const MessageFingerprint> covered, std::stop_token stop) const {
  if (auto ok = ensure_not_deleted(session_id); !ok) return Err(std::move(ok).error());
  // Under both locks of the log, as every writer of it: no edit, delete,
  // truncation or deletion of any process comes between the check of the
  // covered messages and the save. Without its log it saves nothing.
  auto held = hold(session_id, DoorPurpose::kBind, lock_wait(stop));
  if (!held) return Err(std::move(held).error());
  if (!binding.bound() || !held->fd.valid() || !is_bound_log(held->fd.get(), held->st, binding)) {
    return Err(SessionError::deleted(session_id));
  }
  const std::filesystem::path& path = held->names().log;
  // The messages as a chat's history loads them, so that an index means
  // the same message to both.
  auto log = read_held_log(*held, path);
  if (!log) return Err(std::move(log).error());
  std::vector<MessageFingerprint> loaded;
  if (auto records = loaded_records(std::move(*log), &loaded); !records) {
    return Err(std::move(records).error());
  }
  std::string stale;
  if (data.covered_message_count > loaded.size()) {
    stale = "it covers more messages than the log holds";
  } else if (data.covered_message_count > covered.size()) {
    stale = "what it covers is not known";
  } else {
    for (std::size_t i = 0; i < data.covered_message_count; ++i) {
      if (loaded[i] != covered[i]) {
        stale = "message " + std::to_string(i) + " changed since it was summarised";
        break;
      }
    }
  }
  if (!stale.empty()) {
    base::log::warn(kStoreLogTarget, "a compaction summary was not saved: " + stale,
                    {{"session_id", session_id},
                     {"covered_message_count", std::to_string(data.covered_message_count)},
                     {"log_messages", std::to_string(loaded.size())}});
    return false;
  }
  if (auto saved = write_compaction(*held, data, stop); !saved) return Err(saved.error());
  return true;
}

std::optional<CompactionData> compaction_within_log(std::optional<CompactionData> data,
                                                    std::size_t log_messages,
                                                    std::string_view session_id) {
  if (!data || data->covered_message_count <= log_messages) return data;
  base::log::warn(kStoreLogTarget,
                  "a compaction summary covering more messages than the log holds is ignored",
                  {{"session_id", std::string(session_id)},
                   {"covered_message_count", std::to_string(data->covered_message_count)},
                   {"log_messages", std::to_string(log_messages)}});
  return std::nullopt;
}

Result<std::vector<SessionMeta>, SessionError> SessionStore::list() const {
  auto hidden = deletion_->hidden_session_ids();
  if (!hidden) return Err(std::move(hidden).error());
  const std::shared_ptr<SessionListCell> cell =
      global_cache().session_list_cell(root_, *services_.clock);
  auto metas = cell->get_or_fill([this] { return scan_session_metas_from_fs(); });
  if (!metas) return Err(std::move(metas).error());
  return filter_hidden_metas(std::move(*metas), *hidden);
}

Result<std::vector<SessionMeta>, SessionError> SessionStore::scan_session_metas_from_fs() const {
  if (services_.on_scan) services_.on_scan(root_);
  base::FileOps& ops = *services_.file_ops;
  const int dir_fd = ops.open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd < 0) {
    if (errno == ENOENT) return std::vector<SessionMeta>{};
    return Err(SessionError::io_errno(errno));
  }
  DIR* dir = ops.fdopendir(dir_fd);
  if (dir == nullptr) {
    const int error = errno;
    ops.close(dir_fd);
    return Err(SessionError::io_errno(error));
  }
  // Logs unchanged since a listing read them are not read again.
  const std::shared_ptr<LogSummaries> summaries = log_summaries(root_);
  const base::SystemTime began = services_.clock->system_now();
  // The logs met, by file name: a plain list costs the listing less memory
  // than a tree.
  std::vector<std::string> names;
  std::vector<SessionMeta> metas;
  LogReading reading;
  std::optional<SessionError> failure;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ops.readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = SessionError::io_errno(errno);
      break;
    }
    const std::string raw_name = entry->d_name;
    std::optional<std::string> session_id = session_id_of_name(base::decode_utf8_lossy(raw_name));
    if (!session_id) continue;
    struct stat st {};
    std::optional<LogSummary> summary;
    // A log read before is looked at without opening it: showing the stamp
    // it was read under, it is the same regular file with the same text.
    const std::optional<LogStamp> kept = summaries->stamp_of(raw_name);
    if (kept && ops.fstatat(::dirfd(dir), raw_name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
        log_stamp(st) == *kept) {
      summary = summaries->find(raw_name, *kept);
    }
    if (!summary) {
      const std::filesystem::path path = root_ / raw_name;
      auto opened = open_stored_file(path, ops, &st);
      // A log deleted since the directory named it is no session any more.
      if (!opened && opened.error().error_number == ENOENT) continue;
      if (!opened) {
        failure = SessionError::io(opened.error().message());
        break;
      }
      const base::UniqueFd fd = std::move(*opened);
      const LogStamp stamp = log_stamp(st);
      if (kept && stamp == *kept) summary = summaries->find(raw_name, stamp);
      if (!summary) {
        std::uint64_t bytes = 0;
        auto read = summarise_log(fd.get(), st.st_size, bytes, reading);
        if (!read) {
          failure = read_error(read.error());
          break;
        }
        // Kept only when the file held what its stamp says: one whose size
        // tells nothing of its text (as under /proc) is read every time.
        if (settled(stamp, began) && bytes == static_cast<std::uint64_t>(st.st_size)) {
          summaries->keep(raw_name, stamp, *read);
        }
        summary = std::move(*read);
      }
    }
    names.push_back(raw_name);
    SessionMeta meta;
    meta.session_id = std::move(*session_id);
    meta.updated_at = listing_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    meta.created_at = summary->header_ts ? std::move(*summary->header_ts) : meta.updated_at;
    meta.message_count = summary->records;
    metas.push_back(std::move(meta));
  }
  ops.closedir(dir);
  if (failure) return Err(std::move(*failure));
  summaries->keep_only(std::move(names));
  std::stable_sort(metas.begin(), metas.end(), [](const SessionMeta& a, const SessionMeta& b) {
    return a.updated_at > b.updated_at;
  });
  return metas;
}

std::vector<SessionMeta> filter_hidden_metas(std::vector<SessionMeta> metas,
                                             const std::set<std::string>& hidden) {
  if (hidden.empty()) return metas;
  std::set<std::string> stems;
  for (const std::string& id : hidden) stems.insert(file_stem(id));
  std::erase_if(
      metas, [&](const SessionMeta& meta) { return stems.contains(file_stem(meta.session_id)); });
  return metas;
}

std::string listing_time(std::int64_t seconds, std::int64_t nanoseconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[80];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buffer, static_cast<std::size_t>(n));
  if (nanoseconds != 0) {
    char fraction[16];
    if (nanoseconds % 1'000'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(nanoseconds / 1'000'000));
    } else if (nanoseconds % 1'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>(nanoseconds / 1'000));
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09d", static_cast<int>(nanoseconds));
    }
    out += fraction;
  }
  out += "+00:00";
  return out;
}

}  // namespace tessaron::session
