#pragma once

// Reading the text of the configuration file into an `AppConfig`.

#include <string>
#include <string_view>

#include "base/result.h"
#include "config/app_config.h"

namespace tessaron::config {

// Parses `text` as TOML and reads its root table as an `AppConfig`:
// - a text nested 128 levels deep or more fails with "recursion limit
//   exceeded at line L column C" before it is parsed (see toml_depth.h);
// - keys that a record does not list are skipped at every level;
// - absent keys take their defaults; a missing `id`, `type` or `name` fails
//   with "missing field `id`" (and so on; `id` is named when both of a
//   provider's are missing);
// - strings, booleans, lists and records must be given as their own TOML
//   kinds; the unsigned 32-bit members take integers 0..4294967295 only;
// - `type` is one of the four names, as a string, or as a table whose one key
//   is a name and whose value is an empty table or an empty array;
// - every record but the root may be an array of its members in declaration
//   order (surplus values ignored, a cut-off required member fails with
//   "invalid length n, expected struct ProviderConfig with 5 elements");
// - channel values become generic JSON: tables objects, non-finite floats
//   null, dates and times their TOML text.
// The first failure ends the read; its text carries " at line L column C".
// `text` is expected to be valid UTF-8. Never throws (apart from
// std::bad_alloc).
base::Result<AppConfig> read_config_toml(std::string_view text);

}  // namespace tessaron::config
