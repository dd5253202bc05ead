/*
 * Turns the bytes of a zone file into a table of offset changes and answers two questions from it:
 * the offset at a UTC instant, and the offset for a wall-clock time. parse_tzif drives one cursor
 * through header, data block and footer, so each step must leave it exactly where the next begins.
 * The lookups do no checks of their own on the table; they rely on the order and index rules
 * enforced while reading. The wall-clock lookup is built on the UTC one, trying each offset the
 * zone can have.
 */
#include "temporal/tzif.h"

#include <algorithm>
#include <climits>
#include <iterator>

namespace tessaron::temporal {
namespace {

using std::chrono::local_seconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::string_view kTzifMagic = "TZif";
// Magic, version, 15 reserved octets, six 32-bit counts.
constexpr std::size_t kTzifHeaderSize = 44;

// Big-endian fields in order. Callers check that the bytes are there first.
class TzifCursor {
 public:
  explicit TzifCursor(std::string_view bytes) : bytes_(bytes) {}

  // Holds only while pos_ is at most bytes_.size(); past that the unsigned subtraction would wrap
  // to a huge count and every size check built on it would pass.
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::string_view rest() const { return bytes_.substr(pos_); }
  void skip(std::size_t count) { pos_ += count; }

  std::uint8_t byte() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
  std::uint64_t unsigned_field(std::size_t size) {
    std::uint64_t value = 0;
    // Each octet pushes the earlier ones up by eight bits: 01 02 gives 1 * 256 + 2 = 258.
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | byte();
    return value;
  }
  // A two's-complement field of 4 or 8 octets.
  std::int64_t signed_field(std::size_t size) {
    const std::uint64_t value = unsigned_field(size);
    // Narrowed to 32 bits first so that the top bit counts as the sign: FF FF B9 B0 becomes -18000
    // (five hours west), where widening directly would give 4294949296.
    if (size == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return static_cast<std::int64_t>(value);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

struct TzifHeader {
  std::uint8_t version = 0;
  std::uint32_t isutcnt = 0;
  std::uint32_t isstdcnt = 0;
  std::uint32_t leapcnt = 0;
  std::uint32_t timecnt = 0;
  std::uint32_t typecnt = 0;
  std::uint32_t charcnt = 0;
};

base::Result<TzifHeader> read_tzif_header(TzifCursor& cursor) {
  // Tested before the length, so a short file of another kind is reported as not TZif and only one
  // that starts correctly as truncated.
  if (!cursor.rest().starts_with(kTzifMagic)) return base::Err(std::string("not a TZif file"));
  if (cursor.remaining() < kTzifHeaderSize) return base::Err(std::string("truncated header"));
  cursor.skip(kTzifMagic.size());
  TzifHeader header;
  header.version = cursor.byte();
  cursor.skip(15);
  // The list follows the order of the counts in the file; reordering it would assign them to the
  // wrong fields.
  for (std::uint32_t* count : {&header.isutcnt, &header.isstdcnt, &header.leapcnt, &header.timecnt,
                               &header.typecnt, &header.charcnt}) {
    *count = static_cast<std::uint32_t>(cursor.unsigned_field(4));
  }
  return header;
}

// The size of the data block that follows `header`. Each count is below
// 2^32, so the sum cannot overflow 64 bits.
std::uint64_t tzif_block_size(const TzifHeader& header, std::uint64_t time_size) {
  // A transition takes its time plus one octet of type index, a type takes 6 octets (offset 4,
  // isdst 1, designation 1), and a leap second its time plus 4. With 8-octet times, 2 transitions,
  // 2 types and 8 designation characters give 2 * 9 + 2 * 6 + 8 = 38.
  return std::uint64_t{header.timecnt} * (time_size + 1) + std::uint64_t{header.typecnt} * 6 +
         header.charcnt + std::uint64_t{header.leapcnt} * (time_size + 4) + header.isstdcnt +
         header.isutcnt;
}

base::Result<TzifZone> read_tzif_block(TzifCursor& cursor, const TzifHeader& header,
                                       std::size_t time_size) {
  // The lookup for instants before the first transition reads types.front(), so a zone without
  // types must not get through.
  if (header.typecnt == 0) return base::Err(std::string("no local time types"));
  if ((header.isutcnt != 0 && header.isutcnt != header.typecnt) ||
      (header.isstdcnt != 0 && header.isstdcnt != header.typecnt)) {
    return base::Err(std::string("indicator count differs from the type count"));
  }
  // Checked before anything is allocated: the vectors below are then no
  // larger than the file.
  if (tzif_block_size(header, time_size) > cursor.remaining()) {
    return base::Err(std::string("truncated data block"));
  }

  TzifZone zone;
  zone.transitions.resize(header.timecnt);
  // The file stores all the times first and then all the type indexes, hence two passes over the
  // same vector.
  for (std::size_t i = 0; i < zone.transitions.size(); ++i) {
    zone.transitions[i].at = sys_seconds{seconds{cursor.signed_field(time_size)}};
    // Equal times are refused too; the binary search in tzif_utc_offset needs this order.
    if (i > 0 && zone.transitions[i].at <= zone.transitions[i - 1].at) {
      return base::Err(std::string("transition times out of order"));
    }
  }
  for (auto& transition : zone.transitions) {
    transition.type = cursor.byte();
    // Checked here once, so that tzif_utc_offset can index types with it directly.
    if (transition.type >= header.typecnt) {
      return base::Err("transition type " + std::to_string(transition.type) + " out of range");
    }
  }
  zone.types.resize(header.typecnt);
  for (auto& type : zone.types) {
    const std::int64_t offset = cursor.signed_field(4);
    const std::uint8_t is_dst = cursor.byte();
    const std::uint8_t designation = cursor.byte();
    if (offset == INT32_MIN) return base::Err(std::string("UTC offset out of range"));
    if (is_dst > 1) return base::Err(std::string("isdst indicator out of range"));
    // The index is not kept, only checked against the designation characters; a count of zero
    // therefore refuses every type.
    if (designation >= header.charcnt) {
      return base::Err(std::string("designation index out of range"));
    }
    type.utc_offset = seconds{offset};
    type.is_dst = is_dst == 1;
  }
  // The skipped parts still have to be stepped over, because parse_tzif expects the cursor at the
  // footer, or at the end for version 1.
  cursor.skip(header.charcnt);
  cursor.skip(std::size_t{header.leapcnt} * (time_size + 4));
  cursor.skip(std::size_t{header.isstdcnt} + header.isutcnt);
  return zone;
}

// "\n" TZ string "\n", the end of the file. An empty string: no rule.
base::Result<std::optional<PosixTzRule>> read_tzif_footer(std::string_view rest) {
  if (rest.empty()) return base::Err(std::string("truncated footer"));
  if (rest.front() != '\n') return base::Err(std::string("footer does not start with a newline"));
  // The search starts at 1 to pass the opening newline. In "\nUTC0\n" it finds 5, the last of 6
  // characters, and the text between is "UTC0"; "\n\n" gives an empty text and so no rule.
  const std::size_t end = rest.find('\n', 1);
  if (end == std::string_view::npos) return base::Err(std::string("truncated footer"));
  if (end + 1 != rest.size()) return base::Err(std::string("bytes after the footer"));
  const std::string_view text = rest.substr(1, end - 1);
  if (text.empty()) return std::optional<PosixTzRule>{};
  auto rule = parse_posix_tz(text);
  if (!rule) return base::Err(std::string("unreadable footer TZ string"));
  return rule;
}

}  // namespace

base::Result<TzifZone> parse_tzif(std::string_view bytes) {
  TzifCursor cursor(bytes);
  const auto header = read_tzif_header(cursor);
  if (!header) return base::Err(header.error());

  if (header->version == '\0') {
    auto zone = read_tzif_block(cursor, *header, 4);
    if (zone && cursor.remaining() != 0) return base::Err(std::string("bytes after the data"));
    return zone;
  }
  // Versions 3 and 4 kept the layout of 2 and only widened what the footer
  // and the leap-second records may hold, so a later one is read as the
  // newest known rather than making the zone unreadable.
  if (header->version < '2') return base::Err(std::string("unsupported TZif version"));
  // The 32-bit block repeats older data for version 1 readers.
  if (tzif_block_size(*header, 4) > cursor.remaining()) {
    return base::Err(std::string("truncated data block"));
  }
  // Only the first header's counts are used to step over its block; the second header has counts
  // of its own, which describe the 64-bit block.
  cursor.skip(tzif_block_size(*header, 4));
  const auto header64 = read_tzif_header(cursor);
  if (!header64) return base::Err(header64.error());
  auto zone = read_tzif_block(cursor, *header64, 8);
  if (!zone) return zone;
  auto footer = read_tzif_footer(cursor.rest());
  if (!footer) return base::Err(footer.error());
  zone->footer = std::move(*footer);
  return zone;
}

std::optional<seconds> tzif_utc_offset(const TzifZone& zone, sys_seconds utc) {
  const auto& transitions = zone.transitions;
  // Strictly later: at the very instant of the last transition its listed type still answers, and
  // the footer takes over from the next second.
  if (zone.footer && (transitions.empty() || utc > transitions.back().at)) {
    return posix_tz_utc_offset(*zone.footer, utc);
  }
  // Finds the first transition later than utc, so the one before it is in force. With transitions
  // at 100 and 200, utc 100 finds 200 and uses the type set at 100, as a transition counts from
  // its own instant.
  const auto after =
      std::upper_bound(transitions.begin(), transitions.end(), utc,
                       [](sys_seconds t, const TzifTransition& next) { return t < next.at; });
  // Also reached when there are no transitions and no footer, since begin and end are then the
  // same.
  if (after == transitions.begin()) return zone.types.front().utc_offset;
  return zone.types[std::prev(after)->type].utc_offset;
}

std::optional<seconds> tzif_local_offset(const TzifZone& zone, local_seconds local) {
  // Every offset the zone can have; each that maps `local` back to an
  // instant with that very offset is one reading of the wall clock.
  std::vector<seconds> offsets;
  offsets.reserve(zone.types.size() + 2);
  for (const auto& type : zone.types) offsets.push_back(type.utc_offset);
  if (zone.footer) {
    offsets.push_back(zone.footer->standard_offset);
    if (zone.footer->daylight_offset) offsets.push_back(*zone.footer->daylight_offset);
  }
  // Types may share an offset and differ only in is_dst; left in twice, one reading would be
  // counted as two and a plain time reported as ambiguous.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

  std::optional<seconds> found;
  int readings = 0;
  for (const seconds offset : offsets) {
    // Say the zone goes from +1h to +2h at 01:00 UTC. Local 02:30 less 1h is 01:30 UTC, where +2h
    // holds, and less 2h is 00:30, where +1h holds: no reading, the time was skipped. In the
    // change back at 01:00 UTC both offsets confirm themselves: two readings. An empty result from
    // the lookup never equals an offset.
    if (tzif_utc_offset(zone, sys_seconds{local.time_since_epoch() - offset}) == offset) {
      found = offset;
      ++readings;
    }
  }
  if (readings != 1) return std::nullopt;
  return found;
}

}  // namespace tessaron::temporal
