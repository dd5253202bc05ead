#pragma once

// Internal to the configuration library: the field descriptors from which the
// TOML file reader and the JSON reader fill the configuration records, so
// that both read every record by the same rules:
//
// - a record comes from a table (map form) or from an array of its members in
//   declaration order (array form); anything else is an invalid type naming
//   "struct <Record>";
// - map form: the members present are read in ascending byte order of their
//   keys, unknown keys are skipped without looking at their values, and then
//   a missing required member fails with "missing field `name`";
// - array form: missing trailing members take their defaults unless one is
//   required ("invalid length n, expected struct X with k elements").
//
// The two sources differ only where an adapter says so. An adapter `A`
// provides:
//
//   using Node = ...;                         // cheap handle to one value
//   static NodeKind kind(Node);
//   static nlohmann::json scalar(Node);      // null, boolean, number, string
//   static const std::string& string(Node);  // kind kString
//   static bool boolean(Node);               // kind kBoolean
//   static std::string describe_other(Node); // kind kOther
//   static std::size_t size(Node);           // kind kArray
//   static Node at(Node, std::size_t);       // kind kArray
//   static std::size_t member_count(Node);   // kind kTable
//   template <class F> static base::Result<void> each_member(Node, F f);
//       // kind kTable; calls f(std::string_view key, Node value) in
//       // ascending byte order of the keys and stops at the first failure
//   static nlohmann::json free_value(Node);  // any value as generic JSON
//   static std::string fail(Node, std::string message);  // adds a position
//   static bool is_unit(Node);               // the value of `{ type = ... }`
//   static constexpr bool kSurplusElementsFail;  // array form, too long

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_errors.h"
#include "base/result.h"
#include "config/app_config.h"

namespace tessaron::config::detail {

using base::Err;
using base::Result;

enum class NodeKind { kNull, kBoolean, kInteger, kFloat, kString, kArray, kTable, kOther };

template <class A>
using NodeOf = typename A::Node;

// How a value of the wrong kind is named in an "invalid type: " text.
template <class A>
std::string describe(NodeOf<A> n) {
  switch (A::kind(n)) {
    case NodeKind::kArray:
      return "sequence";
    case NodeKind::kTable:
      return "map";
    case NodeKind::kOther:
      return A::describe_other(n);
    default:
      return base::describe_value(A::scalar(n));
  }
}

template <class A>
Err<std::string> wrong_type(NodeOf<A> n, std::string_view expected) {
  return Err(A::fail(n, base::invalid_type(describe<A>(n), expected)));
}

// ---- scalar members ----

template <class A>
Result<std::string> read_string(NodeOf<A> n) {
  if (A::kind(n) != NodeKind::kString) return wrong_type<A>(n, "a string");
  return A::string(n);
}

template <class A>
Result<bool> read_bool(NodeOf<A> n) {
  if (A::kind(n) != NodeKind::kBoolean) return wrong_type<A>(n, "a boolean");
  return A::boolean(n);
}

template <class A>
Result<std::uint32_t> read_u32(NodeOf<A> n) {
  auto kind = A::kind(n);
  if (kind != NodeKind::kInteger && kind != NodeKind::kFloat) return wrong_type<A>(n, "u32");
  auto value = base::read_u32(A::scalar(n));
  if (!value) return Err(A::fail(n, std::move(value).error()));
  return *value;
}

// An optional member: null (JSON only) stands for absent.
template <class A, class T, Result<T> (*Read)(NodeOf<A>)>
Result<std::optional<T>> read_optional(NodeOf<A> n) {
  if (A::kind(n) == NodeKind::kNull) return std::optional<T>();
  auto value = Read(n);
  if (!value) return Err(std::move(value).error());
  return std::optional<T>(std::move(*value));
}

template <class A, class T, Result<T> (*Read)(NodeOf<A>)>
Result<std::vector<T>> read_list(NodeOf<A> n) {
  if (A::kind(n) != NodeKind::kArray) return wrong_type<A>(n, "a sequence");
  std::vector<T> out;
  std::size_t size = A::size(n);
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    auto element = Read(A::at(n, i));
    if (!element) return Err(std::move(element).error());
    out.push_back(std::move(*element));
  }
  return out;
}

// A provider type: its name as a string, or a table with exactly one key, a
// type name, whose value is what the adapter takes for "no value".
template <class A>
Result<ProviderType> read_provider_type(NodeOf<A> n) {
  auto by_name = [&](NodeOf<A> at, std::string_view name) -> Result<ProviderType> {
    if (auto type = parse_provider_type(name)) return *type;
    return Err(A::fail(
        at, base::unknown_variant(name, {"anthropic", "openai", "google", "openai-compatible"})));
  };
  switch (A::kind(n)) {
    case NodeKind::kString:
      return by_name(n, A::string(n));
    case NodeKind::kTable: {
      if (A::member_count(n) != 1) {
        return Err(A::fail(n, base::invalid_value("map", "map with a single key")));
      }
      std::optional<ProviderType> type;
      auto read = A::each_member(n, [&](std::string_view key, NodeOf<A> value) -> Result<void> {
        auto named = by_name(n, key);
        if (!named) return Err(std::move(named).error());
        if (!A::is_unit(value)) return wrong_type<A>(value, "unit");
        type = *named;
        return {};
      });
      if (!read) return Err(std::move(read).error());
      return *type;
    }
    default:
      return wrong_type<A>(n, "string or map");
  }
}

