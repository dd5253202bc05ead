/*
 * Turns a turn's manifest into JSON text and back. The reader goes top down: parse_manifest checks
 * the root object, then passes each element of "changes" and "directories" to read_change or
 * read_directory through read_sequence, and the first error ends the whole read with its position
 * in the text. Each object is read in two steps: its members are collected in whatever order they
 * come, then missing members and rules spanning several members are checked. The writer leaves out
 * what is absent or empty, and the reader takes a missing optional member back as the same absent
 * or empty value.
 */
#include "tools/backup/manifest.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_errors.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "tools/backup/path_key.h"

namespace tessaron::tools::backup {
namespace {

using base::Err;
using base::JsonMember;
using base::JsonValue;
using base::Result;

Result<std::string> read_text(JsonValue value) {
  if (!value.is_string()) {
    return Err(value.located(base::invalid_type(value.describe(), "a string")));
  }
  return std::string(value.as_string());
}

// The exact bytes of a "path_base64" member: strict base64 without NUL.
Result<std::string> read_path_base64(JsonValue value) {
  auto text = read_text(value);
  if (!text) return Err(text.error());
  auto bytes = base::base64_decode(*text);
  if (!bytes) return Err(value.located("path_base64: " + bytes.error()));
  // A NUL would cut the path short once it is handed to a system call as a C string, so a
  // different file would be named.
  if (bytes->find('\0') != std::string::npos) {
    return Err(value.located("path_base64: a path holds no NUL byte"));
  }
  return std::move(*bytes);
}

// A rollback acts on a recorded path: an empty or relative one must stop it
// before anything changes.
Result<void> check_absolute(JsonValue owner, const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    // The error is placed at the end of the owning object, not at a member, because the path may
    // have come from either "path" or "path_base64".
    return Err(
        owner.located_at_end(base::invalid_value(base::describe_string(path), "an absolute path")));
  }
  return {};
}

// An unsigned integer member no greater than `max`.
Result<std::uint32_t> read_number(JsonValue value, std::uint64_t max, std::string_view expected) {
  // The kind is tested first, so as_unsigned is reached only for an unsigned number. Callers pass
  // at most 0xFFFFFFFF as `max`, which keeps the cast below from losing bits.
  if (value.kind() != base::JsonKind::kUnsigned || value.as_unsigned() > max) {
    return Err(value.located(base::invalid_type(value.describe(), expected)));
  }
  return static_cast<std::uint32_t>(value.as_unsigned());
}

Result<DirectoryRecord> read_directory(JsonValue value) {
  if (!value.is_object()) {
    return Err(value.located(base::invalid_type(value.describe(), "struct DirectoryRecord")));
  }
  // The position in this list is the index that claim gives and the switch tests, so the two must
  // change together. The four required keys stand first, since the loop after the members checks
  // indices 0 to 3; the optional "path_base64" comes last.
  base::DeclaredKeys keys{"path", "mode", "uid", "gid", "path_base64"};
  DirectoryRecord directory;
  std::optional<std::string> exact_path;
  for (const JsonMember& member : value.members()) {
    auto field = keys.claim(member);
    if (!field) return Err(field.error());
    // Starts as a success, so that members which are not numbers pass the shared error check after
    // the switch.
    Result<std::uint32_t> number = std::uint32_t{0};
    switch (*field) {
      case 0: {
        auto text = read_text(member.value);
        if (!text) return Err(text.error());
        directory.path = std::move(*text);
        break;
      }
      case 1:
        number = read_number(member.value, 07777, "permission bits (0 to 4095)");
        if (number) directory.mode = *number;
        break;
      case 2:
        number = read_number(member.value, 0xFFFFFFFFu, "a user id");
        if (number) directory.uid = *number;
        break;
      case 3:
        number = read_number(member.value, 0xFFFFFFFFu, "a group id");
        if (number) directory.gid = *number;
        break;
      case 4: {
        auto bytes = read_path_base64(member.value);
        if (!bytes) return Err(bytes.error());
        exact_path = std::move(*bytes);
        break;
      }
      default:
        break;
    }
    if (!number) return Err(number.error());
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!keys.seen(i)) return Err(value.located_at_end(base::missing_field(keys.name(i))));
  }
  // Done after the loop so that the exact bytes win whichever of the two members comes first. It
  // must also precede the absolute check, which has to judge the path that will be used.
  if (exact_path) directory.path = std::move(*exact_path);
  if (auto absolute = check_absolute(value, directory.path); !absolute) {
    return Err(absolute.error());
  }
  return directory;
}

