#pragma once

// How deeply a TOML text nests its tables and arrays, measured before the
// text is handed to toml++, whose parser and whose tree recurse once per
// level: a file nested a few hundred thousand levels deep would otherwise
// overflow the stack.

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "base/strict_json.h"

namespace tessaron::config {

// The same limit as the JSON readers': a configuration that one of the two
// formats accepts, the other does too.
inline constexpr std::size_t kTomlNestingLimit = base::kJsonRecursionLimit;

// Fails with "recursion limit exceeded at line L column C" when `text` opens
// a table or an array at level `limit` or deeper, the root table being level
// 1 (so with 128, 127 levels pass, as in the JSON reader). Levels are those
// of the tree the text builds, so that the configuration it holds passes the
// JSON reader's limit too:
// - `[a.b.c]` opens a table on each key, levels 2, 3 and 4; `[[a.b]]` opens
//   tables on the keys but the last, whose array is one level more and whose
//   new table another. A key on a header's path that an earlier `[[...]]`
//   made an array of tables (in the current element of every array above
//   it) stands for the array and its last element, two levels: after
//   `[[a]]`, `[a.b]` opens b at level 4. Keys are compared by name ("a"
//   and 'a' are one key; the escapes of a "..." key are read);
// - the key/values below a header are in its table; a dotted key `x.y.z = v`
//   opens a table on each key before the last, one level deeper each, and
//   `v` opens one more when it is an inline table or an array;
// - inside an inline table or an array, each `{` and `[` one level more.
// The position (line 1-based, column in code points from 1, as toml++ gives
// its errors; a byte-order mark at the start is no column) is that of the
// key or bracket that opens the level past the limit. The text is read once,
// by a scanner that knows TOML's four kinds of strings and its comments, so
// that brackets, dots and `#` inside them count for nothing; anything else
// is left to the parser. Up to its first fault,
// which ends toml++'s parse, a text is read here as toml++ reads it; after
// it, the scan goes on as best it can. Never throws (apart from
// std::bad_alloc); besides the stack, it keeps the paths of the `[[...]]`
// headers, no more text than the headers hold.
base::Result<void> check_toml_depth(std::string_view text, std::size_t limit = kTomlNestingLimit);

}  // namespace tessaron::config
