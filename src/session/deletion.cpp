#include "session/deletion.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/background_threads.h"
#include "base/beneath.h"
#include "base/home.h"
#include "base/log.h"
#include "base/path_key.h"
#include "base/path_resolution.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "session/layout.h"
#include "session/run_mark.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::Result;

constexpr std::string_view kInvalidTombstoneId = "invalid tombstone id";
constexpr std::string_view kDeletionLogTarget = "tessaron_session::deletion";

DeleteError io_errno(int error_number) { return DeleteError::io(os_error_text(error_number)); }

// The process-wide set of tombstone ids being advanced.
struct Claims {
  std::mutex mu;
  std::set<std::string> ids;
};

Claims& claims() {
  static Claims* const instance = new Claims;
  return *instance;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

void spawn_in_background(std::function<void(std::stop_token)> task) {
  // The processor outlives the request that recorded the intent; the
  // process's end stops it at its next tombstone. Once that end has begun
  // none starts: the deletion is recorded, and a later pass resumes it.
  (void)base::BackgroundThreads::process_wide().start(std::move(task));
}

// Removes what writers of the session `names` name, killed before their
// rename, left in the sessions root: their temporaries, known by the form
// the door gives them (is_session_temporary), spelled as the listing
// spells them and checked as the session's other files are. Called with
// the session held, so no writer of it stands between its temporary's
// creation and its rename.
Result<void, DeleteError> remove_session_temporaries(const SessionFileNames& names,
                                                     base::FileOps& ops) {
  const std::filesystem::path root = names.log.parent_path();
  const int fd = ops.open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Err(io_errno(errno));
  }
  auto entries = base::list_open_dir(fd, ops);
  if (!entries) return Err(io_errno(entries.error()));
  for (const auto& [name, type] : *entries) {
    if ((type != DT_REG && type != DT_UNKNOWN) || !is_session_temporary(name, names)) continue;
    const std::filesystem::path path = root / name;
    struct stat st {};
    if (ops.lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Err(io_errno(errno));
    }
    if (!S_ISREG(st.st_mode) || !entry_spelled_as(path, ops)) continue;
    if (auto ok = remove_file_if_exists(path, ops); !ok) return ok;
  }
  return {};
}

// The scratch folder the deletion `tombstone` removes for `id`, if any.
std::optional<std::filesystem::path> abandoned_scratch_folder(
    const SessionDeleteTombstone& tombstone, const std::string& id) {
  if (!tombstone.abandon_scratch || !tombstone.scratch_root) return std::nullopt;
  const std::string name = sanitize_scratch_session_id(id);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::filesystem::path(*tombstone.scratch_root) / name;
}

}  // namespace

std::optional<ProcessingGuard> ProcessingGuard::acquire(const std::string& id) {
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  if (!c.ids.insert(id).second) return std::nullopt;
  return ProcessingGuard(id);
}

ProcessingGuard::~ProcessingGuard() {
  if (!id_) return;
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  c.ids.erase(*id_);
}

std::uint64_t next_retry_delay_ms(std::uint32_t failures) {
  const std::uint32_t n = failures < 1 ? 1 : failures;
  if (n - 1 >= 4) return 60'000;
  return std::min<std::uint64_t>(5000ull << (n - 1), 60'000);
}

std::string sanitize_scratch_session_id(std::string_view session_id) {
  std::string out;
  std::size_t pos = 0;
  while (pos < session_id.size()) {
    const base::CodePointAt cp = base::code_point_at(session_id, pos);
    const char32_t c = cp.value;
    const bool keep = cp.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                         (c >= '0' && c <= '9') || c == '_' || c == '.');
    out += keep ? static_cast<char>(c) : '-';
    pos += cp.length;
  }
  return out;
}

Result<void, DeleteError> remove_file_if_exists(const std::filesystem::path& path,
                                                base::FileOps& ops) {
  // A name too long for its folder names no file there.
  if (ops.unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENAMETOOLONG) return {};
  return Err(io_errno(errno));
}

Result<void, DeleteError> remove_dir_if_exists(const std::filesystem::path& path,
                                               base::FileOps& ops) {
  if (auto ok = base::remove_tree(path, ops); !ok) return Err(io_errno(ok.error()));
  return {};
}

