#pragma once

// The request method "temporal.resolve": what date or time a phrase such as
// "tomorrow at 3 pm" or "下个月的第二个星期一" stands for, relative to a
// reference moment.
//
//   params {"text", "reference_time": "2025-03-15T09:30:00",
//           "timezone": "Asia/Shanghai", "locale_hint"?: "zh-Hans"}
//   or the same values as an array, in this order, with or without the last
//   -> the resolution record of temporal/resolution.h, keys sorted, every
//      absent member null.

#include <optional>
#include <string>

#include "base/protocol.h"
#include "temporal/resolution.h"
#include "temporal/time_parser.h"

namespace tessaron::core {

struct ResolveParams {
  std::string text;
  std::string reference_time;  // local wall-clock time, "%Y-%m-%dT%H:%M:%S"
  std::string timezone;        // an IANA zone name
  std::optional<std::string> locale_hint;
};

// Reads an object (members with other names ignored; "locale_hint" a string,
// null or absent) or an array of 3 or 4 values in the order above (the
// fourth a string or null). Anything else: none.
std::optional<ResolveParams> read_resolve_params(const nlohmann::json& params);

// "zh-Hans" kZhHans, "zh-Hant" kZhHant, "en" kEn, compared exactly; any
// other text and no hint kUnknown (the language then comes from the text).
temporal::TemporalLanguage parse_locale_hint(const std::optional<std::string>& hint);

// Answers "temporal.resolve". Errors, all code -2: "missing params" (absent
// or null), "invalid temporal.resolve params" (no ResolveParams), then the
// messages of temporal::fixed_offset_datetime ("invalid timezone ...",
// "invalid datetime ...", "ambiguous local datetime ..."). An expression
// that nothing resolves is no error: the result is the unmatched resolution.
// `parser` is asked once. Blocking only on the first call that loads the
// time-zone database; thread-safe when `parser` is. Never throws (apart from
// std::bad_alloc).
base::Response handle_temporal_resolve(const base::Request& request,
                                       const temporal::TimeParser& parser);

}  // namespace tessaron::core
