#pragma once

// The turn manifest: the record of the changes one checkpoint turn made, as
// stored in the turn directory's "manifest.json".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaron::tools::backup {

enum class ChangeOp {
  kModify,  // the file existed; its earlier content is saved as a copy
  kCreate,  // the file did not exist before the change
};

// "modify" or "create".
std::string_view change_op_text(ChangeOp op);
// The op written as `text`, or nullopt for any other text.
std::optional<ChangeOp> read_change_op(std::string_view text);

struct Change {
  ChangeOp op = ChangeOp::kModify;
  // The changed file's path, its exact bytes (canonical absolute path where
  // it could be resolved). Need not be valid UTF-8.
  std::string path;
  // For kModify: "originals/" + copy name, relative to the turn directory.
  std::optional<std::string> backup;

  friend bool operator==(const Change&, const Change&) = default;
};

struct Manifest {
  std::string turn_id;
  // Whole seconds since the Unix epoch when the manifest was first written,
  // as decimal digits.
  std::string started_at;
  std::vector<Change> changes;
  // The place of the turn among the turns of its session in the order they
  // were begun (1 for the first), written with the first record. Rollbacks
  // undo turns by it. Absent in manifests written before it was kept.
  std::optional<std::uint64_t> begun_order;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The file text: members in declaration order ("turn_id", "started_at",
// "changes", "begun_order" (a JSON number, left out when absent); in a
// change "op", "path", "backup", the last left out when absent), two-space indentation, one member
// or element per line, ": " between key and value, standard JSON escaping, no line feed at the end.
// Invalid UTF-8 in a text is written as U+FFFD. A change whose path is not
// valid UTF-8 also gets the member "path_base64" after "path": the exact
// bytes in standard base64, since "path" then holds only their lossy text.
// Fails only when base64 cannot be had (base/base64.h: libcrypto missing).
base::Result<std::string> write_manifest(const Manifest& manifest);

// Reads a manifest text. Requires "turn_id" (string), "started_at" (string)
// and "changes" (array) in the object and "op" ("modify" or "create") and
// "path" (string) in each change; "begun_order" may be missing, else it is
// a non-negative integer. A change's "path_base64", when present, is the
// path (it must be a string of strict base64 whose bytes hold no NUL);
// without it the path is the "path" text, as in manifests written before
// that member. The path must be absolute (begin with "/") and hold no NUL
// byte. "backup" may be
// missing or null; a string must be exactly what the writer makes for the
// path, "originals/" + PathKey(path).copy_name(), so a record never names
// a copy anywhere else. A repeated declared member is an error; other
// members are ignored. The error is the reader's message with its
// position, e.g. "missing field `changes` at line 4 column 1".
base::Result<Manifest> parse_manifest(std::string_view text);

}  // namespace tessaron::tools::backup
