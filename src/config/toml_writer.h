#pragma once

// Writing an `AppConfig` as the text of the configuration file.

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "config/app_config.h"

namespace tessaron::config {

// The configuration as TOML, in member order: the root lines (`language`,
// `system_prompt`, `system_prompt_extra`, `providers = []` when there are no
// providers, `skills_root`), then the tables depth-first: one
// "[[providers]]" block per provider, each followed by its
// "[[providers.models]]" blocks, "[defaults]", "[compaction]", the channel
// tables and one "[hooks.state.<key>]" block per hook state. Absent members
// have no line. See `write_toml_document` for the layout rules.
//
// Fails with "unsupported unit type" when a channel value holds a null
// anywhere inside it (a null can not be written as TOML) and with other texts
// for a channel integer above the signed 64-bit range or a text that is not
// valid UTF-8; no text is produced then.
base::Result<std::string> write_config_toml(const AppConfig& config);

// The TOML document whose root table is `root` (an object), in pretty form:
// - blocks separated by one empty line: the root's key/value lines, then one
//   block per table in depth-first member order; a table's own key/value
//   lines come before its sub-tables; a table without lines of its own is
//   left out when it has sub-tables and is a bare header otherwise; every
//   element of an array of tables has its "[[path]]" header;
// - an object is a table; a non-empty array whose elements are all objects
//   is an array of tables; every other array is inline, on one line with
//   fewer than two elements and otherwise one element per line indented by
//   four spaces and followed by ","; an object inside an inline array is an
//   inline table;
// - keys of ASCII letters, digits, "-" and "_" are bare, others quoted;
// - strings take the first form that holds them: basic, literal, multi-line
//   basic, multi-line literal, else basic with escapes (multi-line when
//   holding a line feed); control characters, DEL included, are escaped;
// - integers are decimal; floats always read back as floats.
// Fails on null, an unsigned integer above the signed 64-bit range, binary
// data or text that is not valid UTF-8.
base::Result<std::string> write_toml_document(const nlohmann::ordered_json& root);

}  // namespace tessaron::config
