#pragma once

// One compiled zone of the system's time-zone database: a TZif file (the
// format of the files under /usr/share/zoneinfo), read into the moments at
// which the zone's UTC offset changes, the offsets it changes between, and
// the rule that continues it after the last listed change.
//
// Versions 2, 3 and 4 are read from their 64-bit data block and the TZ
// string after it; the 32-bit block in front of it is skipped. A later
// version (any version octet from '2' on) is read as version 4. A file of
// version 1 only (the octet NUL; no footer) is read from its 32-bit block;
// any other octet below '2' is refused. Leap-second
// records are skipped: the system's zones outside the "right" tree have
// none. Abbreviations and the standard/UT indicators are checked for size
// but not kept; nothing here needs them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "temporal/posix_tz.h"

namespace tessaron::temporal {

// A local time type of the zone.
struct TzifTimeType {
  std::chrono::seconds utc_offset{0};  // east of UTC positive
  bool is_dst = false;
};

// From `at` on, until the next transition, the zone keeps `types[type]`.
struct TzifTransition {
  std::chrono::sys_seconds at;
  std::uint8_t type = 0;
};

struct TzifZone {
  std::vector<TzifTransition> transitions;  // strictly ascending by `at`
  std::vector<TzifTimeType> types;          // never empty; every `type` indexes it
  // The zone after its last transition (the whole time, when it lists none);
  // none when the file has no rule, and the last type then holds for ever.
  std::optional<PosixTzRule> footer;
};

// Reads the whole content of a TZif file. Every count in the headers is
// checked against the bytes that remain before anything is read or
// allocated, so a hostile or cut-off file gives an error, never a read past
// the end or an allocation beyond the file's own size. Errors (the reason
// only, e.g. "not a TZif file", "truncated data block", "transition type 3
// out of range", "truncated footer", "unreadable footer TZ string \"X\"").
// Never throws.
base::Result<TzifZone> parse_tzif(std::string_view bytes);

// The zone's offset at the UTC instant `utc`: before the first transition
// type 0, after the last one the footer when present. None only when the
// footer names a day that the year lacks (never for a rule parse_posix_tz
// read).
std::optional<std::chrono::seconds> tzif_utc_offset(const TzifZone& zone,
                                                    std::chrono::sys_seconds utc);

// The zone's offset for the local wall-clock time `local`: exactly one, or
// none when the clocks skipped that time or showed it twice (exactly one
// offset o must give an instant `local - o` at which the zone's offset is o).
std::optional<std::chrono::seconds> tzif_local_offset(const TzifZone& zone,
                                                      std::chrono::local_seconds local);

}  // namespace tessaron::temporal
