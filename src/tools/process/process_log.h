#pragma once

// What the process code writes to the log: its target and the text forms of
// argument lists and URLs, with the user information of URLs hidden.

#include <string>
#include <string_view>
#include <vector>

namespace tessaron::tools::process {

inline constexpr std::string_view kRunProcessLogTarget = "tessaron_tools::run_process";

// `text` with the user information of every URL in it ("scheme://user:pw@")
// written as "***@" ("https://***@host/simple").
std::string redact_url_userinfo(std::string_view text);

// A list for the log: ["a", "b c"], each item quoted as a JSON string and
// passed through redact_url_userinfo.
std::string log_list(const std::vector<std::string>& items);

}  // namespace tessaron::tools::process