SessionDeleteController::SessionDeleteController(std::filesystem::path sessions_root,
                                                 std::filesystem::path images_root,
                                                 DeletionServices services)
    : sessions_root_(std::move(sessions_root)),
      images_root_(std::move(images_root)),
      services_(std::move(services)) {
  if (!services_.spawn) services_.spawn = spawn_in_background;
}

std::filesystem::path SessionDeleteController::tombstones_dir() const {
  return sessions_root_ / ".delete-tombstones";
}

std::filesystem::path SessionDeleteController::tombstone_path(std::string_view id) const {
  return tombstones_dir() / (std::string(id) + ".json");
}

std::filesystem::path SessionDeleteController::session_file_path(std::string_view id) const {
  return session_file_names(sessions_root_, images_root_, id).log;
}

std::filesystem::path SessionDeleteController::compaction_path(std::string_view id) const {
  return session_file_names(sessions_root_, images_root_, id).compaction;
}

std::filesystem::path SessionDeleteController::meta_path(std::string_view id) const {
  return session_file_names(sessions_root_, images_root_, id).meta;
}

std::filesystem::path SessionDeleteController::image_dir_path(std::string_view id) const {
  return session_file_names(sessions_root_, images_root_, id).image_dir;
}

std::filesystem::path SessionDeleteController::images_root_of(
    const SessionDeleteTombstone& tombstone) const {
  return tombstone.images_root ? std::filesystem::path(*tombstone.images_root) : images_root_;
}

Result<HeldSession, SessionDeleteController::PhaseEnd> SessionDeleteController::hold_for_removal(
    const std::string& session_id, const std::filesystem::path& images_root, HeldLock held,
    std::stop_token stop) const {
  const SessionFiles files(sessions_root_, images_root, session_id);
  const base::Clock& clock = *services_.clock;
  const base::SteadyTime deadline = base::deadline_after(clock, kLogLockWait);
  auto hold = [&](base::SteadyTime until, std::stop_token cut) {
    const LockWait wait{clock, *services_.sleeper, until, std::move(cut)};
    return files.hold(DoorPurpose::kRemove, wait, {}, *services_.file_ops, services_.on_held);
  };
  auto ended = [&stop](const SessionError& error) {
    // Held elsewhere, or the stop cut the wait short: nothing failed, a
    // later advance goes on once the lock is free.
    if (error.kind == SessionErrorKind::kLocked ||
        (stop.stop_requested() && error.kind == SessionErrorKind::kIo &&
         error.detail == SessionError::cancelled().detail)) {
      return PhaseEnd{};
    }
    // The door's own failure text, said once.
    return PhaseEnd{
        DeleteError::io(error.kind == SessionErrorKind::kIo ? error.detail : error.text())};
  };
  // First without waiting, and so without the stop: a free lock is taken
  // even by an advance the process's end has asked to stop, which thus
  // still does all that needs no wait.
  auto at_once = hold(clock.now(), {});
  if (at_once) return std::move(*at_once);
  if (at_once.error().kind != SessionErrorKind::kLocked) return Err(ended(at_once.error()));
  if (held == HeldLock::kPass || stop.stop_requested()) return Err(PhaseEnd{});
  auto waited = hold(deadline, stop);
  if (waited) return std::move(*waited);
  return Err(ended(waited.error()));
}

Result<void, SessionError> SessionDeleteController::check_not_deleted(
    const std::string& session_id) const {
  auto tombstones = read_tombstones();
  if (!tombstones) return Err(SessionError::deletion(tombstones.error().text()));
  // Ids are compared in their stored form, as ensure_session_not_deleted
  // compares them.
  const std::string stem = file_stem(session_id);
  for (const SessionDeleteTombstone& tombstone : *tombstones) {
    if (is_gc_expired(tombstone)) continue;
    for (const std::string& id : tombstone.session_ids) {
      if (file_stem(id) == stem) return Err(SessionError::pending_deletion(session_id));
    }
  }
  return {};
}

