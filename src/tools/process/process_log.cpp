/*
 * Makes argument lists and URLs fit for the log. log_list passes each item through
 * redact_url_userinfo, which copies the text in one forward pass and replaces what stands before
 * the host.
 */
#include "tools/process/process_log.h"

#include "base/json_write.h"

namespace tessaron::tools::process {

std::string redact_url_userinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const std::size_t authority = scheme_end + 3;
    // The authority ends at the first "/", "?", "#" or white space; user
    // information is what comes before its last "@".
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '"') {
      ++end;
    }
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    out.append(text.substr(pos, authority - pos));
    if (at != std::string_view::npos) {
      out.append("***");
      out.append(text.substr(authority + at, end - authority - at));
    } else {
      out.append(text.substr(authority, end - authority));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string log_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Redaction sees the raw item, before JSON quoting adds escapes to it.
    base::append_json_string(out, redact_url_userinfo(items[i]));
  }
  out += "]";
  return out;
}

}  // namespace tessaron::tools::process