// A free-form channel value; null (JSON only) stands for absent.
template <class A>
Result<std::optional<nlohmann::json>> read_free(NodeOf<A> n) {
  if (A::kind(n) == NodeKind::kNull) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(A::free_value(n));
}

// ---- records ----

template <class A, class R>
struct Field {
  std::string_view name;
  bool required;
  Result<void> (*read)(NodeOf<A>, R&);
};

template <class A, class R, std::size_t N>
struct RecordShape {
  std::string_view struct_name;      // "struct ModelConfig"
  std::string_view length_expected;  // when a required member is cut off
  std::array<Field<A, R>, N> fields;
};

// Reads one member with `Read` and stores it in `Member`.
template <class A, class R, auto Member, auto Read>
Result<void> assign(NodeOf<A> n, R& record) {
  auto value = Read(n);
  if (!value) return Err(std::move(value).error());
  record.*Member = std::move(*value);
  return {};
}

template <class A, class R, std::size_t N>
Result<R> read_record(NodeOf<A> n, const RecordShape<A, R, N>& shape) {
  R record{};
  switch (A::kind(n)) {
    case NodeKind::kTable: {
      std::array<bool, N> seen{};
      auto read = A::each_member(n, [&](std::string_view key, NodeOf<A> value) -> Result<void> {
        for (std::size_t i = 0; i < N; ++i) {
          if (shape.fields[i].name == key) {
            seen[i] = true;
            return shape.fields[i].read(value, record);
          }
        }
        return {};
      });
      if (!read) return Err(std::move(read).error());
      for (std::size_t i = 0; i < N; ++i) {
        if (shape.fields[i].required && !seen[i]) {
          return Err(A::fail(n, base::missing_field(shape.fields[i].name)));
        }
      }
      return record;
    }
    case NodeKind::kArray: {
      std::size_t size = A::size(n);
      for (std::size_t i = 0; i < N; ++i) {
        if (i < size) {
          auto read = shape.fields[i].read(A::at(n, i), record);
          if (!read) return Err(std::move(read).error());
        } else if (shape.fields[i].required) {
          return Err(A::fail(n, base::invalid_length(size, shape.length_expected)));
        }
      }
      if (A::kSurplusElementsFail && size > N) {
        return Err(A::fail(n, base::invalid_length(size, "fewer elements in array")));
      }
      return record;
    }
    default:
      return wrong_type<A>(n, shape.struct_name);
  }
}

// The records in dependency order; each `read_*` reads one record in either
// form.
template <class A>
struct Records {
  using Node = NodeOf<A>;

  static Result<ModelConfig> read_model(Node n) {
    using M = ModelConfig;
    static constexpr RecordShape<A, M, 6> kShape{
        "struct ModelConfig",
        "struct ModelConfig with 6 elements",
        {{
            {"name", true, &assign<A, M, &M::name, &read_string<A>>},
            {"display_name", false,
             &assign<A, M, &M::display_name, &read_optional<A, std::string, &read_string<A>>>},
            {"enabled", false, &assign<A, M, &M::enabled, &read_bool<A>>},
            {"context_window", false,
             &assign<A, M, &M::context_window, &read_optional<A, std::uint32_t, &read_u32<A>>>},
            {"max_output_tokens", false,
             &assign<A, M, &M::max_output_tokens, &read_optional<A, std::uint32_t, &read_u32<A>>>},
            {"capabilities", false,
             &assign<A, M, &M::capabilities, &read_list<A, std::string, &read_string<A>>>},
        }}};
    return read_record(n, kShape);
  }

  static Result<ProviderConfig> read_provider(Node n) {
    using P = ProviderConfig;
    static constexpr RecordShape<A, P, 5> kShape{
        "struct ProviderConfig",
        "struct ProviderConfig with 5 elements",
        {{
            {"id", true, &assign<A, P, &P::id, &read_string<A>>},
            {"type", true, &assign<A, P, &P::type, &read_provider_type<A>>},
            {"api_key", false, &assign<A, P, &P::api_key, &read_string<A>>},
            {"base_url", false, &assign<A, P, &P::base_url, &read_string<A>>},
            {"models", false, &assign<A, P, &P::models, &read_list<A, ModelConfig, &read_model>>},
        }}};
    return read_record(n, kShape);
  }