bool SessionDeleteController::is_gc_expired(const SessionDeleteTombstone& tombstone) const {
  if (!tombstone.purged_at) return false;
  const auto since_epoch = services_.clock->system_now().time_since_epoch();
  if (since_epoch.count() < 0) return false;
  return now_ms(*services_.clock) >= saturating_add(*tombstone.purged_at, kTombstoneGraceMs);
}

Result<std::vector<SessionDeleteTombstone>, DeleteError> SessionDeleteController::read_tombstones(
    std::vector<std::string>* temporaries) const {
  base::FileOps& ops = *services_.file_ops;
  const std::filesystem::path dir = tombstones_dir();
  const int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<SessionDeleteTombstone>{};
    return Err(io_errno(errno));
  }
  auto entries = base::list_open_dir(fd, ops);
  if (!entries) return Err(io_errno(entries.error()));
  std::vector<SessionDeleteTombstone> tombstones;
  for (const auto& [name, type] : *entries) {
    const std::filesystem::path path = dir / name;
    bool regular = type == DT_REG;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (ops.lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Err(io_errno(errno));
      }
      regular = S_ISREG(st.st_mode);
    }
    if (regular && temporaries != nullptr && is_durable_temporary_name(name)) {
      temporaries->push_back(name);
    }
    if (!regular || std::filesystem::path(name).extension() != ".json") continue;
    auto text = read_whole_file(path, ops, kMaxSideFileBytes);
    // Collected since the directory named it: it holds nothing back any more.
    if (!text && text.error().error_number == ENOENT) continue;
    if (!text) return Err(DeleteError::io(text.error().message()));
    if (!base::is_valid_utf8(*text)) return Err(DeleteError::io(std::string(kNotUtf8)));
    auto tombstone = tombstone_from_text(*text);
    if (!tombstone) return Err(DeleteError::serialize(std::move(tombstone).error()));
    tombstones.push_back(std::move(*tombstone));
  }
  return tombstones;
}

Result<void, DeleteError> SessionDeleteController::write_tombstone(
    const SessionDeleteTombstone& tombstone) const {
  if (!is_safe_tombstone_id(tombstone.tombstone_id)) {
    return Err(DeleteError::io(std::string(kInvalidTombstoneId)));
  }
  auto written = write_file_durably(tombstone_path(tombstone.tombstone_id),
                                    tombstone_text(tombstone), 0666, *services_.file_ops);
  if (!written) return Err(DeleteError::io(written.error().message()));
  return {};
}

Result<std::optional<SessionDeleteTombstone>, DeleteError> SessionDeleteController::load_tombstone(
    const std::string& id) const {
  if (!is_safe_tombstone_id(id)) return std::optional<SessionDeleteTombstone>();
  auto text = read_whole_file(tombstone_path(id), *services_.file_ops, kMaxSideFileBytes);
  if (!text) {
    if (text.error().error_number == ENOENT) return std::optional<SessionDeleteTombstone>();
    return Err(DeleteError::io(text.error().message()));
  }
  if (!base::is_valid_utf8(*text)) return Err(DeleteError::io(std::string(kNotUtf8)));
  auto tombstone = tombstone_from_text(*text);
  if (!tombstone) return Err(DeleteError::serialize(std::move(tombstone).error()));
  return std::optional<SessionDeleteTombstone>(std::move(*tombstone));
}

Result<AdvanceOutcome, DeleteError> SessionDeleteController::schedule_retry(
    SessionDeleteTombstone& tombstone, const std::string& failure,
    SessionDeleteState resume) const {
  tombstone.retry_count =
      tombstone.retry_count == UINT32_MAX ? UINT32_MAX : tombstone.retry_count + 1;
  tombstone.last_error = failure;
  if (tombstone.retry_count > 2) {
    tombstone.state = SessionDeleteState::kCleanupFailed;
    tombstone.next_retry_at.reset();
    if (auto ok = write_tombstone(tombstone); !ok) return Err(std::move(ok).error());
    return AdvanceOutcome{AdvanceKind::kNoAction, 0};
  }
  const std::uint64_t at =
      saturating_add(now_ms(*services_.clock), next_retry_delay_ms(tombstone.retry_count));
  tombstone.next_retry_at = at;
  tombstone.state = resume;
  if (auto ok = write_tombstone(tombstone); !ok) return Err(std::move(ok).error());
  return AdvanceOutcome{AdvanceKind::kRetryAt, at};
}

