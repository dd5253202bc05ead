/*
 * Checks decoding from a charset label to finished UTF-8 text, one table of rows per function. The
 * first table turns labels into encoding names, the second passes such names with raw bytes to
 * decode_as, and the third gives whole bodies and their content types to decode_body_text, which
 * has to choose the encoding itself. Expected text is spelled out as UTF-8 bytes, and malformed
 * input is expected to yield U+FFFD, not an error.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessaron::base {
namespace encoding_test {

// Expected names from Node's `new TextDecoder(label).encoding` (which gives
// them lower-cased); "iso-8859-16", "replacement" and "x-user-defined", which
// Node lacks, from the Standard's table by hand.
TEST(EncodingForLabel, LabelTable) {
  struct Case {
    const char* label;
    // An unknown label gives nullopt, which differs from the name "replacement" that iso-2022-kr
    // and hz-gb-2312 map to.
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"  UTF8\t\n", "UTF-8"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"ansi_x3.4-1968", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"iso-8859-11", "windows-874"},
      {"866", "IBM866"},
      {"l2", "ISO-8859-2"},
      {"visual", "ISO-8859-8"},
      {"logical", "ISO-8859-8-I"},
      {"koi8-ru", "KOI8-U"},
      {"x-mac-roman", "macintosh"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"gb2312", "GBK"},
      {"chinese", "GBK"},
      {"gb18030", "gb18030"},
      {"big5-hkscs", "Big5"},
      {"x-euc-jp", "EUC-JP"},
      {"csiso2022jp", "ISO-2022-JP"},
      {"ms932", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"},
      {"korean", "EUC-KR"},
      {"windows-949", "EUC-KR"},
      {"utf-16", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
      {"iso-8859-16", "ISO-8859-16"},
      {"iso-2022-kr", "replacement"},
      {"hz-gb-2312", "replacement"},
      {"x-user-defined", "x-user-defined"},
      // Unknown: names other tables know, near misses, white space inside.
      {"", std::nullopt},
      {"cp936", std::nullopt},
      {"utf-32", std::nullopt},
      {"utf 8", std::nullopt},
      {"\xC2\xA0utf-8", std::nullopt},  // a no-break space is not ASCII white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encoding_for_label(c.label), c.expected);
  }
}

// Expected text from Python's codecs where they agree with the Standard
// (cp932, cp949, gb18030, big5hkscs, euc_jp, iso2022_jp, iso8859_16, ...),
// the rest from the Standard's indexes.
TEST(DecodeAs, OneRowPerFamily) {
  struct Case {
    const char* name;
    // A std::string can hold NUL bytes. The UTF-16 rows pass an explicit length, since building
    // from the literal alone would stop at the first \0.
    std::string bytes;
    const char* encoding;
    // Some literals are split in two because a hex escape takes in every hex digit after it, so a
    // following a or b would become part of the escape.
    std::string expected;
  };
  // In the GBK row D6 D0 is U+4E2D and the four bytes 81 30 81 30 are U+0080, written C2 80. In
  // the x-user-defined row 80 becomes U+F780 and FF becomes U+F7FF. In the UTF-16BE row only the
  // lone D800 is replaced, and the a after it survives. The replacement encoding gives one U+FFFD
  // for three bytes, and nothing for no bytes.
  const Case cases[] = {
      {"utf-8 malformed", "a\xC0\xAF", "UTF-8", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"unknown name reads as utf-8", "\xC3\xA9", "no-such", "\xC3\xA9"},
      {"windows-1252 euro and C1", "\x80\x81", "windows-1252", "\xE2\x82\xAC\xC2\x81"},
      {"windows-874 thai; unmapped byte", "\xA1\xDB", "windows-874", "\xE0\xB8\x81\xEF\xBF\xBD"},
      {"windows-1255 point", "\xCA", "windows-1255", "\xD6\xBA"},
      {"iso-8859-6 unmapped is U+FFFD, not U+001A", "\xA1", "ISO-8859-6", "\xEF\xBF\xBD"},
      {"iso-8859-16", "\xA4\xAA", "ISO-8859-16", "\xE2\x82\xAC\xC8\x98"},
      {"koi8-u short u", "\xAE\xBE", "KOI8-U", "\xD1\x9E\xD0\x8E"},
      {"ibm866", "\x80", "IBM866", "\xD0\x90"},
      {"macintosh", "\x80", "macintosh", "\xC3\x84"},
      {"x-mac-cyrillic", "\x80", "x-mac-cyrillic", "\xD0\x90"},
      {"gbk reads gb18030 four-byte forms", "\xD6\xD0\x81\x30\x81\x30", "GBK",
       "\xE4\xB8\xAD\xC2\x80"},
      {"big5 with hkscs", "\xA4\xA4\x88\x62", "Big5", "\xE4\xB8\xAD\xC3\x8A\xCC\x84"},
      {"euc-kr as windows-949", "\x81\x41", "EUC-KR", "\xEA\xB0\x82"},
      {"shift_jis", "\x82\xA0\x5C", "Shift_JIS", "\xE3\x81\x82\\"},
      {"euc-jp", "\xA4\xA2", "EUC-JP", "\xE3\x81\x82"},
      {"iso-2022-jp", "\x1B$B$\"\x1B(B", "ISO-2022-JP", "\xE3\x81\x82"},
      {"utf-16le keeps a mark", std::string("\xFF\xFEo\0", 4), "UTF-16LE", "\xEF\xBB\xBFo"},
      {"utf-16be lone surrogate", std::string("\xD8\x00\0a", 4), "UTF-16BE",
       "\xEF\xBF\xBD"
       "a"},
      {"replacement", "abc", "replacement", "\xEF\xBF\xBD"},
      {"replacement of nothing", "", "replacement", ""},
      {"x-user-defined", "A\x80\xFF", "x-user-defined", "A\xEF\x9E\x80\xEF\x9F\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_as(c.bytes, c.encoding), c.expected);
  }
}

TEST(DecodeAs, LongInputCrossesConverterBuffers) {
  // Four-byte gb18030 forms of U+10000 and up become surrogate pairs inside
  // ICU; 40,000 of them fill its buffer many times over.
  std::string bytes;
  std::string expected;
  for (int i = 0; i < 40000; ++i) {
    // Four bytes go in and four are expected out, with two UTF-16 units in between, so 80,000
    // units pass through. A pair lost or broken where a buffer ends would show as a difference.
    bytes += "\x90\x30\x81\x30";  // U+10000
    expected += "\xF0\x90\x80\x80";
  }
  EXPECT_EQ(decode_as(bytes, "gb18030"), expected);
}

TEST(DecodeBodyText, CharsetAndByteOrderMark) {
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    std::string expected;
  };
  // The rows fix an order: a byte order mark beats the charset, and an unknown or absent charset
  // means UTF-8. The mark is dropped here, whereas decode_as keeps it. In the odd tail row FF FE
  // selects UTF-16LE, 6F 00 is o, and the single 6B left over becomes U+FFFD.
  const Case cases[] = {
      {"plain utf-8", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"utf-8 bom removed", "\xEF\xBB\xBFok", "", "ok"},
      {"utf-16le bom wins over charset", std::string("\xFF\xFEo\0k\0", 6),
       "text/plain; charset=utf-8", "ok"},
      {"utf-16be bom", std::string("\xFE\xFF\0o\0k", 6), "", "ok"},
      {"charset latin1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"quoted charset", "caf\xE9", "text/plain;charset=\"windows-1252\"", "caf\xC3\xA9"},
      {"utf-16 label means little-endian", std::string("o\0k\0", 4), "text/plain; charset=utf-16",
       "ok"},
      {"unknown charset falls back to utf-8", "caf\xC3\xA9", "text/plain; charset=no-such-set",
       "caf\xC3\xA9"},
      {"malformed utf-8 replaced",
       "a\xFF"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},
      {"odd utf-16 tail replaced", std::string("\xFF\xFEo\0k", 5), "", "o\xEF\xBF\xBD"},
      {"utf-8 bom wins over charset", "\xEF\xBB\xBF\xC3\xA9", "text/html; charset=gbk", "\xC3\xA9"},
      {"charset label through the table", "\xD6\xD0", "text/html; Charset= GB2312 ",
       "\xE4\xB8\xAD"},
      {"charset among other parameters", "\xE9", "text/plain; format=flowed; charset=l1",
       "\xC3\xA9"},
      {"replacement label", "\x1B$)C", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected);
  }
}

}  // namespace encoding_test
}  // namespace tessaron::base
