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

// The state of a directory below the workspace when a turn first met it:
// what a rollback gives the directory when it must make it again.
struct DirectoryRecord {
  // The directory's path, its exact bytes (the workspace's canonical path
  // joined with the directory's path below it). Need not be valid UTF-8.
  std::string path;
  std::uint32_t mode = 0;  // permission bits, 07777 at most
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  friend bool operator==(const DirectoryRecord&, const DirectoryRecord&) = default;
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
  // The directories on the way to the files recorded as "modify", each as
  // the turn first met it, once per path. Empty in manifests written before
  // directories were recorded.
  std::vector<DirectoryRecord> directories;
  // When the turn began, in nanoseconds since the Unix epoch, written with
  // the first record. A rollback removes a file the turn recorded as created
  // only when it was born after this; absent (older manifests), it cannot
  // tell, and moves such a file aside instead.
  std::optional<std::uint64_t> begun_at_ns = std::nullopt;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The file text: members in declaration order ("turn_id", "started_at",
// "changes", "begun_order" (a JSON number, left out when absent),
// "directories" (left out when empty), "begun_at_ns" (a JSON number, left
// out when absent); in a change "op", "path", "backup",
// the last left out when absent; in a directory "path", "mode", "uid",
// "gid", the last three JSON numbers), two-space indentation, one member or
// element per line, ": " between key and value, standard JSON escaping, no
// line feed at the end. Invalid UTF-8 in a text is written as U+FFFD. A
// change or directory whose path is not valid UTF-8 also gets the member
// "path_base64" after "path": the exact bytes in standard base64, since
// "path" then holds only their lossy text. Fails only when base64 cannot be
// had (base/base64.h: libcrypto missing).
base::Result<std::string> write_manifest(const Manifest& manifest);

// Reads a manifest text. Requires "turn_id" (string), "started_at" (string)
// and "changes" (array) in the object and "op" ("modify" or "create") and
// "path" (string) in each change; "begun_order" may be missing, else it is
// a non-negative integer, and so may "begun_at_ns"; "directories" may be missing (manifests written
// before directories were recorded), else it is an array of objects with
// "path" (string, with "path_base64" as for a change), "mode" (an integer
// up to 07777), "uid" and "gid" (integers below 2^32). A change's
// "path_base64", when present, is the path (it must be a string of strict
// base64 whose bytes hold no NUL); without it the path is the "path" text,
// as in manifests written before that member. The path must be absolute
// (begin with "/") and hold no NUL byte. "backup" may be missing or null; a
// string must be exactly what the writer makes for the path, "originals/" +
// PathKey(path).copy_name(), so a record never names a copy anywhere else.
// A repeated declared member is an error; other members are ignored. The
// error is the reader's message with its position, e.g. "missing field
// `changes` at line 4 column 1".
base::Result<Manifest> parse_manifest(std::string_view text);

}  // namespace tessaron::tools::backup