  static Result<DefaultSettings> read_defaults(Node n) {
    using D = DefaultSettings;
    static constexpr RecordShape<A, D, 2> kShape{
        "struct DefaultSettings",
        "",
        {{
            {"provider", false, &assign<A, D, &D::provider, &read_string<A>>},
            {"model", false, &assign<A, D, &D::model, &read_string<A>>},
        }}};
    return read_record(n, kShape);
  }

  static Result<CompactionSettings> read_compaction(Node n) {
    using C = CompactionSettings;
    static constexpr RecordShape<A, C, 5> kShape{
        "struct CompactionSettings",
        "",
        {{
            {"enabled", false, &assign<A, C, &C::enabled, &read_bool<A>>},
            {"provider", false,
             &assign<A, C, &C::provider, &read_optional<A, std::string, &read_string<A>>>},
            {"model", false,
             &assign<A, C, &C::model, &read_optional<A, std::string, &read_string<A>>>},
            {"reserve_tokens", false,
             &assign<A, C, &C::reserve_tokens, &read_optional<A, std::uint32_t, &read_u32<A>>>},
            {"keep_recent_tokens", false,
             &assign<A, C, &C::keep_recent_tokens, &read_optional<A, std::uint32_t, &read_u32<A>>>},
        }}};
    return read_record(n, kShape);
  }

  static Result<ChannelsConfig> read_channels(Node n) {
    using C = ChannelsConfig;
    static constexpr RecordShape<A, C, 5> kShape{
        "struct ChannelsConfig",
        "",
        {{
            {"fiveg", false, &assign<A, C, &C::fiveg, &read_free<A>>},
            {"whatsapp", false, &assign<A, C, &C::whatsapp, &read_free<A>>},
            {"feishu", false, &assign<A, C, &C::feishu, &read_free<A>>},
            {"wecom", false, &assign<A, C, &C::wecom, &read_free<A>>},
            {"weixin", false, &assign<A, C, &C::weixin, &read_free<A>>},
        }}};
    return read_record(n, kShape);
  }

  static Result<HookStateConfig> read_hook_state(Node n) {
    using H = HookStateConfig;
    static constexpr RecordShape<A, H, 2> kShape{
        "struct HookStateConfig",
        "",
        {{
            {"enabled", false, &assign<A, H, &H::enabled, &read_optional<A, bool, &read_bool<A>>>},
            {"trusted_hash", false,
             &assign<A, H, &H::trusted_hash, &read_optional<A, std::string, &read_string<A>>>},
        }}};
    return read_record(n, kShape);
  }

  // The `state` map: a table only, keyed by hook key.
  static Result<std::map<std::string, HookStateConfig>> read_state(Node n) {
    if (A::kind(n) != NodeKind::kTable) return wrong_type<A>(n, "a map");
    std::map<std::string, HookStateConfig> state;
    auto read = A::each_member(n, [&](std::string_view key, Node value) -> Result<void> {
      auto entry = read_hook_state(value);
      if (!entry) return Err(std::move(entry).error());
      state.insert_or_assign(std::string(key), std::move(*entry));
      return {};
    });
    if (!read) return Err(std::move(read).error());
    return state;
  }

  static Result<HooksSettings> read_hooks(Node n) {
    using H = HooksSettings;
    static constexpr RecordShape<A, H, 1> kShape{
        "struct HooksSettings",
        "",
        {{
            {"state", false, &assign<A, H, &H::state, &read_state>},
        }}};
    return read_record(n, kShape);
  }

  static Result<AppConfig> read_app(Node n) {
    using C = AppConfig;
    static constexpr RecordShape<A, C, 9> kShape{
        "struct AppConfig",
        "",
        {{
            {"language", false,
             &assign<A, C, &C::language, &read_optional<A, std::string, &read_string<A>>>},
            {"system_prompt", false,
             &assign<A, C, &C::system_prompt, &read_optional<A, std::string, &read_string<A>>>},
            {"system_prompt_extra", false,
             &assign<A, C, &C::system_prompt_extra,
                     &read_optional<A, std::string, &read_string<A>>>},
            {"providers", false,
             &assign<A, C, &C::providers, &read_list<A, ProviderConfig, &read_provider>>},
            {"defaults", false, &assign<A, C, &C::defaults, &read_defaults>},
            {"compaction", false, &assign<A, C, &C::compaction, &read_compaction>},
            {"channels", false,
             &assign<A, C, &C::channels, &read_optional<A, ChannelsConfig, &read_channels>>},
            {"skills_root", false,
             &assign<A, C, &C::skills_root, &read_optional<A, std::string, &read_string<A>>>},
            {"hooks", false, &assign<A, C, &C::hooks, &read_hooks>},
        }}};
    return read_record(n, kShape);
  }
};

}  // namespace tessaron::config::detail
