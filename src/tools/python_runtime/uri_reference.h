#pragma once

// Generic URI reference resolution (RFC 3986, section 5.2): how a link found
// in a package index page is joined to the page's URL. Pure text work: no
// host or percent normalisation, no IDNA; the reference's scheme is dropped
// when it equals the base's ("http:g" against "http://a/b" is "http://a/g",
// the non-strict form most resolvers use).

#include <optional>
#include <string>
#include <string_view>

namespace tessaron::tools::python_runtime {

// `reference` resolved against `base`, or nullopt when `base` is no absolute
// URI (it needs a scheme) or the result has no valid scheme.
std::optional<std::string> resolve_uri_reference(std::string_view base, std::string_view reference);

// RFC 3986's remove_dot_segments on a path.
std::string remove_dot_segments(std::string_view path);

}  // namespace tessaron::tools::python_runtime
