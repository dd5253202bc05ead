#include "base/json_write.h"

#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tessaron::base {
namespace {

using json = nlohmann::json;
using uchar = unsigned char;

// How nlohmann::json writes one ASCII byte inside a string: the byte itself
// (0), a two-character escape (its letter), or \u00xx (1).
constexpr std::array<char, 128> kAsciiEscape = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// At a byte that is not ASCII: the length of the well-formed UTF-8 sequence
// there (positive), or minus the length of the maximal invalid subpart
// (its lead byte and the continuation bytes that were still acceptable),
// which the writer replaces by one U+FFFD. This is the decoding of the
// writer's own UTF-8 automaton.
int utf8_step(const uchar* p, const uchar* end) {
  const uchar c = p[0];
  int needed;
  uchar low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    needed = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    needed = 2;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    needed = 3;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  int taken = 1;
  for (int i = 0; i < needed; ++i, ++taken) {
    if (p + taken >= end) return -taken;
    const uchar b = p[taken];
    const bool ok = i == 0 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return -taken;
  }
  return taken;
}

// The bytes of the eight at `p` that are not written as they are (not
// ASCII, a control character, '"' or '\\'), each marked by its high bit.
// Each test is the classic one for "some byte is zero / below n" over a
// whole word: exact up to the first marked byte in memory order, where a
// borrow may mark more bytes after it.
std::uint64_t special_bytes(const uchar* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return (w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
}

// The offset in its word of the first byte special_bytes marked.
int first_marked(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) return std::countr_zero(marks) / 8;
  return std::countl_zero(marks) / 8;
}

// Calls sink(const char*, size) with the escaped form of `text` (no quotes).
template <class Sink>
void escape_lossy(std::string_view text, Sink&& sink) {
  const auto* p = reinterpret_cast<const uchar*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of bytes written as they are
  auto flush = [&](const uchar* upto) {
    if (upto > run) sink(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  while (p < end) {
    // Plain ASCII tends to come in runs: passed over a word at a time, up
    // to the very byte that ends the run, so that text with a line feed
    // every few dozen bytes stays on words too.
    while (end - p >= 8) {
      const std::uint64_t marks = special_bytes(p);
      if (marks == 0) {
        p += 8;
        continue;
      }
      p += first_marked(marks);
      break;
    }
    if (p == end) break;
    const uchar c = *p;
    if (c < 0x80) {
      const char e = kAsciiEscape[c];
      if (e == 0) {
        ++p;
        continue;
      }
      flush(p);
      if (e == 1) {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        sink(u, 6);
      } else {
        const char two[2] = {'\\', e};
        sink(two, 2);
      }
      run = ++p;
      continue;
    }
    const int step = utf8_step(p, end);
    if (step > 0) {
      p += step;
      continue;
    }
    flush(p);
    sink(kReplacement.data(), kReplacement.size());
    p += -step;
    run = p;
  }
  flush(p);
}

std::size_t escaped_length(std::string_view text) {
  std::size_t n = 0;
  escape_lossy(text, [&n](const char*, std::size_t size) { n += size; });
  return n;
}

std::size_t decimal_digits(std::uint64_t x) {
  std::size_t n = 1;
  while (x >= 10) {
    x /= 10;
    ++n;
  }
  return n;
}

void dump_into(std::string& out, const json& value, bool pretty, unsigned int current_indent) {
  nlohmann::detail::serializer<json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                json::error_handler_t::replace);
  serializer.dump(value, pretty, false, pretty ? 2 : 0, current_indent);
}

// What compact_json_reserve adds up: the compact text's length were no
// byte of a string escaped, and the bytes of its strings and keys.
struct PlainLength {
  std::size_t total = 0;
  std::size_t text = 0;

  void add_string(std::size_t size) {
    total += 2 + size;
    text += size;
  }
};

void add_plain_length(const json& value, PlainLength& n) {
  switch (value.type()) {
    case json::value_t::string:
      n.add_string(value.get_ref<const std::string&>().size());
      return;
    case json::value_t::array: {
      const auto& array = value.get_ref<const json::array_t&>();
      n.total += array.empty() ? 2 : 2 + (array.size() - 1);
      for (const json& element : array) add_plain_length(element, n);
      return;
    }
    case json::value_t::object: {
      const auto& object = value.get_ref<const json::object_t&>();
      n.total += object.empty() ? 2 : 2 + (object.size() - 1);
      for (const auto& [key, member] : object) {
        n.add_string(key.size());
        n.total += 1;  // ':'
        add_plain_length(member, n);
      }
      return;
    }
    default:
      n.total += compact_json_length(value);
      return;
  }
}

// The compact text of `value`, byte for byte what dump_into writes, about
// three times faster: strings are copied in runs between the bytes
// that need escaping instead of byte by byte through the UTF-8 automaton.
void write_compact(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      std::array<char, 24> buffer{};
      const auto result = value.is_number_unsigned()
                              ? std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                              value.get<std::uint64_t>())
                              : std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                              value.get<std::int64_t>());
      out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
      return;
    }
    case json::value_t::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) {
        out += "null";
        return;
      }
      std::array<char, 64> buffer{};
      const char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
      out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
      return;
    }
    case json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& element : value) {
        if (!first) out += ',';
        first = false;
        write_compact(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        write_compact(out, member);
      }
      out += '}';
      return;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      dump_into(out, value, false, 0);
      return;
  }
}

}  // namespace

