/*
 * Turns bytes in a web encoding into UTF-8. A body's encoding comes from its byte order mark, else
 * from the charset label of its content type, else it is UTF-8. decode_as then picks the decoder
 * by the encoding's name: the UTF-8 one, a bytewise mapping, or an ICU converter, whose UTF-16
 * output is converted to UTF-8 at the end. The tables here are constant and each ICU call opens
 * its own converter, so no state is kept between calls.
 */
#include "base/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "base/text.h"

namespace tessaron::base {
namespace {

// One encoding of the Standard: its name, its labels, and how it is decoded.
struct Encoding {
  // The key the rest of the code uses: encoding_for_label returns it, and find_encoding and the
  // override table compare it exactly, case included.
  std::string_view name;
  // Compared without regard to ASCII case, so one spelling of each is enough.
  std::initializer_list<std::string_view> labels;
  // The ICU converter whose mapping matches the Standard's decoder; empty for
  // the encodings decoded here.
  std::string_view converter;
};

// Single bytes where ICU's converter differs from the Standard's index.
struct ByteOverride {
  // An Encoding::name, not a label or a converter name.
  std::string_view encoding;
  unsigned char byte;
  char32_t code_point;  // U+FFFD: unmapped in the Standard
};

// A row here sends its whole encoding through decode_with_overrides, which cuts the text at the
// listed bytes. Only encodings of one byte per character can be listed: in a multi-byte one the
// cut could split a character. Byte 0xAE in KOI8-U, for instance, comes out as U+045E whatever ICU
// says.
constexpr ByteOverride kOverrides[] = {
    {"KOI8-U", 0xAE, 0x045E},      {"KOI8-U", 0xBE, 0x040E},      {"windows-1255", 0xCA, 0x05BA},
    {"windows-874", 0xDB, 0xFFFD}, {"windows-874", 0xDC, 0xFFFD}, {"windows-874", 0xDD, 0xFFFD},
    {"windows-874", 0xDE, 0xFFFD}, {"windows-874", 0xFC, 0xFFFD}, {"windows-874", 0xFD, 0xFFFD},
    {"windows-874", 0xFE, 0xFFFD}, {"windows-874", 0xFF, 0xFFFD},
};

// The Standard's label table. GBK is decoded as gb18030 and EUC-KR as
// windows-949 (the Standard's decoders are those supersets), Big5 with the
// HKSCS extension.
const Encoding kEncodings[] = {
    {"UTF-8",
     {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"},
     ""},
    {"IBM866", {"866", "cp866", "csibm866", "ibm866"}, "ibm-866"},
    {"ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
      "iso_8859-2:1987", "l2", "latin2"},
     "ISO-8859-2"},
    {"ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
      "iso_8859-3:1988", "l3", "latin3"},
     "ISO-8859-3"},
    {"ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
      "iso_8859-4:1988", "l4", "latin4"},
     "ISO-8859-4"},
    {"ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
      "iso_8859-5", "iso_8859-5:1988"},
     "ISO-8859-5"},
    {"ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
      "iso_8859-6", "iso_8859-6:1987"},
     "ISO-8859-6"},
    {"ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"},
     "ISO-8859-7"},
    {"ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"},
     "ISO-8859-8"},
    {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}, "ISO-8859-8"},
    {"ISO-8859-10",
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"},
     "ISO-8859-10"},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}, "ISO-8859-13"},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}, "ISO-8859-14"},
    {"ISO-8859-15",
     {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"},
     "ISO-8859-15"},
    {"ISO-8859-16", {"iso-8859-16"}, ""},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}, "KOI8-R"},
    {"KOI8-U", {"koi8-ru", "koi8-u"}, "KOI8-U"},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}, "macintosh"},
    {"windows-874",
     {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"},
     "windows-874"},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}, "windows-1250"},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}, "windows-1251"},
    {"windows-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
      "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii", "windows-1252", "x-cp1252"},
     "windows-1252"},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}, "windows-1253"},
    {"windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"},
     "windows-1254"},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}, "windows-1255"},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}, "windows-1256"},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}, "windows-1257"},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}, "windows-1258"},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}, "x-mac-cyrillic"},
    {"GBK",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
      "iso-ir-58", "x-gbk"},
     "GB18030"},
    {"gb18030", {"gb18030"}, "GB18030"},
    {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}, "Big5-HKSCS"},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}, "EUC-JP"},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}, "ISO-2022-JP"},
    {"Shift_JIS",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"},
     "windows-31j"},
    {"EUC-KR",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
      "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"},
     "windows-949"},
    {"replacement",
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"},
     ""},
    {"UTF-16BE", {"unicodefffe", "utf-16be"}, "UTF-16BE"},
    {"UTF-16LE",
     {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"},
     "UTF-16LE"},
    {"x-user-defined", {"x-user-defined"}, ""},
};

