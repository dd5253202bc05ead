/*
 * Writes TOML in two stages: the configuration is first built as an ordered JSON tree, then
 * `DocumentWriter` turns that tree into text. Member order in the tree decides the order of the
 * lines, except that a table's own lines are gathered before its sub-tables. Strings, keys,
 * numbers and inline values are appended by free functions that know nothing of the layout around
 * them, apart from an indent and an inline flag. The first value TOML can not hold ends the write
 * with an error, and the partial text is dropped.
 */
#include "config/toml_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace tessaron::config {
namespace {

using base::Err;
using base::Result;
using nlohmann::ordered_json;

// TOML forbids raw control characters other than tab (and line feed in
// multi-line strings), DEL included.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_bare_key(std::string_view key) {
  // An empty key is legal in TOML only in quotes, so it must not count as bare.
  if (key.empty()) return false;
  for (unsigned char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The body of a basic string: quotes, backslashes and control characters
// escaped; line feeds kept raw when `raw_line_feeds` (multi-line form).
void append_escaped(std::string& out, std::string_view text, bool raw_line_feeds) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        // A raw line feed is allowed only between triple quotes; on a single line it has to be
        // written as an escape.
        out += raw_line_feeds ? "\n" : "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        // Escaped in the multi-line form too, so that a carriage return before a line feed can not
        // be taken as part of the line ending.
        out += "\\r";
        break;
      default:
        if (is_control(c)) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Bytes of multi-byte UTF-8 characters, 0x80 and up, also come here and are copied
          // unchanged.
          out += ch;
        }
    }
  }
}

// Facts about a text, collected once, from which `append_string` and `append_key` choose the
// quoting that needs no escapes where one exists.
struct TextTraits {
  bool double_quote = false;
  bool single_quote = false;
  bool backslash = false;
  bool line_feed = false;
  bool tab = false;
  bool other_control = false;  // a control character other than tab and line feed
  bool triple_double = false;  // a run of three double quotes
  bool triple_single = false;  // a run of three single quotes

  explicit TextTraits(std::string_view text) {
    double_quote = text.find('"') != std::string_view::npos;
    single_quote = text.find('\'') != std::string_view::npos;
    backslash = text.find('\\') != std::string_view::npos;
    line_feed = text.find('\n') != std::string_view::npos;
    tab = text.find('\t') != std::string_view::npos;
    triple_double = text.find("\"\"\"") != std::string_view::npos;
    triple_single = text.find("'''") != std::string_view::npos;
    for (unsigned char c : text) {
      if (is_control(c) && c != '\t' && c != '\n') other_control = true;
    }
  }
};

// The writers below copy bytes without looking at their encoding, so each string value and key is
// checked here before it is appended.
Result<void> check_utf8(std::string_view text) {
  if (!base::is_valid_utf8(text)) return Err(std::string("text is not valid UTF-8"));
  return {};
}

// Tries the forms from simplest to most general, each test ruling out what that form can not hold
// raw. Text must already be valid UTF-8.
void append_string(std::string& out, std::string_view text) {
  TextTraits t(text);
  // Single quotes and tabs may stand raw in a basic string, so neither prevents this form.
  if (!t.double_quote && !t.backslash && !t.line_feed && !t.other_control) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Literal strings have no escapes: C:\dir is written 'C:\dir', with its backslash untouched. A
  // single quote would end the string early.
  if (!t.single_quote && !t.line_feed && !t.other_control) {
    out += '\'';
    out += text;
    out += '\'';
    return;
  }
  // A line feed right after the opening quotes is dropped by the reader.
  std::string_view lead = t.line_feed ? "\n" : "";
  // Reached for a line feed, or for both kinds of quotes as in it's "x". Text may end in one or
  // two double quotes, because TOML allows that many right before the closing three; three in a
  // row would close the string, hence `triple_double`.
  if (!t.backslash && !t.other_control && !t.triple_double) {
    out += "\"\"\"";
    out += lead;
    out += text;
    out += "\"\"\"";
    return;
  }
  // Takes what the form above could not, a backslash or three double quotes in a row, as long as
  // no three single quotes in a row end it early.
  if (!t.other_control && !t.triple_single) {
    out += "'''";
    out += lead;
    out += text;
    out += "'''";
    return;
  }
  // Only escapes are left. With a line feed the multi-line form keeps the text's own lines
  // visible, and the line feed written after the opening quotes is not part of the value.
  if (t.line_feed) {
    out += "\"\"\"\n";
    append_escaped(out, text, true);
    out += "\"\"\"";
  } else {
    out += '"';
    append_escaped(out, text, false);
    out += '"';
  }
}

