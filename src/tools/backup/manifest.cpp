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

Result<Change> read_change(JsonValue value) {
  if (!value.is_object()) {
    return Err(value.located(base::invalid_type(value.describe(), "struct Change")));
  }
  base::DeclaredKeys keys{"op", "path", "backup", "path_base64"};
  Change change;
  std::optional<std::string> exact_path;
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
        auto text = read_text(member.value);
        if (!text) return Err(text.error());
        auto bytes = base::base64_decode(*text);
        if (!bytes) return Err(member.value.located("path_base64: " + bytes.error()));
        if (bytes->find('\0') != std::string::npos) {
          return Err(member.value.located("path_base64: a path holds no NUL byte"));
        }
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
  // A rollback acts on both: an empty or relative path, or a copy that the
  // writer would not have made, must stop it before anything changes.
  if (change.path.empty() || change.path.front() != '/' ||
      change.path.find('\0') != std::string::npos) {
    return Err(value.located_at_end(
        base::invalid_value(base::describe_string(change.path), "an absolute path")));
  }
  if (backup && *change.backup != "originals/" + PathKey(change.path).copy_name()) {
    return Err(backup->located(base::invalid_value(base::describe_string(*change.backup),
                                                   "\"originals/\" and the path's copy name")));
  }
  return change;
}

}  // namespace

std::string_view change_op_text(ChangeOp op) {
  return op == ChangeOp::kCreate ? "create" : "modify";
}

std::optional<ChangeOp> read_change_op(std::string_view text) {
  if (text == "modify") return ChangeOp::kModify;
  if (text == "create") return ChangeOp::kCreate;
  return std::nullopt;
}

Result<std::string> write_manifest(const Manifest& manifest) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const Change& change : manifest.changes) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["op"] = change_op_text(change.op);
    if (base::is_valid_utf8(change.path)) {
      entry["path"] = change.path;
    } else {
      entry["path"] = base::decode_utf8_lossy(change.path);
      auto encoded = base::base64_encode(change.path);
      if (!encoded) return Err(std::move(encoded).error());
      entry["path_base64"] = std::move(*encoded);
    }
    if (change.backup) entry["backup"] = *change.backup;
    changes.push_back(std::move(entry));
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["turn_id"] = manifest.turn_id;
  root["started_at"] = manifest.started_at;
  root["changes"] = std::move(changes);
  if (manifest.begun_order) root["begun_order"] = *manifest.begun_order;
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto document = base::parse_strict_json(text);
  if (!document) return Err(document.error());
  const JsonValue root = document->root();
  if (!root.is_object()) {
    return Err(root.located(base::invalid_type(root.describe(), "struct Manifest")));
  }
  base::DeclaredKeys keys{"turn_id", "started_at", "changes", "begun_order"};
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
      case 3:
        if (member.value.kind() != base::JsonKind::kUnsigned) {
          return Err(member.value.located(
              base::invalid_type(member.value.describe(), "a non-negative integer")));
        }
        manifest.begun_order = member.value.as_unsigned();
        break;
      case 2: {
        if (!member.value.is_array()) {
          return Err(
              member.value.located(base::invalid_type(member.value.describe(), "a sequence")));
        }
        for (const JsonValue element : member.value.elements()) {
          auto change = read_change(element);
          if (!change) return Err(change.error());
          manifest.changes.push_back(std::move(*change));
        }
        break;
      }
      default:
        break;
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!keys.seen(i)) return Err(root.located_at_end(base::missing_field(keys.name(i))));
  }
  return manifest;
}

}  // namespace tessaron::tools::backup