std::string dump_lossy(const nlohmann::json& value, int indent) {
  if (indent >= 0) return value.dump(indent, ' ', false, json::error_handler_t::replace);
  // Grown by doubling, the text would keep up to twice its size allocated,
  // and briefly three times while it moves: for a line that holds a long
  // reply that is the process's peak.
  std::string out;
  out.reserve(compact_json_reserve(value));
  write_compact(out, value);
  return out;
}

void append_compact_json(std::string& out, const nlohmann::json& value) {
  write_compact(out, value);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  escape_lossy(text, [&out](const char* s, std::size_t n) { out.append(s, n); });
  out += '"';
}

std::size_t compact_json_reserve(const nlohmann::json& value) {
  PlainLength n;
  add_plain_length(value, n);
  // A long text is measured: allocated at its exact size once, it is never
  // moved, and what was reserved for escapes it lacks is never left over
  // (a few such lines held a 10 MB reply).
  constexpr std::size_t kLong = std::size_t{1} << 20;
  if (n.text >= kLong) return compact_json_length(value);
  // The rest would cost as much again to measure as to write; an escape
  // beyond the margin (a line feed every 40 bytes fits) costs one move.
  return n.total + n.text / 32 + 16;
}

std::size_t compact_json_string_length(std::string_view text) { return 2 + escaped_length(text); }

std::size_t compact_json_length(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return 4;
    case json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case json::value_t::number_integer: {
      const std::int64_t v = value.get<std::int64_t>();
      if (v >= 0) return decimal_digits(static_cast<std::uint64_t>(v));
      return 1 + decimal_digits(0 - static_cast<std::uint64_t>(v));
    }
    case json::value_t::number_unsigned:
      return decimal_digits(value.get<std::uint64_t>());
    case json::value_t::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) return 4;
      std::array<char, 64> buffer{};
      const char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
      return static_cast<std::size_t>(end - buffer.data());
    }
    case json::value_t::string:
      return compact_json_string_length(value.get_ref<const std::string&>());
    case json::value_t::array: {
      const auto& array = value.get_ref<const json::array_t&>();
      if (array.empty()) return 2;
      std::size_t n = 2 + (array.size() - 1);
      for (const json& element : array) n += compact_json_length(element);
      return n;
    }
    case json::value_t::object: {
      const auto& object = value.get_ref<const json::object_t&>();
      if (object.empty()) return 2;
      std::size_t n = 2 + (object.size() - 1);
      for (const auto& [key, member] : object) {
        n += 3 + escaped_length(key) + compact_json_length(member);
      }
      return n;
    }
    case json::value_t::binary: {
      const auto& binary = value.get_ref<const json::binary_t&>();
      std::size_t n = 10 + 12;  // {"bytes":[ and ],"subtype":
      for (std::uint8_t byte : binary) n += decimal_digits(byte);
      if (!binary.empty()) n += binary.size() - 1;
      n += binary.has_subtype() ? decimal_digits(binary.subtype()) + 1 : 5;
      return n;
    }
    case json::value_t::discarded:
      return 11;  // <discarded>
  }
  return 0;
}

OrderedJsonWriter::OrderedJsonWriter(Layout layout) : layout_(layout) {
  out_ += '{';
  open_.push_back({});
}

void OrderedJsonWriter::start_item() {
  if (open_.back().has_items) out_ += ',';
  open_.back().has_items = true;
  if (layout_ == Layout::kPretty) {
    out_ += '\n';
    out_.append(2 * open_.size(), ' ');
  }
}

void OrderedJsonWriter::start_member(std::string_view key) {
  assert(!open_.back().array);
  start_item();
  append_json_string(out_, key);
  out_ += layout_ == Layout::kPretty ? ": " : ":";
}

void OrderedJsonWriter::close_level(char bracket) {
  if (layout_ == Layout::kPretty && open_.back().has_items) {
    out_ += '\n';
    out_.append(2 * (open_.size() - 1), ' ');
  }
  out_ += bracket;
  open_.pop_back();
}

OrderedJsonWriter& OrderedJsonWriter::member(std::string_view key, const nlohmann::json& value) {
  start_member(key);
  if (layout_ == Layout::kPretty) {
    dump_into(out_, value, true, static_cast<unsigned int>(2 * open_.size()));
    return *this;
  }
  // A response's "result" may hold a whole history: sized first, and
  // written by the fast writer, as dump_lossy writes it.
  out_.reserve(out_.size() + compact_json_reserve(value) + 1);
  write_compact(out_, value);
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::begin_object(std::string_view key) {
  start_member(key);
  out_ += '{';
  open_.push_back({});
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::end_object() {
  if (open_.size() > 1 && !open_.back().array) close_level('}');
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::begin_array(std::string_view key) {
  start_member(key);
  out_ += '[';
  open_.push_back({.array = true});
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::begin_element() {
  if (!open_.back().array) return *this;
  start_item();
  out_ += '{';
  open_.push_back({});
  return *this;
}

OrderedJsonWriter& OrderedJsonWriter::end_array() {
  if (open_.back().array) close_level(']');
  return *this;
}

std::string OrderedJsonWriter::finish() {
  while (open_.size() > 1) close_level(open_.back().array ? ']' : '}');
  close_level('}');
  std::string text = std::move(out_);
  out_ = "{";
  open_.assign(1, Level{});
  return text;
}

}  // namespace tessaron::base
