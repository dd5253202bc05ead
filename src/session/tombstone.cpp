/*
 * Converts session-delete tombstones between a struct and JSON text, and writes text to disk with
 * file and folder flushes. Reading starts in tombstone_from_text, which parses strictly, claims
 * each member by name and hands it to read_field; the small readers return a value or an error
 * positioned in the document, and the first error ends the read. Writing goes through
 * tombstone_text for the full record, or through to_status and to_json for a reduced view. Both
 * directions share one table of state names. Beside these stand checks for ids and temporary file
 * names, the latter matching what write_file_durably produces.
 */
#include "session/tombstone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/fd_write.h"
#include "base/json_errors.h"
#include "base/json_write.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "session/layout.h"

namespace tessaron::session {
namespace {

using base::Err;
using base::JsonValue;
using base::Result;
using nlohmann::json;

// A name's position is the numeric value of its SessionDeleteState, so "cleanup_failed" stands for
// value 3. Both conversions cast between index and enumerator, so the table and the enum must keep
// the same order.
constexpr std::array<std::string_view, 5> kStateNames = {
    "pending", "primary_deleted", "secondary_pending", "cleanup_failed", "purged"};

// Reads one member's value with `read`, positioning a failure at the value.
template <class T, class Read>
Result<T> located(JsonValue value, Read read) {
  auto result = read(value);
  if (!result) return Err(value.located(result.error()));
  return result;
}

// An optional string: null is absent.
Result<std::optional<std::string>> optional_string(JsonValue value) {
  return located<std::optional<std::string>>(value, base::read_optional_string);
}

// Null gives an empty optional, while a literal 0 gives an optional that holds 0, so the two stay
// distinct. T can't be deduced and must be named by the caller.
template <class T, class Read>
Result<std::optional<T>> optional_number(JsonValue value, Read read) {
  if (value.is_null()) return std::optional<T>();
  auto number = located<T>(value, read);
  if (!number) return Err(std::move(number).error());
  return std::optional<T>(*number);
}

// One bad element fails the whole list, with the error placed at that element and not at the
// array. An empty array is accepted; null is not.
Result<std::vector<std::string>> string_list(JsonValue value) {
  if (!value.is_array()) {
    return Err(value.located(base::invalid_type(value.describe(), "a sequence")));
  }
  std::vector<std::string> out;
  for (JsonValue item : value.elements()) {
    auto text = located<std::string>(item, [](JsonValue v) { return base::read_string(v); });
    if (!text) return Err(std::move(text).error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Null means no patch, while {} gives a patch that is present with both fields empty.
Result<std::optional<ChannelPatchSummary>> channel_patch(JsonValue value) {
  if (value.is_null()) return std::optional<ChannelPatchSummary>();
  if (!value.is_object()) {
    return Err(value.located(base::invalid_type(value.describe(), "struct ChannelPatchSummary")));
  }
  base::DeclaredKeys keys{"channel", "channel_ref"};
  ChannelPatchSummary patch;
  for (const base::JsonMember& member : value.members()) {
    auto field = keys.claim(member);
    if (!field) return Err(std::move(field).error());
    // Skipping must come before the value is read: the assignment below sends every index other
    // than 0 to channel_ref, so an unknown key would overwrite it.
    if (*field == decltype(keys)::kUndeclared) continue;
    auto text = optional_string(member.value);
    if (!text) return Err(std::move(text).error());
    (*field == 0 ? patch.channel : patch.channel_ref) = std::move(*text);
  }
  return std::optional<ChannelPatchSummary>(std::move(patch));
}

// The match is exact, so "Purged" with a capital is an unknown variant, and the error is built
// with the list of accepted names.
Result<SessionDeleteState> state_of(JsonValue value) {
  if (!value.is_string()) {
    return Err(value.located(base::invalid_type(value.describe(), "enum SessionDeleteState")));
  }
  auto state = delete_state_from_text(value.as_string());
  if (!state) {
    return Err(value.located(base::unknown_variant(value.as_string(), kStateNames)));
  }
  return *state;
}

// Fills one field of `out` from the member with declared index `field`.
Result<void> read_field(int field, JsonValue value, SessionDeleteTombstone& out) {
  // Assigns only on success, so a failed read leaves the target field as it was and passes the
  // error on.
  auto take = [](auto result, auto& target) -> Result<void> {
    if (!result) return Err(std::move(result).error());
    target = std::move(*result);
    return {};
  };
  auto u32 = [](JsonValue v) { return base::read_u32(v); };
  auto u64 = [](JsonValue v) { return base::read_u64(v); };
  // The case numbers are positions in the key list of tombstone_from_text: 0 is schema_version, 11
  // is channel_patch, 13 is images_root. A key inserted in the middle of that list shifts every
  // later case, so a new one is simplest to append.
  switch (field) {
    case 0:
      return take(located<std::uint32_t>(value, u32), out.schema_version);
    case 1:
      return take(located<std::string>(value, [](JsonValue v) { return base::read_string(v); }),
                  out.tombstone_id);
    case 2:
      return take(string_list(value), out.session_ids);
    case 3:
      return take(optional_string(value), out.linked_session_id);
    case 4:
      return take(state_of(value), out.state);
    case 5:
      return take(located<std::uint64_t>(value, u64), out.requested_at);
    case 6:
      return take(located<std::uint32_t>(value, u32), out.retry_count);
    case 7:
      return take(optional_string(value), out.last_error);
    case 8:
      return take(optional_number<std::uint64_t>(value, u64), out.next_retry_at);
    case 9:
      // Absent (or null) is false.
      if (value.is_null()) return {};
      return take(located<bool>(value, [](JsonValue v) { return base::read_bool(v); }),
                  out.abandon_scratch);
    case 10:
      return take(optional_string(value), out.scratch_root);
    case 11:
      return take(channel_patch(value), out.channel_patch);
    case 12:
      return take(optional_number<std::uint64_t>(value, u64), out.purged_at);
    case 13:
      return take(optional_string(value), out.images_root);
    // Undeclared members end up here and are ignored, so a record with extra keys still loads.
    default:
      return {};
  }
}

}  // namespace

// The state must be a declared enumerator, since the index isn't checked. The view points at a
// string literal and so never dangles.
std::string_view delete_state_text(SessionDeleteState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<SessionDeleteState> delete_state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == text) return static_cast<SessionDeleteState>(i);
  }
  return std::nullopt;
}

std::string DeleteError::text() const {
  switch (kind) {
    case DeleteErrorKind::kIo:
      return "IO error: " + detail;
    case DeleteErrorKind::kSerialize:
      return "Serialize error: " + detail;
    case DeleteErrorKind::kJoin:
      return "Join error: " + detail;
    case DeleteErrorKind::kInvalidIntent:
      return "invalid delete intent: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators handled above.
  return detail;
}

// Values are passed by position. last_error and linked_session_id share a type, as do
// next_retry_at and purged_at, so swapping them would still compile. The schema version, the
// scratch settings and images_root are left out of the status.
SessionDeleteStatus to_status(const SessionDeleteTombstone& t) {
  return SessionDeleteStatus{t.tombstone_id,  t.session_ids, t.linked_session_id, t.state,
                             t.requested_at,  t.retry_count, t.last_error,        t.next_retry_at,
                             t.channel_patch, t.purged_at};
}

// An empty optional drops its key instead of writing null. nlohmann::json sorts object keys, so
// the order of these assignments doesn't affect the output.
json to_json(const SessionDeleteStatus& status) {
  json out = json::object();
  if (status.channel_patch) {
    json patch = json::object();
    if (status.channel_patch->channel) patch["channel"] = *status.channel_patch->channel;
    if (status.channel_patch->channel_ref) {
      patch["channel_ref"] = *status.channel_patch->channel_ref;
    }
    out["channel_patch"] = std::move(patch);
  }
  if (status.last_error) out["last_error"] = *status.last_error;
  if (status.linked_session_id) out["linked_session_id"] = *status.linked_session_id;
  if (status.next_retry_at) out["next_retry_at"] = *status.next_retry_at;
  if (status.purged_at) out["purged_at"] = *status.purged_at;
  out["requested_at"] = status.requested_at;
  out["retry_count"] = status.retry_count;
  out["session_ids"] = status.session_ids;
  out["state"] = std::string(delete_state_text(status.state));
  out["tombstone_id"] = status.tombstone_id;
  return out;
}

// Empty optionals are omitted, which the reader takes as absent, but abandon_scratch is written
// even when false. The order here differs from the reader's key list, which is harmless because
// reading goes by name.
std::string tombstone_text(const SessionDeleteTombstone& t) {
  base::OrderedJsonWriter writer(base::OrderedJsonWriter::Layout::kPretty);
  writer.member("schema_version", t.schema_version);
  writer.member("tombstone_id", t.tombstone_id);
  writer.member("session_ids", t.session_ids);
  if (t.linked_session_id) writer.member("linked_session_id", *t.linked_session_id);
  writer.member("state", std::string(delete_state_text(t.state)));
  writer.member("requested_at", t.requested_at);
  writer.member("retry_count", t.retry_count);
  if (t.last_error) writer.member("last_error", *t.last_error);
  if (t.next_retry_at) writer.member("next_retry_at", *t.next_retry_at);
  writer.member("abandon_scratch", t.abandon_scratch);
  if (t.scratch_root) writer.member("scratch_root", *t.scratch_root);
  if (t.images_root) writer.member("images_root", *t.images_root);
  if (t.channel_patch) {
    writer.begin_object("channel_patch");
    if (t.channel_patch->channel) writer.member("channel", *t.channel_patch->channel);
    if (t.channel_patch->channel_ref) writer.member("channel_ref", *t.channel_patch->channel_ref);
    writer.end_object();
  }
  if (t.purged_at) writer.member("purged_at", *t.purged_at);
  return writer.finish();
}

Result<SessionDeleteTombstone> tombstone_from_text(std::string_view text) {
  auto document = base::parse_strict_json(text);
  if (!document) return Err(std::move(document).error());
  const JsonValue root = document->root();
  if (!root.is_object()) {
    return Err(root.located(base::invalid_type(root.describe(), "struct SessionDeleteTombstone")));
  }
  base::DeclaredKeys keys{"schema_version", "tombstone_id",    "session_ids",  "linked_session_id",
                          "state",          "requested_at",    "retry_count",  "last_error",
                          "next_retry_at",  "abandon_scratch", "scratch_root", "channel_patch",
                          "purged_at",      "images_root"};
  SessionDeleteTombstone tombstone;
  for (const base::JsonMember& member : root.members()) {
    auto field = keys.claim(member);
    if (!field) return Err(std::move(field).error());
    if (auto ok = read_field(*field, member.value, tombstone); !ok) {
      return Err(std::move(ok).error());
    }
  }
  // Checked after the loop because members may come in any order. The indexes are schema_version,
  // tombstone_id, session_ids, state, requested_at and retry_count; the first one missing in that
  // order is reported, at the end of the object.
  for (std::size_t required : {0u, 1u, 2u, 4u, 5u, 6u}) {
    if (!keys.seen(required)) {
      return Err(root.located_at_end(base::missing_field(keys.name(required))));
    }
  }
  return tombstone;
}

// Keeps the first occurrence of each id in input order. Comparison happens after trimming, so " a
// ", "", "a", "b" becomes "a", "b".
std::vector<std::string> normalize_session_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    const std::string_view trimmed = base::trim_unicode(id);
    if (trimmed.empty()) continue;
    if (std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

std::uint64_t now_ms(const base::Clock& clock) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch());
  // A clock set before the epoch gives 0; a plain cast would turn -1 into the largest 64-bit
  // value.
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

// Refuses an id that is empty, that a slash would split into several path components, or that a
// NUL byte would cut short in a C string.
bool is_safe_tombstone_id(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

bool is_durable_temporary_name(std::string_view name) {
  // "<stem>.tmp.<pid>.<uuid>": the uuid is 36 characters, the pid digits.
  const std::size_t marker = name.rfind(".tmp.");
  if (marker == std::string_view::npos || marker == 0) return false;
  std::string_view rest = name.substr(marker + 5);
  const std::size_t dot = rest.find('.');
  // An empty pid must be refused here, because all_of below is true for an empty range.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view pid = rest.substr(0, dot);
  const std::string_view uuid = rest.substr(dot + 1);
  if (!std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    // The groups have 8, 4, 4, 4 and 12 digits, which puts hyphens at 8, 13, 18 and 23. Only
    // lowercase hex digits are accepted.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Flushes the folder at `dir` to disk; a flush the file system does not
// offer counts as done. 0 or the errno.
int flush_folder(const std::filesystem::path& dir, base::FileOps& ops) {
  const int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  int error = 0;
  if (ops.fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) {
    // Saved before the close, which may overwrite errno.
    error = errno;
  }
  (void)ops.close(fd);
  return error;
}

}  // namespace

Result<void, base::AtomicWriteError> write_file_durably(const std::filesystem::path& path,
                                                        std::string_view contents, mode_t mode,
                                                        base::FileOps& ops) {
  std::filesystem::path temporary = path.filename();
  // For "t1.json" and process 42 this gives "t1.tmp.42.<uuid>", the form is_durable_temporary_name
  // recognises. The original extension is gone, and the uuid keeps concurrent writers apart.
  temporary.replace_extension("tmp." + std::to_string(::getpid()) + "." + base::new_uuid_v4());
  std::vector<std::filesystem::path> made;
  if (auto ok = make_directories(path.parent_path(), ops, &made); !ok) {
    return Err(base::AtomicWriteError{"create directory", path.parent_path(),
                                      std::error_code(ok.error(), std::system_category())});
  }
  // The file is flushed here, the folders below: a folder flush that the
  // file system does not offer must not fail a write that has landed.
  base::AtomicWriteOptions options;
  options.temporary_name = temporary.native();
  options.flush = false;
  auto written = base::replace_file_atomically(
      path, mode,
      [&](int fd) {
        // The flush runs inside the callback, so the contents are flushed before the callback
        // reports success; a non-zero errno reports failure instead.
        if (const int error = base::write_all(fd, contents, ops); error != 0) return error;
        return ops.fsync(fd) == 0 ? 0 : errno;
      },
      options, ops);
  if (!written) return written;
  // From here on the new contents are in place, so a "sync directory" error doesn't mean that the
  // old file is still there.
  std::vector<std::filesystem::path> folders{path.parent_path()};
  // A new folder's entry lives in its parent, so the parent needs the flush. If made holds /a/b
  // and /a/b/c, then /a/b/c is flushed for the file, and /a and /a/b for the folders.
  for (const std::filesystem::path& dir : made) folders.push_back(dir.parent_path());
  for (const std::filesystem::path& dir : folders) {
    if (const int error = flush_folder(dir, ops); error != 0) {
      return Err(base::AtomicWriteError{"sync directory", dir,
                                        std::error_code(error, std::system_category())});
    }
  }
  return {};
}

}  // namespace tessaron::session