Result<void, SessionDeleteController::PhaseEnd> SessionDeleteController::cleanup_primary(
    const SessionDeleteTombstone& tombstone, HeldLock held_lock, std::stop_token stop) const {
  base::FileOps& ops = *services_.file_ops;
  const std::filesystem::path images_root = images_root_of(tombstone);
  for (const std::string& id : tombstone.session_ids) {
    // The log goes under its locks, so a write that held them first lands
    // before it and goes with it.
    auto held = hold_for_removal(id, images_root, held_lock, stop);
    if (!held) return Err(std::move(held).error());
    // First the runs of the session that hold no log are told, with the
    // scratch folder this deletion removes: they honour it after the
    // tombstone is gone (session/run_mark.h).
    if (auto told =
            mark_runs_deleted(sessions_root_, id, abandoned_scratch_folder(tombstone, id), ops);
        !told) {
      return Err(DeleteError::io("the session run folder: " + os_error_text(told.error())));
    }
    for (const std::filesystem::path* file : {&held->names().log, &held->names().compaction}) {
      // Another session's file under another spelling stays.
      if (!entry_spelled_as(*file, ops)) continue;
      if (auto ok = remove_file_if_exists(*file, ops); !ok) return Err(std::move(ok).error());
    }
    if (auto ok = remove_session_temporaries(held->names(), ops); !ok)
      return Err(std::move(ok).error());
  }
  return {};
}

Result<void, DeleteError> SessionDeleteController::remove_image_dir(
    const HeldSession& held, const std::filesystem::path& images_root) const {
  // An id with an empty stem would name the images root itself; other stems
  // hold neither "/" nor a dot, so the directory lies strictly inside it.
  const std::filesystem::path& dir = held.names().image_dir;
  if (dir.filename().empty() || dir == images_root) return {};
  base::FileOps& ops = *services_.file_ops;
  struct stat st {};
  if (ops.lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return {};
    return Err(io_errno(errno));
  }
  // The image store makes real directories; a link or a file there is not
  // its own.
  if (!S_ISDIR(st.st_mode) || !entry_spelled_as(dir, ops)) return {};
  return remove_dir_if_exists(dir, ops);
}

Result<void, SessionDeleteController::PhaseEnd> SessionDeleteController::cleanup_secondary(
    const SessionDeleteTombstone& tombstone, HeldLock held_lock, std::stop_token stop) const {
  base::FileOps& ops = *services_.file_ops;
  // Directories are removed only below roots that are not "/", the home
  // directory or one of its ancestors: the images root the deletion was
  // asked with, whoever advances it.
  const std::filesystem::path images_root = images_root_of(tombstone);
  const bool images = !is_unsafe_removal_root(images_root);
  const bool scratch = tombstone.abandon_scratch && tombstone.scratch_root &&
                       !is_unsafe_removal_root(*tombstone.scratch_root);
  for (const std::string& id : tombstone.session_ids) {
    auto held = hold_for_removal(id, images_root, held_lock, stop);
    if (!held) return Err(std::move(held).error());
    if (entry_spelled_as(held->names().meta, ops)) {
      if (auto ok = remove_file_if_exists(held->names().meta, ops); !ok)
        return Err(std::move(ok).error());
    }
    if (images) {
      if (auto ok = remove_image_dir(*held, images_root); !ok) return Err(std::move(ok).error());
    }
    if (scratch) {
      const std::string name = sanitize_scratch_session_id(id);
      if (!name.empty() && name != "." && name != "..") {
        if (auto ok = remove_scratch_dir(*tombstone.scratch_root, name); !ok)
          return Err(std::move(ok).error());
      }
    }
    // Last, the lock file that held the session while it had no log.
    held->remove_lock_file(ops);
  }
  return {};
}