// A key may be bare, basic or literal but never multi-line, so `append_string` can not be used for
// it. A key such as a.b must be quoted, or its dot would split it into two keys.
void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
    return;
  }
  TextTraits t(key);
  bool control = t.tab || t.line_feed || t.other_control;
  // The literal form is used only where it saves escapes: say "x" becomes 'say "x"'. A key that
  // also holds a single quote or a control character, tab included, goes to the basic form below.
  if ((t.double_quote || t.backslash) && !t.single_quote && !control) {
    out += '\'';
    out += key;
    out += '\'';
    return;
  }
  out += '"';
  append_escaped(out, key, false);
  out += '"';
}

void append_float(std::string& out, double value) {
  // Number formatting would not give TOML's spelling reliably for the special values, so they are
  // written by hand; the sign of a nan is not kept.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  char buf[64];
  // Without a precision, `to_chars` gives the shortest text that reads back as the same double,
  // independent of the locale. 0.1 stays "0.1", 5.0 comes out as "5" and gets its ".0" below, and
  // 1e22 comes out as "1e+22", which is already a float.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // "5" would read back as an integer.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

bool is_array_of_tables(const ordered_json& value) {
  // An empty array has no elements to carry "[[...]]" headers, so it must be written inline as
  // `[]` or it would vanish from the document.
  if (!value.is_array() || value.empty()) return false;
  for (const auto& element : value) {
    // One element that is not an object makes the whole array inline, since a header can only
    // introduce a table.
    if (!element.is_object()) return false;
  }
  return true;
}

// Decides between the two passes of `write_table`: true means a header block of its own, false a
// key/value line.
bool is_table(const ordered_json& value) { return value.is_object() || is_array_of_tables(value); }

// One inline value. `indent` is the indentation of the line on which it
// starts; `in_inline_table` keeps everything on one line, as TOML requires
// inside braces.
Result<void> append_value(std::string& out, const ordered_json& value, std::size_t indent,
                          bool in_inline_table) {
  switch (value.type()) {
    case ordered_json::value_t::null:
      return Err(std::string("unsupported unit type"));
    case ordered_json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case ordered_json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return {};
    case ordered_json::value_t::number_unsigned: {
      auto number = value.get<std::uint64_t>();
      // TOML integers are signed 64-bit here: 9223372036854775807 is written, 9223372036854775808
      // fails. Signed values need no such test.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Err("integer " + std::to_string(number) +
                   " is out of range for TOML (largest 9223372036854775807)");
      }
      out += std::to_string(number);
      return {};
    }
    case ordered_json::value_t::number_float:
      append_float(out, value.get<double>());
      return {};
    case ordered_json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (auto ok = check_utf8(text); !ok) return ok;
      append_string(out, text);
      return {};
    }
    case ordered_json::value_t::array: {
      // An array inside an inline table stays on one line at any length, as do arrays nested in
      // it, because the flag is passed down.
      bool multi_line = value.size() >= 2 && !in_inline_table;
      if (!multi_line) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
          if (!first) out += ", ";
          first = false;
          if (auto ok = append_value(out, element, indent, in_inline_table); !ok) return ok;
        }
        out += ']';
        return {};
      }
      out += "[\n";
      for (const auto& element : value) {
        out.append(indent + 4, ' ');
        // The deeper indent carries over to nested arrays. In [[1, 2], [3]] at indent 0, the inner
        // [1, 2] starts at column 4, its numbers are indented by 8, and its closing bracket by 4
        // again.
        if (auto ok = append_value(out, element, indent + 4, false); !ok) return ok;
        // TOML allows a comma after the last element of an array, so every line can end the same
        // way.
        out += ",\n";
      }
      out.append(indent, ' ');
      out += ']';
      return {};
    }
    case ordered_json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return {};
      }
      out += "{ ";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // The separator goes before each member but the first, because TOML 1.0 allows no comma
        // after the last member of an inline table.
        if (!first) out += ", ";
        first = false;
        if (auto ok = check_utf8(it.key()); !ok) return ok;
        append_key(out, it.key());
        out += " = ";
        // From here down everything is inline, including arrays that would otherwise spread over
        // several lines.
        if (auto ok = append_value(out, it.value(), indent, true); !ok) return ok;
      }
      out += " }";
      return {};
    }
    default:
      return Err(std::string("unsupported binary value"));
  }
}