Result<Change> read_change(JsonValue value) {
  if (!value.is_object()) {
    return Err(value.located(base::invalid_type(value.describe(), "struct Change")));
  }
  // Only indices 0 and 1 are required below; "backup" and "path_base64" must stay behind them.
  base::DeclaredKeys keys{"op", "path", "backup", "path_base64"};
  Change change;
  std::optional<std::string> exact_path;
  // The JSON value is kept besides its text, because the text can be checked only once the final
  // path is known, and the error should still point at the "backup" member.
  std::optional<JsonValue> backup;
  for (const JsonMember& member : value.members()) {
    auto field = keys.claim(member);
    if (!field) return Err(field.error());
    switch (*field) {
      case 0: {
        auto text = read_text(member.value);
        if (!text) return Err(text.error());
        const auto op = read_change_op(*text);
        if (!op) {
          return Err(member.value.located(base::unknown_variant(*text, {"modify", "create"})));
        }
        change.op = *op;
        break;
      }
      case 1: {
        auto text = read_text(member.value);
        if (!text) return Err(text.error());
        change.path = std::move(*text);
        break;
      }
      case 2:
        // Null ends up like a missing member: no backup is held and the copy name check below is
        // skipped.
        if (member.value.is_null()) {
          change.backup.reset();
        } else {
          auto text = read_text(member.value);
          if (!text) return Err(text.error());
          change.backup = std::move(*text);
          backup = member.value;
        }
        break;
      case 3: {
        auto bytes = read_path_base64(member.value);
        if (!bytes) return Err(bytes.error());
        exact_path = std::move(*bytes);
        break;
      }
      default:
        break;
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!keys.seen(i)) return Err(value.located_at_end(base::missing_field(keys.name(i))));
  }
  if (exact_path) change.path = std::move(*exact_path);
  // A copy that the writer would not have made must stop a rollback too.
  if (auto absolute = check_absolute(value, change.path); !absolute) return Err(absolute.error());
  // The copy name is derived again from the final path, exact bytes included, so this must follow
  // the "path_base64" replacement. `backup` is set only together with change.backup, which makes
  // the dereference valid.
  if (backup && *change.backup != "originals/" + PathKey(change.path).copy_name()) {
    return Err(backup->located(base::invalid_value(base::describe_string(*change.backup),
                                                   "\"originals/\" and the path's copy name")));
  }
  return change;
}

// Reads `value`, a sequence, onto `out` with `read_one` per element.
template <class T, class ReadOne>
Result<void> read_sequence(JsonValue value, ReadOne read_one, std::vector<T>& out) {
  // Elements are appended in file order. After a failure `out` still holds those read before it;
  // parse_manifest then returns the error and drops the partly filled manifest.
  if (!value.is_array()) {
    return Err(value.located(base::invalid_type(value.describe(), "a sequence")));
  }
  for (const JsonValue element : value.elements()) {
    auto one = read_one(element);
    if (!one) return Err(one.error());
    out.push_back(std::move(*one));
  }
  return {};
}

}  // namespace

std::string_view change_op_text(ChangeOp op) {
  return op == ChangeOp::kCreate ? "create" : "modify";
}

// The match is exact and case-sensitive: "Modify" gives nullopt, which read_change reports as an
// unknown variant.
std::optional<ChangeOp> read_change_op(std::string_view text) {
  if (text == "modify") return ChangeOp::kModify;
  if (text == "create") return ChangeOp::kCreate;
  return std::nullopt;
}