// ISO-8859-16 (absent from ICU's data): bytes 0xA0..0xFF; below, the byte's
// own code point.
constexpr std::array<char16_t, 96> kIso885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Vertical tab is not in the set, and the locale plays no part, so std::isspace is no substitute.
bool is_ascii_white(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The result is a view into `s`, valid as long as its bytes are; input of white space alone gives
// an empty view.
std::string_view trim_ascii_white(std::string_view s) {
  while (!s.empty() && is_ascii_white(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_white(s.back())) s.remove_suffix(1);
  return s;
}

// Takes a name, not a label: "UTF-8" is found, "utf8" is not. The pointer is into the constant
// table, so it stays valid.
const Encoding* find_encoding(std::string_view name) {
  for (const auto& e : kEncodings) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// ICU writes U+001A for unmapped bytes of some single-byte converters; the
// Standard wants U+FFFD everywhere.
void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                    UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  // The error that led here has to be cleared before the write, since ICU functions do nothing
  // when handed a failing code, and one left set would end the conversion at this byte.
  static const UChar kReplacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Appends `text` as UTF-8 in two passes: the first only measures, the second writes into `out`
// grown by exactly that much. U+00E9 followed by U+20AC measures 2 + 3 = 5 bytes. An unpaired
// surrogate becomes U+FFFD.
void append_utf16(std::string& out, const std::u16string& text) {
  if (text.empty()) return;
  int32_t needed = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(nullptr, 0, &needed, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                     nullptr, &err);
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(needed));
  // Measuring with no buffer reports an overflow error, which is expected; without this reset the
  // second call would return at once.
  err = U_ZERO_ERROR;
  // The room is exact, so ICU has no place for a closing NUL; it reports that as a warning, which
  // U_FAILURE does not count.
  u_strToUTF8WithSub(out.data() + at, needed, nullptr, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  // Takes the added bytes off again, so `out` ends as it was before the call.
  if (U_FAILURE(err)) out.resize(at);
}

// Big5 bytes that the Standard decodes to a letter with a combining mark,
// where ICU's HKSCS table has a private-use code point.
constexpr std::pair<char16_t, std::u16string_view> kBig5Pairs[] = {
    {0xF325, u"\u00CA\u0304"},
    {0xF327, u"\u00CA\u030C"},
    {0xF344, u"\u00EA\u0304"},
    {0xF346, u"\u00EA\u030C"},
};

// Replaces each private-use unit of kBig5Pairs by its letter and mark: 0xF325 becomes U+00CA
// U+0304. One unit grows to two, so the text is rebuilt rather than changed in place. Looking at
// single units is enough, as none of the keys is a surrogate and so cannot be half of a pair.
void expand_big5_pairs(std::u16string& text) {
  std::u16string out;
  for (char16_t c : text) {
    auto pair = std::find_if(std::begin(kBig5Pairs), std::end(kBig5Pairs),
                             [c](const auto& p) { return p.first == c; });
    if (pair == std::end(kBig5Pairs)) {
      out.push_back(c);
    } else {
      out += pair->second;
    }
  }
  text.swap(out);
}

// Decodes through ICU; nullopt when the converter cannot be opened.
std::optional<std::string> decode_icu(std::string_view bytes, std::string_view converter) {
  UErrorCode err = U_ZERO_ERROR;
  // The name is copied into a std::string because ucnv_open needs a closing NUL, which a view does
  // not promise. The unique_ptr closes the converter on every return below.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(
      ucnv_open(std::string(converter).c_str(), &err), &ucnv_close);
  if (U_FAILURE(err) || !cnv) return std::nullopt;
  // Replaces ICU's own handling of bad bytes for this converter; the context is null because
  // to_replacement keeps no state.
  ucnv_setToUCallBack(cnv.get(), &to_replacement, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;

  std::u16string text;
  // Output comes in pieces of at most 16384 units: 40000 ASCII bytes take three rounds, of 16384,
  // 16384 and 7232.
  std::u16string buffer(16384, u'\0');
  // ucnv_toUnicode moves `source` past what it consumed, so each round goes on where the last one
  // stopped.
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  while (true) {
    UChar* target = buffer.data();
    err = U_ZERO_ERROR;
    // Flush is set in every round because the whole input is already there: a sequence cut off at
    // the end is then reported to the callback instead of being held back for more bytes.
    ucnv_toUnicode(cnv.get(), &target, buffer.data() + buffer.size(), &source, source_end, nullptr,
                   /*flush=*/true, &err);
    // Appended before the error is looked at, since a round that ran out of room has still filled
    // the buffer.
    text.append(buffer.data(), static_cast<std::size_t>(target - buffer.data()));
    // Only a full buffer means there is more to come. Success and any other error both end the
    // loop, with what was decoded so far kept.
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
  }
  // Done while the text is still UTF-16, as the table's keys are UTF-16 units.
  if (converter == "Big5-HKSCS") expand_big5_pairs(text);
  std::string out;
  append_utf16(out, text);
  return out;
}

// A single-byte encoding whose every byte `map` turns into one code point.
template <class Map>
std::string decode_bytewise(std::string_view bytes, Map map) {
  std::string out;
  // One output byte per input byte is exact for ASCII; higher code points take more, and the
  // string grows as needed.
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, map(static_cast<unsigned char>(c)));
  return out;
}

// The upper half maps in order to a private-use range: 0x80 gives U+F780 and 0xFF gives U+F7FF.
char32_t x_user_defined(unsigned char b) { return b < 0x80 ? b : char32_t{0xF780} + (b - 0x80); }

// The table starts at byte 0xA0: 0xA4 reads index 4, U+20AC, and 0xFF reads index 95, the last.
char32_t iso_8859_16(unsigned char b) { return b < 0xA0 ? b : kIso885916High[b - 0xA0]; }

// Nullopt means that ICU's mapping stands for this byte. A value of U+FFFD is an override like the
// others and is written out.
std::optional<char32_t> override_for(std::string_view encoding, unsigned char byte) {
  for (const auto& o : kOverrides) {
    if (o.encoding == encoding && o.byte == byte) return o.code_point;
  }
  return std::nullopt;
}

// A single-byte encoding with overrides: runs of ordinary bytes go through
// ICU, the overridden bytes are written here.
std::string decode_with_overrides(std::string_view bytes, const Encoding& e) {
  std::string out;
  // Start of the bytes not yet written. For 0x41 0xAE 0x42 in KOI8-U, the override at 1 sends byte
  // 0 through ICU, writes U+045E and sets `run` to 2; the last pass, at 3, sends byte 2.
  std::size_t run = 0;
  // Goes one step past the last byte, so that the run reaching the end is written too; the
  // accesses to `bytes[i]` are guarded for that step.
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    std::optional<char32_t> o;
    if (i < bytes.size()) o = override_for(e.name, static_cast<unsigned char>(bytes[i]));
    if (i < bytes.size() && !o) continue;
    // The run goes out before the override that ended it, which keeps the order of the input. It
    // is empty where the text starts with an override or two stand side by side, and no converter
    // is opened then.
    if (i > run) out += decode_icu(bytes.substr(run, i - run), e.converter).value_or("");
    if (o) append_utf8(out, *o);
    run = i + 1;
  }
  return out;
}

// Asked once per text, so that an encoding without overrides goes to ICU in one piece instead of
// being looked up byte by byte.
bool has_overrides(std::string_view encoding) {
  for (const auto& o : kOverrides) {
    if (o.encoding == encoding) return true;
  }
  return false;
}

// The `charset` parameter of a media type, unquoted; empty when absent.
std::string_view charset_of(std::string_view content_type) {
  // What stands before the first semicolon is the media type itself and is never looked at as a
  // parameter. The first charset found wins, and the result is a view into `content_type`. For
  // `text/html; Charset="utf-8"` it is utf-8.
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    // Searched after the prefix is removed, so the position counts from the start of this
    // parameter; npos, for the last one, makes substr take the rest and ends the loop.
    std::size_t next = content_type.find(';');
    std::string_view param = trim_ascii_white(content_type.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        ascii_iequals(trim_ascii_white(param.substr(0, eq)), "charset")) {
      std::string_view v = trim_ascii_white(param.substr(eq + 1));
      // The size check keeps a lone quote, which is both front and back, from being taken for a
      // pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    semi = next;
  }
  return {};
}

}  // namespace

