#include "temporal/time_parser.h"

#include <array>
#include <utility>

namespace tessaron::temporal {
namespace {

template <class E, std::size_t N>
std::optional<E> from_table(const std::array<std::pair<E, std::string_view>, N>& table,
                            std::string_view text) {
  for (const auto& [value, name] : table) {
    if (name == text) return value;
  }
  return std::nullopt;
}

template <class E, std::size_t N>
std::string_view to_table_text(const std::array<std::pair<E, std::string_view>, N>& table,
                               E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return {};
}

constexpr std::array<std::pair<ParserLocale, std::string_view>, 3> kLocales{{
    {ParserLocale::kZhCn, "zh-CN"},
    {ParserLocale::kZhTw, "zh-TW"},
    {ParserLocale::kEn, "en"},
}};

constexpr std::array<std::pair<Grain, std::string_view>, 9> kGrains{{
    {Grain::kNone, "none"},
    {Grain::kSecond, "second"},
    {Grain::kMinute, "minute"},
    {Grain::kHour, "hour"},
    {Grain::kDay, "day"},
    {Grain::kWeek, "week"},
    {Grain::kMonth, "month"},
    {Grain::kQuarter, "quarter"},
    {Grain::kYear, "year"},
}};

constexpr std::array<std::pair<Dimension, std::string_view>, 2> kDimensions{{
    {Dimension::kTime, "time"},
    {Dimension::kOther, "other"},
}};

}  // namespace

std::string_view parser_locale_text(ParserLocale locale) { return to_table_text(kLocales, locale); }
std::optional<ParserLocale> parser_locale_from_text(std::string_view text) {
  return from_table(kLocales, text);
}

std::string_view grain_text(Grain grain) { return to_table_text(kGrains, grain); }
std::optional<Grain> grain_from_text(std::string_view text) { return from_table(kGrains, text); }

std::string_view dimension_text(Dimension dimension) {
  return to_table_text(kDimensions, dimension);
}
std::optional<Dimension> dimension_from_text(std::string_view text) {
  return from_table(kDimensions, text);
}

}  // namespace tessaron::temporal