Result<std::string> write_manifest(const Manifest& manifest) {
  // "path", and "path_base64" after it when the bytes are not UTF-8.
  auto put_path = [](nlohmann::ordered_json& entry, const std::string& path) -> Result<void> {
    if (base::is_valid_utf8(path)) {
      entry["path"] = path;
      return {};
    }
    // For the bytes 2F 61 FF, "path" shows "/a" and U+FFFD, while "path_base64" holds "L2H/", from
    // which the reader gets the three bytes back.
    entry["path"] = base::decode_utf8_lossy(path);
    auto encoded = base::base64_encode(path);
    if (!encoded) return Err(std::move(encoded).error());
    entry["path_base64"] = std::move(*encoded);
    return {};
  };
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const Change& change : manifest.changes) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["op"] = change_op_text(change.op);
    if (auto put = put_path(entry, change.path); !put) return Err(std::move(put).error());
    if (change.backup) entry["backup"] = *change.backup;
    changes.push_back(std::move(entry));
  }
  // ordered_json keeps insertion order, so the order of these assignments is the order of members
  // in the file.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["turn_id"] = manifest.turn_id;
  root["started_at"] = manifest.started_at;
  root["changes"] = std::move(changes);
  if (manifest.begun_order) root["begun_order"] = *manifest.begun_order;
  if (!manifest.directories.empty()) {
    nlohmann::ordered_json directories = nlohmann::ordered_json::array();
    for (const DirectoryRecord& directory : manifest.directories) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      if (auto put = put_path(entry, directory.path); !put) return Err(std::move(put).error());
      // Written as a decimal number: permission bits 0755 appear as 493.
      entry["mode"] = directory.mode;
      entry["uid"] = directory.uid;
      entry["gid"] = directory.gid;
      directories.push_back(std::move(entry));
    }
    root["directories"] = std::move(directories);
  }
  if (manifest.begun_at_ns) root["begun_at_ns"] = *manifest.begun_at_ns;
  // The `replace` handler matters for texts that put_path does not treat, such as turn_id: by
  // default dump throws on invalid UTF-8. The `false` leaves non-ASCII characters unescaped.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto document = base::parse_strict_json(text);
  if (!document) return Err(document.error());
  const JsonValue root = document->root();
  if (!root.is_object()) {
    return Err(root.located(base::invalid_type(root.describe(), "struct Manifest")));
  }
  // The indices drive the switch below, and the first three are the required members.
  base::DeclaredKeys keys{"turn_id",     "started_at",  "changes",
                          "begun_order", "directories", "begun_at_ns"};
  Manifest manifest;
  for (const JsonMember& member : root.members()) {
    auto field = keys.claim(member);
    if (!field) return Err(field.error());
    switch (*field) {
      case 0: {
        auto value = read_text(member.value);
        if (!value) return Err(value.error());
        manifest.turn_id = std::move(*value);
        break;
      }
      case 1: {
        auto value = read_text(member.value);
        if (!value) return Err(value.error());
        manifest.started_at = std::move(*value);
        break;
      }
      // Both optional numbers share one branch and take the full 64-bit range. Unlike a change's
      // "backup", null is refused here; absence is expressed by leaving the member out.
      case 3:
      case 5:
        if (member.value.kind() != base::JsonKind::kUnsigned) {
          return Err(member.value.located(
              base::invalid_type(member.value.describe(), "a non-negative integer")));
        }
        (*field == 3 ? manifest.begun_order : manifest.begun_at_ns) = member.value.as_unsigned();
        break;
      // read_sequence appends, which is enough because claim refuses a repeated "changes" before a
      // second array could be added to the first.
      case 2:
        if (auto read = read_sequence(member.value, read_change, manifest.changes); !read) {
          return Err(read.error());
        }
        break;
      case 4:
        if (auto read = read_sequence(member.value, read_directory, manifest.directories); !read) {
          return Err(read.error());
        }
        break;
      default:
        break;
    }
  }
  // Checked in declared order, so the first gap is the one reported: an object holding only
  // "turn_id" fails on "started_at". An empty "changes" array passes, since only its presence is
  // required.
  for (std::size_t i = 0; i < 3; ++i) {
    if (!keys.seen(i)) return Err(root.located_at_end(base::missing_field(keys.name(i))));
  }
  return manifest;
}

}  // namespace tessaron::tools::backup
