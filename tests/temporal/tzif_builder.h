#pragma once

// Small TZif files for tests, byte by byte: a header, the counts, the data
// block and the footer, with knobs to get any one of them wrong.
//
//   test::TzifFile file;
//   file.types = {{-18000, 0}, {-14400, 1}};
//   file.transitions = {{1741503600, 1}};
//   file.footer = "EST5EDT,M3.2.0,M11.1.0";
//   parse_tzif(file.bytes());

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaron::test {

struct TzifFile {
  struct Transition {
    std::int64_t at = 0;  // seconds since 1970-01-01 UTC
    std::uint8_t type = 0;
  };
  struct Type {
    std::int32_t utc_offset = 0;
    std::uint8_t is_dst = 0;
    std::uint8_t designation = 0;  // index into "LMT\0"
  };

  char version = '2';  // '\0' writes a version 1 file
  std::vector<Transition> transitions;
  std::vector<Type> types = {{}};
  // The TZ string between the footer's newlines (version 2 and later).
  std::string footer;
  // When set, written after the data in place of the footer ("\n" + footer +
  // "\n"; nothing for version 1).
  std::optional<std::string> tail;
  std::uint32_t leap_records = 0;  // zero-filled leap-second records
  bool indicators = false;         // standard/UT indicators, one per type
  // Counts written in place of the true ones, in the header in front of the
  // data written (for version 2 and later the 64-bit one).
  std::optional<std::uint32_t> declared_timecnt;
  std::optional<std::uint32_t> declared_typecnt;
  std::string magic = "TZif";

  std::string bytes() const {
    std::string out;
    if (version == '\0') {
      out += header();
      out += data(4);
    } else {
      // A version 1 block that differs from the real data (one type of
      // UTC+7), so that a reader that uses it gives wrong offsets.
      out += magic;
      out += version;
      out += std::string(15, '\0');
      for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, 1u}) put(out, count, 4);
      put(out, 7 * 3600, 4);
      out += std::string(3, '\0');
      out += header();
      out += data(8);
    }
    out += tail ? *tail : version == '\0' ? std::string() : "\n" + footer + "\n";
    return out;
  }

 private:
  static void put(std::string& out, std::uint64_t value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
      out += static_cast<char>((value >> shift) & 0xff);
    }
  }

  std::string header() const {
    std::string out = magic;
    out += version;
    out += std::string(15, '\0');
    const auto typecnt = static_cast<std::uint32_t>(types.size());
    const std::uint32_t indicator_count = indicators ? typecnt : 0;
    for (std::uint32_t count :
         {indicator_count, indicator_count, leap_records,
          declared_timecnt.value_or(static_cast<std::uint32_t>(transitions.size())),
          declared_typecnt.value_or(typecnt), 4u}) {
      put(out, count, 4);
    }
    return out;
  }

  std::string data(int time_size) const {
    std::string out;
    for (const auto& t : transitions) put(out, static_cast<std::uint64_t>(t.at), time_size);
    for (const auto& t : transitions) out += static_cast<char>(t.type);
    for (const auto& t : types) {
      put(out, static_cast<std::uint32_t>(t.utc_offset), 4);
      out += static_cast<char>(t.is_dst);
      out += static_cast<char>(t.designation);
    }
    out += std::string("LMT\0", 4);
    out += std::string(leap_records * static_cast<std::size_t>(time_size + 4), '\0');
    if (indicators) out += std::string(types.size() * 2, '\0');
    return out;
  }
};

}  // namespace tessaron::test
