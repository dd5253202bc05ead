#include "session/migration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "base/fd_write.h"
#include "base/home.h"
#include "base/json_errors.h"
#include "base/json_write.h"
#include "base/path_resolution.h"
#include "base/remove_tree.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "session/errors.h"
#include "session/layout.h"
#include "session/record.h"
#include "session/session_files.h"
#include "session/tombstone.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::Result;
using nlohmann::json;
using Error = LegacyStoreMigrationError;

constexpr std::string_view kImagePrefix = "tessaron-image://";
constexpr std::string_view kTombstonesDir = ".delete-tombstones";

Error io_error(std::string detail) { return {MigrationErrorKind::kIo, std::move(detail)}; }
Error io_error_of(int error_number) { return io_error(os_error_text(error_number)); }
Error deserialize_error(std::string detail) {
  return {MigrationErrorKind::kDeserialize, std::move(detail)};
}
Error invalid_input(std::string detail) {
  return {MigrationErrorKind::kInvalidInput, std::move(detail)};
}

Result<IdMap> read_id_map(const json& value) {
  if (!value.is_object()) return Err(base::invalid_type_of(value, "a map"));
  IdMap out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto text = base::read_string(it.value());
    if (!text) return Err(std::move(text).error());
    out.emplace(it.key(), std::move(*text));
  }
  return out;
}

struct ListedDirEntry {
  std::filesystem::path path;
  std::string file_name;
  bool is_file = false;
  bool is_dir = false;
};

// The entries of `dir` in the order the system gives them; types from the
// entries themselves (a symbolic link is neither file nor directory). A
// missing directory has none.
Result<std::vector<ListedDirEntry>, Error> list_dir_entries(const std::filesystem::path& dir,
                                                            base::FileOps& ops) {
  const int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<ListedDirEntry>{};
    return Err(io_error_of(errno));
  }
  auto listed = base::list_open_dir(fd, ops);
  if (!listed) return Err(io_error_of(listed.error()));
  std::vector<ListedDirEntry> entries;
  entries.reserve(listed->size());
  for (auto& [name, reported] : *listed) {
    ListedDirEntry entry{dir / name, std::move(name)};
    unsigned char type = reported;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (ops.lstat(entry.path.c_str(), &st) != 0) return Err(io_error_of(errno));
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    entry.is_file = type == DT_REG;
    entry.is_dir = type == DT_DIR;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Whether something is at `path` (links followed).
Result<bool, Error> path_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // A name too long for its folder names nothing there.
  if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
  return Err(io_error_of(errno));
}

// What one session's copy made in the target, so that a copy the target's
// deletion overtook can take it away again.
struct MadeFiles {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> dirs;

  // Removes the files, then the folders deepest first; a folder someone
  // else has put something in since stays.
  void remove(base::FileOps& ops) const {
    for (const std::filesystem::path& file : files) (void)ops.unlink(file.c_str());
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) (void)::rmdir(dir->c_str());
  }
};

Result<void, Error> make_dirs(const std::filesystem::path& dir, base::FileOps& ops,
                              MadeFiles* made = nullptr) {
  if (auto ok = make_directories(dir, ops, made != nullptr ? &made->dirs : nullptr); !ok) {
    return Err(io_error_of(ok.error()));
  }
  return {};
}

Result<std::string, Error> read_text(const std::filesystem::path& path, base::FileOps& ops) {
  auto text = read_whole_file(path, ops, kMaxSideFileBytes);
  if (!text) return Err(io_error(text.error().message()));
  if (!base::is_valid_utf8(*text)) return Err(io_error("stream did not contain valid UTF-8"));
  return std::move(*text);
}

Result<json, Error> parse_json(std::string_view text) {
  auto value = base::parse_strict_json_value(text);
  if (!value) return Err(deserialize_error(std::move(value).error()));
  return std::move(*value);
}

