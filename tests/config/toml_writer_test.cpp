/*
 * Pins the exact TOML text that write_config_toml gives for hand-built configurations, then checks
 * that generated ones come back unchanged. The layout tests compare whole strings, while the form
 * tests vary one string, key or number at a time and read the text back with read_config_toml. The
 * round-trip tests share the list from awkward_configs and hold the written text against
 * read_config_toml, toml++ (turned into JSON by tree_of) and Python's tomllib. Since == on JSON
 * takes 1 and 1.0 as equal, same and same_channels add a comparison that keeps integers and floats
 * apart.
 */
#include "config/toml_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/strict_json.h"
#include "config/config_json.h"
#include "config/toml_library.h"
#include "config/toml_reader.h"
#include "support/python.h"

namespace tessaron::config {
namespace toml_writer_test {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// A failed write is recorded without ending the test, and the caller goes on with an empty string.
// The error is read only on failure, because the macro evaluates the streamed message only then.
std::string write_ok(const AppConfig& config) {
  auto text = write_config_toml(config);
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? *text : std::string();
}

ModelConfig named_model(std::string name) {
  ModelConfig model;
  model.name = std::move(name);
  return model;
}

// Unset optionals leave no line, while the empty strings in defaults are written out. The empty
// providers list has to come before the first header, since a key after [defaults] would belong to
// that table.
TEST(TomlWriterTest, DefaultConfigurationLayout) {
  EXPECT_EQ(write_ok(AppConfig{}),
            "providers = []\n"
            "\n"
            "[defaults]\n"
            "provider = \"\"\n"
            "model = \"\"\n"
            "\n"
            "[compaction]\n"
            "enabled = true\n");
}

TEST(TomlWriterTest, FullConfigurationLayout) {
  AppConfig config;
  config.language = "zh";
  config.skills_root = "/s";
  ProviderConfig provider;
  provider.id = "p1";
  provider.type = ProviderType::kOpenaiCompatible;
  ModelConfig model = named_model("m1");
  model.context_window = 128000;
  // Two capabilities are written one to a line with a trailing comma; the next test shows that a
  // single one stays on the line of its key.
  model.capabilities = {"text", "vision"};
  provider.models.push_back(model);
  config.providers.push_back(provider);
  config.defaults = {"p1", "m1"};
  config.compaction.reserve_tokens = 16384;
  config.channels = ChannelsConfig{};
  // nlohmann::json keeps object members sorted by key, so b and a, given in this order, are
  // written as a and then b.
  config.channels->weixin = json{{"b", 1}, {"a", "x"}};
  // Only the member that is set gets a line: enabled = false appears, and the empty optional
  // beside it leaves nothing.
  config.hooks.state["/proj"] = HookStateConfig{false, std::nullopt};

  EXPECT_EQ(write_ok(config),
            "language = \"zh\"\n"
            "skills_root = \"/s\"\n"
            "\n"
            "[[providers]]\n"
            "id = \"p1\"\n"
            "type = \"openai-compatible\"\n"
            "api_key = \"\"\n"
            "base_url = \"\"\n"
            "\n"
            "[[providers.models]]\n"
            "name = \"m1\"\n"
            "enabled = true\n"
            "context_window = 128000\n"
            "capabilities = [\n"
            "    \"text\",\n"
            "    \"vision\",\n"
            "]\n"
            "\n"
            "[defaults]\n"
            "provider = \"p1\"\n"
            "model = \"m1\"\n"
            "\n"
            "[compaction]\n"
            "enabled = true\n"
            "reserve_tokens = 16384\n"
            "\n"
            "[channels.weixin]\n"
            "a = \"x\"\n"
            "b = 1\n"
            "\n"
            "[hooks.state.\"/proj\"]\n"
            "enabled = false\n");
}

// Within [channels] the plain keys fiveg and wecom must precede every sub-table, because a key
// written after [[channels.whatsapp]] would be read as part of that table.
TEST(TomlWriterTest, EveryMemberInItsPlace) {
  AppConfig config;
  config.language = "en";
  config.system_prompt = "sp";
  config.system_prompt_extra = "x";
  config.skills_root = "/r";
  ProviderConfig a;
  a.id = "a";
  a.type = ProviderType::kGoogle;
  a.api_key = "k";
  a.base_url = "u";
  ModelConfig m = named_model("m");
  m.display_name = "M";
  m.enabled = false;
  m.max_output_tokens = 7;
  m.capabilities = {"text"};
  a.models = {m, named_model("n")};
  // With no models this provider gets models = [], whereas provider a has no such key: its
  // [[providers.models]] headers already define the array, and TOML forbids defining it twice.
  ProviderConfig b;
  b.id = "b";
  config.providers = {a, b};
  config.compaction = CompactionSettings{false, "cp", "cm", 1u, 2u};
  config.channels = ChannelsConfig{};
  config.channels->fiveg = json(5);
  // A list made up of objects becomes an array of tables. The second element has no plain member,
  // so its header stands alone, and [channels.whatsapp.y] after it attaches to that latest
  // element.
  config.channels->whatsapp = json::parse(R"([{"x":1},{"y":{"z":[1,2]}}])");
  // The numbers and lists beside the object rule out an array of tables here, so the object is
  // written inline as { a = [] } within an ordinary array.
  config.channels->wecom = json::parse(R"([1,{"a":[]},[2,3]])");
  // The empty object still gets its header [channels.weixin.sub]; without it the member would be
  // gone after reading.
  config.channels->weixin = json::parse(R"({"on":true,"sub":{}})");
  // An entry with nothing set is written as a bare header, which is all that keeps the key k1 in
  // the file.
  config.hooks.state["k1"] = HookStateConfig{};
  config.hooks.state["k2"] = HookStateConfig{true, "h"};

  EXPECT_EQ(write_ok(config),
            "language = \"en\"\n"
            "system_prompt = \"sp\"\n"
            "system_prompt_extra = \"x\"\n"
            "skills_root = \"/r\"\n"
            "\n"
            "[[providers]]\n"
            "id = \"a\"\n"
            "type = \"google\"\n"
            "api_key = \"k\"\n"
            "base_url = \"u\"\n"
            "\n"
            "[[providers.models]]\n"
            "name = \"m\"\n"
            "display_name = \"M\"\n"
            "enabled = false\n"
            "max_output_tokens = 7\n"
            "capabilities = [\"text\"]\n"
            "\n"
            "[[providers.models]]\n"
            "name = \"n\"\n"
            "enabled = true\n"
            "capabilities = []\n"
            "\n"
            "[[providers]]\n"
            "id = \"b\"\n"
            "type = \"anthropic\"\n"
            "api_key = \"\"\n"
            "base_url = \"\"\n"
            "models = []\n"
            "\n"
            "[defaults]\n"
            "provider = \"\"\n"
            "model = \"\"\n"
            "\n"
            "[compaction]\n"
            "enabled = false\n"
            "provider = \"cp\"\n"
            "model = \"cm\"\n"
            "reserve_tokens = 1\n"
            "keep_recent_tokens = 2\n"
            "\n"
            "[channels]\n"
            "fiveg = 5\n"
            "wecom = [\n"
            "    1,\n"
            "    { a = [] },\n"
            "    [\n"
            "        2,\n"
            "        3,\n"
            "    ],\n"
            "]\n"
            "\n"
            "[[channels.whatsapp]]\n"
            "x = 1\n"
            "\n"
            "[[channels.whatsapp]]\n"
            "\n"
            "[channels.whatsapp.y]\n"
            "z = [\n"
            "    1,\n"
            "    2,\n"
            "]\n"
            "\n"
            "[channels.weixin]\n"
            "on = true\n"
            "\n"
            "[channels.weixin.sub]\n"
            "\n"
            "[hooks.state.k1]\n"
            "\n"
            "[hooks.state.k2]\n"
            "enabled = true\n"
            "trusted_hash = \"h\"\n");
}

// An engaged but empty channels member needs the bare [channels] header to be told from an absent
// one. Once it holds only a table, [channels.feishu] implies the parent and the bare header is
// dropped.
TEST(TomlWriterTest, ChannelsTableHeader) {
  AppConfig config;
  config.channels = ChannelsConfig{};
  EXPECT_THAT(write_ok(config), ::testing::EndsWith("enabled = true\n\n[channels]\n"));
  config.channels->feishu = json{{"a", 1}};
  std::string text = write_ok(config);
  EXPECT_THAT(text, HasSubstr("\n[channels.feishu]\na = 1\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[channels]")));
}

// Double quotes are the usual form. A quote or backslash moves the value to single quotes if it
// has no apostrophe, line breaks call for a multi-line form, and control characters other than tab
// and line feed are escaped.
TEST(TomlWriterTest, StringForms) {
  struct Case {
    std::string value;
    std::string written;
  };
  // The line break after an opening triple delimiter is not part of the value, as TOML drops it.
  // In the CRLF case the carriage return is written as an escape, since a reader may normalise raw
  // line endings. The NUL case passes its length, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"tab\there", "\"tab\there\""},
      {"核心配置 😀", "\"核心配置 😀\""},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(C:\dir)", R"('C:\dir')"},
      {"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
      {"line\nfeed", "\"\"\"\nline\nfeed\"\"\""},
      {"a\n\"b\"", "\"\"\"\na\n\"b\"\"\"\""},
      {"it's\na \\ b", "'''\nit's\na \\ b'''"},
      {"\"\"\" and ''' and \\", R"("\"\"\" and ''' and \\")"},
      {"\"\"\"\nand '''", "\"\"\"\n\\\"\\\"\\\"\nand '''\"\"\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"del\x7f", "\"del\\u007F\""},
      {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.language = c.value;
    std::string text = write_ok(config);
    // The value may itself span several lines, so the text is cut at the key that follows it and
    // not at the first line break.
    EXPECT_EQ(text.substr(0, text.find("\nproviders = []")), "language = " + c.written)
        << "value: " << json(c.value).dump();
    auto back = read_config_toml(text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
    EXPECT_EQ(back->language, c.value) << text;
  }
}

// Only ASCII letters, digits, dash and underscore may stand unquoted. An unquoted a.b would mean b
// inside a, and an empty key needs its quotes. Keys have no multi-line form in TOML, so a line
// break is escaped here where a value would keep it.
TEST(TomlWriterTest, KeyForms) {
  struct Case {
    std::string key;
    std::string written;
  };
  const Case cases[] = {
      {"bare-Key_09", "bare-Key_09"},
      {"/proj", R"("/proj")"},
      {"", R"("")"},
      {"a.b", R"("a.b")"},
      {"键", R"("键")"},
      {R"(a"b)", R"('a"b')"},
      {R"(a\b)", R"('a\b')"},
      {"a'b", R"("a'b")"},
      {R"(a"b'c)", R"("a\"b'c")"},
      {"tab\tkey", R"("tab\tkey")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"del\x7f", R"("del\u007F")"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.hooks.state[c.key] = HookStateConfig{};
    std::string text = write_ok(config);
    // A default hook entry writes no members, so its header is the last line of the text and shows
    // the key's form on its own.
    EXPECT_THAT(text, ::testing::EndsWith("\n[hooks.state." + c.written + "]\n")) << text;
    auto back = read_config_toml(text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
    EXPECT_EQ(back->hooks, config.hooks) << text;
  }
}

TEST(TomlWriterTest, NumbersKeepTheirType) {
  struct Case {
    json value;
    std::string written;
  };
  // The largest unsigned value halved is 9223372036854775807, the greatest integer TOML must
  // accept, held here as an unsigned JSON number. Whole floats need the .0, or they would be read
  // back as integers.
  const Case cases[] = {
      {json(1), "1"},
      {json(-1), "-1"},
      {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json(std::numeric_limits<std::uint64_t>::max() / 2), "9223372036854775807"},
      {json(1.0), "1.0"},
      {json(-0.5), "-0.5"},
      {json(1e300), "1e+300"},
      {json(0.1), "0.1"},
      {json(-0.0), "-0.0"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.channels = ChannelsConfig{};
    config.channels->fiveg = c.value;
    std::string text = write_ok(config);
    EXPECT_THAT(text, HasSubstr("\n[channels]\nfiveg = " + c.written + "\n")) << text;
    auto back = read_config_toml(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // The type is compared separately because 1 == 1.0 holds for JSON values. The sign of -0.0 is
    // likewise invisible to ==, so the text check above is what pins it.
    EXPECT_EQ(back->channels->fiveg->is_number_float(), c.value.is_number_float()) << text;
    EXPECT_EQ(*back->channels->fiveg, c.value) << text;
  }
}

TEST(TomlWriterTest, UnwritableValuesFailWithoutText) {
  struct Case {
    const char* name;
    AppConfig config;
    std::string error;
  };
  // Puts the value under channels.wecom, so a case can place a null or a bad key at whatever depth
  // it likes.
  auto with_channel = [](json value) {
    AppConfig config;
    config.channels = ChannelsConfig{};
    config.channels->wecom = std::move(value);
    return config;
  };
  AppConfig bad_utf8;
  // The byte 0xff occurs nowhere in valid UTF-8.
  bad_utf8.language = "\xff";
  AppConfig bad_key;
  // 0xc3 opens a two-byte sequence, and here the second byte is absent. The channel key in the
  // table below likewise has two bytes of a three-byte sequence.
  bad_key.hooks.state["\xc3"] = HookStateConfig{};
  // The integer case is 2^63 = 9223372036854775808, one more than a signed 64-bit integer can
  // hold.
  const Case cases[] = {
      {"null entry", with_channel(json(nullptr)), "unsupported unit type"},
      {"null member", with_channel(json{{"a", nullptr}}), "unsupported unit type"},
      {"null element", with_channel(json::array({1, nullptr})), "unsupported unit type"},
      {"null deep in an array of tables", with_channel(json::parse(R"([{"a":{"b":[[null]]}}])")),
       "unsupported unit type"},
      {"integer above 64-bit signed", with_channel(json(std::uint64_t{1} << 63)),
       "integer 9223372036854775808 is out of range for TOML"},
      {"invalid UTF-8 value", bad_utf8, "text is not valid UTF-8"},
      {"invalid UTF-8 key", bad_key, "text is not valid UTF-8"},
      {"invalid UTF-8 channel key", with_channel(json{{"\xe2\x82", 1}}), "text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto text = write_config_toml(c.config);
    // The test must stop here if a write succeeds, since error() is read next; the text is shown
    // to tell what was written.
    ASSERT_FALSE(text.ok()) << c.name << ": " << *text;
    // Only the beginning of the message is pinned, so further detail may follow it.
    EXPECT_THAT(text.error(), ::testing::StartsWith(c.error)) << c.name;
  }

  // A nan read from a file is held as null and cannot be written back.
  auto read = read_config_toml("[channels]\nweixin = nan\n");
  ASSERT_TRUE(read.ok());
  auto text = write_config_toml(*read);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "unsupported unit type");
}

// ---- Round trip over awkward values -------------------------------------

// Equality that also tells integers from floats (json's == takes 1 == 1.0).
bool same(const json& a, const json& b) {
  // Signed and unsigned integers share category 1, because a 7 stored as unsigned may come back
  // signed. Other types get 10 plus their type number, which cannot collide with 1 or 2.
  auto category = [](const json& v) {
    if (v.is_number_integer()) return 1;  // signed and unsigned alike
    if (v.is_number_float()) return 2;
    return 10 + static_cast<int>(v.type());
  };
  if (category(a) != category(b)) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough to show that both have the same keys.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Complements the == on AppConfig with the stricter same. Presence counts as well: absent channels
// differ from channels with no members.
bool same_channels(const AppConfig& a, const AppConfig& b) {
  if (a.channels.has_value() != b.channels.has_value()) return false;
  if (!a.channels) return true;
  // Members are paired by position, so both arrays must list them in the same order, and the loop
  // bound below must equal their length.
  const std::optional<json>* left[] = {&a.channels->fiveg, &a.channels->whatsapp,
                                       &a.channels->feishu, &a.channels->wecom,
                                       &a.channels->weixin};
  const std::optional<json>* right[] = {&b.channels->fiveg, &b.channels->whatsapp,
                                        &b.channels->feishu, &b.channels->wecom,
                                        &b.channels->weixin};
  for (int i = 0; i < 5; ++i) {
    if (left[i]->has_value() != right[i]->has_value()) return false;
    if (left[i]->has_value() && !same(**left[i], **right[i])) return false;
  }
  return true;
}

// A parsed TOML document as generic JSON, integers and floats kept apart.
json tree_of(const toml::node& node) {
  if (auto* table = node.as_table()) {
    json out = json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = tree_of(value);
    return out;
  }
  if (auto* array = node.as_array()) {
    json out = json::array();
    for (const auto& element : *array) out.push_back(tree_of(element));
    return out;
  }
  if (auto* v = node.as_string()) return v->get();
  if (auto* v = node.as_integer()) return v->get();
  if (auto* v = node.as_floating_point()) return v->get();
  if (auto* v = node.as_boolean()) return v->get();
  // JSON has no date type. The fixed text makes such a node show up as a mismatch instead of
  // vanishing from the tree.
  return "unexpected date or time";
}

// Built once and kept for the whole run, so one_of can hand out references into it. Quote runs of
// several lengths are listed because joined pieces can form or extend a closing delimiter.
const std::vector<std::string>& awkward_texts() {
  static const std::vector<std::string> texts = {
      "",
      "plain",
      "\"",
      "'",
      "\\",
      "\n",
      "\r\n",
      "\t",
      "'''",
      "\"\"\"",
      "''",
      "\"\"",
      "''''",
      "\"\"\"\"",
      "\x01",
      "\x7f",
      "\x1b[0m",
      std::string("\0", 1),
      "核心配置",
      "😀",
      " ",
      "#",
      "=",
      "[x]",
      "a.b",
      "\\n",
      "\\u0041",
      "$x",
      "\xef\xbf\xbd",
  };
  return texts;
}

// Includes keys that look like something else when unquoted: 1 resembles a number, a.b a path, and
// the empty key nothing at all.
const std::vector<std::string>& awkward_keys() {
  static const std::vector<std::string> keys = {
      "/proj",   "a\"b",    "a'b",        "a\"b'c", "",  "a.b",  " ",   "键",     "tab\tkey",
      "nl\nkey", "del\x7f", "bare-key_1", "1",      "-", "a\\b", "'''", "\"\"\"",
  };
  return keys;
}

// Draws configurations from a single random engine, so a seed fixes the whole sequence for a given
// standard library. Adding, removing or reordering a draw changes everything generated after it.
class AwkwardGenerator {
 public:
  explicit AwkwardGenerator(unsigned seed) : random_(seed) {}

  // Joins zero to three pieces, so new sequences arise: a single quote followed by two more gives
  // a triple quote.
  std::string text() {
    std::string out;
    int count = pick(4);
    for (int i = 0; i < count; ++i) out += one_of(awkward_texts());
    return out;
  }

  std::string key() { return pick(3) == 0 ? text() : one_of(awkward_keys()); }

  // A present value may still be the empty string, which has to stay distinct from an absent one.
  std::optional<std::string> maybe_text() {
    return pick(2) == 0 ? std::nullopt : std::optional<std::string>(text());
  }

  std::optional<std::uint32_t> maybe_u32() {
    // Zero tells a present value from an absent one, and 4294967295 is the largest that fits the
    // type. The pick(4) below must match the length of this array.
    static const std::uint32_t values[] = {0u, 1u, 128000u, 4294967295u};
    return pick(2) == 0 ? std::nullopt : std::optional<std::uint32_t>(values[pick(4)]);
  }

  // Gives no null, which the writer refuses. The bounds passed to pick must follow the array
  // lengths, and draws 4 and 5 both fall to the default, so text makes up a third of the results.
  json scalar() {
    static const std::int64_t integers[] = {0,
                                            -1,
                                            42,
                                            4294967295,
                                            std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max()};
    static const double floats[] = {1.0, -0.5, 1e300, 1.5e-7, 0.1, 5e-324, 1e22, -0.0, 3.0};
    switch (pick(6)) {
      case 0:
        return integers[pick(6)];
      case 1:
        return std::uint64_t{7};  // an unsigned JSON number
      case 2:
        return floats[pick(9)];
      case 3:
        return pick(2) == 0;
      default:
        return text();
    }
  }

  // Kinds 0 and 1 give a scalar, 2 an array, 3 and 4 an object. From depth 3 on only scalars are
  // drawn, which ends the recursion. An array of tables and the objects in it use up one level
  // together, so a value can nest up to six containers.
  json value(int depth) {
    int kind = depth >= 3 ? 0 : pick(5);
    if (kind <= 1) return scalar();
    if (kind == 2) {
      json array = json::array();
      int n = pick(4);
      bool tables = pick(2) == 0;  // a list of objects becomes an array of tables
      for (int i = 0; i < n; ++i) array.push_back(tables ? object(depth + 1) : value(depth + 1));
      return array;
    }
    return object(depth + 1);
  }

  // Takes the depth already raised by the caller and passes it on unchanged. A repeated key
  // overwrites the earlier member, so there may be fewer than n.
  json object(int depth) {
    json out = json::object();
    int n = pick(4);
    for (int i = 0; i < n; ++i) out[key()] = value(depth);
    return out;
  }

  AppConfig config() {
    AppConfig c;
    c.language = maybe_text();
    c.system_prompt = maybe_text();
    c.system_prompt_extra = maybe_text();
    c.skills_root = maybe_text();
    int providers = pick(3);
    for (int i = 0; i < providers; ++i) {
      ProviderConfig p;
      p.id = text();
      // The cast relies on the enumerators of ProviderType having the values 0 to 3.
      p.type = static_cast<ProviderType>(pick(4));
      p.api_key = text();
      p.base_url = text();
      int models = pick(3);
      for (int j = 0; j < models; ++j) {
        ModelConfig m;
        m.name = text();
        m.display_name = maybe_text();
        m.enabled = pick(2) == 0;
        m.context_window = maybe_u32();
        m.max_output_tokens = maybe_u32();
        int caps = pick(4);
        for (int k = 0; k < caps; ++k) m.capabilities.push_back(text());
        p.models.push_back(std::move(m));
      }
      c.providers.push_back(std::move(p));
    }
    // Braces evaluate their elements from left to right, so the order of these draws is fixed,
    // which function arguments would not guarantee.
    c.defaults = {text(), text()};
    c.compaction =
        CompactionSettings{pick(2) == 0, maybe_text(), maybe_text(), maybe_u32(), maybe_u32()};
    // Two configurations in three have channels. Each member is then set half the time, so
    // channels without any member also occur.
    if (pick(3) != 0) {
      ChannelsConfig ch;
      for (auto* member : {&ch.fiveg, &ch.whatsapp, &ch.feishu, &ch.wecom, &ch.weixin}) {
        if (pick(2) == 0) *member = value(0);
      }
      c.channels = std::move(ch);
    }
    int hooks = pick(4);
    for (int i = 0; i < hooks; ++i) {
      HookStateConfig h;
      // The first draw decides whether enabled is set, the second its value, so absent, true and
      // false all turn up.
      if (pick(2) == 0) h.enabled = pick(2) == 0;
      h.trusted_hash = maybe_text();
      c.hooks.state[key()] = h;
    }
    return c;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since the distribution needs its lower bound not to
  // exceed the upper one.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  const std::string& one_of(const std::vector<std::string>& list) {
    return list[static_cast<std::size_t>(pick(static_cast<int>(list.size())))];
  }

  std::mt19937 random_;
};

std::vector<AppConfig> awkward_configs() {
  std::vector<AppConfig> configs;
  AwkwardGenerator generator(20240611);
  for (int i = 0; i < 300; ++i) configs.push_back(generator.config());
  // Every awkward text and key at least once, as a value and as a key.
  for (const auto& text : awkward_texts()) {
    AppConfig c;
    c.language = text;
    c.channels = ChannelsConfig{};
    // Each inner pair begins with a string, so the braces build an object, with the text as key,
    // as value and as list element.
    c.channels->weixin = json{{text, text}, {"list", json::array({text, text})}};
    c.hooks.state[text] = HookStateConfig{true, text};
    configs.push_back(std::move(c));
  }
  for (const auto& key : awkward_keys()) {
    AppConfig c;
    c.hooks.state[key] = HookStateConfig{};
    c.channels = ChannelsConfig{};
    // A list with one object that holds another: the key appears in the header
    // [channels.wecom.KEY] and again as an ordinary key with the value 1.0.
    c.channels->wecom = json::array({json{{key, json{{key, 1.0}}}}});
    configs.push_back(std::move(c));
  }
  return configs;
}

TEST(TomlWriterRoundTripTest, EveryWrittenFileReadsBackTheSameWithTomlPlusPlus) {
  for (const auto& config : awkward_configs()) {
    std::string text = write_ok(config);

    auto back = read_config_toml(text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
    EXPECT_EQ(*back, config) << text;
    // The == above would accept a channel number that turned from 1.0 into 1; this check does not.
    EXPECT_TRUE(same_channels(*back, config)) << text;

    // Independently of our reader: the document toml++ sees, taken as the
    // JSON form of the configuration, is the same configuration.
    toml::table table;
    try {
      table = toml::parse(text);
    } catch (const toml::parse_error& error) {
      FAIL() << error.description() << "\n" << text;
    }
    // The tree goes straight from toml++ into the JSON reader, so a mistake that the writer and
    // read_config_toml shared would still show here.
    auto from_tree = app_config_from_json(tree_of(table));
    ASSERT_TRUE(from_tree.ok()) << from_tree.error() << "\n" << text;
    EXPECT_EQ(*from_tree, config) << text;
    EXPECT_TRUE(same_channels(*from_tree, config)) << text;
  }
}

TEST(TomlWriterRoundTripTest, JsonAndTomlTakeTheSameDepth) {
  // The two depths on either side of the limit: both formats must take 127 levels and refuse 128.
  for (const int levels : {127, 128}) {
    // Objects from `weixin` (level 3, below the root and `channels`) down to
    // level `levels`.
    json value = 1;
    // Wraps the number levels - 2 times. For 127 that is 125 objects, which with the root and
    // channels makes 127 levels.
    for (int level = levels; level >= 3; --level) value = json{{"a", std::move(value)}};
    AppConfig config;
    config.channels = ChannelsConfig{};
    config.channels->weixin = std::move(value);
    const bool json_takes = base::parse_strict_json_value(to_json(config).dump()).ok();
    EXPECT_EQ(json_takes, levels < 128) << levels;
    // The writer must succeed at both depths; it is the reader that has to refuse the deeper one.
    auto back = read_config_toml(write_ok(config));
    ASSERT_EQ(back.ok(), json_takes) << levels;
    if (back.ok()) {
      EXPECT_EQ(*back, config);
    }
  }
}

TEST(TomlWriterRoundTripTest, EveryWrittenFileParsesTheSameWithPythonTomllib) {
  std::string pattern = (fs::temp_directory_path() / "toml_writer_test.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string must be writable, and the path is
  // taken from it only afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;

  const std::vector<AppConfig> configs = awkward_configs();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    texts.push_back(write_ok(configs[i]));
    // The index names the file and later selects the output line and the expected configuration.
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(dir / (std::to_string(i) + ".toml"), std::ios::binary) << texts.back();
  }
  // One JSON line per file; floats keep their decimal point or exponent.
  const fs::path script = dir / "parse.py";
  // An error is printed as a line of its own, so one bad file does not shift the lines of those
  // after it. json.dumps escapes line breaks, which keeps each document on one line.
  std::ofstream(script) << "import json, sys\n"
                           "try:\n"
                           "    import tomllib\n"
                           "except ImportError:\n"
                           "    sys.exit(3)\n"
                           "for i in range(int(sys.argv[2])):\n"
                           "    with open(f'{sys.argv[1]}/{i}.toml', 'rb') as f:\n"
                           "        try:\n"
                           "            print(json.dumps(tomllib.load(f)))\n"
                           "        except Exception as e:\n"
                           "            print(json.dumps({'__error__': str(e)}))\n";
  const fs::path output = dir / "out.jsonl";
  // The script gets the directory as its first argument and the number of files as its second. The
  // quotes keep a path with spaces in one piece for the shell.
  std::string command = std::string(test::kPython) + " '" + script.string() + "' '" + dir.string() +
                        "' " + std::to_string(configs.size()) + " > '" + output.string() + "'";
  int status = std::system(command.c_str());
  // 127: no python3; 3: a python3 without tomllib (before 3.11).
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 3)) {
    // Cleaned up before the skip, because GTEST_SKIP returns from the test at once.
    fs::remove_all(dir);
    GTEST_SKIP() << "python3 with tomllib is not available";
  }
  ASSERT_EQ(status, 0);

  std::ifstream in(output);
  std::string line;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    ASSERT_TRUE(std::getline(in, line)) << i;
    json parsed = json::parse(line);
    ASSERT_FALSE(parsed.contains("__error__")) << parsed["__error__"] << "\n" << texts[i];
    toml::table table = toml::parse(texts[i]);
    // Compares the two parsers with each other, number types included; the check below then
    // compares Python's reading with the configuration that was written.
    EXPECT_TRUE(same(parsed, tree_of(table))) << texts[i] << "\n" << line;
    auto from_tree = app_config_from_json(parsed);
    ASSERT_TRUE(from_tree.ok()) << from_tree.error();
    EXPECT_EQ(*from_tree, configs[i]) << texts[i];
  }
  fs::remove_all(dir);
}

}  // namespace toml_writer_test
}  // namespace tessaron::config