// Collects the document as a list of blocks while walking the tree depth-first. `path_` always
// names the table being written, and `blocks_` grows in output order, so one writer serves one
// document.
class DocumentWriter {
 public:
  // Goes over the members twice: first the plain values, then the sub-tables, whatever their order
  // in `table`. A key/value line placed after a sub-table's header would belong to that sub-table
  // when read back.
  Result<void> write_table(const ordered_json& table, bool is_root, bool is_array_element) {
    std::string lines;
    bool has_sub_tables = false;
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (is_table(it.value())) {
        has_sub_tables = true;
        continue;
      }
      if (auto ok = check_utf8(it.key()); !ok) return ok;
      append_key(lines, it.key());
      lines += " = ";
      if (auto ok = append_value(lines, it.value(), 0, false); !ok) return ok;
      lines += '\n';
    }

    if (is_root) {
      // The root has no header, and without lines it adds no block, so the document does not begin
      // with an empty one.
      if (!lines.empty()) blocks_.push_back(std::move(lines));
    } else if (is_array_element || !lines.empty() || !has_sub_tables) {
      std::string block = is_array_element ? "[[" : "[";
      block += path_text();
      block += is_array_element ? "]]\n" : "]\n";
      block += lines;
      blocks_.push_back(std::move(block));
    }

    for (auto it = table.begin(); it != table.end(); ++it) {
      if (!is_table(it.value())) continue;
      if (auto ok = check_utf8(it.key()); !ok) return ok;
      std::string key;
      append_key(key, it.key());
      // Stored as quoted by `append_key`, so that joining with dots gives a valid header even for
      // keys that contain dots.
      path_.push_back(std::move(key));
      Result<void> ok;
      if (it.value().is_object()) {
        ok = write_table(it.value(), false, false);
      } else {
        for (const auto& element : it.value()) {
          ok = write_table(element, false, true);
          // Leaves only the inner loop, so that `path_` is popped before the error is returned.
          if (!ok) break;
        }
      }
      path_.pop_back();
      if (!ok) return ok;
    }
    return {};
  }

  // Each block already ends in a line feed, so one more between two blocks makes the empty line.
  // With no blocks the result is an empty text.
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (i > 0) out += '\n';
      out += blocks_[i];
    }
    return out;
  }

 private:
  std::string path_text() const {
    std::string out;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) out += '.';
      out += path_[i];
    }
    return out;
  }

  std::vector<std::string> path_;  // keys from the root, already quoted
  std::vector<std::string> blocks_;
};

// A channel value keeps its keys in ascending byte order.
ordered_json to_ordered(const nlohmann::json& value) {
  // The source object is sorted by key, and the ordered copy keeps the order of insertion, so
  // copying in iteration order preserves the sorting.
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(it.value());
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& element : value) out.push_back(to_ordered(element));
    return out;
  }
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::binary:
      // Kept as binary rather than converted, so that `append_value` reports it instead of writing
      // something else.
      return ordered_json::binary(value.get_binary());
    default:
      // A null is carried over, not dropped; it makes the later write fail.
      return nullptr;
  }
}

// Unset optional members get no entry at all, since a null entry would make the write fail. An
// empty capability list still gives a `capabilities = []` line.
ordered_json model_tree(const ModelConfig& model) {
  ordered_json out = ordered_json::object();
  out["name"] = model.name;
  if (model.display_name) out["display_name"] = *model.display_name;
  out["enabled"] = model.enabled;
  if (model.context_window) out["context_window"] = *model.context_window;
  if (model.max_output_tokens) out["max_output_tokens"] = *model.max_output_tokens;
  out["capabilities"] = ordered_json(model.capabilities);
  return out;
}