// Surrounding white space and case are ignored, so " Latin1 " gives "windows-1252". The view
// returned points at the table's literal, not into `label`, and so may outlive it. An unknown
// label gives nullopt, and the caller chooses the fallback.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  label = trim_ascii_white(label);
  for (const auto& e : kEncodings) {
    for (std::string_view l : e.labels) {
      if (ascii_iequals(l, label)) return e.name;
    }
  }
  return std::nullopt;
}

// Expects a name as encoding_for_label returns it; any other string, a label such as "latin1"
// included, is decoded as UTF-8. The special cases must stay ahead of the ICU call, because their
// table rows name no converter for it to open.
std::string decode_as(std::string_view bytes, std::string_view encoding) {
  const Encoding* e = find_encoding(encoding);
  // ICU counts lengths in int32_t, so longer input does not go to it and is read as UTF-8 whatever
  // its encoding.
  if (e == nullptr || e->name == "UTF-8" || bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    return decode_utf8_lossy(bytes);
  }
  // The whole input, whatever its length, becomes a single U+FFFD, written here as its three UTF-8
  // bytes.
  if (e->name == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (e->name == "x-user-defined") return decode_bytewise(bytes, x_user_defined);
  if (e->name == "ISO-8859-16") return decode_bytewise(bytes, iso_8859_16);
  if (has_overrides(e->name)) return decode_with_overrides(bytes, *e);
  // Every converter named above is in ICU's standard data; should one be
  // missing from a trimmed build, the text is still read, as UTF-8.
  if (auto text = decode_icu(bytes, e->converter)) return std::move(*text);
  return decode_utf8_lossy(bytes);
}

// A byte order mark outranks the content type and is cut off, so it does not show up in the text:
// FF FE 41 00 is decoded as UTF-16LE from its third byte and gives "A", even under a charset of
// utf-8.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return decode_as(body.substr(3), "UTF-8");
  if (body.starts_with("\xFE\xFF")) return decode_as(body.substr(2), "UTF-16BE");
  if (body.starts_with("\xFF\xFE")) return decode_as(body.substr(2), "UTF-16LE");
  // A missing charset and an unknown one end the same way: no label matches, and the body is read
  // as UTF-8.
  return decode_as(body, encoding_for_label(charset_of(content_type)).value_or("UTF-8"));
}

}  // namespace tessaron::base