Result<void, DeleteError> SessionDeleteController::remove_scratch_dir(
    const std::string& root, const std::string& name) const {
  base::FileOps& ops = *services_.file_ops;
  // A relative root would be resolved against whatever directory this
  // process runs in, not the one it was given in.
  if (root.empty() || root.front() != '/') {
    return Err(DeleteError::io("scratch root is not absolute: " + root));
  }
  // Resolving is only the check: the walk below follows the stored text.
  if (services_.confine_scratch_to_default_root &&
      !base::resolves_within(root, base::default_scratch_root().native())) {
    return Err(DeleteError::io("scratch root lies outside the scratch directory: " + root));
  }
  // The root was canonical when it was stored, so no link lay on its path
  // then: walking it from "/" without following links reaches that same
  // directory, or stops where a link has been put in since.
  auto components = base::beneath_components(root);
  if (!components) return Err(DeleteError::io("scratch root is not canonical: " + root));
  const base::UniqueFd top(ops.open("/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!top.valid()) return Err(io_errno(errno));
  auto dir = base::open_directory_beneath(top.get(), *components, std::nullopt, ops);
  if (!dir) {
    const base::BeneathError& error = dir.error();
    switch (error.kind) {
      case base::BeneathError::Kind::kMissing:
        return {};
      case base::BeneathError::Kind::kLink:
      case base::BeneathError::Kind::kNotDirectory:
        return Err(DeleteError::io("scratch root " + root + " is reached through /" + error.at +
                                   ", which is not a directory"));
      case base::BeneathError::Kind::kInvalidPath:
        return Err(DeleteError::io("scratch root is not canonical: " + root));
      case base::BeneathError::Kind::kSystem:
        break;
    }
    return Err(io_errno(error.error));
  }
  // A run of the session that would make the folder again asks, holding
  // the session's locks as this removal does, whether the session stands:
  // the tombstone written before anything was removed says it does not
  // (tools/session_standing.h).
  // On a folder that folds letter case, "abc" would reach "Abc": another
  // session's folder, which stays.
  if (!entry_spelled_at(dir->get(), name, ops)) return {};
  if (auto ok = base::remove_tree_at(dir->get(), name, ops); !ok) return Err(io_errno(ok.error()));
  return {};
}

Result<AdvanceOutcome, DeleteError> SessionDeleteController::advance_tombstone_by_id(
    const std::string& id, HeldLock held, std::stop_token stop) const {
  std::optional<ProcessingGuard> claim = ProcessingGuard::acquire(id);
  if (!claim) return AdvanceOutcome{AdvanceKind::kBusy, 0};
  auto loaded = load_tombstone(id);
  if (!loaded) return Err(std::move(loaded).error());
  if (!*loaded) return AdvanceOutcome{AdvanceKind::kNotFound, 0};
  SessionDeleteTombstone& tombstone = **loaded;
  const base::Clock& clock = *services_.clock;
  for (;;) {
    if (tombstone.state == SessionDeleteState::kPurged) {
      if (!is_gc_expired(tombstone)) return AdvanceOutcome{AdvanceKind::kNoAction, 0};
      auto removed =
          is_safe_tombstone_id(id)
              ? remove_file_if_exists(tombstone_path(id), *services_.file_ops)
              : Result<void, DeleteError>(Err(DeleteError::io(std::string(kInvalidTombstoneId))));
      if (!removed) return Err(std::move(removed).error());
      return AdvanceOutcome{AdvanceKind::kCompleted, 0};
    }
    if (tombstone.next_retry_at && now_ms(clock) < *tombstone.next_retry_at) {
      return AdvanceOutcome{AdvanceKind::kRetryAt, *tombstone.next_retry_at};
    }
    switch (tombstone.state) {
      case SessionDeleteState::kCleanupFailed:
      case SessionDeleteState::kPurged:
        return AdvanceOutcome{AdvanceKind::kNoAction, 0};
      case SessionDeleteState::kPending: {
        if (auto ok = cleanup_primary(tombstone, held, stop); !ok) {
          if (!ok.error().failure) return AdvanceOutcome{AdvanceKind::kHeldUp, 0};
          return schedule_retry(tombstone, ok.error().failure->text(),
                                SessionDeleteState::kPending);
        }
        tombstone.state = SessionDeleteState::kPrimaryDeleted;
        tombstone.last_error.reset();
        tombstone.next_retry_at.reset();
        if (auto ok = write_tombstone(tombstone); !ok) return Err(std::move(ok).error());
        break;
      }
      case SessionDeleteState::kPrimaryDeleted: {
        tombstone.state = SessionDeleteState::kSecondaryPending;
        tombstone.last_error.reset();
        tombstone.next_retry_at.reset();
        if (auto ok = write_tombstone(tombstone); !ok) return Err(std::move(ok).error());
        break;
      }
      case SessionDeleteState::kSecondaryPending: {
        if (auto ok = cleanup_secondary(tombstone, held, stop); !ok) {
          if (!ok.error().failure) return AdvanceOutcome{AdvanceKind::kHeldUp, 0};
          return schedule_retry(tombstone, ok.error().failure->text(),
                                SessionDeleteState::kSecondaryPending);
        }
        tombstone.state = SessionDeleteState::kPurged;
        tombstone.last_error.reset();
        tombstone.next_retry_at.reset();
        tombstone.purged_at = now_ms(clock);
        if (auto ok = write_tombstone(tombstone); !ok) return Err(std::move(ok).error());
        return AdvanceOutcome{AdvanceKind::kCompleted, 0};
      }
    }
  }
}

void SessionDeleteController::start_processing(const std::string& id) const {
  services_.spawn([controller = *this, id](std::stop_token stop) {
    for (;;) {
      auto outcome = controller.advance_tombstone_by_id(id, HeldLock::kWait, stop);
      if (!outcome || outcome->kind != AdvanceKind::kRetryAt) return;
      if (stop.stop_requested()) return;
      const std::uint64_t now = now_ms(*controller.services_.clock);
      if (outcome->retry_at > now) {
        const auto wait = std::chrono::milliseconds(outcome->retry_at - now);
        if (controller.services_.sleeper->sleep_for(wait, stop)) return;
      }
    }
  });
}

Result<void, DeleteError> SessionDeleteController::reconcile_all(std::stop_token stop) const {
  return reconcile_all(stop, nullptr);
}

Result<void, DeleteError> SessionDeleteController::reconcile_all(
    std::stop_token stop, std::optional<std::vector<SessionDeleteTombstone>>* settled) const {
  std::vector<std::string> temporaries;
  auto tombstones = read_tombstones(&temporaries);
  if (!tombstones) return Err(std::move(tombstones).error());
  remove_stale_temporaries(temporaries);
  bool unchanged = true;
  for (const SessionDeleteTombstone& tombstone : *tombstones) {
    if (stop.stop_requested()) return {};
    // One deletion that cannot go on (its folder refuses a step) is
    // recorded in its own tombstone where it can be; it never stops the
    // others, nor the listings and loads that run this pass.
    auto outcome = advance_tombstone_by_id(tombstone.tombstone_id, HeldLock::kPass, stop);
    if (!outcome) {
      base::log::warn(
          kDeletionLogTarget, "a session deletion could not advance",
          {{"tombstone_id", tombstone.tombstone_id}, {"error", outcome.error().text()}});
    }
    unchanged = unchanged && outcome && outcome->kind == AdvanceKind::kNoAction;
  }
  if (settled != nullptr && unchanged) *settled = std::move(*tombstones);
  return {};
}

void SessionDeleteController::remove_stale_temporaries(
    const std::vector<std::string>& names) const {
  base::FileOps& ops = *services_.file_ops;
  const std::uint64_t now = now_ms(*services_.clock);
  for (const std::string& name : names) {
    const std::filesystem::path path = tombstones_dir() / name;
    struct stat st {};
    if (ops.lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer of another process may be between its temporary's creation
    // and its rename: only what has stood for the grace period is left over.
    const std::int64_t mtime_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (mtime_ms < 0 ||
        now < saturating_add(static_cast<std::uint64_t>(mtime_ms), kTombstoneGraceMs)) {
      continue;
    }
    (void)ops.unlink(path.c_str());
  }
}

Result<std::vector<SessionDeleteStatus>, DeleteError> SessionDeleteController::list_states(
    const std::optional<std::vector<std::string>>& filter) const {
  // A pass that changed no tombstone (none there, or all settled) has read
  // what a second reading would give.
  std::optional<std::vector<SessionDeleteTombstone>> settled;
  if (auto ok = reconcile_all({}, &settled); !ok) return Err(std::move(ok).error());
  std::optional<std::set<std::string>> wanted;
  if (filter) {
    const std::vector<std::string> ids = normalize_session_ids(*filter);
    wanted.emplace(ids.begin(), ids.end());
  }
  auto tombstones =
      settled ? Result<std::vector<SessionDeleteTombstone>, DeleteError>(std::move(*settled))
              : read_tombstones();
  if (!tombstones) return Err(std::move(tombstones).error());
  std::vector<SessionDeleteTombstone> kept;
  for (SessionDeleteTombstone& tombstone : *tombstones) {
    if (is_gc_expired(tombstone)) continue;
    if (wanted && std::none_of(tombstone.session_ids.begin(), tombstone.session_ids.end(),
                               [&](const std::string& id) { return wanted->contains(id); })) {
      continue;
    }
    kept.push_back(std::move(tombstone));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SessionDeleteTombstone& a, const SessionDeleteTombstone& b) {
                     return a.requested_at > b.requested_at;
                   });
  std::vector<SessionDeleteStatus> statuses;
  statuses.reserve(kept.size());
  for (const SessionDeleteTombstone& tombstone : kept) statuses.push_back(to_status(tombstone));
  return statuses;
}

Result<std::optional<SessionDeleteTombstone>, DeleteError>
SessionDeleteController::find_existing_tombstone(const std::vector<std::string>& ids) const {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  auto tombstones = read_tombstones();
  if (!tombstones) return Err(std::move(tombstones).error());
  for (SessionDeleteTombstone& tombstone : *tombstones) {
    // A tombstone past its grace period is as good as gone: a session made
    // again since must be deleted, not answered with the old "purged".
    if (is_gc_expired(tombstone)) continue;
    for (const std::string& id : tombstone.session_ids) {
      if (wanted.contains(id)) return std::optional<SessionDeleteTombstone>(std::move(tombstone));
    }
  }
  return std::optional<SessionDeleteTombstone>();
}

Result<bool, DeleteError> SessionDeleteController::path_exists(
    const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
  return Err(io_errno(errno));
}

std::string SessionDeleteController::recorded_images_root() const {
  // Kept as it leads now, so that a pass of a process in another directory
  // removes the same folders.
  if (auto canonical = base::resolve_physical(images_root_.native())) return std::move(*canonical);
  if (auto absolute = base::make_absolute(images_root_.native())) {
    return base::lexically_normal_absolute(*absolute);
  }
  return images_root_.native();
}

Result<SessionDeleteStatus, DeleteError> SessionDeleteController::commit_intent(
    const SessionDeleteIntentInput& input) const {
  std::vector<std::string> raw = input.session_ids;
  if (input.linked_session_id) raw.push_back(*input.linked_session_id);
  const std::vector<std::string> ids = normalize_session_ids(raw);
  if (ids.empty()) return Err(DeleteError::invalid_intent("missing session_ids"));
  std::optional<std::string> scratch_root = input.scratch_root;
  if (scratch_root) {
    // A later process may run in another directory, and the removal walks
    // this path without following links: store where it leads now.
    auto canonical = base::resolve_physical(*scratch_root);
    if (!canonical) return Err(DeleteError::invalid_intent("unusable scratch_root"));
    scratch_root = std::move(*canonical);
    if (input.abandon_scratch && is_unsafe_removal_root(*scratch_root)) {
      return Err(DeleteError::invalid_intent("unsafe scratch_root"));
    }
  }
  auto existing = find_existing_tombstone(ids);
  if (!existing) return Err(std::move(existing).error());
  SessionDeleteTombstone tombstone;
  if (*existing) {
    tombstone = std::move(**existing);
    if (tombstone.state == SessionDeleteState::kCleanupFailed) {
      tombstone.retry_count = 0;
      tombstone.last_error.reset();
      tombstone.next_retry_at.reset();
      tombstone.purged_at.reset();
      tombstone.state = SessionDeleteState::kSecondaryPending;
      for (const std::string& id : tombstone.session_ids) {
        auto log = path_exists(session_file_path(id));
        if (!log) return Err(std::move(log).error());
        bool found = *log;
        if (!found) {
          auto compaction = path_exists(compaction_path(id));
          if (!compaction) return Err(std::move(compaction).error());
          found = *compaction;
        }
        if (found) {
          tombstone.state = SessionDeleteState::kPending;
          break;
        }
      }
      if (auto ok = write_tombstone(tombstone); !ok) return Err(std::move(ok).error());
    }
  } else {
    tombstone.schema_version = 1;
    tombstone.tombstone_id = base::new_uuid_v4();
    tombstone.session_ids = ids;
    tombstone.linked_session_id = input.linked_session_id;
    tombstone.state = SessionDeleteState::kPending;
    tombstone.requested_at = now_ms(*services_.clock);
    tombstone.abandon_scratch = input.abandon_scratch;
    tombstone.scratch_root = std::move(scratch_root);
    tombstone.images_root = recorded_images_root();
    tombstone.channel_patch = input.channel_patch;
    if (auto ok = write_tombstone(tombstone); !ok) return Err(std::move(ok).error());
  }
  SessionDeleteStatus status = to_status(tombstone);
  start_processing(tombstone.tombstone_id);
  return status;
}

// The store's seam.

Result<std::set<std::string>, SessionError> StoreDeletion::hidden_session_ids() {
  auto statuses = list_delete_states(std::nullopt);
  if (!statuses) return Err(std::move(statuses).error());
  std::set<std::string> hidden;
  for (SessionDeleteStatus& status : *statuses) {
    for (std::string& id : status.session_ids) hidden.insert(std::move(id));
  }
  return hidden;
}

Result<void, SessionError> StoreDeletion::ensure_session_not_deleted(
    const std::string& session_id) {
  // Ids are compared in their stored form: "a.b" and "a_b" write one record
  // file, so an intent for either holds both.
  auto hidden = hidden_session_ids();
  if (!hidden) return Err(std::move(hidden).error());
  const std::string stem = file_stem(session_id);
  if (std::any_of(hidden->begin(), hidden->end(),
                  [&](const std::string& id) { return file_stem(id) == stem; })) {
    return Err(SessionError::pending_deletion(session_id));
  }
  return {};
}

Result<void, SessionError> StoreDeletion::check_held(const std::string& session_id) {
  return controller_.check_not_deleted(session_id);
}

void StoreDeletion::reconcile_all(std::stop_token stop) {
  // The pass a new store starts; a later pass or listing picks up what
  // this one could not do or was stopped before.
  (void)controller_.reconcile_all(stop);
}

Result<SessionDeleteStatus, SessionError> StoreDeletion::delete_intent(
    const SessionDeleteIntentInput& input) {
  auto status = controller_.commit_intent(input);
  if (!status) return Err(SessionError::deletion(status.error().text()));
  return std::move(*status);
}

Result<std::vector<std::filesystem::path>, SessionError> StoreDeletion::deleted_scratch_folders(
    const std::string& session_id) {
  auto tombstones = controller_.read_tombstones();
  if (!tombstones) return Err(SessionError::deletion(tombstones.error().text()));
  // Ids are compared in their stored form, as check_not_deleted compares
  // them; the folder is the one the deletion removes for the id it names.
  const std::string stem = file_stem(session_id);
  std::vector<std::filesystem::path> folders;
  for (const SessionDeleteTombstone& tombstone : *tombstones) {
    for (const std::string& id : tombstone.session_ids) {
      if (file_stem(id) != stem) continue;
      if (auto folder = abandoned_scratch_folder(tombstone, id)) folders.push_back(*folder);
    }
  }
  return folders;
}

Result<std::vector<SessionDeleteStatus>, SessionError> StoreDeletion::list_delete_states(
    const std::optional<std::vector<std::string>>& filter) {
  auto statuses = controller_.list_states(filter);
  if (!statuses) return Err(SessionError::deletion(statuses.error().text()));
  return std::move(*statuses);
}

DeletionFactory deletion_factory(DeletionServices services) {
  return [services = std::move(services)](const std::filesystem::path& sessions_root,
                                          const std::filesystem::path& images_root) {
    return std::make_shared<StoreDeletion>(
        SessionDeleteController(sessions_root, images_root, services));
  };
}

}  // namespace tessaron::session
