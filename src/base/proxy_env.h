#pragma once

// Whether the HTTP client (base/http.h) sends a request through a proxy
// configured in the environment, for callers that must know it beforehand
// (a pinned address or a connect check means nothing through a proxy).

#include <string_view>

namespace tessaron::base {

// True when a proxy from the environment applies to a request for `url`
// (an absolute http or https URL): HTTPS_PROXY / https_proxy for https,
// HTTP_PROXY (ignored under CGI, where a request header can set it) /
// http_proxy for http, else ALL_PROXY / all_proxy; unless NO_PROXY /
// no_proxy names the host: "*", the host itself, a domain it ends in (with or
// without a leading "."), or an IP address or CIDR range holding it. Reads
// the environment on each call.
bool proxy_applies(std::string_view url);

}  // namespace tessaron::base
