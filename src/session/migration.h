#pragma once

// Migration of a legacy session store (a sessions directory and an images
// directory) into a store of the current layout. The legacy directories are
// only read. A record log is read line by line as the store reads one
// (read_log_line): what a line cannot be read as costs that line alone,
// counted in the result per log. Every copy and tombstone write happens
// only where its target file is missing, through a temporary file, a flush
// and a link that never replaces a file there; a session's files are
// copied through the target store's door (session/session_files.h), which
// holds the target session against every other process whether or not its
// log exists, with the target's deletion intents checked once it is held
// and again once the files are copied, so an append of another process to
// the target waits for the copy and lands after it, and no log that exists
// is replaced: a target session that appeared after the run found its id
// free (any of its files), or that the target is deleting (then what was
// copied is taken away again), is left alone and reported (left_alone); a
// session whose id is taken in the target gets a conflict id, and managed
// image references in copied logs and meta files follow the new id. A
// copied tombstone names the target's images root (whether or not the
// legacy one named any), so that a deletion in the target removes the
// images copied there. A session the target cannot take (an id too long
// for its folder) is reported (not_moved) and the others are moved. A copied
// tombstone keeps its "scratch_root" only when that resolves inside
// base::default_scratch_root() (a relative one against the process's directory),
// and then as it resolves (absolute and canonical); otherwise the copy
// names none and has "abandon_scratch" false, so no deletion in the target
// removes a scratch directory elsewhere.
//
// A run is one chain of steps on the caller's thread; a run that fails or
// is stopped leaves what it wrote and returns no maps.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"
#include "base/sha256.h"
#include "session/session_files.h"

namespace tessaron::session {

using IdMap = std::map<std::string, std::string>;

// The "params" of session.migrate-legacy-store.
struct LegacyStoreMigrationInput {
  std::string legacy_sessions_dir;
  std::string legacy_images_dir;
  std::string target_sessions_dir;
  std::string target_images_dir;
  std::string account_scope_id;
  std::string migration_id;
  // Legacy id -> target id, as decided by an earlier run or the caller.
  IdMap session_id_map;
  IdMap tombstone_id_map;
};

struct LegacyStoreMigrationStats {
  // Sessions of which at least one of the three session files was copied.
  std::uint64_t migrated_sessions = 0;
  std::uint64_t migrated_images = 0;
  std::uint64_t migrated_tombstones = 0;
  // Sessions of which no session file was copied.
  std::uint64_t skipped_sessions = 0;
  // Sessions whose target id differs from their legacy id, plus tombstones
  // given a conflict id in this run.
  std::uint64_t conflicts = 0;

  bool operator==(const LegacyStoreMigrationStats&) const = default;
};

struct LegacyStoreMigrationResult {
  std::string account_scope_id;
  std::string migration_id;
  bool completed = false;
  IdMap session_id_map;
  IdMap tombstone_id_map;
  LegacyStoreMigrationStats stats;
  // Per legacy session id, the lines of its record log that the run passed
  // over (not UTF-8, torn, or no record of the stored shape); only logs
  // with such lines. They stay in the legacy log, and are not copied.
  std::map<std::string, std::uint64_t> passed_over_lines;
  // Legacy session id -> target id, for the sessions left alone: the target
  // session appeared while the run copied (a host wrote to it), or is being
  // deleted there. Nothing of theirs was copied, and their legacy files stay.
  std::map<std::string, std::string> left_alone;
  // Legacy session id -> why it was not moved: the target cannot take it
  // (some name of its files would not fit there, check_names_fit). Nothing
  // of it was copied, its legacy files stay, it has no entry in
  // session_id_map, and the other sessions were moved.
  std::map<std::string, std::string> not_moved;
};

enum class MigrationErrorKind { kIo, kSerialize, kDeserialize, kInvalidInput };

struct LegacyStoreMigrationError {
  MigrationErrorKind kind = MigrationErrorKind::kIo;
  std::string detail;

  // "IO error: {}", "Serialize error: {}", "Deserialize error: {}",
  // "Invalid input: {}".
  std::string text() const;
};

// Reads the input from a generic value: an object with the four directory
// strings required, the two labels (strings) and the two maps (objects of
// strings) optional; null is a wrong type everywhere; other members ignored.
// Errors: "missing field `x`", "invalid type: ..., expected a string" (or
// "a map", or "struct LegacyStoreMigrationInput" for a value that is not an
// object). Never throws.
base::Result<LegacyStoreMigrationInput> legacy_migration_input_from_json(
    const nlohmann::json& value);

// The result as a generic value (keys sorted).
nlohmann::json to_json(const LegacyStoreMigrationResult& result);

// `dir` joined with the file stem of `session_id` followed by `suffix`.
std::filesystem::path legacy_session_path(const std::filesystem::path& dir,
                                          std::string_view session_id, std::string_view suffix);
// The first four bytes of `digest` as eight lower-case hexadecimal digits.
std::string short_hex(const base::Sha256Digest& digest);
// id + "__legacy_" + short_hex(sha256("legacy-session:" + id)). Both fail
// only when the digest cannot be computed (base/sha256.h), with its error.
base::Result<std::string> build_conflict_session_id(std::string_view id);
// "legacy-" + short_hex(sha256("legacy-tombstone:" + id)) + "-" + id.
base::Result<std::string> build_conflict_tombstone_id(std::string_view id);

// Every string in `value` (at any depth; object keys never) that begins
// with "tessaron-image://<stem of from>/" gets that beginning replaced by
// "tessaron-image://<stem of to>/".
void rewrite_managed_image_refs(nlohmann::json& value, std::string_view from, std::string_view to);
// A tombstone's "session_ids" array rebuilt from its string items, each
// mapped where `map` has it (others dropped); a string "linked_session_id"
// mapped where the map has it.
void rewrite_tombstone_session_ids(nlohmann::json& tombstone, const IdMap& map);
// Structural equality where an integer never equals a floating-point number
// (unlike nlohmann's ==); floats compare by value.
bool json_structurally_equal(const nlohmann::json& a, const nlohmann::json& b);

// Runs the migration. `stop` ends it between steps (the error then is
// "IO error: cancelled"); a conflicting id that cannot be named (libcrypto
// cannot be loaded) ends it with "IO error: {the loader's error}".
// `on_held` is the door's test hook (DoorHook), called for each target
// session once it is held and checked, before its files are copied.
base::Result<LegacyStoreMigrationResult, LegacyStoreMigrationError> migrate_legacy_store(
    const LegacyStoreMigrationInput& input, base::FileOps& ops = base::posix_file_ops(),
    std::stop_token stop = {}, const DoorHook& on_held = {});

}  // namespace tessaron::session
