/*
 * Builds the LlmError for HTTP answers that hold no usable event stream, and reads the server's
 * retry hint. map_http_error takes status and hint from the response, reads a bounded part of the
 * body and lets http_status_error join them into one text and pick the kind. The hint comes from a
 * millisecond header, else from a count of seconds or a date; parse_http_date tells the date forms
 * apart by length and separators and leaves range and weekday checks to assemble. No state is kept
 * between calls.
 */
#include "ai/error.h"

#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"

namespace tessaron::ai {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// An unsigned decimal integer as a whole: an optional "+", then one or more
// digits, no larger than 2^64-1.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d against the maximum without computing it, since the sum could wrap. After
    // 1844674407370955161 a digit 5 is accepted and gives 2^64-1; a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (kU64Max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool visible_ascii_or_tab(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Monday has to stay at index 0 in both day tables: assemble compares these indexes with a weekday
// it computes.
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Letter case matters, and -1 means not found; for months the callers add 1, so an unknown name
// reaches assemble as 0.
int index_of(std::string_view name, const auto& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Digits only, exactly `s.size()` of them.
std::optional<int> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // No overflow test is needed while callers pass at most four characters, as those here do.
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day falls at the end: January and February belong
  // to the year before. For 6 November 1994, era is 4, yoe 394, doy 250 and doe 144155, which
  // gives day 9075.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = static_cast<unsigned>((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "HH:MM:SS"
bool parse_time(std::string_view s, int& h, int& m, int& sec) {
  // The size test comes first so that the fixed positions exist. Ranges are left to assemble, so
  // 99:99:99 passes here.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto hh = digits(s.substr(0, 2)), mm = digits(s.substr(3, 2)), ss = digits(s.substr(6, 2));
  if (!hh || !mm || !ss) return false;
  h = *hh;
  m = *mm;
  sec = *ss;
  return true;
}

std::optional<std::int64_t> assemble(int weekday, int year, int month, int day, int h, int m,
                                     int s) {
  // Has to run before days_in_month, which would index outside its table for month 0. A weekday of
  // -1 is an unknown name.
  if (weekday < 0 || month < 1 || year < 1970 || year > 9999) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month) || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  std::int64_t days = days_from_civil(year, month, day);
  // 1970-01-01 was a Thursday (index 3 with Monday as 0).
  if (static_cast<int>(((days % 7) + 7 + 3) % 7) != weekday) return std::nullopt;
  // For 6 November 1994 08:49:37 this is 9075 * 86400 + 31777 = 784111777.
  return days * 86400 + h * 3600 + m * 60 + s;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Control characters without a short form become a hex escape; bytes from 0x80 up pass
        // unchanged, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace

std::string_view llm_error_kind_name(LlmErrorKind kind) {
  switch (kind) {
    case LlmErrorKind::kRequestFailed:
      return "RequestFailed";
    case LlmErrorKind::kParseError:
      return "ParseError";
    case LlmErrorKind::kStreamError:
      return "StreamError";
    case LlmErrorKind::kUnauthorized:
      return "Unauthorized";
    case LlmErrorKind::kRateLimited:
      return "RateLimited";
    case LlmErrorKind::kContextOverflow:
      return "ContextOverflow";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "StreamError";
}

std::string_view llm_error_prefix(LlmErrorKind kind) {
  switch (kind) {
    case LlmErrorKind::kRequestFailed:
      return "HTTP request failed: ";
    case LlmErrorKind::kParseError:
      return "Failed to parse response: ";
    case LlmErrorKind::kStreamError:
      return "Stream error: ";
    case LlmErrorKind::kUnauthorized:
      return "Unauthorized: ";
    case LlmErrorKind::kRateLimited:
      return "Rate limited: ";
    case LlmErrorKind::kContextOverflow:
      return "Context window overflow: ";
  }
  return "Stream error: ";
}

std::string LlmError::display() const {
  std::string out(llm_error_prefix(kind));
  out += message;
  return out;
}

std::string LlmError::debug() const {
  std::string out(llm_error_kind_name(kind));
  out += "(\"";
  append_escaped(out, message);
  out += "\")";
  return out;
}

std::optional<std::int64_t> parse_http_date(std::string_view s) {
  int h = 0, m = 0, sec = 0;
  // The length is tested first, which keeps the fixed positions in range.
  if (s.size() == 29 && s.substr(3, 2) == ", " && s.substr(25) == " GMT" && s[7] == ' ' &&
      s[11] == ' ' && s[16] == ' ') {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    auto day = digits(s.substr(5, 2));
    auto year = digits(s.substr(12, 4));
    if (!day || !year || !parse_time(s.substr(17, 8), h, m, sec)) return std::nullopt;
    return assemble(index_of(s.substr(0, 3), kShortDays), *year,
                    index_of(s.substr(8, 3), kMonths) + 1, *day, h, m, sec);
  }
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    std::string_view day_text = s.substr(8, 2);
    // A one-digit day is padded with a blank that digits would refuse.
    if (day_text[0] == ' ') day_text.remove_prefix(1);
    auto day = digits(day_text);
    auto year = digits(s.substr(20, 4));
    if (!day || !year || !parse_time(s.substr(11, 8), h, m, sec)) return std::nullopt;
    return assemble(index_of(s.substr(0, 3), kShortDays), *year,
                    index_of(s.substr(4, 3), kMonths) + 1, *day, h, m, sec);
  }
  // The comma, a blank and 22 characters of fixed layout make 24; the day name before them varies
  // in length.
  if (std::size_t comma = s.find(", "); comma != std::string_view::npos && s.size() == comma + 24) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    std::string_view rest = s.substr(comma + 2);
    if (rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT") {
      return std::nullopt;
    }
    auto day = digits(rest.substr(0, 2));
    auto yy = digits(rest.substr(7, 2));
    if (!day || !yy || !parse_time(rest.substr(10, 8), h, m, sec)) return std::nullopt;
    // Two digits are read as 1970 to 2069: 94 gives 1994, 69 gives 2069.
    int year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    return assemble(index_of(s.substr(0, comma), kLongDays), year,
                    index_of(rest.substr(3, 3), kMonths) + 1, *day, h, m, sec);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> extract_retry_after_ms(const base::HttpHeaders& headers,
                                                    std::chrono::system_clock::time_point now) {
  // A malformed value here does not end the search; retry-after is still tried.
  if (auto v = headers.first("retry-after-ms"); v && visible_ascii_or_tab(*v)) {
    if (auto ms = parse_u64(*v)) return ms;
  }
  auto v = headers.first("retry-after");
  if (!v || !visible_ascii_or_tab(*v)) return std::nullopt;
  std::string_view text = trim_ascii(*v);
  if (auto seconds = parse_u64(text)) {
    // Divides before comparing, so that the multiplication cannot wrap; too large a count becomes
    // the maximum.
    return *seconds > kU64Max / 1000 ? kU64Max : *seconds * 1000;
  }
  auto date = parse_http_date(text);
  if (!date) return std::nullopt;
  using namespace std::chrono;
  const auto when = time_point<system_clock, nanoseconds>(seconds(*date));
  const auto from = time_point_cast<nanoseconds>(now);
  if (when <= from) return std::nullopt;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(when - from).count());
}

std::optional<std::uint64_t> extract_retry_after_ms(const base::HttpHeaders& headers) {
  return extract_retry_after_ms(headers, std::chrono::system_clock::now());
}

LlmError http_status_error(int status, std::optional<std::uint64_t> retry_after_ms,
                           std::string_view body) {
  std::string text = "HTTP " + std::to_string(status);
  // The hint goes ahead of the body: status 429, hint 1500 and body "slow down" give "HTTP 429
  // retry-after-ms=1500: slow down".
  if (retry_after_ms) text += " retry-after-ms=" + std::to_string(*retry_after_ms);
  text += ": ";
  text += body;
  if (status == 401 || status == 403) return LlmError::unauthorized(std::move(text)).answered();
  if (status == 429) return LlmError::rate_limited(std::move(text)).answered();
  return LlmError::request_failed(std::move(text)).answered();
}

LlmError map_http_error(base::HttpStream response, std::stop_token stop) {
  const int status = response.status();
  const auto hint = extract_retry_after_ms(response.headers());
  std::string body;
  auto read = response.read_body(kMaxErrorBodyBytes, stop);
  // A failed read other than an abort leaves body empty, so the status and hint are still
  // reported.
  if (read) {
    body = base::decode_body_text(*read, response.headers().first("content-type").value_or(""));
  } else if (read.error().aborted()) {
    // Not marked with answered(), because the stop came from the client; the status already
    // received is dropped.
    return LlmError::stream_error(std::string(base::kRequestAborted));
  }
  return http_status_error(status, hint, body);
}

bool is_event_stream_type(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  std::string_view type = *content_type;
  // Without a ';' find gives npos and substr keeps the whole text. "Text/Event-Stream;
  // charset=utf-8" is cut to its first part and matches once lowered.
  type = type.substr(0, type.find(';'));
  return base::ascii_lower(base::trim_unicode(type)) == "text/event-stream";
}

bool declares_no_body(int status, const base::HttpHeaders& headers) {
  if (status == 204 || status == 205) return true;
  auto length = headers.first("content-length");
  if (!length) return false;
  // The length is tested as text, so no number can overflow: "000" counts as zero, an empty value
  // does not.
  std::string_view digits_only = trim_ascii(*length);
  return !digits_only.empty() && digits_only.find_first_not_of('0') == std::string_view::npos;
}

LlmError no_body(int status) {
  return LlmError::request_failed("HTTP " + std::to_string(status) + " with no body");
}

LlmError not_an_event_stream(base::HttpStream response, std::stop_token stop) {
  // Larger than the quote, so that text can remain after leading white space is trimmed.
  constexpr std::size_t kMaxQuotedBytes = 4096;
  const int status = response.status();
  const std::string type(base::trim_unicode(response.headers().first("content-type").value_or("")));
  std::string start;
  auto read = response.read_body(kMaxQuotedBytes, stop);
  if (read) {
    start = base::decode_body_text(*read, type);
  } else if (read.error().aborted()) {
    return LlmError::stream_error(std::string(base::kRequestAborted));
  }
  start = std::string(base::trim_unicode(start));
  if (start.size() > kForeignBodyQuoteBytes) {
    // The byte at cut is the first one dropped. While it is a UTF-8 continuation byte the cut
    // moves back: a three-byte character starting at byte 199 gives a cut of 199 and is left out
    // whole.
    std::size_t cut = kForeignBodyQuoteBytes;
    while (cut > 0 && (static_cast<unsigned char>(start[cut]) & 0xC0) == 0x80) --cut;
    start.resize(cut);
    start += "\u2026";
  }
  return LlmError::request_failed("HTTP " + std::to_string(status) + " with content type " + type +
                                  ", not an event stream: " + start);
}

}  // namespace tessaron::ai