// Writes `path` only when nothing is there (publish_new_file): a file that
// appeared since the run looked is left as it is. False when one was there.
Result<bool, Error> write_new(const std::filesystem::path& path, std::string_view contents,
                              mode_t mode, base::FileOps& ops, MadeFiles* made = nullptr) {
  if (auto ok = make_dirs(path.parent_path(), ops, made); !ok) return Err(std::move(ok).error());
  auto written = publish_new_file(path, contents, mode, ops);
  if (!written) return Err(io_error_of(written.error()));
  if (*written && made != nullptr) made->files.push_back(path);
  return *written;
}

// Whether a copy to `target` is due: the source exists and the target does
// not.
Result<bool, Error> copy_due(const std::filesystem::path& source,
                             const std::filesystem::path& target) {
  auto source_exists = path_exists(source);
  if (!source_exists || !*source_exists) return source_exists;
  auto target_exists = path_exists(target);
  if (!target_exists) return target_exists;
  return !*target_exists;
}

// What copying a record log did: whether it copied, and how many of its
// lines it passed over.
struct LogCopy {
  bool copied = false;
  std::uint64_t passed_over = 0;
};

// Copies the records of the log at `source` that the store can read
// (read_log_line's verdict, check_log_line), each as its compact value with
// sorted keys and the image references of `legacy_id` following
// `target_id`. A line the store could not read costs only itself: it is
// passed over with the store's warning and counted, and stays in the legacy
// log.
// The copy goes into the target log `held` made for it (empty, locked since
// before it appeared at its path): an append of another process waits for
// this copy and lands after it.
Result<LogCopy, Error> copy_jsonl_with_ref_rewrite(const std::filesystem::path& source,
                                                   HeldSession& held, std::string_view legacy_id,
                                                   std::string_view target_id, base::FileOps& ops) {
  auto text = read_whole_file(source, ops, kMaxLogFileBytes);
  if (!text) return Err(io_error(text.error().message()));
  LogCopy copy{true, 0};
  std::string out;
  out.reserve(text->size());
  std::string_view rest = *text;
  for (std::uint64_t number = 1; !rest.empty(); ++number) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    auto record = check_log_line(line);
    if (!record) {
      warn_passed_over("tessaron_session::migration", source, number, record.error());
      ++copy.passed_over;
      continue;
    }
    if (!*record) continue;
    // The line as written (a legacy writer's members kept), not as the
    // store would write the record.
    auto value = parse_json(base::trim_unicode(line));
    if (!value) return Err(std::move(value).error());
    rewrite_managed_image_refs(*value, legacy_id, target_id);
    out += base::dump_lossy(*value);
    out += '\n';
  }
  if (const int error = base::write_all(held.fd.get(), out, ops); error != 0) {
    return Err(io_error_of(error));
  }
  if (ops.fsync(held.fd.get()) != 0) return Err(io_error_of(errno));
  return copy;
}

Result<bool, Error> copy_json_with_ref_rewrite(const std::filesystem::path& source,
                                               const std::filesystem::path& target,
                                               std::string_view legacy_id,
                                               std::string_view target_id, base::FileOps& ops,
                                               MadeFiles& made) {
  auto due = copy_due(source, target);
  if (!due || !*due) return due;
  auto text = read_text(source, ops);
  if (!text) return Err(std::move(text).error());
  auto value = parse_json(*text);
  if (!value) return Err(std::move(value).error());
  rewrite_managed_image_refs(*value, legacy_id, target_id);
  return write_new(target, base::dump_lossy(*value, 2), 0666, ops, &made);
}

