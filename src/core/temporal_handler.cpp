/*
 * Turns a request naming a phrase, a reference time and a zone into a resolution record, passing
 * three checks in order: params present, params of a readable shape, and a reference time that can
 * be placed in the zone. The first check that fails answers with its own message, so the resolver
 * runs only on values that passed all three. No state is kept between calls.
 */
#include "core/temporal_handler.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_errors.h"
#include "temporal/time_zone.h"

namespace tessaron::core {
namespace {

// A null pointer stands for a missing member, so absence and a wrong type both end as none.
std::optional<std::string> string_of(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A string, or none for null and absence; any other value fails.
std::optional<std::optional<std::string>> optional_string_of(const nlohmann::json* value) {
  // The outer optional says whether the value was acceptable, the inner one whether there is a
  // hint. Null gives a filled outer around an empty inner; a number such as 42 gives an empty
  // outer. Returning plain std::nullopt here would turn a missing hint into a failure.
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::nullopt;
  return std::optional<std::string>{value->get<std::string>()};
}

}  // namespace

std::optional<ResolveParams> read_resolve_params(const nlohmann::json& params) {
  const nlohmann::json* text = nullptr;
  const nlohmann::json* reference_time = nullptr;
  const nlohmann::json* timezone = nullptr;
  const nlohmann::json* locale_hint = nullptr;
  if (params.is_object()) {
    text = base::find_member(params, "text");
    reference_time = base::find_member(params, "reference_time");
    timezone = base::find_member(params, "timezone");
    locale_hint = base::find_member(params, "locale_hint");
  } else if (params.is_array() && (params.size() == 3 || params.size() == 4)) {
    text = &params[0];
    reference_time = &params[1];
    timezone = &params[2];
    // With 3 values the pointer stays null, which reads as no hint.
    if (params.size() == 4) locale_hint = &params[3];
  } else {
    return std::nullopt;
  }

  auto read_text = string_of(text);
  auto read_reference = string_of(reference_time);
  auto read_zone = string_of(timezone);
  auto read_hint = optional_string_of(locale_hint);
  // `!read_hint` tests the outer optional only, so a missing hint passes.
  if (!read_text || !read_reference || !read_zone || !read_hint) return std::nullopt;
  return ResolveParams{std::move(*read_text), std::move(*read_reference), std::move(*read_zone),
                       std::move(*read_hint)};
}

temporal::TemporalLanguage parse_locale_hint(const std::optional<std::string>& hint) {
  if (!hint) return temporal::TemporalLanguage::kUnknown;
  if (*hint == "zh-Hans") return temporal::TemporalLanguage::kZhHans;
  if (*hint == "zh-Hant") return temporal::TemporalLanguage::kZhHant;
  if (*hint == "en") return temporal::TemporalLanguage::kEn;
  return temporal::TemporalLanguage::kUnknown;
}

base::Response handle_temporal_resolve(const base::Request& request,
                                       const temporal::TimeParser& parser) {
  // Must come before the dereference below; it also keeps a JSON null from getting the shape
  // error.
  if (!request.params || request.params->is_null()) {
    return base::Response::err(request.id, base::kErrorInvalidRequest, "missing params");
  }
  const auto params = read_resolve_params(*request.params);
  if (!params) {
    return base::Response::err(request.id, base::kErrorInvalidRequest,
                               "invalid temporal.resolve params");
  }
  auto reference = temporal::fixed_offset_datetime(params->timezone, params->reference_time);
  if (!reference) {
    return base::Response::err(request.id, base::kErrorInvalidRequest,
                               std::move(reference.error()));
  }
  const temporal::TemporalResolution resolution = temporal::resolve_temporal(
      params->text, *reference, params->timezone, parse_locale_hint(params->locale_hint), parser);
  return base::Response::ok(request.id, temporal::to_json(resolution));
}

}  // namespace tessaron::core