ordered_json provider_tree(const ProviderConfig& provider) {
  ordered_json out = ordered_json::object();
  out["id"] = provider.id;
  out["type"] = std::string(provider_type_name(provider.type));
  out["api_key"] = provider.api_key;
  out["base_url"] = provider.base_url;
  ordered_json models = ordered_json::array();
  for (const auto& model : provider.models) models.push_back(model_tree(model));
  // With models present these become "[[providers.models]]" blocks after the provider's own lines;
  // an empty list becomes the line `models = []` in the provider's block.
  out["models"] = std::move(models);
  return out;
}

// Builds the tree in the order in which the tables are to appear. Optional members follow the same
// rule as in `model_tree`, while `defaults` and `compaction` are added even when little in them is
// set.
ordered_json config_tree(const AppConfig& config) {
  ordered_json root = ordered_json::object();
  if (config.language) root["language"] = *config.language;
  if (config.system_prompt) root["system_prompt"] = *config.system_prompt;
  if (config.system_prompt_extra) root["system_prompt_extra"] = *config.system_prompt_extra;

  ordered_json providers = ordered_json::array();
  for (const auto& provider : config.providers) providers.push_back(provider_tree(provider));
  root["providers"] = std::move(providers);

  ordered_json defaults = ordered_json::object();
  defaults["provider"] = config.defaults.provider;
  defaults["model"] = config.defaults.model;
  root["defaults"] = std::move(defaults);

  const auto& c = config.compaction;
  ordered_json compaction = ordered_json::object();
  compaction["enabled"] = c.enabled;
  if (c.provider) compaction["provider"] = *c.provider;
  if (c.model) compaction["model"] = *c.model;
  if (c.reserve_tokens) compaction["reserve_tokens"] = *c.reserve_tokens;
  if (c.keep_recent_tokens) compaction["keep_recent_tokens"] = *c.keep_recent_tokens;
  root["compaction"] = std::move(compaction);

  // Channels that are present but have no member set give an empty object, which is written as a
  // bare "[channels]" header.
  if (config.channels) {
    const auto& ch = *config.channels;
    ordered_json channels = ordered_json::object();
    if (ch.fiveg) channels["fiveg"] = to_ordered(*ch.fiveg);
    if (ch.whatsapp) channels["whatsapp"] = to_ordered(*ch.whatsapp);
    if (ch.feishu) channels["feishu"] = to_ordered(*ch.feishu);
    if (ch.wecom) channels["wecom"] = to_ordered(*ch.wecom);
    if (ch.weixin) channels["weixin"] = to_ordered(*ch.weixin);
    root["channels"] = std::move(channels);
  }

  // Added after the tables, yet its line still lands in the root block at the top, because
  // `write_table` gathers plain values first.
  if (config.skills_root) root["skills_root"] = *config.skills_root;

  // No hooks table at all without a state entry: an empty one would still
  // leave a bare "[hooks.state]" header behind.
  if (!config.hooks.state.empty()) {
    ordered_json state = ordered_json::object();
    for (const auto& [key, entry] : config.hooks.state) {
      ordered_json item = ordered_json::object();
      if (entry.enabled) item["enabled"] = *entry.enabled;
      if (entry.trusted_hash) item["trusted_hash"] = *entry.trusted_hash;
      // An entry with neither member set is still stored, as an empty table, so its key survives
      // as a bare header.
      state[key] = std::move(item);
    }
    ordered_json hooks = ordered_json::object();
    hooks["state"] = std::move(state);
    root["hooks"] = std::move(hooks);
  }
  return root;
}

}  // namespace

// A non-object is refused up front because `write_table` reads keys from its iterators, which
// nlohmann's JSON offers for objects only.
Result<std::string> write_toml_document(const ordered_json& root) {
  if (!root.is_object()) return Err(std::string("the root of a TOML document must be a table"));
  DocumentWriter writer;
  if (auto ok = writer.write_table(root, true, false); !ok) return Err(std::move(ok).error());
  return writer.text();
}

Result<std::string> write_config_toml(const AppConfig& config) {
  return write_toml_document(config_tree(config));
}

}  // namespace tessaron::config