// Copies the bytes and permission bits of `source` (a compaction summary or
// an image) to `target`.
Result<bool, Error> copy_file(const std::filesystem::path& source,
                              const std::filesystem::path& target, base::FileOps& ops,
                              MadeFiles& made) {
  auto bytes = read_whole_file(source, ops, std::max(kMaxSideFileBytes, kMaxImageFileBytes));
  if (!bytes) return Err(io_error(bytes.error().message()));
  struct stat st {};
  mode_t mode = 0666;
  if (::stat(source.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return write_new(target, *bytes, mode, ops, &made);
}

Result<bool, Error> copy_file_if_missing(const std::filesystem::path& source,
                                         const std::filesystem::path& target, base::FileOps& ops,
                                         MadeFiles& made) {
  auto due = copy_due(source, target);
  if (!due || !*due) return due;
  return copy_file(source, target, ops, made);
}

Result<std::uint64_t, Error> copy_directory_contents_if_missing(const std::filesystem::path& source,
                                                                const std::filesystem::path& target,
                                                                base::FileOps& ops,
                                                                MadeFiles& made) {
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> stack{{source, target}};
  std::uint64_t copied = 0;
  while (!stack.empty()) {
    auto [from, to] = std::move(stack.back());
    stack.pop_back();
    if (auto ok = make_dirs(to, ops, &made); !ok) return Err(std::move(ok).error());
    auto entries = list_dir_entries(from, ops);
    if (!entries) return Err(std::move(entries).error());
    for (const ListedDirEntry& entry : *entries) {
      const std::filesystem::path target_path = to / entry.file_name;
      if (entry.is_dir) {
        stack.emplace_back(entry.path, target_path);
      } else if (entry.is_file) {
        auto exists = path_exists(target_path);
        if (!exists) return Err(std::move(exists).error());
        if (*exists) continue;
        auto ok = copy_file(entry.path, target_path, ops, made);
        if (!ok) return Err(std::move(ok).error());
        if (*ok) ++copied;
      }
    }
  }
  return copied;
}

// Fails with SessionError::pending_deletion(id) when a deletion intent of
// the target names an id of the same stored form, within its grace period.
// A file there that is no intent of the current form (a copied legacy one
// may lack members) is read for its "session_ids" alone; the check reads the
// intents and advances none, so it runs with the session held.
Result<void, SessionError> check_target_intents(const std::filesystem::path& target_sessions,
                                                const std::string& id, base::FileOps& ops) {
  auto entries = list_dir_entries(target_sessions / kTombstonesDir, ops);
  if (!entries) return Err(SessionError::io(entries.error().detail));
  const std::string stem = file_stem(id);
  const std::uint64_t now = now_ms(base::real_clock());
  for (const ListedDirEntry& entry : *entries) {
    if (!entry.is_file || std::filesystem::path(entry.file_name).extension() != ".json") continue;
    auto text = read_text(entry.path, ops);
    if (!text) {
      // Collected since the directory named it.
      if (!std::filesystem::exists(entry.path)) continue;
      return Err(SessionError::io(text.error().detail));
    }
    auto value = base::parse_strict_json_value(*text);
    if (!value || !value->is_object()) continue;
    if (const auto purged = value->find("purged_at");
        purged != value->end() && purged->is_number_unsigned() &&
        now - std::min(now, purged->get<std::uint64_t>()) >= kTombstoneGraceMs) {
      continue;
    }
    const auto ids = value->find("session_ids");
    if (ids == value->end() || !ids->is_array()) continue;
    for (const json& item : *ids) {
      if (item.is_string() && file_stem(item.get_ref<const std::string&>()) == stem) {
        return Err(SessionError::pending_deletion(id));
      }
    }
  }
  return {};
}

struct SessionCopy {
  bool session_file = false;
  std::uint64_t images = 0;
  // Lines of the record log passed over.
  std::uint64_t passed_over = 0;
  // The target session was left as it was: it appeared after the run found
  // its id free, or it is being deleted there.
  bool left_alone = false;
  // Why the target cannot take the session (its id too long there); empty
  // when it could. Nothing was copied.
  std::string not_moved;
};

// Whether any of the session's files is at its name (links followed).
Result<bool, Error> any_file_exists(std::initializer_list<const std::filesystem::path*> paths) {
  for (const std::filesystem::path* path : paths) {
    auto exists = path_exists(*path);
    if (!exists || *exists) return exists;
  }
  return false;
}

// Copies one session's files into the target through the door of the
// target store (session/session_files.h), which holds the target session
// against every other process whether or not its log exists, with the
// target's deletion intents checked once it is held. A record log is made
// only where none is; `fresh` (the run found every target file of this id
// missing) means that any target file found there now appeared meanwhile:
// the session is then left alone, and so is one the target is deleting.
// Once copied, the intents are looked at again, still held: a deletion
// asked meanwhile (its removal waits for this hold) finds nothing of the
// copy, which is taken away again, and the session is left alone.
Result<SessionCopy, Error> migrate_session_resources(const LegacyStoreMigrationInput& input,
                                                     const std::string& legacy_id,
                                                     const std::string& target_id, bool fresh,
                                                     base::FileOps& ops, std::stop_token stop,
                                                     const DoorHook& on_held) {
  const std::filesystem::path target_sessions(input.target_sessions_dir);
  const SessionFileNames legacy =
      session_file_names(input.legacy_sessions_dir, input.legacy_images_dir, legacy_id);
  SessionCopy copy;
  auto has_log = path_exists(legacy.log);
  if (!has_log) return Err(std::move(has_log).error());
  const SessionFiles files(target_sessions, input.target_images_dir, target_id);
  const base::Clock& clock = base::real_clock();
  const LockWait wait{clock, base::real_sleeper(), base::deadline_after(clock, kLogLockWait), stop};
  auto check = [&] { return check_target_intents(target_sessions, target_id, ops); };
  auto held =
      files.hold(*has_log ? DoorPurpose::kWrite : DoorPurpose::kRead, wait, check, ops, on_held);
  auto left_alone = [&] {
    copy = SessionCopy{};
    copy.left_alone = true;
    return copy;
  };
  if (!held) {
    if (held.error().kind == SessionErrorKind::kPendingDeletion) return left_alone();
    if (held.error().kind == SessionErrorKind::kNameTooLong) {
      copy.not_moved = held.error().text();
      return copy;
    }
    return Err(io_error(held.error().text()));
  }
  const SessionFileNames& names = held->names();
  if (fresh) {
    if (held->fd.valid() && !held->created) return left_alone();
    auto appeared = any_file_exists({&names.meta, &names.compaction, &names.image_dir});
    if (!appeared) return Err(std::move(appeared).error());
    if (*appeared) {
      held->unmake_created(ops);
      return left_alone();
    }
  }
  MadeFiles made;
  auto undo = [&](Error error) -> Result<SessionCopy, Error> {
    held->unmake_created(ops);
    made.remove(ops);
    return Err(std::move(error));
  };
  if (held->created) {
    auto log = copy_jsonl_with_ref_rewrite(legacy.log, *held, legacy_id, target_id, ops);
    if (!log) return undo(std::move(log).error());
    copy.session_file = true;
    copy.passed_over = log->passed_over;
  }
  auto meta = copy_json_with_ref_rewrite(legacy.meta, names.meta, legacy_id, target_id, ops, made);
  if (!meta) return undo(std::move(meta).error());
  auto compaction = copy_file_if_missing(legacy.compaction, names.compaction, ops, made);
  if (!compaction) return undo(std::move(compaction).error());
  copy.session_file = copy.session_file || *meta || *compaction;
  auto exists = path_exists(legacy.image_dir);
  if (!exists) return undo(std::move(exists).error());
  if (*exists) {
    auto images = copy_directory_contents_if_missing(legacy.image_dir, names.image_dir, ops, made);
    if (!images) return undo(std::move(images).error());
    copy.images = *images;
  }
  if (auto ok = check(); !ok) {
    if (ok.error().kind != SessionErrorKind::kPendingDeletion) {
      return undo(io_error(ok.error().text()));
    }
    held->unmake_created(ops);
    made.remove(ops);
    return left_alone();
  }
  return copy;
}

// Whether anything of session `legacy_id` is in the target (its names
// from the door).
Result<bool, Error> session_resource_exists(const LegacyStoreMigrationInput& input,
                                            const std::string& legacy_id) {
  const SessionFileNames names =
      session_file_names(input.target_sessions_dir, input.target_images_dir, legacy_id);
  return any_file_exists({&names.log, &names.meta, &names.compaction, &names.image_dir});
}

// The legacy tombstone files: regular, extension exactly "json".
bool is_tombstone_entry(const ListedDirEntry& entry) {
  return entry.is_file && std::filesystem::path(entry.file_name).extension() == ".json";
}

Result<std::set<std::string>, Error> collect_legacy_session_ids(
    const LegacyStoreMigrationInput& input, base::FileOps& ops) {
  std::set<std::string> ids;
  auto add = [&](std::string id) {
    // The empty id would name the roots themselves.
    if (!id.empty()) ids.insert(std::move(id));
  };
  const std::filesystem::path sessions(input.legacy_sessions_dir);
  auto files = list_dir_entries(sessions, ops);
  if (!files) return Err(std::move(files).error());
  for (const ListedDirEntry& entry : *files) {
    if (!entry.is_file) continue;
    std::string name = base::decode_utf8_lossy(entry.file_name);
    for (std::string_view suffix : {".jsonl", ".meta.json", ".compaction.json"}) {
      if (name.ends_with(suffix)) {
        name.resize(name.size() - suffix.size());
        add(std::move(name));
        break;
      }
    }
  }
  auto images = list_dir_entries(std::filesystem::path(input.legacy_images_dir), ops);
  if (!images) return Err(std::move(images).error());
  for (const ListedDirEntry& entry : *images) {
    if (entry.is_dir) add(base::decode_utf8_lossy(entry.file_name));
  }
  auto tombstones = list_dir_entries(sessions / kTombstonesDir, ops);
  if (!tombstones) return Err(std::move(tombstones).error());
  for (const ListedDirEntry& entry : *tombstones) {
    if (!is_tombstone_entry(entry)) continue;
    auto text = read_text(entry.path, ops);
    if (!text) return Err(std::move(text).error());
    auto value = parse_json(*text);
    if (!value) return Err(std::move(value).error());
    if (!value->is_object()) continue;
    if (const auto list = value->find("session_ids"); list != value->end() && list->is_array()) {
      for (const json& item : *list) {
        if (item.is_string())
          add(std::string(base::trim_unicode(item.get_ref<const std::string&>())));
      }
    }
    if (const auto linked = value->find("linked_session_id");
        linked != value->end() && linked->is_string()) {
      add(std::string(base::trim_unicode(linked->get_ref<const std::string&>())));
    }
  }
  return ids;
}

// A legacy store's tombstone may name any scratch root. The copy keeps one
// only inside the default scratch root, so that no later deletion pass over
// the target removes a directory elsewhere, and keeps it where it was
// checked: canonical, since a relative one would be resolved again against
// whatever directory a later pass runs in.
void confine_scratch_root(json& tombstone) {
  if (!tombstone.is_object()) return;
  const auto root = tombstone.find("scratch_root");
  if (root == tombstone.end() || !root->is_string()) return;
  if (auto resolved = base::resolve_within(root->get_ref<const std::string&>(),
                                           base::default_scratch_root().native())) {
    *root = std::move(*resolved);
    return;
  }
  tombstone.erase(root);
  tombstone["abandon_scratch"] = false;
}

Result<std::uint64_t, Error> migrate_legacy_tombstones(const LegacyStoreMigrationInput& input,
                                                       const IdMap& session_map,
                                                       IdMap& tombstone_map,
                                                       LegacyStoreMigrationStats& stats,
                                                       base::FileOps& ops, std::stop_token stop) {
  const std::filesystem::path legacy_dir =
      std::filesystem::path(input.legacy_sessions_dir) / kTombstonesDir;
  const std::filesystem::path target_dir =
      std::filesystem::path(input.target_sessions_dir) / kTombstonesDir;
  auto entries = list_dir_entries(legacy_dir, ops);
  if (!entries) return Err(std::move(entries).error());
  // As a deletion of the target records its own: where it leads now, so
  // that a pass of a process in another directory removes the same folder.
  std::string target_images_root = input.target_images_dir;
  if (auto canonical = base::resolve_physical(input.target_images_dir)) {
    target_images_root = std::move(*canonical);
  }
  std::uint64_t written = 0;
  for (const ListedDirEntry& entry : *entries) {
    if (stop.stop_requested()) return Err(io_error("cancelled"));
    if (!is_tombstone_entry(entry)) continue;
    const std::string id = std::filesystem::path(entry.file_name).stem().native();
    if (id.empty() || !base::is_valid_utf8(id)) continue;
    auto text = read_text(entry.path, ops);
    if (!text) return Err(std::move(text).error());
    auto parsed = parse_json(*text);
    if (!parsed) return Err(std::move(parsed).error());
    json value = std::move(*parsed);
    rewrite_tombstone_session_ids(value, session_map);
    confine_scratch_root(value);
    // The images a copied deletion removes are the target's, those this run
    // copied there, also where the legacy intent named no images root (a
    // pass of the target would otherwise take its own store's).
    if (value.is_object()) value["images_root"] = target_images_root;
    const auto mapped = tombstone_map.find(id);
    // Mapped ids were checked before the run started.
    std::string target_id = mapped != tombstone_map.end() ? mapped->second : id;
    // The copy names its own file, so that deletion in the target advances
    // it under that name.
    auto carry_id = [&] {
      if (value.is_object()) value["tombstone_id"] = target_id;
    };
    carry_id();
    std::filesystem::path path = target_dir / (target_id + ".json");
    auto exists = path_exists(path);
    if (!exists) return Err(std::move(exists).error());
    if (*exists && mapped == tombstone_map.end()) {
      auto existing_text = read_text(path, ops);
      if (!existing_text) return Err(std::move(existing_text).error());
      auto existing = parse_json(*existing_text);
      if (!existing) return Err(std::move(existing).error());
      // The images root is the run's own member: a copy that differs in it
      // alone is the same intent.
      json existing_intent = std::move(*existing);
      json copied_intent = value;
      for (json* intent : {&existing_intent, &copied_intent}) {
        if (intent->is_object()) intent->erase("images_root");
      }
      if (!json_structurally_equal(existing_intent, copied_intent)) {
        auto conflict_id = build_conflict_tombstone_id(id);
        if (!conflict_id) return Err(io_error(std::move(conflict_id).error()));
        target_id = std::move(*conflict_id);
        carry_id();
        path = target_dir / (target_id + ".json");
        ++stats.conflicts;
        exists = path_exists(path);
        if (!exists) return Err(std::move(exists).error());
      }
    }
    tombstone_map[id] = target_id;
    if (*exists) continue;
    auto made = write_new(path, base::dump_lossy(value, 2), 0666, ops);
    if (!made) return Err(std::move(made).error());
    if (*made) ++written;
  }
  return written;
}

}  // namespace

std::string LegacyStoreMigrationError::text() const {
  switch (kind) {
    case MigrationErrorKind::kIo:
      return "IO error: " + detail;
    case MigrationErrorKind::kSerialize:
      return "Serialize error: " + detail;
    case MigrationErrorKind::kDeserialize:
      return "Deserialize error: " + detail;
    case MigrationErrorKind::kInvalidInput:
      return "Invalid input: " + detail;
  }
  return detail;
}

Result<LegacyStoreMigrationInput> legacy_migration_input_from_json(const json& value) {
  if (!value.is_object()) {
    return Err(base::invalid_type_of(value, "struct LegacyStoreMigrationInput"));
  }
  LegacyStoreMigrationInput input;
  const std::pair<std::string_view, std::string*> strings[] = {
      {"legacy_sessions_dir", &input.legacy_sessions_dir},
      {"legacy_images_dir", &input.legacy_images_dir},
      {"target_sessions_dir", &input.target_sessions_dir},
      {"target_images_dir", &input.target_images_dir},
      {"account_scope_id", &input.account_scope_id},
      {"migration_id", &input.migration_id},
  };
  for (std::size_t i = 0; i < std::size(strings); ++i) {
    const auto [name, target] = strings[i];
    const json* member = base::find_member(value, name);
    if (member == nullptr) {
      if (i < 4) return Err(base::missing_field(name));
      continue;
    }
    auto text = base::read_string(*member);
    if (!text) return Err(std::move(text).error());
    *target = std::move(*text);
  }
  const std::pair<std::string_view, IdMap*> maps[] = {
      {"session_id_map", &input.session_id_map}, {"tombstone_id_map", &input.tombstone_id_map}};
  for (const auto& [name, target] : maps) {
    const json* member = base::find_member(value, name);
    if (member == nullptr) continue;
    auto map = read_id_map(*member);
    if (!map) return Err(std::move(map).error());
    *target = std::move(*map);
  }
  return input;
}

json to_json(const LegacyStoreMigrationResult& result) {
  json out = json::object();
  out["account_scope_id"] = result.account_scope_id;
  out["completed"] = result.completed;
  out["migration_id"] = result.migration_id;
  out["session_id_map"] = result.session_id_map;
  out["stats"] = json{{"conflicts", result.stats.conflicts},
                      {"migrated_images", result.stats.migrated_images},
                      {"migrated_sessions", result.stats.migrated_sessions},
                      {"migrated_tombstones", result.stats.migrated_tombstones},
                      {"skipped_sessions", result.stats.skipped_sessions}};
  out["tombstone_id_map"] = result.tombstone_id_map;
  out["passed_over_lines"] = result.passed_over_lines;
  if (!result.left_alone.empty()) out["left_alone"] = result.left_alone;
  if (!result.not_moved.empty()) out["not_moved"] = result.not_moved;
  return out;
}

std::filesystem::path legacy_session_path(const std::filesystem::path& dir,
                                          std::string_view session_id, std::string_view suffix) {
  return dir / (file_stem(session_id) + std::string(suffix));
}

std::string short_hex(const base::Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

base::Result<std::string> build_conflict_session_id(std::string_view id) {
  const auto digest = base::sha256("legacy-session:" + std::string(id));
  if (!digest) return base::Err(digest.error());
  return std::string(id) + "__legacy_" + short_hex(*digest);
}

base::Result<std::string> build_conflict_tombstone_id(std::string_view id) {
  const auto digest = base::sha256("legacy-tombstone:" + std::string(id));
  if (!digest) return base::Err(digest.error());
  return "legacy-" + short_hex(*digest) + "-" + std::string(id);
}

void rewrite_managed_image_refs(json& value, std::string_view from, std::string_view to) {
  const std::string old_prefix = std::string(kImagePrefix) + file_stem(from) + "/";
  const std::string new_prefix = std::string(kImagePrefix) + file_stem(to) + "/";
  if (old_prefix == new_prefix) return;
  std::vector<json*> stack{&value};
  while (!stack.empty()) {
    json* current = stack.back();
    stack.pop_back();
    if (current->is_string()) {
      std::string& text = current->get_ref<std::string&>();
      if (text.starts_with(old_prefix)) text.replace(0, old_prefix.size(), new_prefix);
    } else if (current->is_structured()) {
      for (json& child : *current) stack.push_back(&child);
    }
  }
}

void rewrite_tombstone_session_ids(json& tombstone, const IdMap& map) {
  if (!tombstone.is_object()) return;
  if (auto ids = tombstone.find("session_ids"); ids != tombstone.end() && ids->is_array()) {
    json rebuilt = json::array();
    for (const json& item : *ids) {
      if (!item.is_string()) continue;
      const auto mapped = map.find(item.get_ref<const std::string&>());
      rebuilt.push_back(mapped != map.end() ? json(mapped->second) : item);
    }
    *ids = std::move(rebuilt);
  }
  if (auto linked = tombstone.find("linked_session_id");
      linked != tombstone.end() && linked->is_string()) {
    const auto mapped = map.find(linked->get_ref<const std::string&>());
    if (mapped != map.end()) *linked = mapped->second;
  }
}

bool json_structurally_equal(const json& a, const json& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    // Integers: signed and unsigned forms of one value are the same number.
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const json& u = a.is_number_unsigned() ? a : b;
      const json& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_structurally_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_structurally_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

Result<LegacyStoreMigrationResult, LegacyStoreMigrationError> migrate_legacy_store(
    const LegacyStoreMigrationInput& input, base::FileOps& ops, std::stop_token stop,
    const DoorHook& on_held) {
  if (base::trim_unicode(input.target_sessions_dir).empty()) {
    return Err(invalid_input("missing target_sessions_dir"));
  }
  if (base::trim_unicode(input.target_images_dir).empty()) {
    return Err(invalid_input("missing target_images_dir"));
  }
  for (const auto& [legacy, target] : input.tombstone_id_map) {
    if (!is_safe_tombstone_id(target)) return Err(invalid_input("invalid tombstone id: " + target));
  }
  if (auto ok = make_dirs(input.target_sessions_dir, ops); !ok) return Err(std::move(ok).error());
  if (auto ok = make_dirs(input.target_images_dir, ops); !ok) return Err(std::move(ok).error());
  auto ids = collect_legacy_session_ids(input, ops);
  if (!ids) return Err(std::move(ids).error());
  LegacyStoreMigrationResult result;
  result.account_scope_id = input.account_scope_id;
  result.migration_id = input.migration_id;
  result.session_id_map = input.session_id_map;
  result.tombstone_id_map = input.tombstone_id_map;
  LegacyStoreMigrationStats& stats = result.stats;
  for (const std::string& legacy_id : *ids) {
    if (stop.stop_requested()) return Err(io_error("cancelled"));
    std::string target_id;
    bool fresh = false;
    if (const auto mapped = result.session_id_map.find(legacy_id);
        mapped != result.session_id_map.end()) {
      target_id = mapped->second;
    } else {
      auto taken = session_resource_exists(input, legacy_id);
      if (!taken) return Err(std::move(taken).error());
      target_id = legacy_id;
      fresh = !*taken;
      if (*taken) {
        auto conflict_id = build_conflict_session_id(legacy_id);
        if (!conflict_id) return Err(io_error(std::move(conflict_id).error()));
        target_id = std::move(*conflict_id);
      }
      result.session_id_map.emplace(legacy_id, target_id);
    }
    auto copied = migrate_session_resources(input, legacy_id, target_id, fresh, ops, stop, on_held);
    if (!copied) return Err(std::move(copied).error());
    if (!copied->not_moved.empty()) {
      result.not_moved[legacy_id] = std::move(copied->not_moved);
      result.session_id_map.erase(legacy_id);
      continue;
    }
    if (target_id != legacy_id) ++stats.conflicts;
    if (copied->left_alone) result.left_alone[legacy_id] = target_id;
    ++(copied->session_file ? stats.migrated_sessions : stats.skipped_sessions);
    stats.migrated_images += copied->images;
    if (copied->passed_over > 0) result.passed_over_lines[legacy_id] = copied->passed_over;
  }
  auto tombstones = migrate_legacy_tombstones(input, result.session_id_map, result.tombstone_id_map,
                                              stats, ops, stop);
  if (!tombstones) return Err(std::move(tombstones).error());
  stats.migrated_tombstones = *tombstones;
  result.completed = true;
  return result;
}

}  // namespace tessaron::session
