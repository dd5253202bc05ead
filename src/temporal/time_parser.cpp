/*
 * Maps the parser interface's enumerations to fixed text and back. Each pair of functions looks
 * into one table, name_of from enumerator to text and value_of the other way, so the two
 * directions cannot drift apart.
 */
#include "temporal/time_parser.h"

#include "temporal/name_table.h"

namespace tessaron::temporal {
namespace {

constexpr NameTable<ParserLocale, 3> kLocales{{
    {ParserLocale::kZhCn, "zh-CN"},
    {ParserLocale::kZhTw, "zh-TW"},
    {ParserLocale::kEn, "en"},
}};

// A new grain needs its own row here and a higher count in the type, or grain_text has no text to
// give for it.
constexpr NameTable<Grain, 9> kGrains{{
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

constexpr NameTable<Dimension, 2> kDimensions{{
    {Dimension::kTime, "time"},
    {Dimension::kOther, "other"},
}};

}  // namespace

std::string_view parser_locale_text(ParserLocale locale) { return name_of(kLocales, locale); }
std::optional<ParserLocale> parser_locale_from_text(std::string_view text) {
  return value_of(kLocales, text);
}

std::string_view grain_text(Grain grain) { return name_of(kGrains, grain); }
std::optional<Grain> grain_from_text(std::string_view text) { return value_of(kGrains, text); }

std::string_view dimension_text(Dimension dimension) { return name_of(kDimensions, dimension); }
std::optional<Dimension> dimension_from_text(std::string_view text) {
  return value_of(kDimensions, text);
}

}  // namespace tessaron::temporal
